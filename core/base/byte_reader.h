// Checked reads from bytes in memory that came from outside (a firmware
// table, a hive's cells and logs, a disk's containers, partition tables and
// NTFS records): Le16, Le32 and Le64 (and Be16, Be32, Be64 for the formats
// whose numbers are big-endian: VHD's, qcow2's) for bytes the caller holds
// whole, ByteReader over a window, FieldCursor for a record's fields, each
// at its offset and all checked once, and RecordView for a record of fixed
// extent.
//
// A ByteReader's every read names an offset within its window and either
// gives a value from inside it or returns false, whatever the offset and
// size: sums that would wrap are refused like any other read beyond the end.
// A FieldCursor reads numbers of 8 to 64 bits and spans of bytes through one
// reader; its first read that does not fit fails it and every read after.
// A RecordView checks a record's fixed extent once and reads its fields at
// offsets known at compile time, each held inside that extent by a
// static_assert. Parsers take each field through one of these, and index
// bytes themselves only inside a span that Bytes() gave them whole (a list
// of offsets, a stored name). Nothing here reads from a file: the bytes are
// read into memory first, through ByteSource (byte_source.h).
#ifndef DPID2KEY_BYTE_READER_H
#define DPID2KEY_BYTE_READER_H

#include <cstdint>

#include "base/checks.h"

// The little-endian 32-bit number in the 4 bytes at `bytes`, all of which
// the caller holds. Always inline, so that it stays the one load it
// compiles to, where -Oz would make it a call.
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

// The big-endian numbers of 2, 4 and 8 bytes at `bytes`, all of which the
// caller holds.
[[gnu::always_inline]] inline std::uint16_t Be16(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

[[gnu::always_inline]] inline std::uint32_t Be32(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

[[gnu::always_inline]] inline std::uint64_t Be64(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint64_t>(Be32(bytes)) << 32 | Be32(bytes + 4);
}

class ByteReader {
 public:
  ByteReader() noexcept = default;
  // `bytes` may be null only when `size` is 0. The bytes are not copied.
  ByteReader(const std::uint8_t* bytes, std::uint64_t size) noexcept : bytes_(bytes), size_(bytes ? size : 0) {
    DPID2KEY_ASSERT(bytes != nullptr || size == 0);
  }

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

  std::uint8_t U8(std::uint64_t at) noexcept {
    std::uint8_t value = 0;
    ok_ = ok_ && record_.U8(at, value);
    return ok_ ? value : 0;
  }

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

  std::uint64_t U64(std::uint64_t at) noexcept {
    const std::uint64_t low = U32(at);
    return low | std::uint64_t{U32(at + 4)} << 32;
  }

  const std::uint8_t* Bytes(std::uint64_t at, std::uint64_t count) noexcept {
    const std::uint8_t* bytes = ok_ ? record_.Bytes(at, count) : nullptr;
    ok_ = bytes != nullptr;
    return bytes;
  }

  // Whether every read so far fitted.
  [[nodiscard]] bool Ok() const noexcept { return ok_; }

 private:
  ByteReader record_;
  bool ok_ = true;
};

// The first `extent` bytes of a record, checked once, and its fixed fields
// read at offsets known at compile time: a field that does not lie inside
// the extent does not compile. Each field's read is always inline, as Le32
// is, so that it stays the one load it compiles to, where -Oz would make it
// a call.
template <std::uint64_t extent>
class RecordView {
 public:
  // Over an array that holds the extent: nothing to check.
  template <std::uint64_t size>
  explicit RecordView(const std::uint8_t (&bytes)[size]) noexcept : bytes_(bytes) {
    static_assert(extent <= size, "the array holds the record's extent");
  }

  // Over the first `extent` bytes of `record`; none (Holds() false) when it
  // holds fewer.
  explicit RecordView(const ByteReader& record) noexcept : bytes_(record.Bytes(0, extent)) {}

  // Whether the record holds the extent. The fields below may be read only then.
  [[nodiscard]] bool Holds() const noexcept { return bytes_ != nullptr; }

  template <std::uint64_t at>
  [[gnu::always_inline]] std::uint8_t U8() const noexcept {
    static_assert(at + 1 <= extent, "the field lies inside the record's extent");
    DPID2KEY_ASSERT(Holds());
    return bytes_[at];
  }

  template <std::uint64_t at>
  [[gnu::always_inline]] std::uint16_t U16() const noexcept {
    static_assert(at + 2 <= extent, "the field lies inside the record's extent");
    DPID2KEY_ASSERT(Holds());
    return Le16(bytes_ + at);
  }

  template <std::uint64_t at>
  [[gnu::always_inline]] std::uint32_t U32() const noexcept {
    static_assert(at + 4 <= extent, "the field lies inside the record's extent");
    DPID2KEY_ASSERT(Holds());
    return Le32(bytes_ + at);
  }

  template <std::uint64_t at>
  [[gnu::always_inline]] std::uint64_t U64() const noexcept {
    static_assert(at + 8 <= extent, "the field lies inside the record's extent");
    DPID2KEY_ASSERT(Holds());
    return Le64(bytes_ + at);
  }

  // Big-endian fields, of the formats that have them.
  template <std::uint64_t at>
  [[gnu::always_inline]] std::uint16_t Be16() const noexcept {
    static_assert(at + 2 <= extent, "the field lies inside the record's extent");
    DPID2KEY_ASSERT(Holds());
    return ::Be16(bytes_ + at);
  }

  template <std::uint64_t at>
  [[gnu::always_inline]] std::uint32_t Be32() const noexcept {
    static_assert(at + 4 <= extent, "the field lies inside the record's extent");
    DPID2KEY_ASSERT(Holds());
    return ::Be32(bytes_ + at);
  }

  template <std::uint64_t at>
  [[gnu::always_inline]] std::uint64_t Be64() const noexcept {
    static_assert(at + 8 <= extent, "the field lies inside the record's extent");
    DPID2KEY_ASSERT(Holds());
    return ::Be64(bytes_ + at);
  }

  // The `count` bytes at `at`.
  template <std::uint64_t at, std::uint64_t count>
  const std::uint8_t* Bytes() const noexcept {
    static_assert(at + count <= extent, "the field lies inside the record's extent");
    DPID2KEY_ASSERT(Holds());
    return bytes_ + at;
  }

 private:
  const std::uint8_t* bytes_;
};

#endif
