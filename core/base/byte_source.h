// ByteSource: the one seam through which every layer reads bytes at an
// offset, whatever lies below it: a file or a device (the platform's one
// reader), a disk image's blocks inside its file, a partition's range of a
// disk, a file's runs on a volume, a hive recovered from its logs, and the
// layers stacked on those: one that transforms each block it reads (a
// sector decrypted, a cluster inflated), and one that reads a child image
// and falls back to its parent for the blocks the child lacks.
//
// Each layer is a ByteSource over the ones below it, asks them only for the
// bytes it needs, and trusts none of what they hold: every size and offset
// it finds there is checked against the bytes that exist. Core does no I/O
// of its own. A layer that can only give whole blocks (a device's sectors,
// a decrypted volume's) says so by its alignment; a BlockCache over it
// (block_cache.h) is the one place where reads are rounded to its blocks,
// and the one cache of recently read blocks.
//
// A child image's layer takes its parent as a ByteSource, and reads the
// blocks it lacks from that parent; a layer without a parent reads them as
// zeros. So a chain of images is a stack of layers like any other, and no
// layer above it knows that it is one.
//
// Every field starts as zero, so that an object holding a ByteSource can
// be value-initialised in one fill.
#ifndef DPID2KEY_BYTE_SOURCE_H
#define DPID2KEY_BYTE_SOURCE_H

#include <cstdint>

struct ByteSource {
  // Reads `size` bytes at `offset` into `into`. Returns how many were read,
  // fewer than `size` only where the source ends or a hole begins; -1 when
  // they cannot be read. A source with an alignment takes only reads whose
  // offset and size are multiples of it, but for one that ends at `size`.
  std::int64_t (*read)(void* context, std::uint64_t offset, void* into, std::uint64_t size) = nullptr;
  void* context = nullptr;
  std::uint64_t size = 0;  // in bytes
  // How many of those bytes do not exist: a hive recovered from its logs is
  // as long as its bins say, but a read of a hole in it ends short; a file
  // has none. A reader's room, and so its work, is bounded by the bytes
  // that exist.
  std::uint64_t holes = 0;
  // The size every read's offset and length must be a multiple of (a
  // device's logical sector size, a decrypted volume's sector), or 0 for
  // none.
  std::uint32_t alignment = 0;

  std::int64_t Read(std::uint64_t offset, void* into, std::uint64_t count) const noexcept {
    return read(context, offset, into, count);
  }
};

// Reads exactly `size` bytes at `offset` of `source`: false when the read
// fails or the source ends before them. Never reads outside the source.
[[nodiscard]] bool ReadWhole(const ByteSource& source, std::uint64_t offset, void* into, std::uint64_t size) noexcept;

#endif
