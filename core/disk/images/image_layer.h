// ImageLayer: what every disk image format's layer is (vhd.h, vhdx.h,
// qcow2.h, vmdk.h, vdi.h, e01.h): a ByteSource of the virtual disk over the
// image's file, which finds only the blocks asked for, and for a child
// image (a checkpoint, a snapshot, an overlay) reads the blocks it lacks
// from its parent, itself a ByteSource, so that a chain of images is a
// stack of layers. DiskImage (disk_image.h) opens the layers of a chain and
// finds each parent; a layer only says what it records of its parent and
// of itself.
//
// A layer trusts nothing it reads: a size or offset that does not fit at
// open is damage, with a reason; one found while reading (an entry of a
// table that points past the file) fails that read, and the layer keeps
// why, which the program then says in place of a read error of the disk.
#ifndef DPID2KEY_DISK_IMAGES_IMAGE_LAYER_H
#define DPID2KEY_DISK_IMAGES_IMAGE_LAYER_H

#include <cstddef>
#include <cstdint>

#include "base/byte_source.h"
#include "base/text_writer.h"

enum class [[nodiscard]] DiskImageResult;
enum class DiskImageResult {
  kOk,
  kRefused,    // a format, kind of image or chain that is not read; the reason names it
  kDamaged,    // a structure that does not fit; the reason says which
  kReadError,  // the image could not be read
  kNoMemory,
};

constexpr std::size_t DISK_REASON_SIZE = 320;
// Room for a name an image records of another file (a parent, an extent),
// as UTF-8, with its terminating zero.
constexpr std::size_t IMAGE_NAME_SIZE = 256;
// The names a child records of its parent that are tried, best first.
constexpr std::size_t IMAGE_PARENT_NAMES = 3;

// What identifies an image to its child, where the format records one.
struct ImageIdentity {
  enum class Kind : std::uint8_t {
    kNone,
    kVhdUniqueId,    // a VHD footer's unique id
    kVhdxDataWrite,  // a VHDX header's data write GUID
    kVmdkContentId,  // a VMDK descriptor's CID (the first 4 bytes)
    kVdiUuid,        // a VDI header's creation UUID
  };
  Kind kind = Kind::kNone;
  std::uint8_t bytes[16] = {};

  bool operator==(const ImageIdentity& other) const noexcept;
};

// What a child image records of its parent.
struct ImageParent {
  bool needed = false;
  // The parent's format is recorded as raw (a qcow2 backing file's): it is
  // read as raw whatever its bytes.
  bool raw = false;
  // Found by its identity alone, the format recording no name (a VDI's):
  // DiskImage looks for it by name as the format's tools store it, then
  // among the files beside the child.
  bool byIdentity = false;
  std::size_t nameCount = 0;
  char names[IMAGE_PARENT_NAMES][IMAGE_NAME_SIZE] = {};  // as recorded, UTF-8
  ImageIdentity identity;                                // what the parent must carry; kNone: not checked
};

// The reason a layer's open gives and the damage its reads find: buffers
// of DISK_REASON_SIZE, owned by the DiskImage whose layer it is.
struct ImageWords {
  char* reason = nullptr;
  char* damage = nullptr;
};

class ImageLayer {
 public:
  // The virtual disk's size in bytes, and its logical sector size (0: the
  // format does not record one).
  std::uint64_t Size() const noexcept { return size_; }
  std::uint32_t SectorSize() const noexcept { return sectorSize_; }

  // What the image records of its parent; Parent().needed false for an
  // image that has none.
  const ImageParent& Parent() const noexcept { return parent_; }
  // What identifies this image to a child of it.
  const ImageIdentity& Identity() const noexcept { return identity_; }

  // The parent's virtual disk, which must outlive the layer: the blocks
  // this image lacks are read from it (as zeros past its end).
  void SetParent(const ByteSource& parent) noexcept { parentDisk_ = parent; }

 protected:
  ImageLayer() noexcept = default;
  ImageLayer(const ImageLayer&) = delete;
  ImageLayer& operator=(const ImageLayer&) = delete;

  // Keeps `what` as the reason of the open, and gives `result`.
  DiskImageResult Fail(DiskImageResult result, const char* what) noexcept;
  TextWriter Reason() noexcept { return TextWriter(words_.reason, DISK_REASON_SIZE); }
  // Keeps `what` as the damage a read found, unless one is kept already
  // (the first is the one to say), and gives false, for the read to fail.
  bool Damage(const char* what) noexcept;

  // Reads `size` bytes at `offset` of the parent into `into`: zeros where
  // there is no parent or past its end. False when its read fails.
  [[nodiscard]] bool ReadParent(std::uint64_t offset, std::uint8_t* into, std::uint64_t size) noexcept;

  ByteSource file_;
  ImageWords words_;
  std::uint64_t size_ = 0;
  std::uint32_t sectorSize_ = 0;
  ImageParent parent_;
  ImageIdentity identity_;
  ByteSource parentDisk_;
};

// Reads `size` bytes at `offset` of a disk of `diskSize` bytes into `into`
// unit by unit (a block, a cluster, a grain, a chunk of `unit` bytes):
// `each(index, within, piece, out)` reads `piece` bytes from `within` of
// unit `index` into `out`, and gives false when it cannot. Gives the bytes
// read (cut at the disk's end), or -1.
template <typename Each>
std::int64_t ReadUnits(std::uint64_t diskSize, std::uint64_t unit, std::uint64_t offset, void* into, std::uint64_t size,
                       Each each) noexcept {
  if (offset >= diskSize) return 0;
  if (size > diskSize - offset) size = diskSize - offset;
  std::uint8_t* out = static_cast<std::uint8_t*>(into);
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    const std::uint64_t within = at % unit;
    std::uint64_t piece = unit - within;
    if (piece > size - done) piece = size - done;
    if (!each(at / unit, within, piece, out + done)) return -1;
    done += piece;
  }
  return static_cast<std::int64_t>(done);
}

// A layer's Disk() read: ReadUnits over its disk (of Size() bytes) in units
// of its `unitSize` bytes, each read by its `readUnit`, as ReadUnits' `each`.
template <typename Layer, std::uint64_t Layer::*unitSize,
          bool (Layer::*readUnit)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint8_t*)>
std::int64_t ReadLayerUnits(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  Layer& layer = *static_cast<Layer*>(context);
  return ReadUnits(layer.Size(), layer.*unitSize, offset, into, size,
                   [&layer](std::uint64_t unit, std::uint64_t within, std::uint64_t piece, std::uint8_t* out) {
                     return (layer.*readUnit)(unit, within, piece, out);
                   });
}

// Whether `n` is a power of two.
constexpr bool PowerOfTwo(std::uint64_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

// Whether `count` bytes from `offset` lie inside a file of `size` bytes.
constexpr bool InsideFile(std::uint64_t offset, std::uint64_t count, std::uint64_t size) noexcept {
  return offset <= size && count <= size - offset;
}

// The name of a file that an image records (`recorded`, UTF-8), as it is
// looked for beside the image: a relative name as it stands, with "/"
// between its folders; an absolute one (a Windows path, or one of another
// machine) by its last name alone. Into the IMAGE_NAME_SIZE bytes at
// `name`; false when nothing of a name is left.
bool BesideName(const char* recorded, char (&name)[IMAGE_NAME_SIZE]) noexcept;

// UTF-16 text of `units` code units at `bytes`, big-endian or little, up to
// a zero, as UTF-8: the names VHD and VHDX record.
void AppendUtf16Bytes(TextWriter& out, const std::uint8_t* bytes, std::size_t units, bool bigEndian) noexcept;

#endif
