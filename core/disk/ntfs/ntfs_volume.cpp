// NtfsVolume: the boot sector, MFT records, attributes, attribute lists,
// runs and $I30 indexes of an NTFS volume, each read by name through a
// checked view and checked before it is used.
#include "disk/ntfs/ntfs_volume.h"

#include <cstring>
#include <utility>

#include "base/byte_reader.h"
#include "base/checks.h"
#include "base/text_writer.h"

namespace {

// The layouts, as the volume holds them: little-endian, each field named
// by its offset in the structure.

// The boot sector, read whole.
namespace boot {
constexpr std::uint64_t kSize = 512;
constexpr std::uint64_t kSystemIdAt = 0x03;           // 8 bytes: "NTFS    "
constexpr std::uint64_t kBytesPerSectorAt = 0x0B;     // u16
constexpr std::uint64_t kSectorsPerClusterAt = 0x0D;  // u8: the count up to 128; above, 2^-n
constexpr std::uint64_t kSectorsAt = 0x28;            // u64: the volume's sectors
constexpr std::uint64_t kMftAt = 0x30;                // u64: the MFT's first cluster
constexpr std::uint64_t kMirrorAt = 0x38;             // u64: the first cluster of the MFT's mirror
constexpr std::uint64_t kRecordSizeAt = 0x40;         // s8: clusters a record, or (negative) 2^-n bytes
constexpr std::uint64_t kIndexBlockSizeAt = 0x44;     // s8: the same for an index block
constexpr std::uint64_t kExtent = 0x45;
}  // namespace boot

// The header that MFT records and index blocks share: their update
// sequence, whose stamp ends every stride of 512 bytes (whatever the
// sector size) and whose array keeps the bytes it stands for.
namespace fixup {
constexpr std::uint64_t kSignatureAt = 0x00;  // 4 bytes: "FILE", "INDX"
constexpr std::uint64_t kArrayAt = 0x04;      // u16: where the update sequence array lies
constexpr std::uint64_t kCountAt = 0x06;      // u16: its entries, the stamp and one a stride
constexpr std::uint64_t kExtent = 0x08;
constexpr std::uint64_t kStride = 512;
}  // namespace fixup

// An MFT record ("FILE").
namespace record {
constexpr std::uint64_t kSequenceAt = 0x10;        // u16
constexpr std::uint64_t kFirstAttributeAt = 0x14;  // u16
constexpr std::uint64_t kFlagsAt = 0x16;           // u16
constexpr std::uint64_t kUsedAt = 0x18;            // u32: the bytes in use
constexpr std::uint64_t kBaseAt = 0x20;            // u64: the base record's reference; 0 in a base record
constexpr std::uint64_t kNumberAt = 0x2C;          // u32: its own number, since Windows XP
constexpr std::uint64_t kExtent = 0x30;
// Records written since Windows XP keep their update sequence array from
// here on, after their own number.
constexpr std::uint16_t kNumberedArray = 0x30;
constexpr std::uint16_t kInUse = 0x0001;
constexpr std::uint16_t kFolder = 0x0002;
}  // namespace record

// An attribute's header in a record, then its resident value or the
// fields of its non-resident extent.
namespace attribute {
constexpr std::uint64_t kTypeAt = 0x00;         // u32; kEnd after a record's last
constexpr std::uint64_t kLengthAt = 0x04;       // u32
constexpr std::uint64_t kNonResidentAt = 0x08;  // u8
constexpr std::uint64_t kNameLengthAt = 0x09;   // u8: UTF-16 units
constexpr std::uint64_t kNameAt = 0x0A;         // u16: where its name lies
constexpr std::uint64_t kFlagsAt = 0x0C;        // u16: compression, encryption, sparse
constexpr std::uint64_t kIdAt = 0x0E;           // u16: its number in the record
constexpr std::uint64_t kExtent = 0x10;
// Resident.
constexpr std::uint64_t kValueLengthAt = 0x10;  // u32
constexpr std::uint64_t kValueAt = 0x14;        // u16: where the value lies
constexpr std::uint64_t kResidentExtent = 0x18;
// Non-resident.
constexpr std::uint64_t kLowestVcnAt = 0x10;    // u64: the first VCN this extent maps
constexpr std::uint64_t kHighestVcnAt = 0x18;   // u64: its last; -1 for an empty attribute
constexpr std::uint64_t kRunsAt = 0x20;         // u16: where its mapping pairs lie
constexpr std::uint64_t kDataSizeAt = 0x30;     // u64, in the extent at VCN 0
constexpr std::uint64_t kInitializedAt = 0x38;  // u64, in the extent at VCN 0
constexpr std::uint64_t kNonResidentExtent = 0x40;

constexpr std::uint32_t kEnd = 0xFFFFFFFF;
constexpr std::uint16_t kCompressionMask = 0x00FF;
constexpr std::uint16_t kEncrypted = 0x4000;
}  // namespace attribute

// An entry of an attribute list: one attribute of the file, or one extent
// of it, and the record that holds it.
namespace listed {
constexpr std::uint64_t kTypeAt = 0x00;        // u32
constexpr std::uint64_t kLengthAt = 0x04;      // u16
constexpr std::uint64_t kNameLengthAt = 0x06;  // u8: UTF-16 units
constexpr std::uint64_t kNameAt = 0x07;        // u8: where its name lies
constexpr std::uint64_t kVcnAt = 0x08;         // u64: the extent's first VCN
constexpr std::uint64_t kRecordAt = 0x10;      // u64: the reference of the record that holds it
constexpr std::uint64_t kIdAt = 0x18;          // u16: its attribute's number there
constexpr std::uint64_t kExtent = 0x1A;
constexpr std::uint64_t kLeast = 0x20;  // an entry's length, a multiple of 8, is at least this
}  // namespace listed

// $INDEX_ROOT's value: what it indexes, then the root node's header.
namespace root {
constexpr std::uint64_t kIndexedTypeAt = 0x00;  // u32: kFileName for a folder's $I30
constexpr std::uint64_t kCollationAt = 0x04;    // u32
constexpr std::uint64_t kBlockSizeAt = 0x08;    // u32: bytes an index block
constexpr std::uint64_t kNodeAt = 0x10;
constexpr std::uint64_t kExtent = 0x10;
constexpr std::uint32_t kFileName = 0x30;
constexpr std::uint32_t kCollateFileName = 1;
}  // namespace root

// An index node's header, in the root and in each index block; its
// offsets count from the header.
namespace node {
constexpr std::uint64_t kEntriesAt = 0x00;  // u32: where the first entry lies
constexpr std::uint64_t kEndAt = 0x04;      // u32: where the entries end
constexpr std::uint64_t kExtent = 0x08;
constexpr std::uint32_t kSize = 0x10;  // the header's own bytes, before its first entry
}  // namespace node

// An index block ("INDX") of $INDEX_ALLOCATION.
namespace block {
constexpr std::uint64_t kVcnAt = 0x10;  // u64: its own VCN
constexpr std::uint64_t kNodeAt = 0x18;
constexpr std::uint64_t kExtent = 0x18;
}  // namespace block

// An index entry: a file's reference and its $FILE_NAME as the key; the
// VCN of its subnode in its last 8 bytes.
namespace entry {
constexpr std::uint64_t kReferenceAt = 0x00;  // u64
constexpr std::uint64_t kLengthAt = 0x08;     // u16
constexpr std::uint64_t kKeyLengthAt = 0x0A;  // u16
constexpr std::uint64_t kFlagsAt = 0x0C;      // u16
constexpr std::uint64_t kKeyAt = 0x10;
constexpr std::uint64_t kExtent = 0x10;
constexpr std::uint64_t kSubnodeBytes = 8;
constexpr std::uint16_t kSubnode = 0x01;
constexpr std::uint16_t kLast = 0x02;
}  // namespace entry

// A $FILE_NAME value, as an index entry's key holds it.
namespace filename {
constexpr std::uint64_t kAttributesAt = 0x38;  // u32: the file's attributes, as the folder's index keeps them
constexpr std::uint64_t kNameLengthAt = 0x40;  // u8: UTF-16 units
constexpr std::uint64_t kNameAt = 0x42;
constexpr std::uint64_t kExtent = 0x42;
// The attribute of a file that holds an index of names: a folder.
constexpr std::uint32_t kFolder = 0x10000000;
}  // namespace filename

// A run in an extent's mapping pairs: a header byte, then the run's
// length in clusters and (unless sparse) its LCN's distance from the run
// before, each little-endian in as many bytes as the header says.
namespace run {
constexpr std::uint8_t kLengthBytes = 0x0F;  // the header's low half: the length's bytes
constexpr unsigned kOffsetBytesShift = 4;    // its high half: the distance's; none for a sparse run
constexpr unsigned kMostBytes = 8;
}  // namespace run

// Attribute types.
constexpr std::uint32_t kAttributeList = 0x20;
constexpr std::uint32_t kData = 0x80;
constexpr std::uint32_t kIndexRoot = 0x90;
constexpr std::uint32_t kIndexAllocation = 0xA0;

// The records of the system files the reader needs.
constexpr std::uint64_t kMftRecord = 0;
constexpr std::uint64_t kUpcaseRecord = 10;
constexpr std::uint64_t kSystemRecords = 16;

constexpr std::uint64_t kMostCluster = 2 * 1024 * 1024;
constexpr std::uint64_t kLeastBlock = 512;
constexpr std::uint64_t kMostBlock = 65536;
constexpr std::uint64_t kUpcaseBytes = 65536 * 2;
constexpr std::uint64_t kReferenceRecord = (std::uint64_t{1} << 48) - 1;

static_assert(kUpcaseBytes / NTFS_UPCASE_PAGE <= 4 * 64, "a bit for each page of $UpCase");

const std::uint16_t kI30[] = {'$', 'I', '3', '0'};

bool PowerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

NtfsReference ReferenceOf(std::uint64_t reference) {
  return NtfsReference{reference & kReferenceRecord, static_cast<std::uint16_t>(reference >> 48)};
}

// The `size` bytes at `bytes` (at most 8) as a little-endian number.
std::uint64_t LittleEndian(const std::uint8_t* bytes, unsigned size) {
  std::uint64_t value = 0;
  for (unsigned i = size; i > 0; --i) value = value << 8 | bytes[i - 1];
  return value;
}

// Whether the `length` UTF-16 units at `stored` (little-endian, as a
// record holds them) are `name`.
bool SameName(const std::uint8_t* stored, std::size_t storedLength, const std::uint16_t* name, std::size_t length) {
  if (storedLength != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (Le16(stored + 2 * i) != name[i]) return false;
  }
  return true;
}

// Sorts the `count` runs at `runs` by LCN, in place (heap sort: no memory,
// n log n whatever the order).
void SortByLcn(NtfsRun* runs, std::uint64_t count) {
  auto sift = [runs](std::uint64_t root, std::uint64_t end) {
    for (;;) {
      std::uint64_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && runs[child].lcn < runs[child + 1].lcn) ++child;
      if (!(runs[root].lcn < runs[child].lcn)) return;
      const NtfsRun swap = runs[root];
      runs[root] = runs[child];
      runs[child] = swap;
      root = child;
    }
  };
  for (std::uint64_t i = count / 2; i > 0; --i) sift(i - 1, count);
  for (std::uint64_t end = count; end > 1; --end) {
    const NtfsRun swap = runs[0];
    runs[0] = runs[end - 1];
    runs[end - 1] = swap;
    sift(0, end - 1);
  }
}

// The index of the last of the `count` items at `items`, in the order of
// their VCNs, that starts at or before `vcn`; 0 when none does.
template <typename Item>
std::uint64_t StartingBefore(const Item* items, std::uint64_t count, std::uint64_t vcn) {
  std::uint64_t low = 0;
  std::uint64_t high = count;
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    (items[middle].vcn <= vcn ? low : high) = middle;
  }
  return low;
}

// Makes room for `count` + 1 elements in `buffer`, doubling it; false when
// there is no memory.
template <typename Element>
bool Grow(Buffer<Element>& buffer, std::uint64_t count) {
  if (count < buffer.Count()) return true;
  buffer.Resize(count < 8 ? 8 : 2 * count);
  return buffer.Storage() != nullptr;
}

}  // namespace

struct NtfsVolume::Record {
  ByteBuffer bytes;  // the record, its update sequence applied
  std::uint64_t number = 0;
  std::uint16_t sequence = 0;
  std::uint16_t flags = 0;
  std::uint32_t used = 0;
  std::uint32_t first = 0;
  std::uint64_t base = 0;  // the base record's number; 0 for a base record

  ByteReader Used() const noexcept { return ByteReader(bytes.Storage(), used); }
};

// An attribute's header, as a record holds it.
struct NtfsVolume::Attribute {
  std::uint32_t type = 0;
  std::uint32_t at = 0;
  std::uint32_t length = 0;
  bool nonResident = false;
  std::uint8_t nameLength = 0;
  const std::uint8_t* name = nullptr;
  std::uint16_t flags = 0;
  std::uint16_t id = 0;
  // Resident.
  const std::uint8_t* value = nullptr;
  std::uint32_t valueLength = 0;
  // Non-resident.
  std::uint64_t lowestVcn = 0;
  std::uint64_t highestVcn = 0;
  ByteReader runs;  // its mapping pairs
  std::uint64_t size = 0;
  std::uint64_t initialized = 0;

  bool Is(std::uint32_t wanted, const std::uint16_t* wantedName, std::size_t wantedLength) const noexcept {
    return type == wanted && SameName(name, nameLength, wantedName, wantedLength);
  }
};

// A base record's attribute list, read once for the attributes a call
// gathers of it.
struct NtfsVolume::List {
  std::uint64_t record = ~std::uint64_t{0};  // whose list it holds; none yet
  bool present = false;                      // whether that record has one
  ByteBuffer bytes;
  std::uint64_t size = 0;
};

namespace {

// Reads the attribute header at `at` of `record` (its used bytes) into
// `a`: null when it fits (a.type is kEnd at the end marker), else what
// does not, to follow "record N".
template <typename Attribute>
const char* ReadAttribute(const ByteReader& record, std::uint32_t at, Attribute& a) {
  FieldCursor type(record);
  a.at = at;
  a.type = type.U32(at + attribute::kTypeAt);
  if (!type.Ok()) return "'s attributes run past its used bytes";
  if (a.type == attribute::kEnd) return nullptr;
  const RecordView<attribute::kExtent> header(record.Window(at, record.Size() - at));
  if (!header.Holds()) return " has an attribute whose length does not fit";
  a.length = header.U32<attribute::kLengthAt>();
  if (a.length < attribute::kResidentExtent || a.length % 8 != 0 || !record.Holds(at, a.length)) {
    return " has an attribute whose length does not fit";
  }
  const ByteReader bytes = record.Window(at, a.length);
  a.nonResident = header.U8<attribute::kNonResidentAt>() != 0;
  a.nameLength = header.U8<attribute::kNameLengthAt>();
  a.flags = header.U16<attribute::kFlagsAt>();
  a.id = header.U16<attribute::kIdAt>();
  a.name = bytes.Bytes(header.U16<attribute::kNameAt>(), 2u * a.nameLength);
  if (a.name == nullptr) return " has an attribute whose name does not fit";
  if (!a.nonResident) {
    const RecordView<attribute::kResidentExtent> resident(bytes);
    DPID2KEY_ASSERT(resident.Holds());  // a.length is at least its extent
    a.valueLength = resident.U32<attribute::kValueLengthAt>();
    a.value = bytes.Bytes(resident.U16<attribute::kValueAt>(), a.valueLength);
    if (a.value == nullptr) return " has a resident value that does not fit";
    return nullptr;
  }
  const RecordView<attribute::kNonResidentExtent> extent(bytes);
  if (!extent.Holds()) return " has a non-resident attribute whose header does not fit";
  a.lowestVcn = extent.U64<attribute::kLowestVcnAt>();
  a.highestVcn = extent.U64<attribute::kHighestVcnAt>();
  a.size = extent.U64<attribute::kDataSizeAt>();
  a.initialized = extent.U64<attribute::kInitializedAt>();
  const std::uint16_t runsAt = extent.U16<attribute::kRunsAt>();
  if (runsAt < attribute::kNonResidentExtent || runsAt > a.length) {
    return " has a non-resident attribute whose header does not fit";
  }
  a.runs = bytes.Window(runsAt, a.length - runsAt);
  return nullptr;
}

}  // namespace

NtfsResult NtfsVolume::Fail(NtfsResult result, const char* before, std::uint64_t number, const char* after) noexcept {
  TextWriter out(reason_, sizeof reason_);
  out << before << number << after;
  return result;
}

NtfsResult NtfsVolume::ReadVolume(std::uint64_t offset, void* into, std::uint64_t size) noexcept {
  if (offset > volumeBytes_ || size > volumeBytes_ - offset) {
    return Damage("a read reaches beyond the volume's end, at byte ", offset);
  }
  if (size == 0) return NtfsResult::kOk;
  const std::int64_t got = source_.Read(offset, into, size);
  if (got < 0 || static_cast<std::uint64_t>(got) != size) {
    return Fail(NtfsResult::kReadError, "the volume cannot be read at byte ", offset);
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::Locate(NtfsStream& stream, std::uint64_t vcn, const NtfsRun*& run) noexcept {
  DPID2KEY_ASSERT(stream.extentCount > 0);
  // The extent that maps the VCN, if any does; the first starts at 0.
  const std::uint64_t index = StartingBefore(stream.extents.Storage(), stream.extentCount, vcn);
  if (!stream.extents.Storage()[index].loaded && stream.lazy) {
    const NtfsResult result = BringIn(stream, stream.extents.Storage()[index].record);
    if (result != NtfsResult::kOk) return result;
  }
  const NtfsExtent& extent = stream.extents.Storage()[index];
  if (!extent.loaded) return Damage("an attribute's cluster at VCN ", vcn, " is mapped by none of its runs");
  const NtfsRun* runs = stream.runs.Storage() + extent.firstRun;
  const std::uint64_t low = StartingBefore(runs, extent.runCount, vcn);
  if (extent.runCount == 0 || runs[low].vcn > vcn || vcn - runs[low].vcn >= runs[low].length) {
    return Damage("an attribute's cluster at VCN ", vcn, " is mapped by none of its runs");
  }
  run = runs + low;
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::ReadStream(NtfsStream& stream, std::uint64_t offset, void* into, std::uint64_t size) noexcept {
  if (offset > stream.size || size > stream.size - offset) {
    return Damage("a read reaches beyond an attribute's end, at byte ", offset);
  }
  auto* out = static_cast<std::uint8_t*>(into);
  if (stream.resident) {
    if (size > 0) std::memcpy(out, stream.bytes.Storage() + offset, static_cast<std::size_t>(size));
    return NtfsResult::kOk;
  }
  while (size > 0) {
    if (offset >= stream.initialized) {
      std::memset(out, 0, static_cast<std::size_t>(size));
      return NtfsResult::kOk;
    }
    const NtfsRun* run = nullptr;
    const NtfsResult located = Locate(stream, offset / clusterSize_, run);
    if (located != NtfsResult::kOk) return located;
    const std::uint64_t within = offset - run->vcn * clusterSize_;
    std::uint64_t piece = run->length * clusterSize_ - within;
    if (piece > size) piece = size;
    if (piece > stream.initialized - offset) piece = stream.initialized - offset;
    if (run->sparse) {
      std::memset(out, 0, static_cast<std::size_t>(piece));
    } else {
      const NtfsResult result = ReadVolume(run->lcn * clusterSize_ + within, out, piece);
      if (result != NtfsResult::kOk) return result;
    }
    out += piece;
    offset += piece;
    size -= piece;
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::ApplyFixups(std::uint8_t* bytes, std::uint64_t size, std::uint64_t held, const char* what,
                                   std::uint64_t number) noexcept {
  DPID2KEY_ASSERT(held <= size && held % fixup::kStride == 0 && held >= fixup::kStride);
  const ByteReader structure(bytes, size);
  const RecordView<fixup::kExtent> header(structure);
  DPID2KEY_ASSERT(header.Holds());  // records and index blocks are at least 512 bytes
  const std::uint16_t at = header.U16<fixup::kArrayAt>();
  const std::uint16_t count = header.U16<fixup::kCountAt>();
  // The array lies in the first stride, before its stamp.
  if (count != size / fixup::kStride + 1 || at % 2 != 0 || at < fixup::kExtent ||
      at + 2u * count > fixup::kStride - 2) {
    TextWriter out(reason_, sizeof reason_);
    out << what << number << "'s update sequence does not fit (" << std::uint32_t{count} << " entries at "
        << std::uint32_t{at} << ')';
    return NtfsResult::kDamaged;
  }
  const std::uint8_t* array = structure.Bytes(at, 2u * count);
  DPID2KEY_ASSERT(array != nullptr);  // it lies in the first stride, checked above
  const std::uint16_t stamp = Le16(array);
  for (std::uint64_t i = 1; i <= held / fixup::kStride; ++i) {
    std::uint8_t* end = bytes + i * fixup::kStride - 2;
    if (Le16(end) != stamp) {
      TextWriter out(reason_, sizeof reason_);
      out << what << number << " is torn (its update sequence does not match at byte " << i * fixup::kStride - 2 << ')';
      return NtfsResult::kDamaged;
    }
    end[0] = array[2 * i];
    end[1] = array[2 * i + 1];
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::CheckRecord(std::uint64_t number, Record& record) noexcept {
  const ByteReader bytes(record.bytes.Storage(), recordSize_);
  const RecordView<record::kExtent> header(bytes);
  DPID2KEY_ASSERT(header.Holds());  // a record is at least 512 bytes
  if (std::memcmp(header.Bytes<fixup::kSignatureAt, 4>(), "FILE", 4) != 0) {
    return Damage("record ", number, " is not a file record");
  }
  const NtfsResult result = ApplyFixups(record.bytes.Storage(), recordSize_, recordSize_, "record ", number);
  if (result != NtfsResult::kOk) return result;
  record.number = number;
  record.sequence = header.U16<record::kSequenceAt>();
  record.first = header.U16<record::kFirstAttributeAt>();
  record.flags = header.U16<record::kFlagsAt>();
  record.used = header.U32<record::kUsedAt>();
  record.base = header.U64<record::kBaseAt>() & kReferenceRecord;
  if (record.used > recordSize_ || record.first < record::kExtent || record.first % 8 != 0 ||
      record.first + 4u > record.used) {
    return Damage("record ", number, "'s header does not fit");
  }
  const std::uint32_t stored = header.U32<record::kNumberAt>();
  if (header.U16<fixup::kArrayAt>() >= record::kNumberedArray && stored != (number & 0xFFFFFFFF)) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << number << " holds record " << stored;
    return NtfsResult::kDamaged;
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::ReadRecord(std::uint64_t number, Record& record) noexcept {
  if (number >= mft_.size / recordSize_) return Damage("record ", number, " lies beyond the MFT's end");
  record.bytes.Resize(recordSize_);
  if (record.bytes.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for record ", number);
  const NtfsResult result = ReadStream(mft_, number * recordSize_, record.bytes.Storage(), recordSize_);
  if (result != NtfsResult::kOk) return result;
  ++recordsRead_;
  return CheckRecord(number, record);
}

NtfsResult NtfsVolume::ReadFile(NtfsReference reference, Record& record) noexcept {
  const NtfsResult result = ReadRecord(reference.record, record);
  if (result != NtfsResult::kOk) return result;
  if ((record.flags & record::kInUse) == 0) return Damage("record ", reference.record, " is not in use");
  if (record.base != 0) return Damage("record ", reference.record, " is an extension of another file's record");
  if (reference.sequence != 0 && record.sequence != reference.sequence) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << reference.record << " is of sequence " << std::uint32_t{record.sequence} << ", not the "
        << std::uint32_t{reference.sequence} << " its folder names";
    return NtfsResult::kDamaged;
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::AddExtent(const Record& record, const Attribute& a, NtfsStream& stream,
                                 std::uint64_t index) noexcept {
  NtfsExtent& extent = stream.extents.Storage()[index];
  DPID2KEY_ASSERT(!extent.loaded && extent.vcn == a.lowestVcn);
  if (index == 0) {
    stream.size = a.size;
    stream.initialized = a.initialized;
    stream.flags = a.flags;
  }
  // An empty attribute's highest VCN is -1.
  const std::uint64_t end = a.highestVcn + 1;
  if (end < a.lowestVcn || end > ~std::uint64_t{0} / clusterSize_) {
    return Damage("record ", record.number, " holds an extent whose VCNs do not fit");
  }
  if (index + 1 < stream.extentCount && end != stream.extents.Storage()[index + 1].vcn) {
    return Damage("record ", record.number, " holds an extent that does not end where the next one starts");
  }
  const std::uint64_t firstRun = stream.runCount;
  std::uint64_t vcn = a.lowestVcn;
  std::uint64_t lcn = 0;
  for (std::uint64_t at = 0; at < a.runs.Size();) {
    std::uint8_t header = 0;
    if (!a.runs.U8(at, header) || header == 0) break;
    const unsigned lengthSize = header & run::kLengthBytes;
    const unsigned offsetSize = header >> run::kOffsetBytesShift;
    const bool fits = lengthSize != 0 && lengthSize <= run::kMostBytes && offsetSize <= run::kMostBytes;
    const std::uint8_t* fields = fits ? a.runs.Bytes(at + 1, lengthSize + offsetSize) : nullptr;
    if (fields == nullptr) return Damage("record ", record.number, " holds a run that does not fit");
    const std::uint64_t length = LittleEndian(fields, lengthSize);
    const bool sparse = offsetSize == 0;
    if (!sparse) {
      std::uint64_t delta = LittleEndian(fields + lengthSize, offsetSize);
      if (offsetSize < run::kMostBytes && (delta >> (8 * offsetSize - 1)) != 0)
        delta |= ~std::uint64_t{0} << (8 * offsetSize);
      // A delta that takes the LCN below 0 wraps to beyond any volume's end.
      lcn += delta;
      if (lcn >= clusters_ || length > clusters_ - lcn) {
        TextWriter out(reason_, sizeof reason_);
        out << "record " << record.number << " holds a run beyond the volume's end, at cluster " << lcn;
        return NtfsResult::kDamaged;
      }
    }
    if (length == 0 || length > end - vcn) {
      return Damage("record ", record.number, " holds runs that map more clusters than its extent's VCNs");
    }
    if (!Grow(stream.runs, stream.runCount)) {
      return Fail(NtfsResult::kNoMemory, "no memory for the runs of record ", record.number);
    }
    stream.runs.Storage()[stream.runCount++] = NtfsRun{vcn, sparse ? 0 : lcn, length, sparse};
    vcn += length;
    at += 1 + lengthSize + offsetSize;
  }
  if (vcn != end) return Damage("record ", record.number, " holds runs that map fewer clusters than its extent's VCNs");
  NtfsExtent& loaded = stream.extents.Storage()[index];
  loaded.loaded = true;
  loaded.firstRun = firstRun;
  loaded.runCount = stream.runCount - firstRun;
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::CheckRuns(NtfsStream& stream, std::uint64_t firstNew, std::uint64_t number) noexcept {
  const NtfsExtent& first = stream.extents.Storage()[0];
  const NtfsExtent& last = stream.extents.Storage()[stream.extentCount - 1];
  if (first.loaded) {
    if (stream.initialized > stream.size) return Damage("record ", number, " has more bytes initialized than it holds");
    if (stream.size > volumeBytes_) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << number << " claims " << stream.size << " bytes, more than its volume holds";
      return NtfsResult::kDamaged;
    }
    if (last.loaded && last.runCount > 0) {
      const NtfsRun& end = stream.runs.Storage()[last.firstRun + last.runCount - 1];
      if (stream.size > (end.vcn + end.length) * clusterSize_) {
        return Damage("record ", number, "'s runs cover fewer bytes than its size");
      }
    } else if (last.loaded && stream.size > last.vcn * clusterSize_) {
      return Damage("record ", number, "'s runs cover fewer bytes than its size");
    }
  }
  // The new runs, sorted by LCN and merged with those brought in before:
  // no two may share a cluster.
  std::uint64_t fresh = 0;
  for (std::uint64_t i = firstNew; i < stream.runCount; ++i) fresh += stream.runs.Storage()[i].sparse ? 0 : 1;
  if (fresh == 0) return NtfsResult::kOk;
  Buffer<NtfsRun> merged;
  merged.Resize(stream.byLcnCount + 2 * fresh);
  if (merged.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for the runs of record ", number);
  NtfsRun* added = merged.Storage() + stream.byLcnCount + fresh;
  fresh = 0;
  for (std::uint64_t i = firstNew; i < stream.runCount; ++i) {
    if (!stream.runs.Storage()[i].sparse) added[fresh++] = stream.runs.Storage()[i];
  }
  SortByLcn(added, fresh);
  const NtfsRun* before = stream.byLcn.Storage();
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  NtfsRun* out = merged.Storage();
  for (std::uint64_t i = 0; i < stream.byLcnCount + fresh; ++i) {
    const bool older = b == fresh || (a < stream.byLcnCount && before[a].lcn < added[b].lcn);
    out[i] = older ? before[a++] : added[b++];
    if (i > 0 && out[i].lcn < out[i - 1].lcn + out[i - 1].length) {
      TextWriter text(reason_, sizeof reason_);
      text << "record " << number << " holds runs that overlap at cluster " << out[i].lcn;
      return NtfsResult::kDamaged;
    }
  }
  stream.byLcnCount += fresh;
  stream.byLcn = std::move(merged);
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::Take(NtfsStream& stream, const Record& record) noexcept {
  const std::uint64_t firstNew = stream.runCount;
  const ByteReader used = record.Used();
  Attribute a;
  for (std::uint32_t at = record.first;; at += a.length) {
    if (const char* why = ReadAttribute(used, at, a)) return Damage("record ", record.number, why);
    if (a.type == attribute::kEnd) break;
    if (!a.Is(stream.type, stream.name, stream.nameLength)) continue;
    // The extent the attribute's first VCN starts, if this record holds it
    // as this attribute.
    const std::uint64_t vcn = a.nonResident ? a.lowestVcn : 0;
    const std::uint64_t low = StartingBefore(stream.extents.Storage(), stream.extentCount, vcn);
    const NtfsExtent& extent = stream.extents.Storage()[low];
    if (extent.vcn != vcn || extent.record != record.number || extent.id != a.id || extent.loaded) continue;
    if (!a.nonResident) {
      if (stream.extentCount != 1) {
        return Damage("record ", stream.base, " holds an attribute both resident and not");
      }
      stream.resident = true;
      stream.size = a.valueLength;
      stream.initialized = a.valueLength;
      stream.flags = a.flags;
      // An empty value (a file of no bytes, such as a log Windows has not
      // used yet) needs no storage.
      stream.bytes.Resize(a.valueLength);
      if (a.valueLength > 0 && stream.bytes.Storage() == nullptr) {
        return Fail(NtfsResult::kNoMemory, "no memory for record ", record.number);
      }
      if (a.valueLength > 0) std::memcpy(stream.bytes.Storage(), a.value, a.valueLength);
      stream.extents.Storage()[0].loaded = true;
      return NtfsResult::kOk;
    }
    const NtfsResult result = AddExtent(record, a, stream, low);
    if (result != NtfsResult::kOk) return result;
  }
  return CheckRuns(stream, firstNew, stream.base);
}

NtfsResult NtfsVolume::BringIn(NtfsStream& stream, std::uint64_t number) noexcept {
  Record extension;
  NtfsResult result = ReadRecord(number, extension);
  if (result != NtfsResult::kOk) return result;
  if ((extension.flags & record::kInUse) == 0 || extension.base != stream.base) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << stream.base << "'s attribute list names record " << number << ", which is not one of its own";
    return NtfsResult::kDamaged;
  }
  return Take(stream, extension);
}

NtfsResult NtfsVolume::ReadList(const Record& base, List& list) noexcept {
  if (list.record == base.number) return NtfsResult::kOk;
  list.record = ~std::uint64_t{0};
  list.present = false;
  list.size = 0;
  // The list is never listed: it lies in the base record itself.
  NtfsStream stream;
  stream.type = kAttributeList;
  stream.base = base.number;
  stream.extents.Resize(1);
  if (stream.extents.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for record ", base.number);
  const ByteReader used = base.Used();
  Attribute a;
  for (std::uint32_t at = base.first;; at += a.length) {
    if (const char* why = ReadAttribute(used, at, a)) return Damage("record ", base.number, why);
    if (a.type == attribute::kEnd) {
      list.record = base.number;
      return NtfsResult::kOk;
    }
    if (a.type == kAttributeList) break;
  }
  stream.extents.Storage()[0] = NtfsExtent{0, base.number, a.id, false, 0, 0};
  stream.extentCount = 1;
  stream.lazy = false;
  NtfsResult result = Take(stream, base);
  if (result != NtfsResult::kOk) return result;
  if (!stream.extents.Storage()[0].loaded) {
    return Damage("record ", base.number, "'s attribute list does not start at its VCN 0");
  }
  if (stream.size > NTFS_MOST_LIST_BYTES ||
      (stream.flags & (attribute::kCompressionMask | attribute::kEncrypted)) != 0) {
    return Damage("record ", base.number, "'s attribute list is compressed or longer than any the reader takes");
  }
  list.bytes.Resize(stream.size);
  if (stream.size > 0 && list.bytes.Storage() == nullptr) {
    return Fail(NtfsResult::kNoMemory, "no memory for the attribute list of record ", base.number);
  }
  result = ReadStream(stream, 0, list.bytes.Storage(), stream.size);
  if (result != NtfsResult::kOk) return result;
  list.size = stream.size;
  list.present = true;
  list.record = base.number;
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::Gather(const Record& base, List& list, std::uint32_t type, const std::uint16_t* name,
                              std::size_t nameLength, NtfsStream& stream) noexcept {
  stream.resident = false;
  stream.type = type;
  stream.name = name;
  stream.nameLength = nameLength;
  stream.base = base.number;
  stream.extentCount = 0;
  stream.runCount = 0;
  stream.byLcnCount = 0;
  stream.size = 0;
  stream.initialized = 0;
  stream.flags = 0;
  NtfsResult result = ReadList(base, list);
  if (result != NtfsResult::kOk) return result;
  if (!list.present) {
    // No list: the record's first attribute of the type and name is all of it.
    const ByteReader used = base.Used();
    Attribute a;
    for (std::uint32_t at = base.first;; at += a.length) {
      if (const char* why = ReadAttribute(used, at, a)) return Damage("record ", base.number, why);
      if (a.type == attribute::kEnd) return NtfsResult::kNotFound;
      if (a.Is(type, name, nameLength)) break;
    }
    if (!Grow(stream.extents, 0)) return Fail(NtfsResult::kNoMemory, "no memory for record ", base.number);
    stream.extents.Storage()[0] = NtfsExtent{a.nonResident ? a.lowestVcn : 0, base.number, a.id, false, 0, 0};
    stream.extentCount = 1;
    if (stream.extents.Storage()[0].vcn != 0) {
      return Damage("record ", base.number, " holds an extent that does not start where the one before it ends");
    }
    return Take(stream, base);
  }

  // The list's entries of the attribute, one for each extent, in VCN order.
  const ByteReader entries(list.bytes.Storage(), list.size);
  for (std::uint64_t at = 0; at < list.size;) {
    const RecordView<listed::kExtent> e(entries.Window(at, list.size - at));
    const std::uint16_t length = e.Holds() ? e.U16<listed::kLengthAt>() : 0;
    const std::uint8_t* entryName =
        e.Holds() ? entries.Bytes(at + e.U8<listed::kNameAt>(), 2u * e.U8<listed::kNameLengthAt>()) : nullptr;
    if (!e.Holds() || length < listed::kLeast || length % 8 != 0 || length > list.size - at || entryName == nullptr ||
        e.U8<listed::kNameAt>() + 2u * e.U8<listed::kNameLengthAt>() > length) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << base.number << "'s attribute list does not fit, at its byte " << at;
      return NtfsResult::kDamaged;
    }
    const std::uint32_t entryType = e.U32<listed::kTypeAt>();
    if (entryType == kAttributeList) return Damage("record ", base.number, "'s attribute list lists itself");
    if (entryType == type && SameName(entryName, e.U8<listed::kNameLengthAt>(), name, nameLength)) {
      const std::uint64_t vcn = e.U64<listed::kVcnAt>();
      if (stream.extentCount == 0 ? vcn != 0 : vcn <= stream.extents.Storage()[stream.extentCount - 1].vcn) {
        return Damage("record ", base.number, "'s attribute list names extents out of the order of their VCNs");
      }
      if (!Grow(stream.extents, stream.extentCount)) {
        return Fail(NtfsResult::kNoMemory, "no memory for the attribute list of record ", base.number);
      }
      stream.extents.Storage()[stream.extentCount++] =
          NtfsExtent{vcn, e.U64<listed::kRecordAt>() & kReferenceRecord, e.U16<listed::kIdAt>(), false, 0, 0};
    }
    at += length;
  }
  if (stream.extentCount == 0) return NtfsResult::kNotFound;
  // What the base record holds costs no read; the first extent, which gives
  // the attribute's size, is brought in at once.
  result = Take(stream, base);
  if (result == NtfsResult::kOk && !stream.extents.Storage()[0].loaded) {
    result = BringIn(stream, stream.extents.Storage()[0].record);
  }
  if (result != NtfsResult::kOk) return result;
  if (!stream.extents.Storage()[0].loaded) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << base.number << "'s attribute list names an attribute that record "
        << stream.extents.Storage()[0].record << " does not hold";
    return NtfsResult::kDamaged;
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::ReadFirstRecord(std::uint64_t lcn, Record& record) noexcept {
  if (lcn >= clusters_) return Damage("the MFT's record 0 lies beyond the volume's end, at cluster ", lcn);
  record.bytes.Resize(recordSize_);
  if (record.bytes.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for record ", kMftRecord);
  NtfsResult result = ReadVolume(lcn * clusterSize_, record.bytes.Storage(), recordSize_);
  if (result != NtfsResult::kOk) return result;
  ++recordsRead_;
  const RecordView<fixup::kExtent> header(ByteReader(record.bytes.Storage(), recordSize_));
  DPID2KEY_ASSERT(header.Holds());  // a record is at least 512 bytes
  if (std::memcmp(header.Bytes<fixup::kSignatureAt, 4>(), "FILE", 4) != 0) {
    return Damage("the MFT's record 0 at cluster ", lcn, " is not a file record");
  }
  result = CheckRecord(kMftRecord, record);
  if (result == NtfsResult::kOk && (record.flags & record::kInUse) == 0) {
    return Damage("record ", kMftRecord, " is not in use");
  }
  return result;
}

NtfsResult NtfsVolume::LoadMft(std::uint64_t lcn) noexcept {
  mft_.size = 0;
  Record zero;
  NtfsResult result = ReadFirstRecord(lcn, zero);
  if (result != NtfsResult::kOk) return result;
  // The MFT maps itself: while it is gathered, a record is read only
  // through the extents brought in before it, in the order of their VCNs.
  mft_.lazy = false;
  List list;
  result = Gather(zero, list, kData, nullptr, 0, mft_);
  for (std::uint64_t i = 1; result == NtfsResult::kOk && i < mft_.extentCount; ++i) {
    if (!mft_.extents.Storage()[i].loaded) result = BringIn(mft_, mft_.extents.Storage()[i].record);
    if (result == NtfsResult::kOk && !mft_.extents.Storage()[i].loaded) {
      TextWriter out(reason_, sizeof reason_);
      out << "record 0's attribute list names an attribute that record " << mft_.extents.Storage()[i].record
          << " does not hold";
      result = NtfsResult::kDamaged;
    }
  }
  if (result == NtfsResult::kNotFound) return Damage("record ", kMftRecord, " (the MFT) has no data");
  if (result != NtfsResult::kOk) {
    mft_.size = 0;
    return result;
  }
  if (mft_.resident || (mft_.flags & (attribute::kCompressionMask | attribute::kEncrypted)) != 0 ||
      mft_.initialized < kSystemRecords * recordSize_) {
    mft_.size = 0;
    return Damage("record ", kMftRecord, " (the MFT) holds no room for the volume's system records");
  }
  // The MFT's records past its initialized size are zeros: no file lives there.
  mft_.size = mft_.initialized;
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::Open() noexcept {
  reason_[0] = 0;
  if (source_.alignment > 1) {
    return Fail(NtfsResult::kReadError, "the volume's source reads only whole blocks of ", source_.alignment,
                " bytes (a block cache must round its reads)");
  }
  volumeBytes_ = source_.size;
  std::uint8_t bytes[boot::kSize];
  if (source_.size < sizeof bytes) return NtfsResult::kNotNtfs;
  NtfsResult result = ReadVolume(0, bytes, sizeof bytes);
  if (result != NtfsResult::kOk) return result;
  const RecordView<boot::kExtent> sector(bytes);
  if (std::memcmp(sector.Bytes<boot::kSystemIdAt, 8>(), "NTFS    ", 8) != 0) return NtfsResult::kNotNtfs;

  const std::uint64_t sectorSize = sector.U16<boot::kBytesPerSectorAt>();
  const std::uint8_t perCluster = sector.U8<boot::kSectorsPerClusterAt>();
  const std::uint64_t sectors = sector.U64<boot::kSectorsAt>();
  const std::uint64_t mftLcn = sector.U64<boot::kMftAt>();
  const std::uint64_t mirrorLcn = sector.U64<boot::kMirrorAt>();
  const auto perRecord = static_cast<std::int8_t>(sector.U8<boot::kRecordSizeAt>());
  const auto perIndexBlock = static_cast<std::int8_t>(sector.U8<boot::kIndexBlockSizeAt>());
  if (!PowerOfTwo(sectorSize) || sectorSize < 256 || sectorSize > 4096) {
    return Damage("the boot sector's bytes per sector (", sectorSize, ") are not a power of two from 256 to 4096");
  }
  // Up to 128 sectors a cluster is the count itself; beyond, the count's
  // negative is a power of two's exponent.
  std::uint64_t clusterSectors = perCluster;
  if (perCluster > 0x80) clusterSectors = std::uint64_t{1} << (256 - perCluster < 32 ? 256 - perCluster : 32);
  if (!PowerOfTwo(clusterSectors) || clusterSectors * sectorSize > kMostCluster) {
    return Damage("the boot sector's sectors per cluster (", perCluster, ") are not a power of two of at most 2 MiB");
  }
  clusterSize_ = clusterSectors * sectorSize;
  // A positive count is of clusters; a negative one the exponent of a size in bytes.
  auto blockSize = [this](std::int8_t count) -> std::uint64_t {
    if (count > 0) return static_cast<std::uint64_t>(count) * clusterSize_;
    if (count < 0 && count > -32) return std::uint64_t{1} << -count;
    return 0;
  };
  const std::uint64_t recordBytes = blockSize(perRecord);
  const std::uint64_t indexBlock = blockSize(perIndexBlock);
  if (!PowerOfTwo(recordBytes) || recordBytes < kLeastBlock || recordBytes > kMostBlock) {
    return Damage("the boot sector's MFT record size (", recordBytes,
                  " bytes) is not a power of two from 512 to 65536");
  }
  if (!PowerOfTwo(indexBlock) || indexBlock < kLeastBlock || indexBlock > kMostBlock) {
    return Damage("the boot sector's index block size (", indexBlock,
                  " bytes) is not a power of two from 512 to 65536");
  }
  recordSize_ = static_cast<std::uint32_t>(recordBytes);
  if (sectors == 0 || sectors > ~std::uint64_t{0} / sectorSize) {
    return Damage("the boot sector's count of sectors (", sectors, ") does not fit");
  }
  // A boot sector that claims more sectors than the partition holds is of a
  // volume cut short: what lies beyond the partition is not read.
  volumeBytes_ = sectors * sectorSize < source_.size ? sectors * sectorSize : source_.size;
  clusters_ = volumeBytes_ / clusterSize_;

  result = LoadMft(mftLcn);
  if (result == NtfsResult::kDamaged) {
    char first[NTFS_REASON_SIZE];
    std::memcpy(first, reason_, sizeof first);
    result = LoadMft(mirrorLcn);
    if (result != NtfsResult::kOk) {
      TextWriter out(reason_, sizeof reason_);
      out << first << ", and its mirror's record 0 too";
      return NtfsResult::kDamaged;
    }
  }
  if (result != NtfsResult::kOk) return result;

  Record table;
  List list;
  result = ReadFile(NtfsReference{kUpcaseRecord, 0}, table);
  if (result == NtfsResult::kOk) result = Gather(table, list, kData, nullptr, 0, upcase_);
  if (result == NtfsResult::kNotFound) return Damage("record ", kUpcaseRecord, " (the up-case table) has no data");
  if (result != NtfsResult::kOk) return result;
  if ((upcase_.flags & (attribute::kCompressionMask | attribute::kEncrypted)) != 0) {
    return Damage("record ", kUpcaseRecord, " (the up-case table) is compressed or encrypted");
  }
  return NtfsResult::kOk;
}

std::uint16_t NtfsVolume::UpCase(std::uint16_t unit) noexcept {
  const std::uint64_t size = upcase_.size < kUpcaseBytes ? upcase_.size : kUpcaseBytes;
  if (2u * unit + 2 > size) return unit;
  const std::uint64_t page = 2u * unit / NTFS_UPCASE_PAGE;
  if ((upcasePages_[page / 64] >> (page % 64) & 1) == 0) {
    if (upcaseTable_.Storage() == nullptr) upcaseTable_.Resize(kUpcaseBytes);
    if (upcaseTable_.Storage() == nullptr) {
      upcaseFailure_ = Fail(NtfsResult::kNoMemory, "no memory for the up-case table of record ", kUpcaseRecord);
      return unit;
    }
    const std::uint64_t at = page * NTFS_UPCASE_PAGE;
    const std::uint64_t bytes = size - at < NTFS_UPCASE_PAGE ? size - at : NTFS_UPCASE_PAGE;
    const NtfsResult result = ReadStream(upcase_, at, upcaseTable_.Storage() + at, bytes);
    if (result != NtfsResult::kOk) {
      upcaseFailure_ = result;
      return unit;
    }
    upcasePages_[page / 64] |= std::uint64_t{1} << (page % 64);
  }
  return Le16(upcaseTable_.Storage() + 2u * unit);
}

NtfsResult NtfsVolume::SearchNode(const ByteReader& entries, std::uint64_t folder, const std::uint16_t* name,
                                  std::size_t length, NtfsEntry& found, bool& isFound, bool& descend,
                                  std::uint64_t& vcn) noexcept {
  isFound = false;
  descend = false;
  const std::uint64_t size = entries.Size();
  for (std::uint64_t at = 0;;) {
    const ByteReader bytes = entries.Window(at, size - at);
    const RecordView<entry::kExtent> e(bytes);
    const std::uint16_t entryLength = e.Holds() ? e.U16<entry::kLengthAt>() : 0;
    if (!e.Holds() || entryLength < entry::kExtent || entryLength % 8 != 0 || entryLength > size - at) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << folder << "'s index holds an entry that does not fit, at its byte " << at;
      return NtfsResult::kDamaged;
    }
    const std::uint16_t flags = e.U16<entry::kFlagsAt>();
    const bool subnode = (flags & entry::kSubnode) != 0;
    if (subnode && entryLength < entry::kExtent + entry::kSubnodeBytes) {
      return Damage("record ", folder, "'s index holds an entry too short for its subnode");
    }
    std::uint64_t child = 0;
    if (subnode) {
      FieldCursor tail(bytes);
      child = tail.U64(entryLength - entry::kSubnodeBytes);
      DPID2KEY_ASSERT(tail.Ok());  // the entry's length lies inside the node, checked above
    }
    if ((flags & entry::kLast) != 0) {
      descend = subnode;
      vcn = child;
      return NtfsResult::kOk;
    }
    const std::uint16_t keyLength = e.U16<entry::kKeyLengthAt>();
    const std::uint64_t keyRoom = entryLength - entry::kKeyAt - (subnode ? entry::kSubnodeBytes : 0);
    const ByteReader keyBytes = bytes.Window(entry::kKeyAt, keyLength <= keyRoom ? keyLength : 0);
    const RecordView<filename::kExtent> key(keyBytes);
    const std::uint8_t keyNameLength = key.Holds() ? key.U8<filename::kNameLengthAt>() : 0;
    const std::uint8_t* keyName = key.Holds() ? keyBytes.Bytes(filename::kNameAt, 2u * keyNameLength) : nullptr;
    if (keyName == nullptr) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << folder << "'s index holds a name that does not fit, at its byte " << at;
      return NtfsResult::kDamaged;
    }
    int order = 0;
    const std::size_t common = length < keyNameLength ? length : keyNameLength;
    for (std::size_t i = 0; i < common && order == 0; ++i) {
      const std::uint16_t mine = UpCase(name[i]);
      const std::uint16_t theirs = UpCase(Le16(keyName + 2 * i));
      order = mine < theirs ? -1 : mine > theirs ? 1 : 0;
    }
    if (upcaseFailure_ != NtfsResult::kOk) return upcaseFailure_;
    if (order == 0) order = length < keyNameLength ? -1 : length > keyNameLength ? 1 : 0;
    if (order == 0) {
      isFound = true;
      found.reference = ReferenceOf(e.U64<entry::kReferenceAt>());
      found.folder = (key.U32<filename::kAttributesAt>() & filename::kFolder) != 0;
      found.nameLength = keyNameLength;
      for (std::size_t i = 0; i < keyNameLength; ++i) found.name[i] = Le16(keyName + 2 * i);
      return NtfsResult::kOk;
    }
    if (order < 0) {
      descend = subnode;
      vcn = child;
      return NtfsResult::kOk;
    }
    at += entryLength;
  }
}

NtfsResult NtfsVolume::ReadIndexBlock(NtfsStream& allocation, std::uint64_t folder, std::uint64_t vcn,
                                      std::uint32_t blockSize, ByteBuffer& block) noexcept {
  // Index blocks smaller than a cluster are numbered in 512 bytes.
  const std::uint64_t unit = blockSize >= clusterSize_ ? clusterSize_ : kLeastBlock;
  if (allocation.size < blockSize || vcn > allocation.size / unit || vcn * unit > allocation.size - blockSize) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << folder << "'s index points at VCN " << vcn << ", beyond its index blocks";
    return NtfsResult::kDamaged;
  }
  // The first stride holds the block's header and its update sequence; of
  // the rest, only the strides the node's entries reach are read (a block
  // is seldom full: the root's of a new volume fills a third of its own).
  static_assert(block::kExtent + node::kExtent <= fixup::kStride - 2, "the header lies before the first stamp");
  NtfsResult result = ReadStream(allocation, vcn * unit, block.Storage(), fixup::kStride);
  if (result != NtfsResult::kOk) return result;
  ++indexBlocksRead_;
  const ByteReader bytes(block.Storage(), blockSize);
  const RecordView<block::kExtent + node::kExtent> header(bytes);
  DPID2KEY_ASSERT(header.Holds());  // an index block is at least 512 bytes
  if (std::memcmp(header.Bytes<fixup::kSignatureAt, 4>(), "INDX", 4) != 0) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << folder << "'s index block at VCN " << vcn << " is not an index block";
    return NtfsResult::kDamaged;
  }
  const std::uint64_t own = header.U64<block::kVcnAt>();
  const std::uint32_t first = header.U32<block::kNodeAt + node::kEntriesAt>();
  const std::uint32_t end = header.U32<block::kNodeAt + node::kEndAt>();
  if (own != vcn || first < node::kSize || first > end || end > blockSize - block::kNodeAt) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << folder << "'s index block at VCN " << vcn << " does not fit (it says it is at VCN " << own
        << ')';
    return NtfsResult::kDamaged;
  }
  const std::uint64_t held = (block::kNodeAt + end + fixup::kStride - 1) / fixup::kStride * fixup::kStride;
  DPID2KEY_ASSERT(held <= blockSize);  // the entries end inside the block, checked above
  if (held > fixup::kStride) {
    result =
        ReadStream(allocation, vcn * unit + fixup::kStride, block.Storage() + fixup::kStride, held - fixup::kStride);
    if (result != NtfsResult::kOk) return result;
  }
  char named[NTFS_REASON_SIZE];
  TextWriter(named, sizeof named) << "record " << folder << "'s index block at VCN ";
  return ApplyFixups(block.Storage(), blockSize, held, named, vcn);
}

NtfsResult NtfsVolume::Find(NtfsReference folder, const std::uint16_t* name, std::size_t length,
                            NtfsEntry& entry) noexcept {
  reason_[0] = 0;
  upcaseFailure_ = NtfsResult::kOk;
  if (length == 0 || length > NTFS_MOST_NAME) return NtfsResult::kNotFound;
  Record record;
  NtfsResult result = ReadFile(folder, record);
  if (result != NtfsResult::kOk) return result;
  if ((record.flags & record::kFolder) == 0) {
    if (folder.record == NTFS_ROOT.record) return Damage("record ", NTFS_ROOT.record, " (the root) is not a folder");
    return NtfsResult::kNotFound;
  }
  List list;
  NtfsStream root;
  result = Gather(record, list, kIndexRoot, kI30, 4, root);
  if (result == NtfsResult::kNotFound) return Damage("folder record ", folder.record, " has no index of names");
  if (result != NtfsResult::kOk) return result;
  // Only a resident root holds its value in memory: one that claims runs is
  // damage, and its size says nothing of the bytes held.
  const ByteReader value = root.resident ? ByteReader(root.bytes.Storage(), root.size) : ByteReader();
  const RecordView<root::kExtent + node::kExtent> header(value);
  if (!root.resident || !header.Holds() || header.U32<root::kIndexedTypeAt>() != root::kFileName ||
      header.U32<root::kCollationAt>() != root::kCollateFileName) {
    return Damage("record ", folder.record, "'s index root is not an index of names");
  }
  const std::uint32_t blockSize = header.U32<root::kBlockSizeAt>();
  const std::uint32_t first = header.U32<root::kNodeAt + node::kEntriesAt>();
  const std::uint32_t end = header.U32<root::kNodeAt + node::kEndAt>();
  if (first < node::kSize || first > end || end > root.size - root::kNodeAt) {
    return Damage("record ", folder.record, "'s index root holds entries that do not fit");
  }
  bool found = false;
  bool descend = false;
  std::uint64_t vcn = 0;
  result = SearchNode(value.Window(root::kNodeAt + first, end - first), folder.record, name, length, entry, found,
                      descend, vcn);
  if (result != NtfsResult::kOk) return result;

  NtfsStream allocation;
  ByteBuffer block;
  std::uint64_t visited[NTFS_MOST_INDEX_DEPTH];
  for (unsigned depth = 0; !found && descend; ++depth) {
    if (depth == 0) {
      if (!PowerOfTwo(blockSize) || blockSize < kLeastBlock || blockSize > kMostBlock) {
        return Damage("record ", folder.record, "'s index root names index blocks of a size that does not fit");
      }
      result = Gather(record, list, kIndexAllocation, kI30, 4, allocation);
      if (result == NtfsResult::kNotFound) {
        return Damage("record ", folder.record, "'s index points into index blocks it does not have");
      }
      if (result != NtfsResult::kOk) return result;
      if (allocation.resident || (allocation.flags & (attribute::kCompressionMask | attribute::kEncrypted)) != 0) {
        return Damage("record ", folder.record, "'s index blocks are not stored as index blocks are");
      }
      block.Resize(blockSize);
      if (block.Storage() == nullptr) {
        return Fail(NtfsResult::kNoMemory, "no memory for an index block of record ", folder.record);
      }
    }
    if (depth == NTFS_MOST_INDEX_DEPTH) {
      return Damage("record ", folder.record, "'s index is deeper than any balanced index of a volume");
    }
    for (unsigned i = 0; i < depth; ++i) {
      if (visited[i] == vcn) {
        TextWriter out(reason_, sizeof reason_);
        out << "record " << folder.record << "'s index blocks lead back to the block at VCN " << vcn;
        return NtfsResult::kDamaged;
      }
    }
    visited[depth] = vcn;
    result = ReadIndexBlock(allocation, folder.record, vcn, blockSize, block);
    if (result != NtfsResult::kOk) return result;
    const ByteReader bytes(block.Storage(), blockSize);
    const RecordView<block::kExtent + node::kExtent> node(bytes);
    const std::uint32_t nodeFirst = node.U32<block::kNodeAt + node::kEntriesAt>();
    const std::uint32_t nodeEnd = node.U32<block::kNodeAt + node::kEndAt>();
    result = SearchNode(bytes.Window(block::kNodeAt + nodeFirst, nodeEnd - nodeFirst), folder.record, name, length,
                        entry, found, descend, vcn);
    if (result != NtfsResult::kOk) return result;
  }
  return found ? NtfsResult::kOk : NtfsResult::kNotFound;
}

NtfsResult NtfsVolume::OpenFile(NtfsReference file, NtfsFile& data) noexcept {
  reason_[0] = 0;
  data.volume_ = nullptr;
  Record record;
  NtfsResult result = ReadFile(file, record);
  if (result != NtfsResult::kOk) return result;
  List list;
  result = Gather(record, list, kData, nullptr, 0, data.stream_);
  if (result == NtfsResult::kNotFound) return Damage("record ", file.record, " holds no data");
  if (result != NtfsResult::kOk) return result;
  if ((data.stream_.flags & attribute::kEncrypted) != 0) {
    return Fail(NtfsResult::kEncrypted, "record ", file.record, "'s data is encrypted (EFS)");
  }
  if ((data.stream_.flags & attribute::kCompressionMask) != 0) {
    return Fail(NtfsResult::kCompressed, "record ", file.record, "'s data is compressed (NTFS compression)");
  }
  data.volume_ = this;
  return NtfsResult::kOk;
}

ByteSource NtfsFile::Source() noexcept { return ByteSource{Read, this, volume_ != nullptr ? stream_.size : 0}; }

std::int64_t NtfsFile::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  NtfsFile& file = *static_cast<NtfsFile*>(context);
  if (file.volume_ == nullptr) return -1;
  if (offset >= file.stream_.size) return 0;
  if (size > file.stream_.size - offset) size = file.stream_.size - offset;
  if (size > INT64_MAX) size = INT64_MAX;
  if (file.volume_->ReadStream(file.stream_, offset, into, size) != NtfsResult::kOk) return -1;
  return static_cast<std::int64_t>(size);
}
