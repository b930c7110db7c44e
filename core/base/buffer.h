// Buffer: owned, zero-filled storage of elements: all the memory that core
// and dpid2key.exe obtain at run time (the offline program's own files use
// the C++ library's besides).
//
// A buffer either has storage and a count of the elements it holds, or is
// empty (no storage, count 0). Running out of memory is not an error here: it
// leaves the buffer empty, for its user to test for storage before touching it.
// Elements that hold no copied content are zero, and sizing always leaves at
// least one spare zero element after the n asked for.
#ifndef DPID2KEY_BUFFER_H
#define DPID2KEY_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/storage.h"
#include "platform_api.h"

// The part of a buffer that does not depend on its element type: storage
// counted in elements of `elementSize` bytes. Every Buffer<Element> sizes and
// moves through this one copy of the code, kept out of line so that the
// compiler does not fold a copy of it into each element type's buffer.
class BufferStorage {
 protected:
  BufferStorage() noexcept = default;
  BufferStorage(const BufferStorage&) = delete;
  BufferStorage& operator=(const BufferStorage&) = delete;
  ~BufferStorage() { Release(); }

  // Buffer<Element>::Resize, for elements of `elementSize` bytes.
  [[gnu::noinline]] void ResizeTo(std::uint64_t n, std::size_t elementSize) noexcept {
    if (n == 0 || n > SIZE_MAX / elementSize - 8) {
      Release();
      return;
    }
    const std::uint64_t sized = (n + 8) & ~std::uint64_t{7};
    if (sized <= count_) {
      std::memset(static_cast<std::uint8_t*>(storage_) + n * elementSize, 0,
                  static_cast<std::size_t>(count_ - n) * elementSize);
      return;
    }
    void* fresh = Obtain(sized, elementSize);
    if (fresh != nullptr && storage_ != nullptr) {
      const std::uint64_t kept = n < count_ ? n : count_;
      std::memcpy(fresh, storage_, static_cast<std::size_t>(kept) * elementSize);
    }
    Release();
    if (fresh != nullptr) {
      storage_ = fresh;
      count_ = sized;
    }
  }

  // Buffer<Element>::Assign, for elements of `elementSize` bytes.
  void AssignFrom(const BufferStorage& other, std::size_t elementSize) noexcept {
    if (this == &other) return;
    Release();
    if (other.storage_ == nullptr || other.count_ == 0) return;
    void* fresh = Obtain(other.count_, elementSize);
    if (fresh == nullptr) return;
    std::memcpy(fresh, other.storage_, static_cast<std::size_t>(other.count_) * elementSize);
    storage_ = fresh;
    count_ = other.count_;
  }

  // Takes the other's storage; the other is left empty.
  [[gnu::noinline]] void Take(BufferStorage& other) noexcept {
    if (this == &other) return;
    Release();
    storage_ = other.storage_;
    count_ = other.count_;
    other.storage_ = nullptr;
    other.count_ = 0;
  }

  void Release() noexcept {
    ReleaseStorage(storage_);
    storage_ = nullptr;
    count_ = 0;
  }

  void* storage_ = nullptr;
  std::uint64_t count_ = 0;

 private:
  // Zeroed storage for `count` elements (count * elementSize fits in a
  // size_t), or null.
  static void* Obtain(std::uint64_t count, std::size_t elementSize) noexcept {
    const std::size_t bytes = static_cast<std::size_t>(count) * elementSize;
    void* storage = AllocateStorage(bytes);
    if (storage != nullptr) std::memset(storage, 0, bytes);
    return storage;
  }
};

template <typename Element>
class Buffer : private BufferStorage {
 public:
  // An empty buffer.
  Buffer() noexcept = default;

  // A copy made as Assign makes it.
  Buffer(const Buffer& other) noexcept { Assign(other); }

  // Takes the other's storage; the other is left empty.
  Buffer(Buffer&& other) noexcept { Take(other); }

  Buffer& operator=(const Buffer& other) noexcept {
    Assign(other);
    return *this;
  }

  Buffer& operator=(Buffer&& other) noexcept {
    Take(other);
    return *this;
  }

  // Sizes the buffer for n elements. n = 0 empties it. Otherwise the buffer
  // holds the smallest multiple of 8 elements above n: existing storage that
  // is large enough is kept, with elements n onwards zeroed; else new zeroed
  // storage replaces it, keeping the first min(n, old count) elements. When
  // memory runs out, or n is too large to count in bytes, the buffer is left
  // empty (the old storage is released all the same).
  void Resize(std::uint64_t n) noexcept { ResizeTo(n, sizeof(Element)); }

  // Makes this buffer an exact copy of `other` (same count, no rounding).
  // Assigning a buffer to itself changes nothing; an empty `other`, or no
  // memory for the copy, leaves this buffer empty.
  void Assign(const Buffer& other) noexcept { AssignFrom(other, sizeof(Element)); }

  // The storage, or null when the buffer is empty.
  Element* Storage() noexcept { return static_cast<Element*>(storage_); }
  const Element* Storage() const noexcept { return static_cast<const Element*>(storage_); }

  // How many elements the storage holds; 0 when empty.
  std::uint64_t Count() const noexcept { return count_; }
};

using ByteBuffer = Buffer<std::uint8_t>;
using WideBuffer = Buffer<WideChar>;

#endif
