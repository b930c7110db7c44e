// The VHD's footer, dynamic header and parent locators, each field by name,
// and its blocks read through the BAT and their sector bitmaps.
#include "disk/images/vhd.h"

#include <cstring>
#include <initializer_list>

#include "base/byte_reader.h"
#include "base/checks.h"

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kMostVirtualSize = 64 * MiB * MiB;  // 64 TiB
constexpr std::uint32_t kUnallocated = 0xFFFFFFFF;
constexpr std::uint64_t kSector = 512;

// The footer (big-endian, as every VHD field).
struct VhdFooter {
  std::uint64_t dataOffset;   // the dynamic header's offset; all ones for a fixed disk
  std::uint64_t currentSize;  // the virtual disk's size in bytes
  std::uint32_t diskType;     // 2 fixed, 3 dynamic, 4 differencing
  std::uint32_t checksum;
  const std::uint8_t* uniqueId;  // 16 bytes, which a child's header names its parent by
};
constexpr std::uint64_t kFooterChecksumAt = 64;
constexpr std::uint32_t kFixed = 2, kDynamic = 3, kDifferencing = 4;

VhdFooter ImportFooter(const RecordView<VHD_FOOTER_BYTES>& bytes) {
  return VhdFooter{bytes.Be64<16>(), bytes.Be64<48>(), bytes.Be32<60>(), bytes.Be32<kFooterChecksumAt>(),
                   bytes.Bytes<68, 16>()};
}

// The dynamic disk header.
constexpr std::uint64_t kHeaderBytes = 1024;
constexpr std::uint64_t kHeaderChecksumAt = 36;
constexpr std::uint64_t kLocators = 8;
constexpr std::uint64_t kLocatorBytes = 24;
struct VhdDynamicHeader {
  std::uint64_t tableOffset;  // the BAT's
  std::uint32_t maxTableEntries;
  std::uint32_t blockSize;
  std::uint32_t checksum;
  const std::uint8_t* parentUniqueId;     // 16 bytes
  const std::uint8_t* parentUnicodeName;  // 512 bytes of UTF-16BE
  const std::uint8_t* parentLocators;     // kLocators entries of kLocatorBytes
};

VhdDynamicHeader ImportDynamicHeader(const RecordView<kHeaderBytes>& bytes) {
  return VhdDynamicHeader{bytes.Be64<16>(),
                          bytes.Be32<28>(),
                          bytes.Be32<32>(),
                          bytes.Be32<kHeaderChecksumAt>(),
                          bytes.Bytes<40, 16>(),
                          bytes.Bytes<64, 512>(),
                          bytes.Bytes<576, kLocators * kLocatorBytes>()};
}

// A parent locator entry: where one of the parent's paths lies.
struct VhdParentLocator {
  const std::uint8_t* platformCode;  // 4 bytes: "W2ru" relative, "W2ku" absolute (UTF-16LE)
  std::uint32_t dataLength;
  std::uint64_t dataOffset;
};

VhdParentLocator ImportLocator(const RecordView<kLocatorBytes>& bytes) {
  return VhdParentLocator{bytes.Bytes<0, 4>(), bytes.Be32<8>(), bytes.Be64<16>()};
}

// VHD's checksum: the ones' complement of the sum of the bytes, but for
// the checksum's own four at `field`.
std::uint32_t VhdChecksum(const std::uint8_t* bytes, std::size_t size, std::size_t field) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i < field || i >= field + 4) sum += bytes[i];
  }
  return ~sum;
}

const char kCutShort[] = "the VHD's block table points past the end of the file: the image is cut short";

}  // namespace

bool SoundVhdFooter(const std::uint8_t* footer) noexcept {
  const RecordView<VHD_FOOTER_BYTES> view(ByteReader(footer, VHD_FOOTER_BYTES));
  return std::memcmp(footer, "conectix", 8) == 0 &&
         VhdChecksum(footer, VHD_FOOTER_BYTES, kFooterChecksumAt) == ImportFooter(view).checksum;
}

DiskImageResult VhdImage::Open(const ByteSource& file, const std::uint8_t* footerBytes, ImageWords words) noexcept {
  file_ = file;
  words_ = words;
  const VhdFooter footer = ImportFooter(RecordView<VHD_FOOTER_BYTES>(ByteReader(footerBytes, VHD_FOOTER_BYTES)));
  sectorSize_ = kSector;
  size_ = footer.currentSize;
  identity_.kind = ImageIdentity::Kind::kVhdUniqueId;
  std::memcpy(identity_.bytes, footer.uniqueId, 16);
  if (size_ > kMostVirtualSize) return Fail(DiskImageResult::kDamaged, "a VHD whose size is beyond 64 TiB");
  if (footer.diskType == kFixed) {
    if (file_.size < VHD_FOOTER_BYTES || size_ > file_.size - VHD_FOOTER_BYTES) {
      return Fail(DiskImageResult::kDamaged, "a fixed VHD that holds fewer bytes than its size");
    }
    fixed_ = true;
    fixedData_ = SourceRange(file_, 0, size_);
    return DiskImageResult::kOk;
  }
  if (footer.diskType != kDynamic && footer.diskType != kDifferencing) {
    return Fail(DiskImageResult::kRefused, "a VHD disk image of an unknown type");
  }

  std::uint8_t bytes[kHeaderBytes];
  if (!ReadWhole(file_, footer.dataOffset, bytes, sizeof bytes)) {
    return Fail(DiskImageResult::kDamaged, "a dynamic VHD whose header lies outside the file");
  }
  const VhdDynamicHeader header = ImportDynamicHeader(RecordView<kHeaderBytes>(bytes));
  if (std::memcmp(bytes, "cxsparse", 8) != 0 ||
      VhdChecksum(bytes, sizeof bytes, kHeaderChecksumAt) != header.checksum) {
    return Fail(DiskImageResult::kDamaged, "a dynamic VHD whose header is damaged");
  }
  blockSize_ = header.blockSize;
  batOffset_ = header.tableOffset;
  batEntries_ = header.maxTableEntries;
  if (!PowerOfTwo(blockSize_) || blockSize_ < kSector || blockSize_ > 256 * MiB) {
    return Fail(DiskImageResult::kDamaged, "a dynamic VHD whose block size is not a power of two from 512 bytes");
  }
  const std::uint64_t blocks = (size_ + blockSize_ - 1) / blockSize_;
  if (batEntries_ < blocks || batOffset_ > file_.size || batEntries_ > (file_.size - batOffset_) / 4) {
    return Fail(DiskImageResult::kDamaged, "a dynamic VHD whose block table does not fit in the file");
  }
  bitmapBytes_ = (blockSize_ / kSector / 8 + kSector - 1) / kSector * kSector;
  if (footer.diskType == kDifferencing) {
    parent_.needed = true;
    parent_.identity.kind = ImageIdentity::Kind::kVhdUniqueId;
    std::memcpy(parent_.identity.bytes, header.parentUniqueId, 16);
    ReadParentNames(bytes);
  }
  return DiskImageResult::kOk;
}

void VhdImage::ReadParentNames(const std::uint8_t* headerBytes) noexcept {
  const VhdDynamicHeader header = ImportDynamicHeader(RecordView<kHeaderBytes>(ByteReader(headerBytes, kHeaderBytes)));
  // The paths of the locators, relative first (UTF-16LE), then the name
  // the header keeps (UTF-16BE).
  for (const char* code : {"W2ru", "W2ku"}) {
    for (std::uint64_t i = 0; i < kLocators && parent_.nameCount < IMAGE_PARENT_NAMES; ++i) {
      const VhdParentLocator locator = ImportLocator(
          RecordView<kLocatorBytes>(ByteReader(header.parentLocators + kLocatorBytes * i, kLocatorBytes)));
      std::uint8_t path[2 * IMAGE_NAME_SIZE];
      if (std::memcmp(locator.platformCode, code, 4) != 0 || locator.dataLength == 0 ||
          locator.dataLength > sizeof path || !ReadWhole(file_, locator.dataOffset, path, locator.dataLength)) {
        continue;
      }
      TextWriter name(parent_.names[parent_.nameCount++], IMAGE_NAME_SIZE);
      AppendUtf16Bytes(name, path, locator.dataLength / 2, false);
      break;
    }
  }
  if (parent_.nameCount < IMAGE_PARENT_NAMES) {
    TextWriter name(parent_.names[parent_.nameCount], IMAGE_NAME_SIZE);
    AppendUtf16Bytes(name, header.parentUnicodeName, 256, true);
    if (parent_.names[parent_.nameCount][0] != 0) ++parent_.nameCount;
  }
}

ByteSource VhdImage::Disk() noexcept {
  if (fixed_) return fixedData_.Source();
  return ByteSource{ReadLayerUnits<VhdImage, &VhdImage::blockSize_, &VhdImage::ReadBlock>, this, size_};
}

bool VhdImage::ReadBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece, std::uint8_t* out) noexcept {
  DPID2KEY_ASSERT(block < batEntries_);  // Open made sure the BAT has an entry for every block of the size
  std::uint8_t entryBytes[4];
  if (!ReadWhole(file_, batOffset_ + 4 * block, entryBytes, sizeof entryBytes)) return false;
  const std::uint32_t sector = Be32(entryBytes);
  const std::uint64_t blockAt = block * blockSize_;
  if (sector == kUnallocated) return ReadParent(blockAt + within, out, piece);
  const std::uint64_t bitmap = std::uint64_t{sector} * kSector;
  if (!InsideFile(bitmap, bitmapBytes_ + blockSize_, file_.size)) return Damage(kCutShort);

  // Sector by sector as the bitmap says: a clear bit is a sector this disk
  // never wrote, which reads as zeros, or from the parent of a
  // differencing disk. Runs of one bit are read at once.
  const std::uint64_t data = bitmap + bitmapBytes_;
  const std::uint64_t end = within + piece;
  std::uint64_t cursor = within;
  while (cursor < end) {
    std::uint8_t bits[64];
    const std::uint64_t first = cursor / kSector / 8;
    const std::uint64_t last = (end - 1) / kSector / 8;
    const std::uint64_t count = last - first + 1 < sizeof bits ? last - first + 1 : sizeof bits;
    if (!ReadWhole(file_, bitmap + first, bits, count)) return false;
    const std::uint64_t covered = (first + count) * 8 * kSector;  // the block offset the bits read reach
    while (cursor < end && cursor < covered) {
      const std::uint64_t sectorIn = cursor / kSector;
      const bool written = (bits[sectorIn / 8 - first] & (0x80 >> (sectorIn % 8))) != 0;
      std::uint64_t runEnd = (sectorIn + 1) * kSector;
      while (runEnd < end && runEnd < covered) {
        const std::uint64_t next = runEnd / kSector;
        if (((bits[next / 8 - first] & (0x80 >> (next % 8))) != 0) != written) break;
        runEnd += kSector;
      }
      if (runEnd > end) runEnd = end;
      std::uint8_t* to = out + (cursor - within);
      const bool read = written ? ReadWhole(file_, data + cursor, to, runEnd - cursor)
                                : ReadParent(blockAt + cursor, to, runEnd - cursor);
      if (!read) return false;
      cursor = runEnd;
    }
  }
  return true;
}
