// Whole reads, and ranges of a source.
#include "disk/source_range.h"

bool ReadWhole(const ByteSource& source, std::uint64_t offset, void* into, std::uint64_t size) noexcept {
  if (source.read == nullptr || offset > source.size || size > source.size - offset) return false;
  if (size == 0) return true;
  const std::int64_t got = source.read(source.context, offset, into, size);
  return got >= 0 && static_cast<std::uint64_t>(got) == size;
}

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
  return range.base_.read(range.base_.context, range.offset_ + offset, into, size);
}
