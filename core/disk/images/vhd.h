// VhdImage: a VHD's virtual disk, fixed, dynamic or differencing (a
// checkpoint of Virtual PC or Hyper-V, or a Windows backup's child): a
// big-endian footer (the last 512 bytes; a dynamic disk's copy at its
// start), a dynamic header, a block table (BAT) of sector numbers, and a
// sector bitmap before each block's data.
//
// What it reads. Open: the footer the caller found (read by DiskImage), a
// dynamic disk's 1 KiB header, and for a differencing one nothing more:
// its parent is named by the header's locators, read by DiskImage. A read
// of n bytes of the virtual disk: one BAT entry (4 bytes) for each block it
// touches, at most n / block size + 2, the sector bitmap's bytes for the
// sectors it touches (at most n / 4096 + 2 each block), and the n bytes
// (from this file or the parent), never more; the BAT is never read whole.
//
// Bounds: a block size of 512 bytes to 256 MiB, a power of two; a BAT
// inside the file with an entry for every block of the size, which is at
// most 64 TiB (far beyond a VHD's 2 TiB): a BAT that claims more entries
// than the file's bytes hold is damage. A block whose entry points past
// the end of the file is damage found by the read ("the image is cut
// short"), never zeros.
#ifndef DPID2KEY_DISK_IMAGES_VHD_H
#define DPID2KEY_DISK_IMAGES_VHD_H

#include <cstdint>

#include "disk/images/image_layer.h"
#include "disk/source_range.h"

// The footer's size, at the end of the file.
constexpr std::uint64_t VHD_FOOTER_BYTES = 512;

// Whether the VHD_FOOTER_BYTES at `footer` are a VHD footer whose checksum
// holds.
bool SoundVhdFooter(const std::uint8_t* footer) noexcept;

class VhdImage : public ImageLayer {
 public:
  // Opens the VHD in `file` whose sound footer is `footer`. kOk: Disk()
  // gives the virtual disk; a differencing disk's Parent() names its
  // parent, to be read through SetParent.
  [[nodiscard]] DiskImageResult Open(const ByteSource& file, const std::uint8_t* footer, ImageWords words) noexcept;

  // The virtual disk; valid while this object lives.
  ByteSource Disk() noexcept;

 private:
  // Reads the parent's names from the dynamic header `header`.
  void ReadParentNames(const std::uint8_t* header) noexcept;
  [[nodiscard]] bool ReadBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece,
                               std::uint8_t* out) noexcept;

  bool fixed_ = false;
  SourceRange fixedData_;  // a fixed disk's data, before its footer
  std::uint64_t blockSize_ = 0;
  std::uint64_t batOffset_ = 0;
  std::uint64_t batEntries_ = 0;
  std::uint64_t bitmapBytes_ = 0;  // the sector bitmap before each block's data
};

#endif
