// A range of a ByteSource as a source of its own: a partition of a disk,
// the data of a fixed disk image.
#ifndef DPID2KEY_DISK_SOURCE_RANGE_H
#define DPID2KEY_DISK_SOURCE_RANGE_H

#include <cstdint>

#include "base/byte_source.h"

// The `length` bytes of `base` from `offset`, cut to where `base` ends.
// Reads through Source() ask `base` for no byte outside the range; the
// range must outlive the sources it gives. Its alignment is `base`'s, so
// that its offset must be a multiple of it.
class SourceRange {
 public:
  SourceRange() noexcept = default;
  SourceRange(const ByteSource& base, std::uint64_t offset, std::uint64_t length) noexcept;

  ByteSource Source() noexcept { return ByteSource{Read, this, length_, 0, base_.alignment}; }
  std::uint64_t Offset() const noexcept { return offset_; }
  std::uint64_t Length() const noexcept { return length_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);

  ByteSource base_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

#endif
