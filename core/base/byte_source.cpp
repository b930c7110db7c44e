// Whole reads through the seam.
#include "base/byte_source.h"

bool ReadWhole(const ByteSource& source, std::uint64_t offset, void* into, std::uint64_t size) noexcept {
  if (source.read == nullptr || offset > source.size || size > source.size - offset) return false;
  if (size == 0) return true;
  const std::int64_t got = source.Read(offset, into, size);
  return got >= 0 && static_cast<std::uint64_t>(got) == size;
}
