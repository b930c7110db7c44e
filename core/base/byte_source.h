// ByteSource: where the bytes of a disk, a partition or a file on it come
// from, read at an offset through a seam, as HiveFile serves the hive
// reader: POSIX pread on a device or an image file, a virtual disk's blocks
// inside its image, a partition's range of a disk, a file's runs on a
// volume. Core does no I/O of its own, and every reader above a ByteSource
// takes its size and its bytes as they come, trusting none of what they say.
#ifndef DPID2KEY_BYTE_SOURCE_H
#define DPID2KEY_BYTE_SOURCE_H

#include <cstdint>

struct ByteSource {
  // Reads `size` bytes at `offset` into `into`. Returns how many were read,
  // fewer than `size` only at the end of the source; -1 when it cannot be
  // read.
  std::int64_t (*read)(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  void* context;
  std::uint64_t size;  // in bytes
  // The size every read's offset and length must be a multiple of (a block
  // device's logical sector size), or 1 for any.
  std::uint32_t alignment;
};

#endif
