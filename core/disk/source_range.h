// Whole reads through a ByteSource, and a range of one as a source of its
// own: a partition of a disk, the data of a fixed disk image.
#ifndef DPID2KEY_DISK_SOURCE_RANGE_H
#define DPID2KEY_DISK_SOURCE_RANGE_H

#include <cstdint>

#include "base/byte_source.h"

// Reads exactly `size` bytes at `offset` of `source`: false when the read
// fails or the source ends before them. Never reads outside the source.
[[nodiscard]] bool ReadWhole(const ByteSource& source, std::uint64_t offset, void* into, std::uint64_t size) noexcept;

// The `length` bytes of `base` from `offset`, cut to where `base` ends.
// Reads through Source() ask `base` for no byte outside the range; the
// range must outlive the sources it gives.
class SourceRange {
 public:
  SourceRange() noexcept = default;
  SourceRange(const ByteSource& base, std::uint64_t offset, std::uint64_t length) noexcept;

  ByteSource Source() noexcept { return ByteSource{Read, this, length_, base_.alignment}; }
  std::uint64_t Offset() const noexcept { return offset_; }
  std::uint64_t Length() const noexcept { return length_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);

  ByteSource base_{nullptr, nullptr, 0, 1};
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

#endif
