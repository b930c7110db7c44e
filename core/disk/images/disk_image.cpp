// The image's format told from its first and last bytes, and its layer
// opened.
#include "disk/images/disk_image.h"

#include <new>

#include "base/storage.h"
#include "disk/images/e01.h"
#include "disk/images/qcow2.h"
#include "disk/images/vdi.h"
#include "disk/images/vhd.h"
#include "disk/images/vhdx.h"
#include "disk/images/vmdk.h"

// One image of the disk: its format's layer over its file.
struct DiskImage::Layer {
  VhdImage vhd;
  VhdxImage vhdx;
  Qcow2Image qcow2;
  VdiImage vdi;
  VmdkImage vmdk;
  E01Image e01;
};

DiskImage::~DiskImage() {
  if (layer_ == nullptr) return;
  layer_->~Layer();
  ReleaseStorage(layer_);
}

std::uint64_t DiskImage::Inflated() const noexcept {
  return layer_ != nullptr ? layer_->qcow2.Inflated() + layer_->vmdk.Inflated() + layer_->e01.Inflated() : 0;
}

DiskImageResult DiskImage::Fail(DiskImageResult result, const char* what) noexcept {
  TextWriter(reason_, sizeof reason_) << what;
  return result;
}

DiskImageResult DiskImage::Open(const ByteSource& file, ImageFiles* files) noexcept {
  reason_[0] = 0;
  damage_[0] = 0;
  std::uint8_t head[VHD_FOOTER_BYTES] = {};
  std::uint8_t tail[VHD_FOOTER_BYTES] = {};
  const std::uint64_t headSize = file.size < sizeof head ? file.size : sizeof head;
  const std::uint64_t tailSize = headSize;
  if (!ReadWhole(file, 0, head, headSize) || !ReadWhole(file, file.size - tailSize, tail, tailSize)) {
    return Fail(DiskImageResult::kReadError, "the image could not be read");
  }
  format_ = RecogniseDiskFormat(head, headSize, tail, tailSize);
  if (format_ == DiskFormat::kRaw) {
    sectorSize_ = file.alignment > 1 ? file.alignment : 0;
    disk_ = file;
    return DiskImageResult::kOk;
  }

  void* storage = layer_ == nullptr ? AllocateStorage(sizeof(Layer)) : nullptr;
  if (layer_ == nullptr && storage == nullptr) return Fail(DiskImageResult::kNoMemory, "no memory");
  if (layer_ == nullptr) layer_ = new (storage) Layer();
  const ImageWords words{reason_, damage_};
  ImageLayer* opened = nullptr;
  DiskImageResult result = DiskImageResult::kOk;
  if (format_ == DiskFormat::kVhd) {
    // The footer at the end is the one in force; a dynamic disk's copy at
    // its start serves when the end's is damaged.
    const bool endSound = tailSize == VHD_FOOTER_BYTES && SoundVhdFooter(tail);
    if (!endSound && !(headSize == VHD_FOOTER_BYTES && SoundVhdFooter(head))) {
      return Fail(DiskImageResult::kDamaged, "a VHD disk image whose footer is damaged (its checksum is wrong)");
    }
    result = layer_->vhd.Open(file, endSound ? tail : head, words);
    opened = &layer_->vhd;
    disk_ = layer_->vhd.Disk();
  } else if (format_ == DiskFormat::kVhdx) {
    result = layer_->vhdx.Open(file, words);
    opened = &layer_->vhdx;
    disk_ = layer_->vhdx.Disk();
  } else if (format_ == DiskFormat::kQcow2) {
    result = layer_->qcow2.Open(file, words);
    opened = &layer_->qcow2;
    disk_ = layer_->qcow2.Disk();
  } else if (format_ == DiskFormat::kVdi) {
    result = layer_->vdi.Open(file, words);
    opened = &layer_->vdi;
    disk_ = layer_->vdi.Disk();
  } else if (format_ == DiskFormat::kVmdk) {
    result = layer_->vmdk.Open(file, files, 0, words);
    opened = &layer_->vmdk;
    disk_ = layer_->vmdk.Disk();
  } else {
    result = layer_->e01.Open(file, files, 0, words);
    opened = &layer_->e01;
    disk_ = layer_->e01.Disk();
  }
  if (result != DiskImageResult::kOk) return result;
  sectorSize_ = opened->SectorSize();
  const ImageParent& parent = opened->Parent();
  if (parent.needed) {
    TextWriter out(reason_, sizeof reason_);
    out << (format_ == DiskFormat::kVhd    ? "a differencing VHD"
            : format_ == DiskFormat::kVhdx ? "a differencing VHDX"
                                           : "a qcow2 image with a backing file")
        << " (a checkpoint): the rest of its disk is in its parent, \""
        << (parent.nameCount != 0 ? parent.names[0] : "(not named)")
        << "\"; merge them into one disk first, for example with qemu-img convert";
    return DiskImageResult::kRefused;
  }
  return DiskImageResult::kOk;
}
