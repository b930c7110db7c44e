// The VHDX's headers, region table, metadata table and items, and parent
// locator, each field by name, and its blocks read through the BAT.
#include "disk/images/vhdx.h"

#include <cstring>
#include <initializer_list>

#include "base/buffer.h"
#include "base/byte_reader.h"
#include "base/checks.h"
#include "disk/checksum.h"
#include "disk/guid.h"

namespace {

// Turns a VHDX file into a readable virtual disk. Open goes from the header in force to the region
// table, from there to the metadata, and from the metadata to the block size, the disk size and
// the shape of the BAT, which it keeps in the object's fields. ReadBlock looks up a block's BAT
// entry and answers from the file, from the parent or with zeros, and hands a partly present block
// to ReadPartBlock, which decides sector by sector. Both rely on the limits Open checked, so Open
// must have returned kOk before a read.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t kMostVirtualSize = 64 * MiB * MiB;  // 64 TiB
constexpr std::uint64_t kChecksumAt = 4;                    // of a header and of the region table

// A header: one of two, at 64 and 128 KiB.
constexpr std::uint64_t kHeaderBytes = 4 * KiB;
struct VhdxHeader {
  const std::uint8_t* signature;      // "head"
  std::uint64_t sequenceNumber;       // the higher of two sound ones is in force
  const std::uint8_t* dataWriteGuid;  // 16 bytes, which a child's locator names its parent by
  const std::uint8_t* logGuid;        // 16 bytes; zero: the log holds nothing to replay
  std::uint16_t version;              // 1
};

// The pointers in the result lead into the bytes the view was made on, so they hold only until
// that buffer is filled again.
VhdxHeader ImportHeader(const RecordView<kHeaderBytes>& bytes) {
  return VhdxHeader{bytes.Bytes<0, 4>(), bytes.U64<8>(), bytes.Bytes<32, 16>(), bytes.Bytes<48, 16>(), bytes.U16<66>()};
}

// The region table: one of two, at 192 and 256 KiB, read whole for its checksum.
constexpr std::uint64_t kRegionTableBytes = 64 * KiB;
constexpr std::uint64_t kRegionTableHeader = 16;
constexpr std::uint64_t kRegionEntryBytes = 32;
// 16 + 2047 * 32 = 65520 bytes, which fits in the 64 KiB table.
constexpr std::uint32_t kMostRegions = 2047;
struct VhdxRegionTableHeader {
  const std::uint8_t* signature;  // "regi"
  std::uint32_t entryCount;
};

VhdxRegionTableHeader ImportRegionTableHeader(const RecordView<kRegionTableHeader>& bytes) {
  return VhdxRegionTableHeader{bytes.Bytes<0, 4>(), bytes.U32<8>()};
}

struct VhdxRegionEntry {
  const std::uint8_t* guid;  // what the region holds
  std::uint64_t fileOffset;
  std::uint32_t length;
  bool required;
};

VhdxRegionEntry ImportRegionEntry(const RecordView<kRegionEntryBytes>& bytes) {
  return VhdxRegionEntry{bytes.Bytes<0, 16>(), bytes.U64<16>(), bytes.U32<24>(), (bytes.U32<28>() & 1) != 0};
}

// The metadata table, at the start of the metadata region.
constexpr std::uint64_t kMetadataTableHeader = 32;
constexpr std::uint64_t kMetadataEntryBytes = 32;
// 32 + 2047 * 32 = 65536 bytes: a full table just fills Open's 64 KiB buffer.
constexpr std::uint32_t kMostMetadataEntries = 2047;
// Used in three ways: the least length of the metadata region, the least offset of an item (the
// table takes the space before it), and the most of a parent locator that is read, which is the
// size of Open's buffer.
constexpr std::uint64_t kMostItem = 64 * KiB;
struct VhdxMetadataTableHeader {
  const std::uint8_t* signature;  // "metadata"
  std::uint16_t entryCount;
};

VhdxMetadataTableHeader ImportMetadataTableHeader(const RecordView<kMetadataTableHeader>& bytes) {
  return VhdxMetadataTableHeader{bytes.Bytes<0, 8>(), bytes.U16<10>()};
}

struct VhdxMetadataEntry {
  const std::uint8_t* itemId;  // 16 bytes: what the item is
  std::uint32_t offset;        // from the region's start
  std::uint32_t length;
  bool required;
};

// The required flag is bit 2 here, but bit 0 in a region entry.
VhdxMetadataEntry ImportMetadataEntry(const RecordView<kMetadataEntryBytes>& bytes) {
  return VhdxMetadataEntry{bytes.Bytes<0, 16>(), bytes.U32<16>(), bytes.U32<20>(), (bytes.U32<24>() & 4) != 0};
}

// The file parameters item.
constexpr std::uint64_t kFileParametersBytes = 8;
struct VhdxFileParameters {
  std::uint32_t blockSize;
  bool hasParent;
};

VhdxFileParameters ImportFileParameters(const RecordView<kFileParametersBytes>& bytes) {
  return VhdxFileParameters{bytes.U32<0>(), (bytes.U32<4>() & 2) != 0};
}

// The parent locator item: its header, then its key-value entries; keys
// and values are UTF-16LE, at offsets from the item's start.
constexpr std::uint64_t kLocatorHeader = 20;
constexpr std::uint64_t kLocatorEntryBytes = 12;
struct VhdxLocatorHeader {
  std::uint16_t keyValueCount;
};

VhdxLocatorHeader ImportLocatorHeader(const RecordView<kLocatorHeader>& bytes) {
  return VhdxLocatorHeader{bytes.U16<18>()};
}

struct VhdxLocatorEntry {
  std::uint32_t keyOffset;
  std::uint32_t valueOffset;
  std::uint16_t keyLength;  // in bytes
  std::uint16_t valueLength;
};

VhdxLocatorEntry ImportLocatorEntry(const RecordView<kLocatorEntryBytes>& bytes) {
  return VhdxLocatorEntry{bytes.U32<0>(), bytes.U32<4>(), bytes.U16<8>(), bytes.U16<10>()};
}

// A BAT entry: its state in bits 0 to 2, the block's offset in whole MiB
// from bit 20.
constexpr std::uint64_t kStateMask = 7;
constexpr std::uint64_t kNotPresent = 0, kUndefined = 1, kZero = 2, kUnmapped = 3, kFullyPresent = 6,
                        kPartlyPresent = 7;
// The same number as kFullyPresent, but in the entry of a sector bitmap, not of a block.
constexpr std::uint64_t kSectorBitmapPresent = 6;
// One sector bitmap is 1 MiB, or 2^23 bits, with a bit for each sector of its chunk.
constexpr std::uint64_t kSectorsInChunk = std::uint64_t{1} << 23;
// Clears the low 20 bits: entry 0x500006 is state 6 at 0x500000, which is 5 MiB.
std::uint64_t BatOffset(std::uint64_t entry) { return entry & ~(MiB - 1); }

constexpr Guid kBatRegion = MakeGuid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
constexpr Guid kMetadataRegion = MakeGuid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);
constexpr Guid kFileParameters = MakeGuid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B);
constexpr Guid kVirtualDiskSize = MakeGuid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8);
constexpr Guid kLogicalSectorSize = MakeGuid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F);
constexpr Guid kParentLocator = MakeGuid(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0C);
// Required too, and saying nothing the reader needs.
constexpr Guid kPage83 = MakeGuid(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746);
constexpr Guid kPhysicalSectorSize = MakeGuid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556);

// VHDX's CRC-32C over `size` bytes, with the checksum's own four taken as
// zeros.
bool SoundChecksum(const std::uint8_t* bytes, std::size_t size) {
  const std::uint8_t zeros[4] = {};
  // The CRC is carried through three pieces, so the buffer need not be changed to blank the stored
  // checksum. `size` must be at least 8, or the length of the last piece would wrap.
  std::uint32_t crc = Crc32c(0, bytes, kChecksumAt);
  crc = Crc32c(crc, zeros, 4);
  crc = Crc32c(crc, bytes + kChecksumAt + 4, size - kChecksumAt - 4);
  return crc == Le32(bytes + kChecksumAt);
}

// Whether the `length` bytes of UTF-16LE at `key` are the ASCII `wanted`.
bool KeyIs(const std::uint8_t* key, std::uint16_t length, const char* wanted) {
  const std::size_t size = std::strlen(wanted);
  // Tested before any character is read, so the loop stays inside the key. An odd length never
  // matches, and case counts.
  if (length != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    if (Le16(key + 2 * i) != static_cast<unsigned char>(wanted[i])) return false;
  }
  return true;
}

// Takes a whole UTF-16 unit, so a character beyond ASCII gives -1 and is not mistaken for a digit
// by its low byte.
int HexDigit(std::uint16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The GUID written "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in the
// `length` bytes of UTF-16LE at `text`, as Windows lays it out; false when
// it is not one.
bool ParseGuid(const std::uint8_t* text, std::uint16_t length, std::uint8_t (&guid)[16]) {
  static const char kForm[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  // The form has 38 characters without its ending zero, so the text must be exactly 76 bytes.
  if (length != 2 * (sizeof kForm - 1)) return false;
  std::uint8_t plain[16] = {};
  // Counts hex digits alone, not braces or dashes, so that digit / 2 is the byte being filled.
  std::size_t digit = 0;
  for (std::size_t i = 0; i + 1 < sizeof kForm; ++i) {
    const std::uint16_t c = Le16(text + 2 * i);
    if (kForm[i] != 'x') {
      if (c != static_cast<unsigned char>(kForm[i])) return false;
      continue;
    }
    const int value = HexDigit(c);
    if (value < 0) return false;
    // The first digit of a pair moves up when the second arrives: 'A' then '8' gives 0x0A, then
    // 0xA8.
    plain[digit / 2] = static_cast<std::uint8_t>(plain[digit / 2] << 4 | value);
    ++digit;
  }
  // The first three groups are stored little-endian and the rest as written: "2DC27766" becomes 66
  // 77 C2 2D. `guid` is filled only here, so a text that fails leaves it as it was.
  const std::uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < 16; ++i) guid[i] = plain[order[i]];
  return true;
}

const char kCutShort[] = "the VHDX's block table points past the end of the file: the image is cut short";

}  // namespace

DiskImageResult VhdxImage::Open(const ByteSource& file, ImageWords words) noexcept {
  file_ = file;
  words_ = words;
  const DiskImageResult damaged = DiskImageResult::kDamaged;
  ByteBuffer buffer;
  // One buffer serves the headers, the region table, the metadata table and the parent locator in
  // turn. Each read overwrites the last, so what is needed later has to be copied out first.
  buffer.Resize(kRegionTableBytes);
  std::uint8_t* bytes = buffer.Storage();
  if (bytes == nullptr) return Fail(DiskImageResult::kNoMemory, "no memory");

  // The header in force: the sound one of the higher sequence number.
  bool found = false;
  std::uint8_t header[kHeaderBytes];
  std::uint64_t sequence = 0;
  for (const std::uint64_t at : {64 * KiB, 128 * KiB}) {
    // A header that cannot be read or is not sound is passed over, since the other one alone is
    // enough.
    if (!ReadWhole(file_, at, bytes, kHeaderBytes)) continue;
    const VhdxHeader each = ImportHeader(RecordView<kHeaderBytes>(ByteReader(bytes, kHeaderBytes)));
    if (std::memcmp(each.signature, "head", 4) != 0 || !SoundChecksum(bytes, kHeaderBytes) || each.version != 1) {
      continue;
    }
    // Sequence numbers 7 and 8 put the second header in force; equal ones keep the first. Without
    // `found`, a first sound header numbered 0 would be dropped.
    if (found && each.sequenceNumber <= sequence) continue;
    found = true;
    sequence = each.sequenceNumber;
    // Copied because reading the second header overwrites `bytes`, even when that header turns out
    // to be damaged.
    std::memcpy(header, bytes, sizeof header);
  }
  if (!found) return Fail(damaged, "a VHDX disk image whose two headers are damaged");
  const VhdxHeader current = ImportHeader(RecordView<kHeaderBytes>(header));
  static const std::uint8_t kNoLog[16] = {};
  // The log is not replayed here, so with one pending the tables and blocks in the file may be out
  // of date. That is why this comes before any of them is read.
  if (std::memcmp(current.logGuid, kNoLog, 16) != 0) {
    return Fail(DiskImageResult::kRefused,
                "a VHDX disk image that was not closed cleanly (its log holds changes not yet written): attach it "
                "once in Windows, or repair a copy with qemu-img check -r all, and read that");
  }
  identity_.kind = ImageIdentity::Kind::kVhdxDataWrite;
  std::memcpy(identity_.bytes, current.dataWriteGuid, 16);

  // The region table, or its copy.
  std::uint64_t batRegion = 0, batLength = 0, metadata = 0, metadataLength = 0;
  found = false;
  for (const std::uint64_t at : {192 * KiB, 256 * KiB}) {
    // The copy at 256 KiB is read only when the first table did not pass.
    if (found || !ReadWhole(file_, at, bytes, kRegionTableBytes)) continue;
    const ByteReader table(bytes, kRegionTableBytes);
    const VhdxRegionTableHeader top = ImportRegionTableHeader(RecordView<kRegionTableHeader>(table));
    // The count is checked before the loop, which depends on it to stay inside the table.
    if (std::memcmp(top.signature, "regi", 4) != 0 || !SoundChecksum(bytes, kRegionTableBytes) ||
        top.entryCount > kMostRegions) {
      continue;
    }
    found = true;
    for (std::uint32_t i = 0; i < top.entryCount; ++i) {
      // Inside the table: kMostRegions entries fit in it.
      const RecordView<kRegionEntryBytes> view(
          table.Window(kRegionTableHeader + kRegionEntryBytes * i, kRegionEntryBytes));
      DPID2KEY_ASSERT(view.Holds());
      const VhdxRegionEntry entry = ImportRegionEntry(view);
      // If a GUID comes twice, the later entry wins.
      if (IsGuid(entry.guid, kBatRegion)) {
        batRegion = entry.fileOffset;
        batLength = entry.length;
      } else if (IsGuid(entry.guid, kMetadataRegion)) {
        metadata = entry.fileOffset;
        metadataLength = entry.length;
      } else if (entry.required) {
        // A region not known and not marked required is passed over without a word; a required one
        // means the disk can't be read correctly without it.
        return Fail(DiskImageResult::kRefused, "a VHDX disk image with a region of a kind that is not read");
      }
    }
  }
  if (!found) return Fail(damaged, "a VHDX disk image whose two region tables are damaged");
  // A region missing from the table left its length at 0, so this refuses it as well.
  if (batLength == 0 || metadataLength < kMostItem || !InsideFile(batRegion, batLength, file_.size) ||
      !InsideFile(metadata, metadataLength, file_.size)) {
    return Fail(damaged, "a VHDX disk image whose block table or metadata lies outside the file");
  }

  // The metadata table, and the items the disk is read by.
  if (!ReadWhole(file_, metadata, bytes, kMetadataTableHeader)) {
    return Fail(damaged, "a VHDX disk image whose metadata table is damaged");
  }
  const VhdxMetadataTableHeader table =
      ImportMetadataTableHeader(RecordView<kMetadataTableHeader>(ByteReader(bytes, kMetadataTableHeader)));
  const std::uint32_t items = table.entryCount;
  // The count has to be checked before the second read: 2048 entries would need 65568 bytes and
  // overrun the buffer. The signature is compared first, while the bytes it points to are still
  // those of the first read.
  if (std::memcmp(table.signature, "metadata", 8) != 0 || items > kMostMetadataEntries ||
      !ReadWhole(file_, metadata, bytes, kMetadataTableHeader + kMetadataEntryBytes * std::uint64_t{items})) {
    return Fail(damaged, "a VHDX disk image whose metadata table is damaged");
  }
  // 0 stands for an item not found. It can't be a real place, as items start at least 64 KiB into
  // their region.
  std::uint64_t parametersAt = 0, sizeAt = 0, sectorAt = 0, locatorAt = 0, locatorLength = 0;
  const ByteReader entries(bytes, kMetadataTableHeader + kMetadataEntryBytes * std::uint64_t{items});
  for (std::uint32_t i = 0; i < items; ++i) {
    const RecordView<kMetadataEntryBytes> view(
        entries.Window(kMetadataTableHeader + kMetadataEntryBytes * i, kMetadataEntryBytes));
    DPID2KEY_ASSERT(view.Holds());  // the entries were read whole above
    const VhdxMetadataEntry entry = ImportMetadataEntry(view);
    const std::uint64_t offset = entry.offset;
    const std::uint64_t length = entry.length;
    // The offset is compared with the region's length first, so the subtraction can't wrap. In a
    // region of 1 MiB, an item at 64 KiB may have up to 960 KiB.
    if (offset < kMostItem || offset > metadataLength || length > metadataLength - offset) {
      return Fail(damaged, "a VHDX disk image whose metadata item lies outside its region");
    }
    const std::uint64_t at = metadata + offset;
    // An item of a known kind but too short is not taken. It then falls through to the last
    // branch, which names these kinds again so that it is not refused as unknown; its place stays
    // 0 and is reported as damage below.
    if (IsGuid(entry.itemId, kFileParameters) && length >= kFileParametersBytes) {
      parametersAt = at;
    } else if (IsGuid(entry.itemId, kVirtualDiskSize) && length >= 8) {
      sizeAt = at;
    } else if (IsGuid(entry.itemId, kLogicalSectorSize) && length >= 4) {
      sectorAt = at;
    } else if (IsGuid(entry.itemId, kParentLocator)) {
      locatorAt = at;
      // ReadParentLocator reads the item into the same 64 KiB buffer, so a longer one is cut to
      // fit.
      locatorLength = length < kMostItem ? length : kMostItem;
    } else if (entry.required && !IsGuid(entry.itemId, kFileParameters) && !IsGuid(entry.itemId, kVirtualDiskSize) &&
               !IsGuid(entry.itemId, kLogicalSectorSize) && !IsGuid(entry.itemId, kPage83) &&
               !IsGuid(entry.itemId, kPhysicalSectorSize)) {
      return Fail(DiskImageResult::kRefused, "a VHDX disk image with required metadata of a kind that is not read");
    }
  }
  std::uint8_t parametersBytes[kFileParametersBytes], sizeBytes[8], sectorBytes[4];
  if (parametersAt == 0 || sizeAt == 0 || sectorAt == 0 ||
      !ReadWhole(file_, parametersAt, parametersBytes, sizeof parametersBytes) ||
      !ReadWhole(file_, sizeAt, sizeBytes, sizeof sizeBytes) ||
      !ReadWhole(file_, sectorAt, sectorBytes, sizeof sectorBytes)) {
    return Fail(damaged, "a VHDX disk image without its block size, size or sector size");
  }
  const VhdxFileParameters parameters = ImportFileParameters(RecordView<kFileParametersBytes>(parametersBytes));
  blockSize_ = parameters.blockSize;
  size_ = Le64(sizeBytes);
  sectorSize_ = Le32(sectorBytes);
  if (!PowerOfTwo(blockSize_) || blockSize_ < MiB || blockSize_ > 256 * MiB) {
    return Fail(damaged, "a VHDX disk image whose block size is not a power of two from 1 to 256 MiB");
  }
  if (sectorSize_ != 512 && sectorSize_ != 4096) {
    return Fail(damaged, "a VHDX disk image whose logical sector size is neither 512 nor 4096 bytes");
  }
  // A size of 0 must not pass: `blocks` would be 0, and blocks - 1 in the BAT's count would wrap.
  if (size_ == 0 || size_ > kMostVirtualSize || size_ % sectorSize_ != 0) {
    return Fail(damaged, "a VHDX disk image whose size is not a number of sectors up to 64 TiB");
  }
  // How many blocks share one sector bitmap. Sectors of 512 bytes make a chunk of 4 GiB, so blocks
  // of 32 MiB give 128. The limits above keep it a power of two from 16 to 32768, never zero.
  chunkRatio_ = kSectorsInChunk * sectorSize_ / blockSize_;
  // 100 GiB in blocks of 32 MiB is 3200 blocks, or 25 chunks of 128. A differencing disk then
  // needs 25 * 129 = 3225 entries; any other needs 3200 + 3199 / 128 = 3224, with no bitmap entry
  // after the last chunk.
  const std::uint64_t blocks = (size_ + blockSize_ - 1) / blockSize_;
  // A differencing disk's BAT holds whole chunks, each with its sector
  // bitmap entry after it; the others hold only the bitmap entries between
  // chunks.
  batEntries_ = parameters.hasParent ? (blocks + chunkRatio_ - 1) / chunkRatio_ * (chunkRatio_ + 1)
                                     : blocks + (blocks - 1) / chunkRatio_;
  batOffset_ = batRegion;
  if (batEntries_ > batLength / 8)
    return Fail(damaged, "a VHDX disk image whose block table is too small for its size");
  if (parameters.hasParent) {
    parent_.needed = true;
    // Nothing is returned: a locator that is missing or unreadable does not fail Open, but leaves
    // the parent needed and without names. The buffer can be reused, as nothing read from it
    // before is used again.
    ReadParentLocator(locatorAt, locatorLength, bytes);
  }
  return DiskImageResult::kOk;
}

void VhdxImage::ReadParentLocator(std::uint64_t at, std::uint64_t length, std::uint8_t* bytes) noexcept {
  // `bytes` must have room for `length`, which Open has limited to the buffer's size.
  if (at == 0 || length < kLocatorHeader || !ReadWhole(file_, at, bytes, length)) return;
  const ByteReader locator(bytes, length);
  const VhdxLocatorHeader header = ImportLocatorHeader(RecordView<kLocatorHeader>(locator));
  // The parent's paths, relative to this file first; its identity, the
  // data write GUID of its header.
  for (const char* wanted : {"parent_linkage", "relative_path", "absolute_win32_path", "volume_path"}) {
    // Every key searches the entries from the start, so the names are stored in the order of the
    // list above, whatever their order in the file.
    for (std::uint32_t i = 0; i < header.keyValueCount; ++i) {
      const RecordView<kLocatorEntryBytes> view(
          locator.Window(kLocatorHeader + kLocatorEntryBytes * i, kLocatorEntryBytes));
      // The count comes from the file and may be more than the item has room for; the search ends
      // at the first entry that does not fit.
      if (!view.Holds()) break;
      const VhdxLocatorEntry entry = ImportLocatorEntry(view);
      const std::uint8_t* key = locator.Bytes(entry.keyOffset, entry.keyLength);
      const std::uint8_t* value = locator.Bytes(entry.valueOffset, entry.valueLength);
      // An entry whose key or value is not available is skipped, so one bad entry does not hide a
      // good one after it.
      if (key == nullptr || value == nullptr || !KeyIs(key, entry.keyLength, wanted)) continue;
      if (std::strcmp(wanted, "parent_linkage") == 0) {
        // The kind is set only once the GUID has been parsed, so a malformed one is not taken for
        // an identity.
        if (ParseGuid(value, entry.valueLength, parent_.identity.bytes)) {
          parent_.identity.kind = ImageIdentity::Kind::kVhdxDataWrite;
        }
      } else if (parent_.nameCount < IMAGE_PARENT_NAMES) {
        TextWriter name(parent_.names[parent_.nameCount++], IMAGE_NAME_SIZE);
        // The length is in bytes and the text in units of two, so an odd last byte is dropped.
        AppendUtf16Bytes(name, value, entry.valueLength / 2, false);
      }
      // The first entry with the key settles it, even if its value was of no use.
      break;
    }
  }
}

bool VhdxImage::BatEntry(std::uint64_t index, std::uint64_t& entry) noexcept {
  // `index` counts the sector bitmap entries too, so a block number has to be converted before it
  // is passed in.
  DPID2KEY_ASSERT(index < batEntries_);  // Open made sure the BAT holds an entry for every block
  std::uint8_t bytes[8];
  if (!ReadWhole(file_, batOffset_ + 8 * index, bytes, sizeof bytes)) return false;
  entry = Le64(bytes);
  return true;
}

bool VhdxImage::ReadBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece, std::uint8_t* out) noexcept {
  std::uint64_t entry = 0;
  // Skips the bitmap entry that follows every chunk. With 128 blocks a chunk, block 127 is at
  // entry 127 and block 128 at 129, since entry 128 is the first chunk's bitmap.
  if (!BatEntry(block + block / chunkRatio_, entry)) return false;
  switch (entry & kStateMask) {
    case kNotPresent:
    case kUndefined:
      // Never written here: a differencing disk's parent holds it; any
      // other disk reads it as zeros.
      return ReadParent(block * blockSize_ + within, out, piece);
    case kZero:
    case kUnmapped:
      // The parent is not asked, even on a differencing disk: these states hide whatever it holds
      // there.
      std::memset(out, 0, piece);
      return true;
    case kFullyPresent:
      // The whole block must lie in the file, not just the piece asked for, so a block cut short
      // is damage wherever it is read.
      if (!InsideFile(BatOffset(entry), blockSize_, file_.size)) return Damage(kCutShort);
      return ReadWhole(file_, BatOffset(entry) + within, out, piece);
    case kPartlyPresent:
      // Only a differencing disk's BAT is sure to reach the bitmap entry of the last chunk, which
      // ReadPartBlock looks up.
      if (parent_.needed) {
        if (!InsideFile(BatOffset(entry), blockSize_, file_.size)) return Damage(kCutShort);
        return ReadPartBlock(block, within, piece, out);
      }
      return Damage(
          "a VHDX disk image whose block table holds a block partly present, which only a differencing "
          "disk has");
    default:
      return Damage("a VHDX disk image whose block table holds a block of no known state");
  }
}

bool VhdxImage::ReadPartBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece,
                              std::uint8_t* out) noexcept {
  std::uint64_t data = 0, bitmap = 0;
  const std::uint64_t chunk = block / chunkRatio_;
  // The bitmap entry comes after the chunk's blocks: with 128 of them, chunk 1 has its blocks at
  // entries 129 to 256 and its bitmap at 257.
  if (!BatEntry(block + block / chunkRatio_, data) || !BatEntry(chunk * (chunkRatio_ + 1) + chunkRatio_, bitmap)) {
    return false;
  }
  // A bitmap takes 1 MiB whatever the sector size, so that much has to lie in the file before any
  // part of it is read.
  if ((bitmap & kStateMask) != kSectorBitmapPresent || !InsideFile(BatOffset(bitmap), MiB, file_.size)) {
    return Damage("a VHDX disk image whose block partly present has no sector bitmap in the file");
  }
  // One bit a sector of the chunk, the lowest first: set, the sector is
  // this disk's; clear, its parent's. Runs of one bit are read at once.
  const std::uint64_t sector = sectorSize_;
  // The bitmap starts at the chunk's first block, not at this one. Block 130, with 128 blocks a
  // chunk and 65536 sectors a block, is third in its chunk and starts at bit 131072, in byte
  // 16384.
  const std::uint64_t firstSector = (block % chunkRatio_) * (blockSize_ / sector);
  const std::uint64_t end = within + piece;
  std::uint64_t cursor = within;
  while (cursor < end) {
    // The bitmap is read in parts of up to 64 bytes, or 512 sectors: 256 KiB of the disk with
    // sectors of 512 bytes. A longer piece goes round the outer loop again.
    std::uint8_t bits[64];
    const std::uint64_t firstByte = (firstSector + cursor / sector) / 8;
    const std::uint64_t lastByte = (firstSector + (end - 1) / sector) / 8;
    const std::uint64_t count = lastByte - firstByte + 1 < sizeof bits ? lastByte - firstByte + 1 : sizeof bits;
    if (!ReadWhole(file_, BatOffset(bitmap) + firstByte, bits, count)) return false;
    // The block offset the bits read reach.
    const std::uint64_t covered = ((firstByte + count) * 8 - firstSector) * sector;
    // Valid only for offsets from the cursor at the time of the read up to `covered`, as others
    // fall outside `bits`. The lowest bit comes first, the reverse of a VHD's bitmap.
    auto present = [&](std::uint64_t offset) {
      const std::uint64_t s = firstSector + offset / sector;
      return (bits[s / 8 - firstByte] >> (s % 8) & 1) != 0;
    };
    while (cursor < end && cursor < covered) {
      const bool here = present(cursor);
      // A read may start inside a sector: from 700, with sectors of 512 bytes, the run first ends
      // at 1024. It then grows by whole sectors, and `covered` is tested before the next bit is
      // looked up.
      std::uint64_t runEnd = (cursor / sector + 1) * sector;
      while (runEnd < end && runEnd < covered && present(runEnd) == here) runEnd += sector;
      // The last sector may be wanted only in part; without this the read would write past the end
      // of `out`.
      if (runEnd > end) runEnd = end;
      std::uint8_t* to = out + (cursor - within);
      // The file is addressed from the block's start, the parent by the offset in the whole
      // virtual disk.
      const bool read = here ? ReadWhole(file_, BatOffset(data) + cursor, to, runEnd - cursor)
                             : ReadParent(block * blockSize_ + cursor, to, runEnd - cursor);
      if (!read) return false;
      cursor = runEnd;
    }
  }
  return true;
}
