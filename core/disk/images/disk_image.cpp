// The image's format told from its first and last bytes, its layer opened,
// and its parents found and opened below it.
#include "disk/images/disk_image.h"

#include <cstring>
#include <new>

#include "base/checks.h"
#include "base/storage.h"
#include "disk/images/e01.h"
#include "disk/images/qcow2.h"
#include "disk/images/vdi.h"
#include "disk/images/vhd.h"
#include "disk/images/vhdx.h"
#include "disk/images/vmdk.h"

// One image of the chain: its format's layer over its file.
struct DiskImage::Layer {
  DiskFormat format = DiskFormat::kRaw;
  std::uint32_t file = 0;
  ByteSource source;            // the file
  ImageLayer* layer = nullptr;  // the one of these that is open; none for raw
  VhdImage vhd;
  VhdxImage vhdx;
  Qcow2Image qcow2;
  VdiImage vdi;
  VmdkImage vmdk;
  E01Image e01;

  ByteSource Disk() noexcept {
    switch (format) {
      case DiskFormat::kVhd:
        return vhd.Disk();
      case DiskFormat::kVhdx:
        return vhdx.Disk();
      case DiskFormat::kQcow2:
        return qcow2.Disk();
      case DiskFormat::kVdi:
        return vdi.Disk();
      case DiskFormat::kVmdk:
        return vmdk.Disk();
      case DiskFormat::kE01:
        return e01.Disk();
      case DiskFormat::kRaw:
        break;
    }
    return source;
  }
};

namespace {

// What a child is, as the messages about its parent name it.
const char* ChildWords(DiskFormat format) {
  switch (format) {
    case DiskFormat::kVhd:
      return "a differencing VHD (a checkpoint)";
    case DiskFormat::kVhdx:
      return "a differencing VHDX (a checkpoint)";
    case DiskFormat::kQcow2:
      return "a qcow2 image over a backing file";
    case DiskFormat::kVmdk:
      return "a VMDK delta link (a snapshot)";
    case DiskFormat::kVdi:
      return "a differencing VDI (a snapshot)";
    default:
      return "an image";
  }
}

// What identifies a parent, as the message of one that does not match says.
const char* IdentityWords(ImageIdentity::Kind kind) {
  switch (kind) {
    case ImageIdentity::Kind::kVhdUniqueId:
      return "unique id";
    case ImageIdentity::Kind::kVhdxDataWrite:
      return "data write GUID";
    case ImageIdentity::Kind::kVmdkContentId:
      return "CID";
    case ImageIdentity::Kind::kVdiUuid:
      return "UUID";
    case ImageIdentity::Kind::kNone:
      break;
  }
  return "identity";
}

constexpr char kNames[] = "raw\0VHD\0VHDX\0qcow2\0VMDK\0E01\0VDI";
static_assert(TextCount(kNames) == static_cast<unsigned>(DiskFormat::kVdi) + 1,
              "one name for each DiskFormat, in its order, kVdi the last");

// The room a path gets in a reason, beside the rest of it.
constexpr std::size_t kPathRoom = 100;

}  // namespace

const char* DiskFormatName(DiskFormat format) noexcept {
  return ListedText(kNames, static_cast<unsigned>(format), static_cast<unsigned>(DiskFormat::kVdi));
}

DiskImage::~DiskImage() {
  for (std::size_t i = 0; i < depth_; ++i) {
    levels_[i]->~Layer();
    ReleaseStorage(levels_[i]);
  }
}

DiskFormat DiskImage::LevelFormat(std::size_t level) const noexcept {
  return level < depth_ ? levels_[level]->format : DiskFormat::kRaw;
}

std::uint32_t DiskImage::LevelFile(std::size_t level) const noexcept {
  return level < depth_ ? levels_[level]->file : 0;
}

std::uint64_t DiskImage::Inflated() const noexcept {
  std::uint64_t inflated = 0;
  for (std::size_t i = 0; i < depth_; ++i) {
    inflated += levels_[i]->qcow2.Inflated() + levels_[i]->vmdk.Inflated() + levels_[i]->e01.Inflated();
  }
  return inflated;
}

DiskImageResult DiskImage::Fail(DiskImageResult result, const char* what) noexcept {
  TextWriter(reason_, sizeof reason_) << what;
  return result;
}

DiskImageResult DiskImage::Open(const ByteSource& file, ImageFiles* files) noexcept {
  DPID2KEY_ASSERT(depth_ == 0);  // an object opens one image
  reason_[0] = 0;
  damage_[0] = 0;
  files_ = files;
  DiskImageResult result = OpenLevel(file, 0, false, reason_);
  while (result == DiskImageResult::kOk && levels_[depth_ - 1]->layer != nullptr &&
         levels_[depth_ - 1]->layer->Parent().needed) {
    result = OpenParent();
  }
  if (result != DiskImageResult::kOk) return result;
  Layer& top = *levels_[0];
  disk_ = top.Disk();
  sectorSize_ = top.layer != nullptr ? top.layer->SectorSize() : (file.alignment > 1 ? file.alignment : 0);
  return DiskImageResult::kOk;
}

DiskImageResult DiskImage::OpenLevel(const ByteSource& file, std::uint32_t id, bool raw, char* reason) noexcept {
  reason[0] = 0;
  std::uint8_t head[VHD_FOOTER_BYTES] = {};
  std::uint8_t tail[VHD_FOOTER_BYTES] = {};
  const std::uint64_t headSize = file.size < sizeof head ? file.size : sizeof head;
  const std::uint64_t tailSize = headSize;
  if (!ReadWhole(file, 0, head, headSize) || !ReadWhole(file, file.size - tailSize, tail, tailSize)) {
    TextWriter(reason, DISK_REASON_SIZE) << "the image could not be read";
    return DiskImageResult::kReadError;
  }
  if (depth_ == DISK_IMAGE_MOST_DEPTH) {
    TextWriter(reason, DISK_REASON_SIZE) << "a chain of more than " << std::uint64_t{DISK_IMAGE_MOST_DEPTH}
                                         << " images, which is not read";
    return DiskImageResult::kRefused;
  }
  void* storage = AllocateStorage(sizeof(Layer));
  if (storage == nullptr) {
    TextWriter(reason, DISK_REASON_SIZE) << "no memory";
    return DiskImageResult::kNoMemory;
  }
  Layer& level = *new (storage) Layer();
  levels_[depth_++] = &level;
  level.format = raw ? DiskFormat::kRaw : RecogniseDiskFormat(head, headSize, tail, tailSize);
  level.file = id;
  level.source = file;
  const ImageWords words{reason, damage_};
  switch (level.format) {
    case DiskFormat::kRaw:
      return DiskImageResult::kOk;
    case DiskFormat::kVhd: {
      // The footer at the end is the one in force; a dynamic disk's copy at
      // its start serves when the end's is damaged.
      const bool endSound = tailSize == VHD_FOOTER_BYTES && SoundVhdFooter(tail);
      if (!endSound && !(headSize == VHD_FOOTER_BYTES && SoundVhdFooter(head))) {
        TextWriter(reason, DISK_REASON_SIZE) << "a VHD disk image whose footer is damaged (its checksum is wrong)";
        return DiskImageResult::kDamaged;
      }
      level.layer = &level.vhd;
      return level.vhd.Open(file, endSound ? tail : head, words);
    }
    case DiskFormat::kVhdx:
      level.layer = &level.vhdx;
      return level.vhdx.Open(file, words);
    case DiskFormat::kQcow2:
      level.layer = &level.qcow2;
      return level.qcow2.Open(file, words);
    case DiskFormat::kVdi:
      level.layer = &level.vdi;
      return level.vdi.Open(file, words);
    case DiskFormat::kVmdk:
      level.layer = &level.vmdk;
      return level.vmdk.Open(file, files_, id, words);
    case DiskFormat::kE01:
      level.layer = &level.e01;
      return level.e01.Open(file, files_, id, words);
  }
  return DiskImageResult::kRefused;
}

void DiskImage::DropLevel() noexcept {
  DPID2KEY_ASSERT(depth_ > 1);  // only a parent tried is dropped
  Layer* level = levels_[--depth_];
  levels_[depth_] = nullptr;
  level->~Layer();
  ReleaseStorage(level);
}

DiskImageResult DiskImage::TryParent(const ImageFile& file) noexcept {
  Layer& child = *levels_[depth_ - 1];
  const ImageParent& parent = child.layer->Parent();
  const std::size_t depth = depth_;
  const DiskImageResult opened = OpenLevel(file.source, file.id, parent.raw, parentReason_);
  if (depth_ > depth && opened != DiskImageResult::kOk) DropLevel();
  if (opened != DiskImageResult::kOk) {
    TextWriter out(reason_, sizeof reason_);
    out << ChildWords(child.format) << " whose parent, ";
    AppendShortened(out, file.path, kPathRoom);
    out << ", cannot be read: " << parentReason_;
    return opened == DiskImageResult::kRefused ? DiskImageResult::kDamaged : opened;
  }
  Layer& found = *levels_[depth_ - 1];
  if (parent.identity.kind != ImageIdentity::Kind::kNone &&
      (found.layer == nullptr || !(found.layer->Identity() == parent.identity))) {
    DropLevel();  // another image: its file stays open, unread, till the chain goes
    return DiskImageResult::kRefused;
  }
  child.layer->SetParent(found.Disk());
  return DiskImageResult::kOk;
}

DiskImageResult DiskImage::OpenParent() noexcept {
  Layer& child = *levels_[depth_ - 1];
  const ImageParent& parent = child.layer->Parent();
  const char* words = ChildWords(child.format);
  if (files_ == nullptr || files_->open == nullptr) {
    TextWriter out(reason_, sizeof reason_);
    out << words << ": the rest of its disk is in its parent, \"" << (parent.nameCount != 0 ? parent.names[0] : "")
        << "\", which is not opened beside it here";
    return DiskImageResult::kRefused;
  }
  // The names tried, each where it was looked for, and one that was found
  // but is another image.
  char looked[DISK_REASON_SIZE] = {};
  TextWriter tried(looked, sizeof looked);
  char other[IMAGE_PATH_SIZE] = {};
  auto attempt = [&](const char* name, bool quiet) -> int {
    ImageFile file;
    const ImageFileResult result = files_->open(files_->context, child.file, name, file);
    if (result == ImageFileResult::kOpened) {
      const DiskImageResult tryResult = TryParent(file);
      if (tryResult == DiskImageResult::kOk) return 1;
      if (tryResult != DiskImageResult::kRefused && !quiet) return -static_cast<int>(tryResult);
      if (tryResult == DiskImageResult::kRefused) std::memcpy(other, file.path, sizeof other);
      return 0;
    }
    // A name that leads to a file tried already under another name, which
    // was another image, is no loop.
    if (result == ImageFileResult::kTwice && !quiet && other[0] == 0) {
      TextWriter out(reason_, sizeof reason_);
      out << words << " whose parent, ";
      AppendShortened(out, file.path, kPathRoom);
      out << ", is an image of the chain already (a loop)";
      return -static_cast<int>(DiskImageResult::kDamaged);
    }
    if (result == ImageFileResult::kTwice) return 0;
    if (result == ImageFileResult::kNoMemory) {
      return -static_cast<int>(Fail(DiskImageResult::kNoMemory, "no memory"));
    }
    if (!quiet) {
      if (looked[0] != 0) tried << ", ";
      AppendShortened(tried, file.path, kPathRoom);
    }
    return 0;
  };
  auto outcome = [](int found) { return static_cast<DiskImageResult>(-found); };

  if (parent.byIdentity) {
    // VirtualBox names a snapshot's image by its own UUID, so a parent
    // that is a snapshot too is "{UUID}.vdi" beside it; the disk a first
    // snapshot is taken of lies elsewhere, often the folder above.
    char name[IMAGE_NAME_SIZE];
    TextWriter text(name, sizeof name);
    const std::uint8_t* u = parent.identity.bytes;
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    text << '{';
    for (int i = 0; i < 16; ++i) {
      text << Hex{u[order[i]], 2};
      if (i == 3 || i == 5 || i == 7 || i == 9) text << '-';
    }
    text << "}.vdi";
    int found = attempt(name, false);
    for (std::uint32_t index = 0; found == 0 && files_->list != nullptr && index < IMAGE_MOST_LISTED; ++index) {
      char listed[IMAGE_NAME_SIZE];
      if (!files_->list(files_->context, child.file, index, listed, sizeof listed)) break;
      const std::size_t length = std::strlen(listed);
      if (length < 4 ||
          (std::strcmp(listed + length - 4, ".vdi") != 0 && std::strcmp(listed + length - 4, ".VDI") != 0)) {
        continue;
      }
      found = attempt(listed, true);
    }
    if (found == 1) return DiskImageResult::kOk;
    if (found < 0) return outcome(found);
    TextWriter out(reason_, sizeof reason_);
    out << words << " whose parent, the image of UUID " << name << ", is not beside it nor in the folder above (";
    AppendShortened(out, looked, kPathRoom);
    out << ")";
    return DiskImageResult::kRefused;
  }

  for (std::size_t i = 0; i < parent.nameCount; ++i) {
    char name[IMAGE_NAME_SIZE];
    if (!BesideName(parent.names[i], name)) continue;
    const int found = attempt(name, false);
    if (found == 1) return DiskImageResult::kOk;
    if (found < 0) return outcome(found);
  }
  TextWriter out(reason_, sizeof reason_);
  out << words << " whose parent, \"";
  AppendShortened(out, parent.nameCount != 0 ? parent.names[0] : "", kPathRoom);
  if (other[0] != 0) {
    out << "\", is another image: ";
    AppendShortened(out, other, kPathRoom);
    out << " does not carry the " << IdentityWords(parent.identity.kind) << " it records";
    return DiskImageResult::kDamaged;
  }
  out << "\", is not where it records it (looked for at ";
  AppendShortened(out, looked, 2 * kPathRoom);
  out << ")";
  return DiskImageResult::kRefused;
}
