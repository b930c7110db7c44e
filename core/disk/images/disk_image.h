// DiskImage: the disk that a file or a device holds, recognised by its
// bytes and never by its name (disk/disk_format.h): a raw disk (a device,
// or a copy of one), a VHD or a VHDX (vhd.h, vhdx.h), given as a ByteSource
// of the virtual disk. Each format is a layer over the file (image_layer.h)
// that reads only the blocks asked for; the bounds of what each reads are
// stated in its header.
//
// A differencing VHD or VHDX (a checkpoint, an .avhdx) is refused with the
// name of its parent as the image records it; qcow2, VMDK, VDI and E01
// images are named and refused.
//
// What Open reads: the file's first and last 512 bytes, then what the
// format's layer states. Nothing the image says is trusted; a read of the
// virtual disk that finds damage (a table that points past the end of the
// file) fails, and Damage() then says what it found.
#ifndef DPID2KEY_DISK_IMAGES_DISK_IMAGE_H
#define DPID2KEY_DISK_IMAGES_DISK_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "base/byte_source.h"
#include "disk/disk_format.h"
#include "disk/images/image_files.h"
#include "disk/images/image_layer.h"

class DiskImage {
 public:
  DiskImage() noexcept = default;
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // Recognises and opens the image in `file`, which must outlive this
  // object, as must `files`, through which the image's other files are
  // opened beside it (`file` being its file 0); without `files`, an image
  // of several files is refused. kOk: Disk() gives the virtual disk.
  [[nodiscard]] DiskImageResult Open(const ByteSource& file, ImageFiles* files = nullptr) noexcept;

  DiskFormat Format() const noexcept { return format_; }

  // The virtual disk; valid while this object lives, after Open gave kOk.
  ByteSource Disk() noexcept { return disk_; }

  // The disk's logical sector size when the image records it (VHD: 512,
  // VHDX: its metadata's), else the file's alignment when above 1, else 0
  // (a raw file: the partition table decides).
  std::uint32_t SectorSize() const noexcept { return sectorSize_; }

  // Why Open did not give kOk, in UTF-8: for kRefused the format and what
  // to do ("a VMDK image: convert it to raw or VHDX first, ..."); for a
  // differencing image its parent's name as the image records it.
  const char* Reason() const noexcept { return reason_; }

  // What a read of the disk that failed found of the image's damage ("the
  // VHD's block table points past the end of the file: the image is cut
  // short"), the first such; empty while none did.
  const char* Damage() const noexcept { return damage_; }

  // Compressed units (clusters, grains, chunks) inflated so far, each time
  // one was read that the cache above its layer did not hold.
  std::uint64_t Inflated() const noexcept;

 private:
  struct Layer;

  // Keeps `what` as the reason, and gives `result`.
  DiskImageResult Fail(DiskImageResult result, const char* what) noexcept;

  Layer* layer_ = nullptr;
  DiskFormat format_ = DiskFormat::kRaw;
  ByteSource disk_;
  std::uint32_t sectorSize_ = 0;
  char reason_[DISK_REASON_SIZE] = {};
  char damage_[DISK_REASON_SIZE] = {};
};

#endif
