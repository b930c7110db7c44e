// DiskImage: the disk that a file or a device holds, recognised by its
// bytes and never by its name (disk/disk_format.h): a raw disk (a device,
// or a copy of one), a VHD, VHDX, qcow2, VMDK, VDI or E01 image (vhd.h,
// vhdx.h, qcow2.h, vmdk.h, vdi.h, e01.h), given as a ByteSource of the
// virtual disk. Each format is a layer over its file (image_layer.h) that
// reads only the blocks asked for; the bounds of what each reads are stated
// in its header.
//
// A chain: a child image (a differencing VHD or VHDX, a Hyper-V
// checkpoint's .avhdx, a qcow2 image with a backing file, a VMDK delta
// link, a differencing VDI) reads the blocks it lacks from its parent, a
// layer below it. The parent is found where the child records it, through
// the platform's seam (image_files.h): a relative name against the child's
// folder; an absolute Windows or foreign path by its last name in the
// child's folder; a VDI's, which records only its parent's UUID, by the
// name VirtualBox gives a snapshot's parent ("{UUID}.vdi"), then among the
// .vdi files beside the child and in the folder above. Its identity is
// checked where the format records one (a VHD's unique id, a VHDX's data
// write GUID, a VMDK's CID, a VDI's UUID). A parent missing, of another
// identity, or a file the chain holds already (a loop) is named with where
// it was looked for; a chain holds at most DISK_IMAGE_MOST_DEPTH images.
//
// What Open reads: each image's first and last 512 bytes, then what its
// format's layer states; of a VDI's candidates, each one's header. Nothing
// the image says is trusted; a read of the virtual disk that finds damage
// (a table that points past the end of the file) fails, and Damage() then
// says what it found.
#ifndef DPID2KEY_DISK_IMAGES_DISK_IMAGE_H
#define DPID2KEY_DISK_IMAGES_DISK_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "base/byte_source.h"
#include "disk/disk_format.h"
#include "disk/images/image_files.h"
#include "disk/images/image_layer.h"

// The format's short name, as a chain's listing gives it: "raw", "VHD",
// "VHDX", "qcow2", "VMDK", "E01", "VDI".
const char* DiskFormatName(DiskFormat format) noexcept;

// The most images in a chain: Hyper-V and VMware each add one a checkpoint.
constexpr std::size_t DISK_IMAGE_MOST_DEPTH = 64;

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

  // The format of the image opened (the chain's top).
  DiskFormat Format() const noexcept { return Depth() != 0 ? LevelFormat(0) : DiskFormat::kRaw; }

  // The virtual disk; valid while this object lives, after Open gave kOk.
  ByteSource Disk() noexcept { return disk_; }

  // The disk's logical sector size when the image records it (VHD: 512,
  // VHDX: its metadata's), else the file's alignment when above 1, else 0
  // (a raw file: the partition table decides).
  std::uint32_t SectorSize() const noexcept { return sectorSize_; }

  // Why Open did not give kOk, in UTF-8: for kRefused what is not read and
  // what to do ("a qcow2 image encrypted with LUKS, which is not read:
  // ..."); for a chain whose parent cannot be read, the parent and where
  // it was looked for.
  const char* Reason() const noexcept { return reason_; }

  // The images of the chain opened so far, the top (the one opened) first,
  // its parent next, and so on: at least 1 after Open gave kOk.
  std::size_t Depth() const noexcept { return depth_; }
  DiskFormat LevelFormat(std::size_t level) const noexcept;
  // Its file's id in the seam (0 for the top's).
  std::uint32_t LevelFile(std::size_t level) const noexcept;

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
  // Opens the next level of the chain over `file`, file `id` of the seam,
  // read as raw where `raw`, its reason into `reason`.
  DiskImageResult OpenLevel(const ByteSource& file, std::uint32_t id, bool raw, char* reason) noexcept;
  // Finds and opens the parent of the chain's last level as the next one.
  DiskImageResult OpenParent() noexcept;
  // Opens `file` as the parent of the last level: kOk with it the next
  // level; kRefused when it is not the parent (its identity differs).
  DiskImageResult TryParent(const ImageFile& file) noexcept;
  // Drops the last level, a parent tried that is not the one.
  void DropLevel() noexcept;

  Layer* levels_[DISK_IMAGE_MOST_DEPTH] = {};
  std::size_t depth_ = 0;
  ImageFiles* files_ = nullptr;
  ByteSource disk_;
  std::uint32_t sectorSize_ = 0;
  char reason_[DISK_REASON_SIZE] = {};
  char damage_[DISK_REASON_SIZE] = {};
  char parentReason_[DISK_REASON_SIZE] = {};  // a parent's own, while it is opened
};

#endif
