// The reader's record layouts, its set of cells followed, and its lookups.
#include "hive/hive_reader.h"

#include <cstring>
#include <utility>

#include "base/byte_reader.h"
#include "base/checks.h"
#include "base/text_writer.h"

namespace {

constexpr std::uint64_t kBaseBlock = 4096;
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// No record on the path is larger: a subkey list of 100,000 keys is 800 KB.
constexpr std::uint64_t kMostRecord = 2 * 1024 * 1024;
// The most of a subkey list that is ever needed: 65,535 entries of 8 bytes.
constexpr std::uint64_t kMostList = 4 + 0xFFFF * 8;
// The smallest cell: its size field and a record's first 4 bytes.
constexpr std::uint64_t kLeastCell = 8;
constexpr std::uint64_t kBigDataSegment = 16344;
constexpr std::uint32_t kBigDataMinorVersion = 4;
// Why a level of a lookup stops: its cells add up to more than the hive holds.
constexpr const char kNoRoom[] = "the lists' records add up to more than the hive holds";

// Base block fields.
constexpr std::uint64_t kPrimarySequenceAt = 4;
constexpr std::uint64_t kSecondarySequenceAt = 8;
constexpr std::uint64_t kMajorVersionAt = 20;
constexpr std::uint64_t kMinorVersionAt = 24;
constexpr std::uint64_t kFileTypeAt = 28;
constexpr std::uint64_t kRootCellAt = 36;
constexpr std::uint64_t kBinsSizeAt = 40;
constexpr std::uint64_t kChecksumAt = 508;

// Key node ("nk") fields; its name follows them.
constexpr std::uint64_t kKeyFlagsAt = 2;
constexpr std::uint64_t kSubkeyCountAt = 20;
constexpr std::uint64_t kSubkeyListAt = 28;
constexpr std::uint64_t kValueCountAt = 36;
constexpr std::uint64_t kValueListAt = 40;
constexpr std::uint64_t kKeyNameLengthAt = 72;
constexpr std::uint64_t kKeyNameAt = 76;
constexpr std::uint16_t kKeyNameOneByte = 0x0020;  // the flag of a name of one byte a character

// Value ("vk") fields; its name follows them.
constexpr std::uint64_t kValueNameLengthAt = 2;
constexpr std::uint64_t kDataSizeAt = 4;
constexpr std::uint64_t kDataOffsetAt = 8;
constexpr std::uint64_t kValueTypeAt = 12;
constexpr std::uint64_t kValueFlagsAt = 16;
constexpr std::uint64_t kValueNameAt = 20;
constexpr std::uint16_t kValueNameOneByte = 0x0001;  // the flag of a name of one byte a character
constexpr std::uint32_t kDataInline = 0x80000000;    // in the data size: the data is in the offset field
constexpr std::uint64_t kInlineDataBytes = 4;

// Subkey list ("li", "lf", "lh", "ri") fields; its entries follow them. A
// cell holds at least these (kLeastCell).
constexpr std::uint64_t kListKindAt = 0;
constexpr std::uint64_t kListCountAt = 2;
constexpr std::uint64_t kListHeader = 4;

// Big data ("db") fields.
constexpr std::uint64_t kSegmentCountAt = 2;
constexpr std::uint64_t kSegmentListAt = 4;
constexpr std::uint64_t kBigDataFields = 8;

}  // namespace

// Where a record that carries a name keeps it, and the damage of a list
// that names one: key nodes and value records differ only in these.
struct HiveReader::NamedRecord {
  char signature[3];
  std::uint64_t flagsAt;
  std::uint16_t oneByteName;  // the flag that says the name is one byte a character, else UTF-16LE
  std::uint64_t nameLengthAt;
  std::uint64_t nameAt;
  const char* twice;  // the list names a record twice on a level
  const char* above;  // the list names a record followed on a level above
  const char* other;  // the list names a cell that holds no such record
};

namespace {

using NamedRecord = HiveReader::NamedRecord;

constexpr NamedRecord kKeyNode{
    "nk",
    kKeyFlagsAt,
    kKeyNameOneByte,
    kKeyNameLengthAt,
    kKeyNameAt,
    "a subkey list names a key twice",
    "a subkey list names a key from a level above",
    "a subkey list names something other than a key",
};
constexpr NamedRecord kValueRecord{
    "vk",
    kValueFlagsAt,
    kValueNameOneByte,
    kValueNameLengthAt,
    kValueNameAt,
    "a values list names a value twice",
    nullptr,  // a value lookup has one level, so nothing is followed on a level above
    "a values list names something other than a value",
};
// MatchName reads the flags and the name's length inside the fixed fields
// it checked, which end where the name starts.
static_assert(kKeyNode.flagsAt + 2 <= kKeyNode.nameAt && kKeyNode.nameLengthAt + 2 <= kKeyNode.nameAt,
              "the key node's fields lie before its name");
static_assert(kValueRecord.flagsAt + 2 <= kValueRecord.nameAt && kValueRecord.nameLengthAt + 2 <= kValueRecord.nameAt,
              "the value record's fields lie before its name");

bool Signature(const ByteReader& record, const char* two) {
  const std::uint8_t* bytes = record.Bytes(0, 2);
  return bytes != nullptr && std::memcmp(bytes, two, 2) == 0;
}

// A record's first two bytes, as U16 reads them.
constexpr std::uint16_t SignatureOf(const char (&two)[3]) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(two[0]) | static_cast<unsigned char>(two[1]) << 8);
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

// A cell, and a number that goes with it: the level a cell was followed on,
// or the list that names a key.
struct CellWith {
  std::uint32_t cell;
  std::uint32_t with;
};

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
  const ByteReader& Bytes() const noexcept { return record_; }

 private:
  friend class HiveReader;
  std::uint32_t offset_ = 0;
  std::uint64_t size_ = 0;
  ByteReader record_;  // over bytes_, whose storage moves with it
  ByteBuffer bytes_;
};

// The cells one lookup followed, each with the level of the path it was
// last followed on. They are kept in sorted runs whose sizes are distinct
// powers of two, as the bits of their count: a cell is looked for in each
// run, and a new one merges with the runs below the first empty one into
// it. So n cells cost O(n log^2 n) steps whatever offsets the file names,
// where a hash table's could be made to collide; the memory, at most 64
// bytes a cell, grows with the cells followed, which the file's size
// bounds.
class HiveReader::CellSet {
 public:
  enum class [[nodiscard]] Added;
  enum class Added {
    kNew,    // never followed before
    kAgain,  // followed on this level already
    kAbove,  // followed on a level before this one; now marked for this one
    kNoMemory,
  };

  // Marks `cell` as followed on `level`; a lookup's levels only grow.
  Added Add(std::uint32_t cell, std::uint32_t level = 0) noexcept {
    for (std::uint64_t size = 1; size <= count_; size <<= 1) {
      if ((count_ & size) == 0) continue;
      Entry* run = entries_.Storage() + size - 1;
      std::uint64_t low = 0;
      std::uint64_t high = size;
      while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (run[middle].cell < cell) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      if (low == size || run[low].cell != cell) continue;
      if (run[low].with == level) return Added::kAgain;
      run[low].with = level;
      return Added::kAbove;
    }
    return Insert(Entry{cell, level}) ? Added::kNew : Added::kNoMemory;
  }

 private:
  using Entry = CellWith;  // the cell, and the level it was last followed on

  bool Insert(Entry entry) noexcept {
    // The run of `size` at [size - 1, 2 * size - 1) is the first empty one:
    // the runs below it hold size - 1 entries, which with the new one fill
    // it. They are merged in two spaces of `size` past every run, all of
    // which lie below 2 * span.
    std::uint64_t size = 1;
    while ((count_ & size) != 0) size <<= 1;
    std::uint64_t span = size;
    while (span <= count_) span <<= 1;
    if (entries_.Count() < 2 * span + 2 * size) {
      entries_.Resize(2 * span + 2 * size);
      if (entries_.Storage() == nullptr) return false;
    }
    Entry* merged = entries_.Storage() + 2 * span;
    Entry* spare = merged + size;
    merged[0] = entry;
    for (std::uint64_t run = 1; run < size; run <<= 1) {
      // `run` entries merged so far, and the run of `run` at [run - 1, 2 * run - 1).
      const Entry* next = entries_.Storage() + run - 1;
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      for (std::uint64_t out = 0; out < 2 * run; ++out) {
        spare[out] = b == run || (a < run && merged[a].cell < next[b].cell) ? merged[a++] : next[b++];
      }
      Entry* swap = merged;
      merged = spare;
      spare = swap;
    }
    std::memcpy(entries_.Storage() + size - 1, merged, static_cast<std::size_t>(size) * sizeof(Entry));
    ++count_;
    return true;
  }

  Buffer<Entry> entries_;
  std::uint64_t count_ = 0;
};

// One level of FindKey: the name looked for, the cells followed, the room
// left for them, and the entries whose hints ruled them out, kept to be
// followed only when no entry that fits is the key.
struct HiveReader::Level {
  Level(Name looked, std::uint32_t levelNumber, CellSet& cells, std::uint64_t hiveRoom) noexcept
      : name(looked), number(levelNumber), followed(cells), room(hiveRoom) {}

  Name name;
  std::uint32_t number;  // 1 for the root's subkeys
  CellSet& followed;
  std::uint64_t room;
  Buffer<CellWith> ruledOut;  // the key named, with the list that names it
  std::uint64_t ruledOutCount = 0;
  bool sawDamage = false;  // an entry did not fit: a key not found is then damage, not missing

  bool RuleOut(std::uint32_t key, std::uint32_t list) noexcept {
    if (ruledOutCount + 1 > ruledOut.Count()) {
      ruledOut.Resize(ruledOut.Count() < 32 ? 32 : 2 * ruledOut.Count());
      if (ruledOut.Storage() == nullptr) return false;
    }
    ruledOut.Storage()[ruledOutCount++] = CellWith{key, list};
    return true;
  }
};

namespace {

enum class [[nodiscard]] NameMatch;
enum class NameMatch { kSame, kOther, kNotSuchARecord };

// Whether the record in `cell` is of `layout`'s kind and carries `name`
// (without regard to ASCII case; a stored character beyond ASCII never
// matches). The cell must have been read to layout.nameAt + 2 * name size.
NameMatch MatchName(const ByteReader& record, std::uint64_t recordSize, const NamedRecord& layout, const char* name,
                    std::uint64_t nameSize) {
  DPID2KEY_ASSERT(record.Size() == recordSize || record.Size() >= layout.nameAt + 2 * nameSize);
  // The fixed fields, which lie before the name: a record too small for
  // them has no room for a name either.
  const std::uint8_t* fixed = record.Bytes(0, layout.nameAt);
  if (fixed == nullptr || !Signature(record, layout.signature)) return NameMatch::kNotSuchARecord;
  const std::uint16_t flags = Le16(fixed + layout.flagsAt);
  const std::uint16_t length = Le16(fixed + layout.nameLengthAt);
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

void HiveReader::NoteDamage(const char* what, std::uint32_t cell) noexcept {
  // The first thing that did not fit is the one to report.
  if (reason_[0] == 0) {
    TextWriter out(reason_, sizeof reason_);
    out << what;
    if (cell != kNone) out << " at cell 0x" << Hex{cell};
  }
}

HiveResult HiveReader::Damaged(const char* what, std::uint32_t cell) noexcept {
  NoteDamage(what, cell);
  return HiveResult::kDamaged;
}

HiveResult HiveReader::Fail(HiveResult result, const char* why) noexcept {
  TextWriter(reason_, sizeof reason_) << why;
  return result;
}

bool HiveReader::ReadAt(std::uint64_t offset, void* into, std::uint64_t size, HiveResult& failure) noexcept {
  const std::int64_t got = file_.read(file_.context, offset, into, size);
  if (got < 0) {
    failure = Fail(HiveResult::kReadError, "the file cannot be read");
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

  const RecordView<kBaseBlock> base(block);
  const std::uint32_t fileType = base.U32<kFileTypeAt>();
  minorVersion_ = base.U32<kMinorVersionAt>();
  rootCell_ = base.U32<kRootCellAt>();
  binsSize_ = base.U32<kBinsSizeAt>();
  std::uint32_t checksum = 0;
  for (std::uint64_t at = 0; at < kChecksumAt; at += 4) checksum ^= Le32(block + at);

  if (fileType != 0) {
    // A log's base block looks like the hive's, but what follows it is not
    // a hive bin. A file whose bins are there is read, whatever its type says.
    std::uint8_t bin[4] = {};
    if (file_.size < kBaseBlock + 4 || !ReadAt(kBaseBlock, bin, sizeof bin, failure) ||
        std::memcmp(bin, "hbin", 4) != 0) {
      if (failure == HiveResult::kReadError) return failure;
      return Fail(HiveResult::kNotAHive, "it is a transaction log, not the hive itself");
    }
  }
  if (base.U32<kMajorVersionAt>() != 1) return Damaged("its base block names an unknown major version", kNone);
  dirty_ = base.U32<kPrimarySequenceAt>() != base.U32<kSecondarySequenceAt>();
  // Windows never stores 0 or 0xFFFFFFFF as the sum, and moves those by one.
  const std::uint32_t moved = checksum == 0 ? 1 : checksum == kNone ? kNone - 1 : checksum;
  const std::uint32_t stored = base.U32<kChecksumAt>();
  checksumWrong_ = stored != checksum && stored != moved;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadCell(std::uint32_t offset, std::uint64_t wanted, Cell& cell, std::uint64_t* room) noexcept {
  if (offset == kNone) return Damaged("a record is missing", kNone);
  // Windows sizes cells in multiples of 8; other writers in multiples of 4.
  if (offset % 4 != 0) return Damaged("a record's offset is not that of a cell", offset);
  const std::uint64_t at = kBaseBlock + offset;
  if (std::uint64_t{offset} + 4 > binsSize_) return Damaged("a record lies outside the hive bins", offset);
  if (at + 4 > file_.size) return Damaged("the file was cut short before a record", offset);
  if (room != nullptr && *room < kLeastCell) return Damaged(kNoRoom, offset);

  std::uint8_t sizeField[4];
  HiveResult failure = HiveResult::kFound;
  ++cellsRead_;
  if (!ReadAt(at, sizeField, sizeof sizeField, failure)) return failure;
  const std::uint32_t rawSize = Le32(sizeField);
  if (rawSize == 0) return Damaged("a cell has size 0", offset);
  if (rawSize < kDataInline) return Damaged("a cell is marked free", offset);
  const std::uint64_t extent = (~std::uint64_t{rawSize} + 1) & 0xFFFFFFFF;  // the negative size's magnitude
  if (extent < kLeastCell) return Damaged("a cell is smaller than any record", offset);
  if (offset + extent > binsSize_) return Damaged("a cell crosses the end of the hive bins", offset);
  if (at + extent > file_.size) {
    return Damaged("the file was cut short inside a record", offset);
  }
  if (extent - 4 > kMostRecord) return Damaged("a cell is larger than any record can be", offset);
  if (room != nullptr) {
    // Cells that do not fit side by side in the hive lie over one another.
    if (extent > *room) {
      *room = 0;
      return Damaged(kNoRoom, offset);
    }
    *room -= extent;
  }

  cell.offset_ = offset;
  cell.size_ = extent - 4;
  const std::uint64_t read = wanted < cell.size_ ? wanted : cell.size_;
  cell.bytes_.Resize(read);
  cell.record_ = ByteReader(cell.bytes_.Storage(), read);
  if (cell.bytes_.Storage() == nullptr) return HiveResult::kNoMemory;
  if (!ReadAt(at + 4, cell.bytes_.Storage(), read, failure)) return failure;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadKeyNode(std::uint32_t offset, const char* notAKey, Cell& node) noexcept {
  const HiveResult read = ReadCell(offset, kKeyNode.nameAt, node);
  if (read == HiveResult::kFound && !Signature(node.Bytes(), "nk")) return Damaged(notAKey, offset);
  return read;
}

HiveResult HiveReader::ReadOffsets(std::uint32_t offset, std::uint64_t count, const char* tooFew, Cell& list) noexcept {
  const HiveResult read = ReadCell(offset, count * 4, list);
  if (read == HiveResult::kFound && list.Size() < count * 4) return Damaged(tooFew, offset);
  return read;
}

std::uint64_t HiveReader::Room() const noexcept {
  DPID2KEY_ASSERT(file_.size >= kBaseBlock);  // Open read the base block whole
  // The bytes after it need not all exist: a recovered hive holds only
  // those its primary and its logs gave.
  const std::uint64_t bytes = file_.holes < file_.size ? file_.size - file_.holes : 0;
  const std::uint64_t held = bytes > kBaseBlock ? bytes - kBaseBlock : 0;
  return binsSize_ < held ? binsSize_ : held;
}

HiveResult HiveReader::Follow(std::uint32_t cell, Level& level, const char* twice, const char* above,
                              std::uint32_t list) noexcept {
  switch (level.followed.Add(cell, level.number)) {
    case CellSet::Added::kNoMemory:
      return HiveResult::kNoMemory;
    case CellSet::Added::kAgain:
      level.sawDamage = true;
      return Damaged(twice, list);
    case CellSet::Added::kAbove:
      // Followed all the same: the key looked for can still be there.
      level.sawDamage = true;
      NoteDamage(above, list);
      break;
    case CellSet::Added::kNew:
      break;
  }
  return HiveResult::kFound;
}

HiveResult HiveReader::FollowNamed(std::uint32_t offset, std::uint32_t list, const NamedRecord& layout, Level& level,
                                   Cell& found) noexcept {
  HiveResult read = Follow(offset, level, layout.twice, layout.above, list);
  if (read != HiveResult::kFound) return read;
  Cell record;
  read = ReadCell(offset, layout.nameAt + 2 * level.name.size, record, &level.room);
  if (read == HiveResult::kDamaged) level.sawDamage = true;
  if (read != HiveResult::kFound) return read;
  switch (MatchName(record.Bytes(), record.Size(), layout, level.name.text, level.name.size)) {
    case NameMatch::kSame:
      found = std::move(record);
      return HiveResult::kFound;
    case NameMatch::kOther:
      return HiveResult::kKeyMissing;
    case NameMatch::kNotSuchARecord:
      break;
  }
  level.sawDamage = true;
  return Damaged(layout.other, offset);
}

HiveResult HiveReader::SearchLeaf(const Cell& leaf, Level& level, Cell& child) noexcept {
  const RecordView<kListHeader> header(leaf.Bytes());
  DPID2KEY_ASSERT(header.Holds());  // every cell holds a header, and a list is read from its start
  const std::uint16_t kind = header.U16<kListKindAt>();
  const std::uint16_t count = header.U16<kListCountAt>();
  const bool li = kind == SignatureOf("li");
  const bool lf = kind == SignatureOf("lf");
  if (!li && !lf && kind != SignatureOf("lh")) return Damaged("a subkey list is of no known kind", leaf.Offset());
  const std::uint64_t width = li ? 4 : 8;
  const std::uint8_t* entries = leaf.Bytes().Bytes(kListHeader, count * width);
  if (entries == nullptr) return Damaged("a subkey list counts more keys than its cell holds", leaf.Offset());

  const Name& name = level.name;
  const std::uint32_t hash = NameHash(name.text, name.size);
  for (const std::uint8_t* entry = entries; entry < entries + count * width; entry += width) {
    const std::uint32_t offset = Le32(entry);
    const bool fits = li || (lf ? HintFits(entry + 4, name.text, name.size) : Le32(entry + 4) == hash);
    if (!fits) {
      if (!level.RuleOut(offset, leaf.Offset())) return HiveResult::kNoMemory;
      continue;
    }
    const HiveResult found = FollowNamed(offset, leaf.Offset(), kKeyNode, level, child);
    if (found != HiveResult::kKeyMissing && found != HiveResult::kDamaged) return found;
  }
  return HiveResult::kKeyMissing;
}

HiveResult HiveReader::FindSubkey(const Cell& parent, Level& level, Cell& child) noexcept {
  const RecordView<kSubkeyListAt + 4> fields(parent.Bytes());
  if (!fields.Holds()) return Damaged("a key is cut short", parent.Offset());
  const std::uint32_t count = fields.U32<kSubkeyCountAt>();
  const std::uint32_t listOffset = fields.U32<kSubkeyListAt>();
  if (count == 0 || listOffset == kNone) return HiveResult::kKeyMissing;

  // The level's first cell: never followed on it before.
  const char* above = "a key has a subkey list from a level above";
  HiveResult read = Follow(listOffset, level, above, above, listOffset);
  if (read != HiveResult::kFound) return read;
  Cell list;
  read = ReadCell(listOffset, kMostList, list, &level.room);
  if (read != HiveResult::kFound) return read;
  const RecordView<kListHeader> top(list.Bytes());
  DPID2KEY_ASSERT(top.Holds());  // every cell holds a header, and a list is read from its start
  const bool ri = top.U16<kListKindAt>() == SignatureOf("ri");
  std::uint16_t leaves = 1;
  const std::uint8_t* leafOffsets = nullptr;
  if (ri) {
    leaves = top.U16<kListCountAt>();
    leafOffsets = list.Bytes().Bytes(kListHeader, std::uint64_t{leaves} * 4);
    if (leafOffsets == nullptr)
      return Damaged("an index of subkey lists counts more than its cell holds", list.Offset());
  }

  // Hints and hashes first, which spare reading every key of a long list.
  for (std::uint64_t i = 0; i < leaves; ++i) {
    HiveResult found = HiveResult::kFound;
    Cell leaf;
    const Cell* searched = &list;
    if (ri) {
      const char* inIndex = "an index of subkey lists holds another index";
      const std::uint32_t leafOffset = Le32(leafOffsets + i * 4);
      found = leafOffset == list.Offset()
                  ? Damaged(inIndex, leafOffset)
                  : Follow(leafOffset, level, "an index of subkey lists names a list twice",
                           "an index of subkey lists names a list from a level above", list.Offset());
      if (found == HiveResult::kFound) found = ReadCell(leafOffset, kMostList, leaf, &level.room);
      if (found == HiveResult::kFound && Signature(leaf.Bytes(), "ri")) found = Damaged(inIndex, leafOffset);
      searched = &leaf;
    }
    if (found == HiveResult::kFound) found = SearchLeaf(*searched, level, child);
    if (found == HiveResult::kDamaged) {
      level.sawDamage = true;
    } else if (found != HiveResult::kKeyMissing) {
      return found;
    }
  }
  // None that they let through is the key: then the keys they ruled out,
  // since a hint can be stale.
  for (std::uint64_t i = 0; i < level.ruledOutCount; ++i) {
    const CellWith entry = level.ruledOut.Storage()[i];
    const HiveResult found = FollowNamed(entry.cell, entry.with, kKeyNode, level, child);
    if (found != HiveResult::kKeyMissing && found != HiveResult::kDamaged) return found;
  }
  return level.sawDamage ? HiveResult::kDamaged : HiveResult::kKeyMissing;
}

HiveResult HiveReader::FindKey(const char* path, HiveKey& key) noexcept {
  reason_[0] = 0;
  Cell node;
  HiveResult read = ReadKeyNode(rootCell_, "the root record is not a key", node);
  if (read != HiveResult::kFound) return read;

  CellSet followed;
  if (followed.Add(rootCell_) == CellSet::Added::kNoMemory) return HiveResult::kNoMemory;
  const char* name = path;
  for (std::uint32_t number = 1; *name != 0; ++number) {
    std::uint64_t nameSize = 0;
    while (name[nameSize] != 0 && name[nameSize] != '\\') ++nameSize;
    Level level(Name{name, nameSize}, number, followed, Room());
    Cell child;
    read = FindSubkey(node, level, child);
    if (read != HiveResult::kFound) return read;
    node = std::move(child);
    name += nameSize;
    if (*name == '\\') ++name;
  }
  key.cell = node.Offset();
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadCellData(Cell& cell, std::uint64_t wanted, ByteBuffer& data, std::uint64_t& size) noexcept {
  if (wanted > cell.Size()) return Damaged("a value's data is larger than its cell", cell.Offset());
  // Read for `wanted` bytes, which the cell holds, its bytes are `data` as it is to be.
  DPID2KEY_ASSERT(cell.Bytes().Size() == wanted);
  data = std::move(cell.bytes_);
  size = wanted;
  return HiveResult::kFound;
}

HiveResult HiveReader::ReadBigData(const Cell& db, std::uint64_t wanted, ByteBuffer& data,
                                   std::uint64_t& size) noexcept {
  // A "db" record, and a list of segments of up to kBigDataSegment bytes each.
  const RecordView<kBigDataFields> fields(db.Bytes());
  if (!fields.Holds() || !Signature(db.Bytes(), "db")) {
    return Damaged("a large value is not in big data form", db.Offset());
  }
  const std::uint16_t segments = fields.U16<kSegmentCountAt>();
  const std::uint32_t listOffset = fields.U32<kSegmentListAt>();
  if (std::uint64_t{segments} * kBigDataSegment < wanted) {
    return Damaged("big data holds too few segments for its size", db.Offset());
  }
  Cell list;
  HiveResult read = ReadOffsets(listOffset, segments, "big data counts more segments than its list holds", list);
  if (read != HiveResult::kFound) return read;
  // Segments that could hold it would lie side by side in the hive.
  if (wanted > Room()) return Damaged("big data claims more than the hive holds", db.Offset());

  data.Resize(wanted);
  if (data.Storage() == nullptr) return HiveResult::kNoMemory;
  // At most 65 are taken (a segment holds kBigDataSegment bytes of at most
  // HIVE_MOST_VALUE_BYTES), each looked for among those before it.
  const std::uint8_t* offsets = list.Bytes().Bytes(0, std::uint64_t{segments} * 4);
  DPID2KEY_ASSERT(offsets != nullptr);  // ReadOffsets read them all
  for (std::uint64_t i = 0, copied = 0; copied < wanted; ++i) {
    const std::uint64_t take = wanted - copied < kBigDataSegment ? wanted - copied : kBigDataSegment;
    const std::uint32_t offset = Le32(offsets + i * 4);
    for (std::uint64_t before = 0; before < i; ++before) {
      if (Le32(offsets + before * 4) == offset) return Damaged("big data names a segment twice", list.Offset());
    }
    Cell segment;
    read = ReadCell(offset, take, segment);
    if (read != HiveResult::kFound) return read;
    if (segment.Size() < take) return Damaged("a segment of big data is smaller than its part", segment.Offset());
    const std::uint8_t* part = segment.Bytes().Bytes(0, take);
    DPID2KEY_ASSERT(part != nullptr);  // read for `take` bytes, which the segment holds
    std::memcpy(data.Storage() + copied, part, static_cast<std::size_t>(take));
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
  HiveResult read = ReadKeyNode(key.cell, "the key's record is not a key", node);
  if (read != HiveResult::kFound) return read;
  const RecordView<kValueListAt + 4> fields(node.Bytes());
  if (!fields.Holds()) return Damaged("a key is cut short", key.cell);
  const std::uint32_t count = fields.U32<kValueCountAt>();
  const std::uint32_t listOffset = fields.U32<kValueListAt>();
  if (count == 0 || listOffset == kNone) return HiveResult::kValueMissing;

  Cell list;
  read = ReadOffsets(listOffset, count, "a key counts more values than its list holds", list);
  if (read != HiveResult::kFound) return read;

  CellSet followed;
  Level level(Name{name, std::strlen(name)}, 0, followed, Room());
  const std::uint8_t* offsets = list.Bytes().Bytes(0, count * 4);
  DPID2KEY_ASSERT(offsets != nullptr);  // ReadOffsets read them all
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t offset = Le32(offsets + i * 4);
    Cell vk;
    read = FollowNamed(offset, list.Offset(), kValueRecord, level, vk);
    if (read == HiveResult::kKeyMissing || read == HiveResult::kDamaged) continue;
    if (read != HiveResult::kFound) return read;
    // It carries the name, so it holds the fixed fields before the name.
    const RecordView<kValueNameAt> fixed(vk.Bytes());
    DPID2KEY_ASSERT(fixed.Holds());
    const std::uint32_t rawSize = fixed.U32<kDataSizeAt>();
    const std::uint32_t dataOffset = fixed.U32<kDataOffsetAt>();
    type = fixed.U32<kValueTypeAt>();
    const std::uint64_t dataSize = rawSize & ~kDataInline;
    // Four bytes or fewer can be kept in the data offset field itself.
    const bool inRecord = (rawSize & kDataInline) != 0;
    if (inRecord && dataSize > kInlineDataBytes) {
      return Damaged("a value in its record claims more than 4 bytes", offset);
    }
    if (dataSize == 0) return HiveResult::kFound;
    if (inRecord) {
      data.Resize(dataSize);
      if (data.Storage() == nullptr) return HiveResult::kNoMemory;
      std::memcpy(data.Storage(), fixed.Bytes<kDataOffsetAt, kInlineDataBytes>(), static_cast<std::size_t>(dataSize));
      size = dataSize;
      return HiveResult::kFound;
    }
    if (dataSize > HIVE_MOST_VALUE_BYTES) {
      return Damaged("a value is larger than the reader takes", offset);
    }
    Cell cell;
    read = ReadCell(dataOffset, dataSize, cell);
    if (read != HiveResult::kFound) return read;
    if (dataSize <= kBigDataSegment) return ReadCellData(cell, dataSize, data, size);
    // Windows keeps a value larger than a segment as big data from minor
    // version 4 on, and in one cell before it; other writers (offline
    // editors) keep it in one cell in any version. So whatever the version,
    // a "db" record is read as big data where the cell could not hold the
    // value itself, and where the version is one of big data.
    const bool holdsIt = cell.Size() >= dataSize;
    if (Signature(cell.Bytes(), "db") && (!holdsIt || minorVersion_ >= kBigDataMinorVersion)) {
      return ReadBigData(cell, dataSize, data, size);
    }
    if (!holdsIt) return Damaged("a large value is not in big data form", cell.Offset());
    return ReadCellData(cell, dataSize, data, size);
  }
  return level.sawDamage ? HiveResult::kDamaged : HiveResult::kValueMissing;
}
