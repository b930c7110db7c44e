// What the fuzz targets share: a failed check ends the run as a crash the
// fuzzer keeps, and the input is put behind the seam, counted. Reads that
// are not aligned as the source says are a fault of the layer above it.
#ifndef DPID2KEY_FUZZ_SOURCE_H
#define DPID2KEY_FUZZ_SOURCE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byte_source.h"

inline void Require(bool condition) {
  if (!condition) std::abort();
}

struct FuzzSource {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint32_t alignment = 0;
  std::uint64_t bytesRead = 0;
  std::uint64_t reads = 0;

  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    FuzzSource& source = *static_cast<FuzzSource*>(context);
    Require(source.alignment == 0 ||
            (offset % source.alignment == 0 && (size % source.alignment == 0 || offset + size == source.size)));
    ++source.reads;
    if (offset >= source.size) return 0;
    const std::uint64_t got = size < source.size - offset ? size : source.size - offset;
    std::memcpy(into, source.data + offset, got);
    source.bytesRead += got;
    return static_cast<std::int64_t>(got);
  }
  ByteSource Seam() { return ByteSource{Read, this, size, 0, alignment}; }
};

#endif
