// VhdxImage: a VHDX's virtual disk, fixed, dynamic or differencing (a
// Hyper-V checkpoint, an .avhdx): little-endian headers and tables guarded
// by CRC-32C, a block table (BAT) of 64-bit entries with a sector bitmap
// entry after each chunk of blocks.
//
// What it reads. Open: the two headers (4 KiB each), the region table
// (64 KiB, read whole for its checksum; its copy only when it is damaged),
// the metadata table's header and entries (32 bytes each, at most 2047),
// and its items, each at most 64 KiB: the block size, the size, the
// logical sector size, and a differencing disk's parent locator. It keeps
// nothing in memory but a 64 KiB buffer while it checks the tables. A read
// of n bytes of the virtual disk: one BAT entry (8 bytes) for each block it
// touches, at most n / block size + 2; for a block partly present in a
// differencing disk, its chunk's sector bitmap entry and the bitmap's bytes
// for the sectors it touches (at most n / 4096 + 2); and the n bytes (from
// this file or the parent), never more. The BAT is never read whole.
//
// Bounds: a block size of 1 to 256 MiB, a power of two; a logical sector of
// 512 or 4096 bytes; a size of whole sectors up to 64 TiB; a BAT region that
// lies inside the file and holds an entry for every block. A block whose
// entry points past the end of the file is damage found by the read, never
// zeros. A VHDX with changes in its log (not closed cleanly) is refused.
#ifndef DPID2KEY_DISK_IMAGES_VHDX_H
#define DPID2KEY_DISK_IMAGES_VHDX_H

#include <cstdint>

#include "disk/images/image_layer.h"

class VhdxImage : public ImageLayer {
 public:
  // Opens the VHDX in `file`. kOk: Disk() gives the virtual disk; a
  // differencing disk's Parent() names its parent, to be read through
  // SetParent.
  [[nodiscard]] DiskImageResult Open(const ByteSource& file, ImageWords words) noexcept;

  // The virtual disk; valid while this object lives.
  ByteSource Disk() noexcept {
    return ByteSource{ReadLayerUnits<VhdxImage, &VhdxImage::blockSize_, &VhdxImage::ReadBlock>, this, size_};
  }

 private:
  [[nodiscard]] bool ReadBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece,
                               std::uint8_t* out) noexcept;
  // A partly present block of a differencing disk, sector by sector as its
  // chunk's sector bitmap says.
  [[nodiscard]] bool ReadPartBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece,
                                   std::uint8_t* out) noexcept;
  // Reads BAT entry `index` into `entry`.
  [[nodiscard]] bool BatEntry(std::uint64_t index, std::uint64_t& entry) noexcept;
  // Reads the parent locator of `length` bytes at `at`, with `bytes` room
  // for it: the parent's names and its identity.
  void ReadParentLocator(std::uint64_t at, std::uint64_t length, std::uint8_t* bytes) noexcept;

  std::uint64_t blockSize_ = 0;
  std::uint64_t batOffset_ = 0;
  std::uint64_t batEntries_ = 0;
  std::uint64_t chunkRatio_ = 0;  // data blocks per sector bitmap block
};

#endif
