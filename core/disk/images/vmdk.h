// VmdkImage: a VMDK image's virtual disk (VMware, and VirtualBox's
// exports): a descriptor (a small text file, or embedded in a sparse
// extent) that lists the disk's extents in order, each a flat file (raw
// bytes), a hosted sparse file ("KDMV": a grain directory of grain tables
// of grains, in streamOptimized files compressed with deflate behind a
// marker), or zeros. The kinds monolithicSparse, streamOptimized,
// monolithicFlat, twoGbMaxExtentSparse and twoGbMaxExtentFlat are read, and
// VMFS's flat extents; a child (a delta link, a snapshot) reads the grains
// it lacks from its parent, which its descriptor names with the parent's
// CID. ESX's sparse kinds (vmfsSparse, seSparse) and raw devices are named
// and refused.
//
// What it reads. Open: a text descriptor whole (at most 1 MiB), or a sparse
// file's header (512 bytes) and its embedded descriptor (at most 1 MiB); of
// each sparse extent its header (and a stream's footer, 1 KiB at its end,
// when the directory is written there); nothing of the tables. The extents'
// files are opened beside the descriptor through the platform's seam
// (image_files.h), each once. A read of n bytes of the virtual disk: for
// each grain it touches, at most n / grain size + 2 (with grains of at
// least 4 KiB), one grain directory entry and one grain table entry (4
// bytes each), and the n bytes of the grains stored plain; of a compressed
// grain, its marker and stored bytes (at most two grains, QEMU's limit)
// once, inflated into one grain of an InflatedUnits cache (inflate.h). The
// tables are never read whole.
//
// Bounds: at most IMAGE_MOST_FILES extents, whose sizes add up to the disk,
// at most 64 TiB; grains of 512 bytes to 2 MiB, a power of two; at most 512
// entries a grain table; every directory, table and grain inside its file;
// a flat extent inside its file. A table or grain past the end of its file
// is damage found by the read ("the image is cut short").
#ifndef DPID2KEY_DISK_IMAGES_VMDK_H
#define DPID2KEY_DISK_IMAGES_VMDK_H

#include <cstdint>

#include "base/buffer.h"
#include "disk/images/image_files.h"
#include "disk/images/image_layer.h"
#include "disk/images/inflate.h"

// The most bytes of a descriptor.
constexpr std::uint64_t VMDK_MOST_DESCRIPTOR = 1024 * 1024;

class VmdkImage : public ImageLayer {
 public:
  // Opens the VMDK image in `file`, file `fileId` of `files` (null: a
  // sparse file alone, whose descriptor names no other). kOk: Disk() gives
  // the virtual disk; a child's Parent() names its parent.
  [[nodiscard]] DiskImageResult Open(const ByteSource& file, ImageFiles* files, std::uint32_t fileId,
                                     ImageWords words) noexcept;

  // The virtual disk; valid while this object lives.
  ByteSource Disk() noexcept { return ByteSource{Read, this, size_}; }

  // Compressed grains inflated so far.
  std::uint64_t Inflated() const noexcept { return compressed_.Inflated(); }

  // One extent of the disk, in order.
  struct Extent;

 private:
  // Reads the descriptor's `size` bytes of text at `text`: its CID, its
  // parent's, and its extents (none kept where `embedded`: the sparse file
  // is the disk's one extent).
  DiskImageResult ReadDescriptor(const char* text, std::uint64_t size, bool embedded) noexcept;
  // Takes one extent line's fields.
  DiskImageResult AddExtent(const char* access, std::uint64_t sectors, const char* type, const char* name,
                            std::uint64_t start) noexcept;
  // Reads a sparse extent's header from `extent`'s file.
  DiskImageResult OpenSparse(Extent& extent) noexcept;
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  [[nodiscard]] bool ReadExtent(Extent& extent, std::uint64_t at, std::uint64_t piece, std::uint8_t* out) noexcept;
  // The grain table entry of grain `grain` of `extent` into `entry`; 0 for
  // a grain whose table is not allocated.
  [[nodiscard]] bool GrainEntry(const Extent& extent, std::uint64_t grain, std::uint32_t& entry) noexcept;
  static bool InflateGrain(void* context, std::uint64_t unit, std::uint8_t* into, std::uint64_t size);
  // The extent that holds byte `offset` of the disk.
  Extent* ExtentAt(std::uint64_t offset) noexcept;

  ImageFiles* files_ = nullptr;
  std::uint32_t fileId_ = 0;
  Buffer<Extent> extents_;
  std::uint64_t extentCount_ = 0;
  std::uint64_t compressedGrain_ = 0;  // the grain size of the compressed extents, 0 for none
  InflatedUnits compressed_;
  ByteBuffer stored_;  // a compressed grain's marker and bytes, while it is inflated
};

#endif
