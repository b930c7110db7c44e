#include "hive_reader.h"

#include <cstring>

#include "byte_reader.h"

namespace {

constexpr std::uint64_t kBaseBlock = 4096;
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// No record on the path is larger: a subkey list of 100,000 keys is 800 KB.
constexpr std::uint64_t kMostRecord = 2 * 1024 * 1024;
constexpr std::uint64_t kBigDataSegment = 16344;
constexpr std::uint32_t kBigDataMinorVersion = 4;

// Base block fields.
constexpr std::uint64_t kPrimarySequenceAt = 4;
constexpr std::uint64_t kSecondarySequenceAt = 8;
constexpr std::uint64_t kMajorVersionAt = 20;
constexpr std::uint64_t kMinorVersionAt = 24;
constexpr std::uint64_t kFileTypeAt = 28;
constexpr std::uint64_t kRootCellAt = 36;
constexpr std::uint64_t kBinsSizeAt = 40;
constexpr std::uint64_t kChecksumAt = 508;

// Key node ("nk") fields.
constexpr std::uint64_t kKeyFlagsAt = 2;
constexpr std::uint16_t kKeyNameIsAscii = 0x0020;
constexpr std::uint64_t kSubkeyCountAt = 20;
constexpr std::uint64_t kSubkeyListAt = 28;
constexpr std::uint64_t kValueCountAt = 36;
constexpr std::uint64_t kValueListAt = 40;
constexpr std::uint64_t kKeyNameLengthAt = 72;
constexpr std::uint64_t kKeyNameAt = 76;

// Value ("vk") fields.
constexpr std::uint64_t kValueNameLengthAt = 2;
constexpr std::uint64_t kDataSizeAt = 4;
constexpr std::uint32_t kDataInline = 0x80000000;
constexpr std::uint64_t kDataOffsetAt = 8;
constexpr std::uint64_t kValueTypeAt = 12;
constexpr std::uint64_t kValueFlagsAt = 16;
constexpr std::uint16_t kValueNameIsAscii = 0x0001;
constexpr std::uint64_t kValueNameAt = 20;

bool Signature(const ByteReader& record, const char* two) {
  const std::uint8_t* bytes = record.Bytes(0, 2);
  return bytes != nullptr && bytes[0] == static_cast<std::uint8_t>(two[0]) && bytes[1] == static_cast<std::uint8_t>(two[1]);
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the stored name (one byte a character, or UTF-16LE) is `name`,
// without regard to ASCII case. A character beyond ASCII never matches.
bool SameName(const std::uint8_t* stored, std::uint64_t storedBytes, bool oneByte, const char* name,
              std::uint64_t nameSize) {
  const std::uint64_t width = oneByte ? 1 : 2;
  if (storedBytes != nameSize * width) return false;
  for (std::uint64_t i = 0; i < nameSize; ++i) {
    const unsigned unit = oneByte ? stored[i] : stored[2 * i] | static_cast<unsigned>(stored[2 * i + 1]) << 8;
    if (unit >= 0x80 || Upper(static_cast<char>(unit)) != Upper(name[i])) return false;
  }
  return true;
}

// The hash an "lh" list keeps of a name: h = 37 * h + c over its characters
// in upper case.
std::uint32_t NameHash(const char* name, std::uint64_t nameSize) {
  std::uint32_t hash = 0;
  for (std::uint64_t i = 0; i < nameSize; ++i) hash = 37 * hash + static_cast<unsigned char>(Upper(name[i]));
  return hash;
}

// Whether an "lf" hint (the name's first four characters, zero-padded) can
// be that of `name`.
bool HintFits(const std::uint8_t* hint, const char* name, std::uint64_t nameSize) {
  for (std::uint64_t i = 0; i < 4; ++i) {
    const char wanted = i < nameSize ? Upper(name[i]) : 0;
    if (Upper(static_cast<char>(hint[i])) != wanted) return false;
  }
  return true;
}

}  // namespace

HiveResult HiveReader::Damaged(const char* what) noexcept {
  damage_ = what;
  return HiveResult::kDamaged;
}

bool HiveReader::ReadAt(std::uint64_t offset, void* into, std::uint64_t size, HiveResult& failure) noexcept {
  const std::int64_t got = file_.read(file_.context, offset, into, size);
  if (got < 0) {
    damage_ = "the file cannot be read";
    failure = HiveResult::kReadError;
    return false;
  }
  bytesRead_ += static_cast<std::uint64_t>(got);
  if (static_cast<std::uint64_t>(got) != size) {
    failure = Damaged("the file ends sooner than its size said");
    return false;
  }
  return true;
}

HiveResult HiveReader::Open() noexcept {
  std::uint8_t block[kBaseBlock];
  const std::uint64_t available = file_.size < kBaseBlock ? file_.size : kBaseBlock;
  HiveResult failure = HiveResult::kFound;
  damage_ = "";
  if (available < 4) return HiveResult::kNotAHive;
  if (!ReadAt(0, block, available, failure)) return failure;
  if (!SameBytes(block, "regf", 4)) return HiveResult::kNotAHive;
  if (available < kBaseBlock) return Damaged("its base block is cut short");

  const ByteReader base(block, kBaseBlock);
  std::uint32_t fileType = 0;
  std::uint32_t major = 0;
  std::uint32_t primary = 0;
  std::uint32_t secondary = 0;
  std::uint32_t stored = 0;
  base.U32(kFileTypeAt, fileType);
  base.U32(kMajorVersionAt, major);
  base.U32(kMinorVersionAt, minorVersion_);
  base.U32(kPrimarySequenceAt, primary);
  base.U32(kSecondarySequenceAt, secondary);
  base.U32(kRootCellAt, rootCell_);
  base.U32(kBinsSizeAt, binsSize_);
  base.U32(kChecksumAt, stored);
  if (fileType != 0) {
    // A log's base block looks like the hive's, but what follows it is not
    // a hive bin. A file whose bins are there is read, whatever its type says.
    std::uint8_t bin[4] = {};
    if (file_.size < kBaseBlock + 4 || !ReadAt(kBaseBlock, bin, sizeof bin, failure) ||
        !SameBytes(bin, "hbin", 4)) {
      if (failure == HiveResult::kReadError) return failure;
      damage_ = "it is a transaction log, not the hive itself";
      return HiveResult::kNotAHive;
    }
  }
  if (major != 1) return Damaged("its base block names an unknown major version");
  dirty_ = primary != secondary;

  std::uint32_t checksum = 0;
  for (std::uint64_t at = 0; at < kChecksumAt; at += 4) {
    std::uint32_t word = 0;
    base.U32(at, word);
    checksum ^= word;
  }
  // Windows never stores 0 or 0xFFFFFFFF as the sum, and moves those by one.
  const std::uint32_t moved = checksum == 0 ? 1 : checksum == kNone ? kNone - 1 : checksum;
  checksumWrong_ = stored != checksum && stored != moved;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadCell(std::uint32_t offset, ByteBuffer& record, std::uint64_t& size) noexcept {
  if (offset == kNone) return Damaged("a record on the path is missing");
  // Windows sizes cells in multiples of 8; other writers in multiples of 4.
  if (offset % 4 != 0) return Damaged("a record's offset is not that of a cell");
  const std::uint64_t at = kBaseBlock + offset;
  if (std::uint64_t{offset} + 4 > binsSize_) return Damaged("a record lies outside the hive bins");
  if (at + 4 > file_.size) return Damaged("a record lies beyond the end of the file, which was cut short");

  std::uint8_t sizeField[4];
  HiveResult failure = HiveResult::kFound;
  if (!ReadAt(at, sizeField, sizeof sizeField, failure)) return failure;
  std::uint32_t rawSize = 0;
  ByteReader(sizeField, sizeof sizeField).U32(0, rawSize);
  if (rawSize == 0) return Damaged("a cell on the path has size 0");
  if (rawSize < kDataInline) return Damaged("a cell on the path is marked free");
  const std::uint64_t extent = (~std::uint64_t{rawSize} + 1) & 0xFFFFFFFF;  // the negative size's magnitude
  if (extent < 8) return Damaged("a cell on the path is smaller than any record");
  if (offset + extent > binsSize_) return Damaged("a cell on the path crosses the end of the hive bins");
  if (at + extent > file_.size) return Damaged("a cell on the path lies beyond the end of the file, which was cut short");
  if (extent - 4 > kMostRecord) return Damaged("a cell on the path is larger than any of its records can be");

  record.Resize(extent - 4);
  if (record.Storage() == nullptr) return HiveResult::kNoMemory;
  if (!ReadAt(at + 4, record.Storage(), extent - 4, failure)) return failure;
  size = extent - 4;
  return HiveResult::kFound;
}

HiveResult HiveReader::SearchLeaf(const ByteBuffer& leaf, std::uint64_t leafSize, const char* name,
                                  std::uint64_t nameSize, bool useHints, std::uint32_t& child,
                                  bool& skipped) noexcept {
  const ByteReader list(leaf.Storage(), leafSize);
  const bool li = Signature(list, "li");
  const bool lf = Signature(list, "lf");
  if (!li && !lf && !Signature(list, "lh")) return Damaged("a subkey list on the path is of no known kind");
  std::uint16_t count = 0;
  list.U16(2, count);
  const std::uint64_t width = li ? 4 : 8;
  if (!list.Holds(4, count * width)) return Damaged("a subkey list counts more keys than its cell holds");

  const std::uint32_t hash = NameHash(name, nameSize);
  bool sawDamage = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t element = 4 + i * width;
    std::uint32_t offset = 0;
    list.U32(element, offset);
    if (useHints && !li) {
      std::uint32_t stored = 0;
      list.U32(element + 4, stored);
      if (lf ? !HintFits(list.Bytes(element + 4, 4), name, nameSize) : stored != hash) {
        skipped = true;
        continue;
      }
    }
    ByteBuffer record;
    std::uint64_t size = 0;
    const HiveResult read = ReadCell(offset, record, size);
    if (read == HiveResult::kDamaged) {
      sawDamage = true;
      continue;
    }
    if (read != HiveResult::kFound) return read;
    const ByteReader key(record.Storage(), size);
    std::uint16_t flags = 0;
    std::uint16_t nameLength = 0;
    if (!Signature(key, "nk") || !key.U16(kKeyFlagsAt, flags) || !key.U16(kKeyNameLengthAt, nameLength) ||
        !key.Holds(kKeyNameAt, nameLength)) {
      Damaged("a subkey list on the path points to something other than a key");
      sawDamage = true;
      continue;
    }
    if (SameName(key.Bytes(kKeyNameAt, nameLength), nameLength, (flags & kKeyNameIsAscii) != 0, name, nameSize)) {
      child = offset;
      return HiveResult::kFound;
    }
  }
  return sawDamage ? HiveResult::kDamaged : HiveResult::kKeyMissing;
}

HiveResult HiveReader::FindSubkey(const ByteBuffer& parent, std::uint64_t parentSize, const char* name,
                                  std::uint64_t nameSize, std::uint32_t& child) noexcept {
  const ByteReader key(parent.Storage(), parentSize);
  std::uint32_t count = 0;
  std::uint32_t listOffset = kNone;
  key.U32(kSubkeyCountAt, count);
  key.U32(kSubkeyListAt, listOffset);
  if (count == 0 || listOffset == kNone) return HiveResult::kKeyMissing;

  ByteBuffer list;
  std::uint64_t listSize = 0;
  const HiveResult read = ReadCell(listOffset, list, listSize);
  if (read != HiveResult::kFound) return read;
  const ByteReader top(list.Storage(), listSize);
  const bool ri = Signature(top, "ri");
  std::uint16_t leaves = 1;
  if (ri) {
    top.U16(2, leaves);
    if (!top.Holds(4, std::uint64_t{leaves} * 4)) return Damaged("an index of subkey lists counts more than its cell holds");
  }

  // Hints and hashes first, which spare reading every key of a long list;
  // then, when they ruled out every key, the names themselves, since a hint
  // can be stale.
  bool sawDamage = false;
  for (int pass = 0; pass < 2; ++pass) {
    bool skipped = false;
    for (std::uint64_t i = 0; i < leaves; ++i) {
      HiveResult found;
      if (ri) {
        std::uint32_t leafOffset = 0;
        top.U32(4 + i * 4, leafOffset);
        ByteBuffer leaf;
        std::uint64_t leafSize = 0;
        found = ReadCell(leafOffset, leaf, leafSize);
        if (found == HiveResult::kFound) {
          found = Signature(ByteReader(leaf.Storage(), leafSize), "ri")
                      ? Damaged("an index of subkey lists holds another index")
                      : SearchLeaf(leaf, leafSize, name, nameSize, pass == 0, child, skipped);
        }
      } else {
        found = SearchLeaf(list, listSize, name, nameSize, pass == 0, child, skipped);
      }
      if (found == HiveResult::kDamaged) {
        sawDamage = true;
      } else if (found != HiveResult::kKeyMissing) {
        return found;
      }
    }
    if (!skipped) break;
  }
  return sawDamage ? HiveResult::kDamaged : HiveResult::kKeyMissing;
}

HiveResult HiveReader::FindKey(const char* path, HiveKey& key) noexcept {
  std::uint32_t cell = rootCell_;
  ByteBuffer record;
  std::uint64_t size = 0;
  HiveResult read = ReadCell(cell, record, size);
  if (read != HiveResult::kFound) return read;
  if (!Signature(ByteReader(record.Storage(), size), "nk")) return Damaged("the root key's record is not a key");

  const char* name = path;
  while (*name != 0) {
    std::uint64_t nameSize = 0;
    while (name[nameSize] != 0 && name[nameSize] != '\\') ++nameSize;
    read = FindSubkey(record, size, name, nameSize, cell);
    if (read != HiveResult::kFound) return read;
    read = ReadCell(cell, record, size);
    if (read != HiveResult::kFound) return read;
    name += nameSize;
    if (*name == '\\') ++name;
  }
  key.cell = cell;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadData(const ByteBuffer& vk, std::uint64_t vkSize, ByteBuffer& data,
                                std::uint64_t& size) noexcept {
  const ByteReader value(vk.Storage(), vkSize);
  std::uint32_t rawSize = 0;
  std::uint32_t offset = kNone;
  value.U32(kDataSizeAt, rawSize);
  value.U32(kDataOffsetAt, offset);
  const std::uint64_t wanted = rawSize & ~kDataInline;
  data.Resize(0);
  size = 0;
  if ((rawSize & kDataInline) != 0) {
    // Four bytes or fewer, kept in the offset field itself.
    if (wanted > 4) return Damaged("a value kept in its record claims more than 4 bytes");
    if (wanted == 0) return HiveResult::kFound;
    data.Resize(wanted);
    if (data.Storage() == nullptr) return HiveResult::kNoMemory;
    std::memcpy(data.Storage(), value.Bytes(kDataOffsetAt, 4), static_cast<std::size_t>(wanted));
    size = wanted;
    return HiveResult::kFound;
  }
  if (wanted == 0) return HiveResult::kFound;
  if (wanted > HIVE_MOST_VALUE_BYTES) return Damaged("a value on the path is larger than any product id");

  ByteBuffer cell;
  std::uint64_t cellSize = 0;
  HiveResult read = ReadCell(offset, cell, cellSize);
  if (read != HiveResult::kFound) return read;
  const bool big = minorVersion_ >= kBigDataMinorVersion && wanted > kBigDataSegment;
  if (!big) {
    if (wanted > cellSize) return Damaged("a value's data is larger than its cell");
    data.Resize(wanted);
    if (data.Storage() == nullptr) return HiveResult::kNoMemory;
    std::memcpy(data.Storage(), cell.Storage(), static_cast<std::size_t>(wanted));
    size = wanted;
    return HiveResult::kFound;
  }

  // Big data: a "db" record, and a list of segments of up to 16344 bytes.
  const ByteReader db(cell.Storage(), cellSize);
  std::uint16_t segments = 0;
  std::uint32_t listOffset = kNone;
  if (!Signature(db, "db") || !db.U16(2, segments) || !db.U32(4, listOffset)) {
    return Damaged("a large value's data is not in big data form");
  }
  if (std::uint64_t{segments} * kBigDataSegment < wanted) return Damaged("big data holds too few segments for its size");
  ByteBuffer list;
  std::uint64_t listSize = 0;
  read = ReadCell(listOffset, list, listSize);
  if (read != HiveResult::kFound) return read;
  const ByteReader segmentList(list.Storage(), listSize);
  if (!segmentList.Holds(0, std::uint64_t{segments} * 4)) return Damaged("big data counts more segments than its list holds");

  data.Resize(wanted);
  if (data.Storage() == nullptr) return HiveResult::kNoMemory;
  std::uint64_t copied = 0;
  for (std::uint64_t i = 0; copied < wanted; ++i) {
    std::uint32_t segmentOffset = kNone;
    segmentList.U32(i * 4, segmentOffset);
    read = ReadCell(segmentOffset, cell, cellSize);
    if (read != HiveResult::kFound) return read;
    const std::uint64_t take = wanted - copied < kBigDataSegment ? wanted - copied : kBigDataSegment;
    if (cellSize < take) return Damaged("a segment of big data is smaller than its part");
    std::memcpy(data.Storage() + copied, cell.Storage(), static_cast<std::size_t>(take));
    copied += take;
  }
  size = wanted;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadValue(HiveKey key, const char* name, std::uint32_t& type, ByteBuffer& data,
                                 std::uint64_t& size) noexcept {
  ByteBuffer record;
  std::uint64_t recordSize = 0;
  HiveResult read = ReadCell(key.cell, record, recordSize);
  if (read != HiveResult::kFound) return read;
  const ByteReader node(record.Storage(), recordSize);
  std::uint32_t count = 0;
  std::uint32_t listOffset = kNone;
  if (!Signature(node, "nk")) return Damaged("a key on the path is not a key");
  node.U32(kValueCountAt, count);
  node.U32(kValueListAt, listOffset);
  if (count == 0 || listOffset == kNone) return HiveResult::kValueMissing;

  ByteBuffer list;
  std::uint64_t listSize = 0;
  read = ReadCell(listOffset, list, listSize);
  if (read != HiveResult::kFound) return read;
  const ByteReader values(list.Storage(), listSize);
  if (!values.Holds(0, std::uint64_t{count} * 4)) return Damaged("a key's value count is larger than its values list");

  const std::uint64_t nameSize = std::strlen(name);
  bool sawDamage = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t offset = kNone;
    values.U32(i * 4, offset);
    ByteBuffer vk;
    std::uint64_t vkSize = 0;
    read = ReadCell(offset, vk, vkSize);
    if (read == HiveResult::kDamaged) {
      sawDamage = true;
      continue;
    }
    if (read != HiveResult::kFound) return read;
    const ByteReader value(vk.Storage(), vkSize);
    std::uint16_t nameLength = 0;
    std::uint16_t flags = 0;
    if (!Signature(value, "vk") || !value.U16(kValueNameLengthAt, nameLength) || !value.U16(kValueFlagsAt, flags) ||
        !value.Holds(kValueNameAt, nameLength) || !value.U32(kValueTypeAt, type)) {
      Damaged("a values list on the path points to something other than a value");
      sawDamage = true;
      continue;
    }
    if (SameName(value.Bytes(kValueNameAt, nameLength), nameLength, (flags & kValueNameIsAscii) != 0, name,
                 nameSize)) {
      return ReadData(vk, vkSize, data, size);
    }
  }
  return sawDamage ? HiveResult::kDamaged : HiveResult::kValueMissing;
}
