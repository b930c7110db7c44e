// DiskImage: the disk that a file or a device holds, recognised by its
// bytes and never by its name: a raw disk (a device, or a copy of one), a
// VHD (fixed or dynamic) or a VHDX (fixed or dynamic), given as a
// ByteSource of the virtual disk whose unallocated blocks read as zeros.
// A differencing VHD or VHDX (a checkpoint, an .avhdx) is refused with the
// name of its parent as the image records it; qcow2, VMDK, VDI and E01
// images are named and refused.
//
// Nothing the image says is trusted. Bounds, with F the bytes of the image
// file:
// - Open reads at most 5 * 64 KiB + 4 KiB (VHDX: its first and last
//   sectors, the two headers, the region table and its copy, the metadata
//   table and its items, each item at most 64 KiB), or 3 KiB (VHD: its
//   first and last sectors, the dynamic header, one parent locator of at
//   most 512 bytes). It keeps nothing in memory but a 64 KiB buffer while
//   it checks a VHDX's tables.
// - A VHD's block size and a VHDX's must be powers of two (VHD: 512 bytes
//   to 256 MiB; VHDX: 1 MiB to 256 MiB), a VHDX's logical sector size 512
//   or 4096; the BAT must lie inside the file and hold an entry for every
//   block of the virtual size, which is at most 64 TiB (VHDX's own limit,
//   and far beyond a VHD's 2 TiB): a BAT that claims more entries than F
//   bytes hold is damage. The BAT is never read whole: a read of n bytes of
//   the virtual disk reads one BAT entry (4 or 8 bytes) for each block it
//   touches, at most n / block size + 2, a VHD's sector bitmap bytes for
//   those sectors (at most n / 4096 + 2 each block), and the n bytes of
//   data, never more.
// - A block whose entry points outside the file reads as an error, never as
//   zeros: a wrong disk is never silently read as a blank one.
#ifndef DPID2KEY_DISK_IMAGE_H
#define DPID2KEY_DISK_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "base/byte_source.h"
#include "disk/source_range.h"

enum class DiskFormat : std::uint8_t {
  kRaw,  // no container: the bytes are the disk's (or a partition's)
  kVhd,
  kVhdx,
  kQcow2,
  kVmdk,
  kE01,
  kVdi,
};

// The format in a few words, as messages name it: "a VHDX disk image",
// "a VMDK image", "a raw disk image".
const char* DiskFormatWords(DiskFormat format) noexcept;

// The format of an image whose first `headSize` bytes are at `head` and
// whose last `tailSize` bytes are at `tail` (512 of each suffice; a VHD is
// told by its footer, in the last 512). kRaw when no container's signature
// is there, whatever the bytes are.
DiskFormat RecogniseDiskFormat(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* tail,
                               std::size_t tailSize) noexcept;

// Whether the 512 bytes at `sector` end as a master boot record or a boot
// sector does (0x55 0xAA): a raw disk or partition, as far as one sector
// can tell.
bool LooksLikeBootSector(const std::uint8_t* sector) noexcept;

enum class DiskImageResult {
  kOk,
  kRefused,    // a format or kind of image that is not read; Reason() names it
  kDamaged,    // a structure that does not fit; Reason() says which
  kReadError,  // the image could not be read
  kNoMemory,
};

constexpr std::size_t DISK_REASON_SIZE = 320;

class DiskImage {
 public:
  DiskImage() noexcept = default;
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // Recognises and opens the image in `file`, which must outlive this
  // object. kOk: Disk() gives the virtual disk.
  [[nodiscard]] DiskImageResult Open(const ByteSource& file) noexcept;

  DiskFormat Format() const noexcept { return format_; }

  // The virtual disk; valid while this object lives, after Open gave kOk.
  ByteSource Disk() noexcept;

  // The disk's logical sector size when the image records it (VHD: 512,
  // VHDX: its metadata's), else the file's alignment when above 1, else 0
  // (a raw file: the partition table decides).
  std::uint32_t SectorSize() const noexcept { return sectorSize_; }

  // Why Open did not give kOk, in UTF-8: for kRefused the format and what
  // to do ("a VMDK image: convert it to raw or VHDX first, ..."); for a
  // differencing image its parent's name as the image records it.
  const char* Reason() const noexcept { return reason_; }

 private:
  DiskImageResult OpenVhd(const std::uint8_t* footer) noexcept;
  DiskImageResult OpenVhdx() noexcept;
  DiskImageResult Fail(DiskImageResult result, const char* what) noexcept;
  // The virtual disk's bytes, block by block through the BAT: each block's
  // part as its format lays it out (ReadVhdBlock, ReadVhdxBlock), given
  // its BAT entry, the offset within it and the length.
  static std::int64_t ReadBlocks(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  bool ReadVhdBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece, std::uint8_t* out) noexcept;
  bool ReadVhdxBlock(std::uint64_t entry, std::uint64_t within, std::uint64_t piece, std::uint8_t* out) noexcept;
  // Reads the BAT entry of `block` into `entry`; false when it cannot be read.
  bool BatEntry(std::uint64_t block, std::uint64_t& entry) noexcept;

  ByteSource file_{nullptr, nullptr, 0, 1};
  DiskFormat format_ = DiskFormat::kRaw;
  bool throughBat_ = false;  // a dynamic VHD, or any VHDX: its blocks are found through its BAT
  std::uint32_t sectorSize_ = 0;
  std::uint64_t virtualSize_ = 0;
  std::uint64_t blockSize_ = 0;
  std::uint64_t batOffset_ = 0;
  std::uint64_t batEntries_ = 0;
  std::uint64_t chunkRatio_ = 0;   // VHDX: data blocks per sector bitmap block
  std::uint64_t bitmapBytes_ = 0;  // VHD: the sector bitmap before each block's data
  SourceRange fixed_;              // a fixed VHD's data, before its footer
  std::uint64_t cachedBlock_ = ~std::uint64_t{0};
  std::uint64_t cachedEntry_ = 0;
  char reason_[DISK_REASON_SIZE] = {};
};

#endif
