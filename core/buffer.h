// Buffer: owned, zero-filled storage of elements, the only memory dpid2key
// obtains at run time.
//
// A buffer either has storage and a count of the elements it holds, or is
// empty (no storage, count 0). Running out of memory is not an error here: it
// leaves the buffer empty, and every user tests for storage before touching it.
// Elements that hold no copied content are zero, and sizing always leaves at
// least one spare zero element after the n asked for.
#ifndef DPID2KEY_BUFFER_H
#define DPID2KEY_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform_api.h"
#include "storage.h"

template <typename Element>
class Buffer {
 public:
  // An empty buffer.
  Buffer() noexcept = default;

  // A copy made as Assign makes it.
  Buffer(const Buffer& other) noexcept { Assign(other); }

  // Takes the other's storage; the other is left empty.
  Buffer(Buffer&& other) noexcept : storage_(other.storage_), count_(other.count_) {
    other.storage_ = nullptr;
    other.count_ = 0;
  }

  Buffer& operator=(const Buffer& other) noexcept {
    Assign(other);
    return *this;
  }

  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      Release();
      storage_ = other.storage_;
      count_ = other.count_;
      other.storage_ = nullptr;
      other.count_ = 0;
    }
    return *this;
  }

  ~Buffer() { Release(); }

  // Sizes the buffer for n elements. n = 0 empties it. Otherwise the buffer
  // holds the smallest multiple of 8 elements above n: existing storage that
  // is large enough is kept, with elements n onwards zeroed; else new zeroed
  // storage replaces it, keeping the first min(n, old count) elements. When
  // memory runs out, or n is too large to count in bytes, the buffer is left
  // empty (the old storage is released all the same).
  void Resize(std::uint64_t n) noexcept {
    if (n == 0 || n > kMaxCount - 8) {
      Release();
      return;
    }
    const std::uint64_t sized = (n + 8) & ~std::uint64_t{7};
    if (sized <= count_) {
      std::memset(storage_ + n, 0, static_cast<std::size_t>(count_ - n) * sizeof(Element));
      return;
    }
    Element* fresh = Obtain(sized);
    if (fresh != nullptr && storage_ != nullptr) {
      const std::uint64_t kept = n < count_ ? n : count_;
      std::memcpy(fresh, storage_, static_cast<std::size_t>(kept) * sizeof(Element));
    }
    Release();
    if (fresh != nullptr) {
      storage_ = fresh;
      count_ = sized;
    }
  }

  // Makes this buffer an exact copy of `other` (same count, no rounding).
  // Assigning a buffer to itself changes nothing; an empty `other`, or no
  // memory for the copy, leaves this buffer empty.
  void Assign(const Buffer& other) noexcept {
    if (this == &other) return;
    Release();
    if (other.storage_ == nullptr || other.count_ == 0) return;
    Element* fresh = Obtain(other.count_);
    if (fresh == nullptr) return;
    std::memcpy(fresh, other.storage_, static_cast<std::size_t>(other.count_) * sizeof(Element));
    storage_ = fresh;
    count_ = other.count_;
  }

  // The storage, or null when the buffer is empty.
  Element* Storage() noexcept { return storage_; }
  const Element* Storage() const noexcept { return storage_; }

  // How many elements the storage holds; 0 when empty.
  std::uint64_t Count() const noexcept { return count_; }

 private:
  static constexpr std::uint64_t kMaxCount = SIZE_MAX / sizeof(Element);

  // Zeroed storage for `count` elements (count <= kMaxCount), or null.
  static Element* Obtain(std::uint64_t count) noexcept {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(Element);
    void* storage = AllocateStorage(bytes);
    if (storage != nullptr) std::memset(storage, 0, bytes);
    return static_cast<Element*>(storage);
  }

  void Release() noexcept {
    ReleaseStorage(storage_);
    storage_ = nullptr;
    count_ = 0;
  }

  Element* storage_ = nullptr;
  std::uint64_t count_ = 0;
};

using ByteBuffer = Buffer<std::uint8_t>;
using WideBuffer = Buffer<WideChar>;

#endif
