// VdiImage: a VDI image's virtual disk (VirtualBox), fixed, dynamic or
// differencing (a snapshot): a little-endian header after a 64-byte banner,
// a block map of 32-bit entries, and the blocks.
//
// What it reads. Open: the header (the first 456 bytes), nothing of the
// map. A read of n bytes of the virtual disk: one map entry (4 bytes) for
// each block it touches, at most n / block size + 2, and the n bytes (from
// this file, or a differencing image's parent), never more; the map is
// never read whole.
//
// Bounds: blocks of 512 bytes to 256 MiB, a power of two; a size of at most
// 64 TiB that the map's blocks cover; a map inside the file, before the
// data. A block whose entry points past the end of the file, or names a
// block the map does not have, is damage found by the read. A block never
// written reads as zeros, or from the parent of a differencing image.
#ifndef DPID2KEY_DISK_IMAGES_VDI_H
#define DPID2KEY_DISK_IMAGES_VDI_H

#include <cstdint>

#include "disk/images/image_layer.h"

class VdiImage : public ImageLayer {
 public:
  // Opens the VDI image in `file`. kOk: Disk() gives the virtual disk; a
  // differencing image's Parent() gives the identity of its parent.
  [[nodiscard]] DiskImageResult Open(const ByteSource& file, ImageWords words) noexcept;

  // The virtual disk; valid while this object lives.
  ByteSource Disk() noexcept {
    return ByteSource{ReadLayerUnits<VdiImage, &VdiImage::blockSize_, &VdiImage::ReadBlock>, this, size_};
  }

 private:
  [[nodiscard]] bool ReadBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece,
                               std::uint8_t* out) noexcept;

  std::uint64_t blockSize_ = 0;
  std::uint64_t blockExtra_ = 0;  // bytes of each block's own before its data
  std::uint64_t blocks_ = 0;
  std::uint64_t mapOffset_ = 0;
  std::uint64_t dataOffset_ = 0;
};

#endif
