// Ranges of a source.
#include "disk/source_range.h"

SourceRange::SourceRange(const ByteSource& base, std::uint64_t offset, std::uint64_t length) noexcept
    : base_(base), offset_(offset) {
  const std::uint64_t left = offset <= base.size ? base.size - offset : 0;
  length_ = length < left ? length : left;
}

std::int64_t SourceRange::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  const SourceRange& range = *static_cast<const SourceRange*>(context);
  if (offset >= range.length_) return 0;
  if (size > range.length_ - offset) size = range.length_ - offset;
  if (size == 0) return 0;
  return range.base_.Read(range.offset_ + offset, into, size);
}
