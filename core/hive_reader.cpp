#include "hive_reader.h"

#include <cstring>
#include <utility>

#include "byte_reader.h"
#include "text_writer.h"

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

// Key node ("nk") fields, besides its name.
constexpr std::uint64_t kSubkeyCountAt = 20;
constexpr std::uint64_t kSubkeyListAt = 28;
constexpr std::uint64_t kValueCountAt = 36;
constexpr std::uint64_t kValueListAt = 40;

// Value ("vk") fields, besides its name.
constexpr std::uint64_t kDataSizeAt = 4;
constexpr std::uint32_t kDataInline = 0x80000000;
constexpr std::uint64_t kDataOffsetAt = 8;
constexpr std::uint64_t kValueTypeAt = 12;
constexpr std::uint64_t kInlineDataBytes = 4;

// Where a record that carries a name keeps it: key nodes and value records
// differ only in these.
struct NamedRecord {
  char signature[3];
  std::uint64_t flagsAt;
  std::uint16_t oneByteName;  // the flag that says the name is one byte a character, else UTF-16LE
  std::uint64_t nameLengthAt;
  std::uint64_t nameAt;
};
constexpr NamedRecord kKeyNode{"nk", 2, 0x0020, 72, 76};
constexpr NamedRecord kValueRecord{"vk", 16, 0x0001, 2, 20};

bool Signature(const ByteReader& record, const char* two) {
  const std::uint8_t* bytes = record.Bytes(0, 2);
  return bytes != nullptr && std::memcmp(bytes, two, 2) == 0;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The hash an "lh" list keeps of a name: h = 37 * h + c over its characters
// in upper case.
std::uint32_t NameHash(const char* name, std::uint64_t size) {
  std::uint32_t hash = 0;
  for (std::uint64_t i = 0; i < size; ++i) hash = 37 * hash + static_cast<unsigned char>(Upper(name[i]));
  return hash;
}

// Whether an "lf" hint (the name's first four characters, zero-padded) can
// be that of `name`.
bool HintFits(const std::uint8_t* hint, const char* name, std::uint64_t size) {
  for (std::uint64_t i = 0; i < 4; ++i) {
    const char wanted = i < size ? Upper(name[i]) : 0;
    if (Upper(static_cast<char>(hint[i])) != wanted) return false;
  }
  return true;
}

}  // namespace

// A name looked for on the path: ASCII, not terminated.
struct HiveReader::Name {
  const char* text;
  std::uint64_t size;
};

// A cell on the path: its offset, the size of the record it holds, and the
// record's first bytes, as many as were asked for.
class HiveReader::Cell {
 public:
  std::uint32_t Offset() const noexcept { return offset_; }

  // The record's size: the cell's, less its size field.
  std::uint64_t Size() const noexcept { return size_; }

  // The bytes of the record that were read.
  ByteReader Bytes() const noexcept { return ByteReader(bytes_.Storage(), read_); }

 private:
  friend class HiveReader;
  std::uint32_t offset_ = kNone;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
  ByteBuffer bytes_;
};

// The cells followed on one level of a lookup: a set of cell offsets, in a
// table that doubles as it fills. Its memory grows with the entries
// followed, which the file's own size bounds.
class HiveReader::CellSet {
 public:
  enum class Added { kNew, kAgain, kNoMemory };

  Added Add(std::uint32_t cell) noexcept {
    if ((count_ + 1) * 2 > capacity_ && !Grow()) return Added::kNoMemory;
    const std::uint32_t stored = cell + 1;  // 0 marks a free slot; no cell lies at 0xFFFFFFFF
    for (std::uint64_t i = Slot(stored);; i = (i + 1) & (capacity_ - 1)) {
      std::uint32_t& slot = slots_.Storage()[i];
      if (slot == stored) return Added::kAgain;
      if (slot == 0) {
        slot = stored;
        ++count_;
        return Added::kNew;
      }
    }
  }

 private:
  std::uint64_t Slot(std::uint32_t stored) const noexcept {
    return (std::uint64_t{stored} * 0x9E3779B1u >> 7) & (capacity_ - 1);
  }

  bool Grow() noexcept {
    Buffer<std::uint32_t> old = std::move(slots_);
    const std::uint64_t oldCapacity = capacity_;
    capacity_ = capacity_ == 0 ? 64 : capacity_ * 2;
    // Sized for capacity_ - 1 so that the Buffer rule gives capacity_ elements.
    slots_.Resize(capacity_ - 1);
    if (slots_.Storage() == nullptr) return false;
    count_ = 0;
    for (std::uint64_t i = 0; i < oldCapacity; ++i) {
      const std::uint32_t stored = old.Storage()[i];
      if (stored == 0) continue;
      std::uint64_t j = Slot(stored);
      while (slots_.Storage()[j] != 0) j = (j + 1) & (capacity_ - 1);
      slots_.Storage()[j] = stored;
      ++count_;
    }
    return true;
  }

  Buffer<std::uint32_t> slots_;
  std::uint64_t capacity_ = 0;
  std::uint64_t count_ = 0;
};

namespace {

enum class NameMatch { kSame, kOther, kNotSuchARecord };

// Whether the record in `cell` is of `layout`'s kind and carries `name`
// (without regard to ASCII case; a stored character beyond ASCII never
// matches). The cell must have been read to layout.nameAt + 2 * name size.
NameMatch MatchName(const ByteReader& record, std::uint64_t recordSize, const NamedRecord& layout, const char* name,
                    std::uint64_t nameSize) {
  FieldCursor fields(record);
  const std::uint8_t* signature = fields.Bytes(0, 2);
  const std::uint16_t flags = fields.U16(layout.flagsAt);
  const std::uint16_t length = fields.U16(layout.nameLengthAt);
  if (!fields.Ok() || std::memcmp(signature, layout.signature, 2) != 0) return NameMatch::kNotSuchARecord;
  if (layout.nameAt + length > recordSize) return NameMatch::kNotSuchARecord;
  const bool oneByte = (flags & layout.oneByteName) != 0;
  if (length != nameSize * (oneByte ? 1 : 2)) return NameMatch::kOther;
  const std::uint8_t* stored = record.Bytes(layout.nameAt, length);
  if (stored == nullptr) return NameMatch::kNotSuchARecord;
  for (std::uint64_t i = 0; i < nameSize; ++i) {
    const unsigned unit = oneByte ? stored[i] : stored[2 * i] | static_cast<unsigned>(stored[2 * i + 1]) << 8;
    if (unit >= 0x80 || Upper(static_cast<char>(unit)) != Upper(name[i])) return NameMatch::kOther;
  }
  return NameMatch::kSame;
}

}  // namespace

HiveResult HiveReader::Damaged(const char* what, std::uint32_t cell) noexcept {
  // The first thing that did not fit is the one to report.
  if (reason_[0] == 0) {
    TextWriter out(reason_, sizeof reason_);
    out << what;
    if (cell != kNone) out << " at cell 0x" << Hex{cell};
  }
  return HiveResult::kDamaged;
}

HiveResult HiveReader::NotAHive(const char* why) noexcept {
  TextWriter(reason_, sizeof reason_) << why;
  return HiveResult::kNotAHive;
}

bool HiveReader::ReadAt(std::uint64_t offset, void* into, std::uint64_t size, HiveResult& failure) noexcept {
  const std::int64_t got = file_.read(file_.context, offset, into, size);
  if (got < 0) {
    TextWriter(reason_, sizeof reason_) << "the file cannot be read";
    failure = HiveResult::kReadError;
    return false;
  }
  bytesRead_ += static_cast<std::uint64_t>(got);
  if (static_cast<std::uint64_t>(got) != size) {
    failure = Damaged("the file ends sooner than its size said", kNone);
    return false;
  }
  return true;
}

HiveResult HiveReader::Open() noexcept {
  std::uint8_t block[kBaseBlock];
  const std::uint64_t available = file_.size < kBaseBlock ? file_.size : kBaseBlock;
  HiveResult failure = HiveResult::kFound;
  reason_[0] = 0;
  if (available < 4) return HiveResult::kNotAHive;
  if (!ReadAt(0, block, available, failure)) return failure;
  if (std::memcmp(block, "regf", 4) != 0) return HiveResult::kNotAHive;
  if (available < kBaseBlock) return Damaged("its base block is cut short", kNone);

  FieldCursor base(ByteReader(block, kBaseBlock));
  const std::uint32_t fileType = base.U32(kFileTypeAt);
  const std::uint32_t major = base.U32(kMajorVersionAt);
  minorVersion_ = base.U32(kMinorVersionAt);
  const std::uint32_t primary = base.U32(kPrimarySequenceAt);
  const std::uint32_t secondary = base.U32(kSecondarySequenceAt);
  rootCell_ = base.U32(kRootCellAt);
  binsSize_ = base.U32(kBinsSizeAt);
  const std::uint32_t stored = base.U32(kChecksumAt);
  std::uint32_t checksum = 0;
  for (std::uint64_t at = 0; at < kChecksumAt; at += 4) checksum ^= base.U32(at);
  if (!base.Ok()) return Damaged("its base block is cut short", kNone);  // cannot happen: the block is whole

  if (fileType != 0) {
    // A log's base block looks like the hive's, but what follows it is not
    // a hive bin. A file whose bins are there is read, whatever its type says.
    std::uint8_t bin[4] = {};
    if (file_.size < kBaseBlock + 4 || !ReadAt(kBaseBlock, bin, sizeof bin, failure) ||
        std::memcmp(bin, "hbin", 4) != 0) {
      if (failure == HiveResult::kReadError) return failure;
      return NotAHive("it is a transaction log, not the hive itself");
    }
  }
  if (major != 1) return Damaged("its base block names an unknown major version", kNone);
  dirty_ = primary != secondary;
  // Windows never stores 0 or 0xFFFFFFFF as the sum, and moves those by one.
  const std::uint32_t moved = checksum == 0 ? 1 : checksum == kNone ? kNone - 1 : checksum;
  checksumWrong_ = stored != checksum && stored != moved;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadCell(std::uint32_t offset, std::uint64_t wanted, Cell& cell) noexcept {
  if (offset == kNone) return Damaged("a record on the path is missing", kNone);
  // Windows sizes cells in multiples of 8; other writers in multiples of 4.
  if (offset % 4 != 0) return Damaged("a record's offset is not that of a cell", offset);
  const std::uint64_t at = kBaseBlock + offset;
  if (std::uint64_t{offset} + 4 > binsSize_) return Damaged("a record lies outside the hive bins", offset);
  if (at + 4 > file_.size) return Damaged("the file was cut short before a record", offset);

  std::uint8_t sizeField[4];
  HiveResult failure = HiveResult::kFound;
  ++cellsRead_;
  if (!ReadAt(at, sizeField, sizeof sizeField, failure)) return failure;
  const std::uint32_t rawSize = FieldCursor(ByteReader(sizeField, sizeof sizeField)).U32(0);
  if (rawSize == 0) return Damaged("a cell on the path has size 0", offset);
  if (rawSize < kDataInline) return Damaged("a cell on the path is marked free", offset);
  const std::uint64_t extent = (~std::uint64_t{rawSize} + 1) & 0xFFFFFFFF;  // the negative size's magnitude
  if (extent < 8) return Damaged("a cell on the path is smaller than any record", offset);
  if (offset + extent > binsSize_) return Damaged("a cell on the path crosses the end of the hive bins", offset);
  if (at + extent > file_.size) {
    return Damaged("the file was cut short inside a record", offset);
  }
  if (extent - 4 > kMostRecord) return Damaged("a cell on the path is larger than any of its records can be", offset);

  cell.offset_ = offset;
  cell.size_ = extent - 4;
  cell.read_ = wanted < cell.size_ ? wanted : cell.size_;
  cell.bytes_.Resize(cell.read_);
  if (cell.bytes_.Storage() == nullptr) return HiveResult::kNoMemory;
  if (!ReadAt(at + 4, cell.bytes_.Storage(), cell.read_, failure)) return failure;
  return HiveResult::kFound;
}

HiveResult HiveReader::SearchLeaf(const Cell& leaf, const Name& name, bool byHints, CellSet& followed, Cell& child,
                                  bool& skipped) noexcept {
  const ByteReader list = leaf.Bytes();
  const bool li = Signature(list, "li");
  const bool lf = Signature(list, "lf");
  if (!li && !lf && !Signature(list, "lh")) return Damaged("a subkey list on the path is of no known kind", leaf.Offset());
  FieldCursor header(list);
  const std::uint16_t count = header.U16(2);
  const std::uint64_t width = li ? 4 : 8;
  if (!header.Ok() || !list.Holds(4, count * width)) {
    return Damaged("a subkey list counts more keys than its cell holds", leaf.Offset());
  }

  const std::uint32_t hash = NameHash(name.text, name.size);
  bool sawDamage = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    FieldCursor entry(list.Window(4 + i * width, width));
    const std::uint32_t offset = entry.U32(0);
    const std::uint8_t* hint = li ? nullptr : entry.Bytes(4, 4);
    const bool fits = li || (hint != nullptr && (lf ? HintFits(hint, name.text, name.size) : entry.U32(4) == hash));
    // The pass by names reads only what the hints ruled out: the rest was
    // read by the pass before.
    if (fits != byHints) {
      skipped = skipped || byHints;
      continue;
    }
    switch (followed.Add(offset)) {
      case CellSet::Added::kNoMemory:
        return HiveResult::kNoMemory;
      case CellSet::Added::kAgain:
        Damaged("a subkey list on the path names a key twice", leaf.Offset());
        sawDamage = true;
        continue;
      case CellSet::Added::kNew:
        break;
    }
    Cell key;
    const HiveResult read = ReadCell(offset, kKeyNode.nameAt + 2 * name.size, key);
    if (read == HiveResult::kDamaged) {
      sawDamage = true;
      continue;
    }
    if (read != HiveResult::kFound) return read;
    switch (MatchName(key.Bytes(), key.Size(), kKeyNode, name.text, name.size)) {
      case NameMatch::kSame:
        child = std::move(key);
        return HiveResult::kFound;
      case NameMatch::kOther:
        break;
      case NameMatch::kNotSuchARecord:
        Damaged("a subkey list on the path points to something other than a key", offset);
        sawDamage = true;
        break;
    }
  }
  return sawDamage ? HiveResult::kDamaged : HiveResult::kKeyMissing;
}

HiveResult HiveReader::FindSubkey(const Cell& parent, const Name& name, Cell& child) noexcept {
  FieldCursor fields(parent.Bytes());
  const std::uint32_t count = fields.U32(kSubkeyCountAt);
  const std::uint32_t listOffset = fields.U32(kSubkeyListAt);
  if (!fields.Ok()) return Damaged("a key on the path is cut short", parent.Offset());
  if (count == 0 || listOffset == kNone) return HiveResult::kKeyMissing;

  Cell list;
  const HiveResult read = ReadCell(listOffset, kMostRecord, list);
  if (read != HiveResult::kFound) return read;
  const ByteReader top = list.Bytes();
  const bool ri = Signature(top, "ri");
  std::uint16_t leaves = 1;
  if (ri) {
    FieldCursor header(top);
    leaves = header.U16(2);
    if (!header.Ok() || !top.Holds(4, std::uint64_t{leaves} * 4)) {
      return Damaged("an index of subkey lists counts more than its cell holds", list.Offset());
    }
  }

  // Hints and hashes first, which spare reading every key of a long list;
  // then, when they ruled out every key, the names themselves of the keys
  // they ruled out, since a hint can be stale.
  CellSet keys;
  bool sawDamage = false;
  for (const bool byHints : {true, false}) {
    bool skipped = false;
    CellSet leavesFollowed;
    for (std::uint64_t i = 0; i < leaves; ++i) {
      HiveResult found;
      if (ri) {
        const std::uint32_t leafOffset = FieldCursor(top).U32(4 + i * 4);
        const CellSet::Added added = leavesFollowed.Add(leafOffset);
        if (added == CellSet::Added::kNoMemory) return HiveResult::kNoMemory;
        Cell leaf;
        found = added == CellSet::Added::kAgain ? Damaged("an index of subkey lists names a list twice", list.Offset())
                                                : ReadCell(leafOffset, kMostRecord, leaf);
        if (found == HiveResult::kFound) {
          found = Signature(leaf.Bytes(), "ri") ? Damaged("an index of subkey lists holds another index", leafOffset)
                                                : SearchLeaf(leaf, name, byHints, keys, child, skipped);
        }
      } else {
        found = SearchLeaf(list, name, byHints, keys, child, skipped);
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
  reason_[0] = 0;
  Cell node;
  HiveResult read = ReadCell(rootCell_, kKeyNode.nameAt, node);
  if (read != HiveResult::kFound) return read;
  if (!Signature(node.Bytes(), "nk")) return Damaged("the root key's record is not a key", rootCell_);

  const char* name = path;
  while (*name != 0) {
    std::uint64_t nameSize = 0;
    while (name[nameSize] != 0 && name[nameSize] != '\\') ++nameSize;
    Cell child;
    read = FindSubkey(node, Name{name, nameSize}, child);
    if (read != HiveResult::kFound) return read;
    node = std::move(child);
    name += nameSize;
    if (*name == '\\') ++name;
  }
  key.cell = node.Offset();
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadInlineData(const Cell& vk, std::uint64_t wanted, ByteBuffer& data,
                                      std::uint64_t& size) noexcept {
  // Four bytes or fewer, kept in the data offset field itself.
  if (wanted > kInlineDataBytes) return Damaged("a value kept in its record claims more than 4 bytes", vk.Offset());
  if (wanted == 0) return HiveResult::kFound;
  const std::uint8_t* bytes = vk.Bytes().Bytes(kDataOffsetAt, kInlineDataBytes);
  if (bytes == nullptr) return Damaged("a value record on the path is cut short", vk.Offset());
  data.Resize(wanted);
  if (data.Storage() == nullptr) return HiveResult::kNoMemory;
  std::memcpy(data.Storage(), bytes, static_cast<std::size_t>(wanted));
  size = wanted;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadCellData(const Cell& cell, std::uint64_t wanted, ByteBuffer& data,
                                    std::uint64_t& size) noexcept {
  if (wanted > cell.Size()) return Damaged("a value's data is larger than its cell", cell.Offset());
  data.Resize(wanted);
  if (data.Storage() == nullptr) return HiveResult::kNoMemory;
  std::memcpy(data.Storage(), cell.Bytes().Bytes(0, wanted), static_cast<std::size_t>(wanted));
  size = wanted;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadBigData(const Cell& db, std::uint64_t wanted, ByteBuffer& data,
                                   std::uint64_t& size) noexcept {
  // A "db" record, and a list of segments of up to 16344 bytes each.
  FieldCursor fields(db.Bytes());
  const std::uint16_t segments = fields.U16(2);
  const std::uint32_t listOffset = fields.U32(4);
  if (!Signature(db.Bytes(), "db") || !fields.Ok()) {
    return Damaged("a large value's data is not in big data form", db.Offset());
  }
  if (std::uint64_t{segments} * kBigDataSegment < wanted) {
    return Damaged("big data holds too few segments for its size", db.Offset());
  }
  Cell list;
  HiveResult read = ReadCell(listOffset, std::uint64_t{segments} * 4, list);
  if (read != HiveResult::kFound) return read;
  if (list.Size() < std::uint64_t{segments} * 4) {
    return Damaged("big data counts more segments than its list holds", list.Offset());
  }

  data.Resize(wanted);
  if (data.Storage() == nullptr) return HiveResult::kNoMemory;
  FieldCursor offsets(list.Bytes());
  for (std::uint64_t i = 0, copied = 0; copied < wanted; ++i) {
    const std::uint64_t take = wanted - copied < kBigDataSegment ? wanted - copied : kBigDataSegment;
    Cell segment;
    read = ReadCell(offsets.U32(i * 4), take, segment);
    if (read != HiveResult::kFound) return read;
    if (segment.Size() < take) return Damaged("a segment of big data is smaller than its part", segment.Offset());
    std::memcpy(data.Storage() + copied, segment.Bytes().Bytes(0, take), static_cast<std::size_t>(take));
    copied += take;
  }
  size = wanted;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadValue(HiveKey key, const char* name, std::uint32_t& type, ByteBuffer& data,
                                 std::uint64_t& size) noexcept {
  reason_[0] = 0;
  data.Resize(0);
  size = 0;
  Cell node;
  HiveResult read = ReadCell(key.cell, kKeyNode.nameAt, node);
  if (read != HiveResult::kFound) return read;
  if (!Signature(node.Bytes(), "nk")) return Damaged("a key on the path is not a key", key.cell);
  FieldCursor fields(node.Bytes());
  const std::uint32_t count = fields.U32(kValueCountAt);
  const std::uint32_t listOffset = fields.U32(kValueListAt);
  if (!fields.Ok()) return Damaged("a key on the path is cut short", key.cell);
  if (count == 0 || listOffset == kNone) return HiveResult::kValueMissing;

  Cell list;
  read = ReadCell(listOffset, std::uint64_t{count} * 4, list);
  if (read != HiveResult::kFound) return read;
  if (list.Size() < std::uint64_t{count} * 4) {
    return Damaged("a key's value count is larger than its values list", list.Offset());
  }

  const Name wanted{name, std::strlen(name)};
  CellSet followed;
  FieldCursor offsets(list.Bytes());
  bool sawDamage = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t offset = offsets.U32(i * 4);
    switch (followed.Add(offset)) {
      case CellSet::Added::kNoMemory:
        return HiveResult::kNoMemory;
      case CellSet::Added::kAgain:
        Damaged("a values list on the path names a value twice", list.Offset());
        sawDamage = true;
        continue;
      case CellSet::Added::kNew:
        break;
    }
    Cell vk;
    read = ReadCell(offset, kValueRecord.nameAt + 2 * wanted.size, vk);
    if (read == HiveResult::kDamaged) {
      sawDamage = true;
      continue;
    }
    if (read != HiveResult::kFound) return read;
    const NameMatch match = MatchName(vk.Bytes(), vk.Size(), kValueRecord, wanted.text, wanted.size);
    if (match == NameMatch::kNotSuchARecord) {
      Damaged("a values list on the path points to something other than a value", offset);
      sawDamage = true;
      continue;
    }
    if (match == NameMatch::kOther) continue;

    FieldCursor value(vk.Bytes());
    const std::uint32_t rawSize = value.U32(kDataSizeAt);
    const std::uint32_t dataOffset = value.U32(kDataOffsetAt);
    type = value.U32(kValueTypeAt);
    if (!value.Ok()) return Damaged("a value record on the path is cut short", offset);
    const std::uint64_t dataSize = rawSize & ~kDataInline;
    if ((rawSize & kDataInline) != 0) return ReadInlineData(vk, dataSize, data, size);
    if (dataSize == 0) return HiveResult::kFound;
    if (dataSize > HIVE_MOST_VALUE_BYTES) {
      return Damaged("a value on the path is larger than the reader takes", offset);
    }
    Cell cell;
    read = ReadCell(dataOffset, dataSize, cell);
    if (read != HiveResult::kFound) return read;
    if (minorVersion_ >= kBigDataMinorVersion && dataSize > kBigDataSegment) {
      return ReadBigData(cell, dataSize, data, size);
    }
    return ReadCellData(cell, dataSize, data, size);
  }
  return sawDamage ? HiveResult::kDamaged : HiveResult::kValueMissing;
}
