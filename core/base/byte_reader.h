// ByteReader: checked little-endian reads from bytes that came from outside
// (a firmware table, a hive record).
//
// Every read names an offset within the reader's window and either gives a
// value from inside it or returns false, whatever the offset and size: sums
// that would wrap are refused like any other read beyond the end. Parsers
// read through it and never index the bytes themselves.
#ifndef DPID2KEY_BYTE_READER_H
#define DPID2KEY_BYTE_READER_H

#include <cstdint>

// The little-endian 32-bit number in the 4 bytes at `bytes`, which the
// caller has made sure of. Always inline: it compiles to one load, where
// -Oz would call it (96 bytes less in dpid2key.exe).
[[gnu::always_inline]] inline std::uint32_t Le32(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The little-endian 64-bit number in the 8 bytes at `bytes`, as Le32.
[[gnu::always_inline]] inline std::uint64_t Le64(const std::uint8_t* bytes) noexcept {
  return Le32(bytes) | static_cast<std::uint64_t>(Le32(bytes + 4)) << 32;
}

// The little-endian 16-bit number in the 2 bytes at `bytes`, as Le32.
[[gnu::always_inline]] inline std::uint16_t Le16(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

class ByteReader {
 public:
  ByteReader() noexcept = default;
  // `bytes` may be null only when `size` is 0. The bytes are not copied.
  ByteReader(const std::uint8_t* bytes, std::uint64_t size) noexcept : bytes_(bytes), size_(bytes ? size : 0) {}

  std::uint64_t Size() const noexcept { return size_; }

  // Whether `count` bytes from `at` lie inside the window.
  [[nodiscard]] bool Holds(std::uint64_t at, std::uint64_t count) const noexcept {
    return at <= size_ && count <= size_ - at;
  }

  [[nodiscard]] bool U8(std::uint64_t at, std::uint8_t& value) const noexcept {
    if (!Holds(at, 1)) return false;
    value = bytes_[at];
    return true;
  }

  [[nodiscard]] bool U16(std::uint64_t at, std::uint16_t& value) const noexcept {
    if (!Holds(at, 2)) return false;
    value = Le16(bytes_ + at);
    return true;
  }

  [[nodiscard]] bool U32(std::uint64_t at, std::uint32_t& value) const noexcept {
    if (!Holds(at, 4)) return false;
    value = Le32(bytes_ + at);
    return true;
  }

  // The `count` bytes at `at`, or null when they are not all inside.
  [[nodiscard]] const std::uint8_t* Bytes(std::uint64_t at, std::uint64_t count) const noexcept {
    return Holds(at, count) ? bytes_ + at : nullptr;
  }

  // A reader over the `count` bytes at `at`; an empty reader when they are
  // not all inside.
  ByteReader Window(std::uint64_t at, std::uint64_t count) const noexcept {
    return Holds(at, count) ? ByteReader(bytes_ + at, count) : ByteReader();
  }

 private:
  const std::uint8_t* bytes_ = nullptr;
  std::uint64_t size_ = 0;
};

// The fields of one record, read one after the other through a reader. The
// first read that does not fit makes the cursor fail: it and every read
// after it give 0 (or null), and Ok() says so once at the end, so that no
// read's outcome is dropped unseen.
class FieldCursor {
 public:
  explicit FieldCursor(const ByteReader& record) noexcept : record_(record) {}

  std::uint16_t U16(std::uint64_t at) noexcept {
    std::uint16_t value = 0;
    ok_ = ok_ && record_.U16(at, value);
    return ok_ ? value : 0;
  }

  std::uint32_t U32(std::uint64_t at) noexcept {
    std::uint32_t value = 0;
    ok_ = ok_ && record_.U32(at, value);
    return ok_ ? value : 0;
  }

  const std::uint8_t* Bytes(std::uint64_t at, std::uint64_t count) noexcept {
    const std::uint8_t* bytes = ok_ ? record_.Bytes(at, count) : nullptr;
    ok_ = bytes != nullptr;
    return bytes;
  }

  // Whether every read so far fitted.
  bool Ok() const noexcept { return ok_; }

 private:
  ByteReader record_;
  bool ok_ = true;
};

#endif
