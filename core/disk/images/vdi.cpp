// The VDI header, each field by name, and the blocks found through the
// block map.
#include "disk/images/vdi.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/checks.h"

namespace {

// Turns a VDI file into a readable virtual disk. Open reads the header once, checks it, and keeps
// the block size, the block count and the places of the map and the data in the object's fields.
// Reads of the disk come to ReadBlock, which fetches one block's map entry and answers from this
// file, from the parent or with zeros. ReadBlock calculates from those fields without checking
// them again, so Open must have returned kOk first.
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kMostVirtualSize = 64 * MiB * MiB;  // 64 TiB

// The banner, the signature and version, and the header of version 1.x,
// whose size (cbHeader) is counted from 72.
constexpr std::uint64_t kHeaderBytes = 456;
constexpr std::uint64_t kHeaderStart = 72;
// 72 + 384 = 456, so a header of at least this size covers every field ImportHeader takes.
constexpr std::uint64_t kLeastHeader = 384;
struct VdiHeader {
  std::uint32_t signature;  // 0xBEDA107F
  std::uint32_t version;    // major << 16 | minor
  std::uint32_t headerSize;
  std::uint32_t imageType;  // 1 dynamic, 2 fixed, 3 undo, 4 differencing
  std::uint32_t blocksOffset;
  std::uint32_t dataOffset;
  std::uint32_t sectorSize;  // of the legacy geometry: 512
  std::uint64_t diskSize;
  std::uint32_t blockSize;
  std::uint32_t blockExtra;
  std::uint32_t blocks;
  const std::uint8_t* uuidCreate;   // 16 bytes, which a child's linkage names its parent by
  const std::uint8_t* uuidLinkage;  // 16 bytes: a differencing image's parent's uuidCreate
};

VdiHeader ImportHeader(const RecordView<kHeaderBytes>& bytes) {
  return VdiHeader{bytes.U32<64>(),  bytes.U32<68>(),        bytes.U32<72>(),       bytes.U32<76>(),  bytes.U32<340>(),
                   bytes.U32<344>(), bytes.U32<360>(),       bytes.U64<368>(),      bytes.U32<376>(), bytes.U32<380>(),
                   bytes.U32<384>(), bytes.Bytes<392, 16>(), bytes.Bytes<424, 16>()};
}

constexpr std::uint32_t kSignature = 0xBEDA107F;
constexpr std::uint32_t kDynamic = 1, kFixed = 2, kDifferencing = 4;
constexpr std::uint32_t kFree = 0xFFFFFFFF;  // never written: the parent's, or zeros
constexpr std::uint32_t kZero = 0xFFFFFFFE;  // discarded: zeros

const char kCutShort[] = "the VDI's block map points past the end of the file: the image is cut short";

}  // namespace

DiskImageResult VdiImage::Open(const ByteSource& file, ImageWords words) noexcept {
  file_ = file;
  words_ = words;
  const DiskImageResult damaged = DiskImageResult::kDamaged;
  std::uint8_t bytes[kHeaderBytes];
  if (!ReadWhole(file_, 0, bytes, sizeof bytes)) return Fail(damaged, "a VDI image whose header is cut short");
  const VdiHeader header = ImportHeader(RecordView<kHeaderBytes>(bytes));
  DPID2KEY_ASSERT(header.signature == kSignature);  // the format was told by it
  if (header.version >> 16 != 1) return Fail(DiskImageResult::kRefused, "a VDI image of a version not read (not 1.x)");
  if (header.headerSize < kLeastHeader || !InsideFile(kHeaderStart, header.headerSize, file_.size)) {
    return Fail(damaged, "a VDI image whose header size is wrong");
  }
  if (header.imageType != kDynamic && header.imageType != kFixed && header.imageType != kDifferencing) {
    return Fail(DiskImageResult::kRefused, "a VDI image of a kind not read (an undo image, or one not known)");
  }
  blockSize_ = header.blockSize;
  blockExtra_ = header.blockExtra;
  blocks_ = header.blocks;
  mapOffset_ = header.blocksOffset;
  dataOffset_ = header.dataOffset;
  size_ = header.diskSize;
  if (header.sectorSize != 512) return Fail(damaged, "a VDI image whose sectors are not of 512 bytes");
  // These limits also keep the 64-bit sums below from wrapping: a block with its extra bytes takes
  // at most 512 MiB, and a 32-bit entry times that stays under 2^61.
  if (!PowerOfTwo(blockSize_) || blockSize_ < 512 || blockSize_ > 256 * MiB || blockExtra_ > blockSize_) {
    return Fail(damaged, "a VDI image whose block size is not a power of two from 512 bytes to 256 MiB");
  }
  // The last block may be used in part: 10.5 MiB in blocks of 1 MiB needs 11 of them.
  if (size_ > kMostVirtualSize || size_ > blocks_ * blockSize_) {
    return Fail(damaged, "a VDI image whose size is beyond 64 TiB or its blocks");
  }
  if (!InsideFile(mapOffset_, 4 * blocks_, file_.size) || mapOffset_ + 4 * blocks_ > dataOffset_ ||
      dataOffset_ > file_.size) {
    return Fail(damaged, "a VDI image whose block map does not fit in the file");
  }
  identity_.kind = ImageIdentity::Kind::kVdiUuid;
  std::memcpy(identity_.bytes, header.uuidCreate, 16);
  if (header.imageType == kDifferencing) {
    // The header gives no path for the parent, so the identity is all there is to find it by.
    parent_.needed = true;
    parent_.byIdentity = true;
    parent_.identity.kind = ImageIdentity::Kind::kVdiUuid;
    std::memcpy(parent_.identity.bytes, header.uuidLinkage, 16);
  }
  return DiskImageResult::kOk;
}

// `within` + `piece` must stay inside the block: the bytes after it in the file belong to
// whichever block was stored next, not to the next one of the disk.
bool VdiImage::ReadBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece, std::uint8_t* out) noexcept {
  DPID2KEY_ASSERT(block < blocks_);  // Open made sure the map's blocks cover the size
  std::uint8_t bytes[4];
  if (!ReadWhole(file_, mapOffset_ + 4 * block, bytes, sizeof bytes)) return false;
  const std::uint32_t entry = Le32(bytes);
  if (entry == kFree) return ReadParent(block * blockSize_ + within, out, piece);
  if (entry == kZero) {
    std::memset(out, 0, piece);
    return true;
  }
  // The two special values are above any usual block count, so they have to be told apart before
  // this test.
  if (entry >= blocks_) return Damage("a VDI image whose block map names a block it does not have");
  // With data at 2 MiB, blocks of 1 MiB and no extra bytes, entry 3 and `within` 4096 give 5 MiB +
  // 4096. The extra bytes come before each block's data, hence the second blockExtra_.
  const std::uint64_t at = dataOffset_ + entry * (blockSize_ + blockExtra_) + blockExtra_ + within;
  // Just the piece asked for is tested, so a last block cut short still gives the bytes it has.
  if (!InsideFile(at, piece, file_.size)) return Damage(kCutShort);
  return ReadWhole(file_, at, out, piece);
}
