// NtfsVolume: the boot sector, MFT records, attributes, runs and $I30
// indexes of an NTFS volume, each checked before it is used.
#include "disk/ntfs/ntfs_volume.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/text_writer.h"

namespace {

constexpr std::uint32_t kAttributeList = 0x20;
constexpr std::uint32_t kData = 0x80;
constexpr std::uint32_t kIndexRoot = 0x90;
constexpr std::uint32_t kIndexAllocation = 0xA0;
constexpr std::uint32_t kEnd = 0xFFFFFFFF;
constexpr std::uint32_t kFileName = 0x30;
constexpr std::uint32_t kCollateFileName = 1;

constexpr std::uint16_t kRecordInUse = 0x0001;
constexpr std::uint16_t kRecordFolder = 0x0002;
constexpr std::uint16_t kCompressionMask = 0x00FF;
constexpr std::uint16_t kEncrypted = 0x4000;
constexpr std::uint8_t kIndexSubnode = 0x01;
constexpr std::uint8_t kIndexLast = 0x02;

// The update sequence covers every 512 bytes, whatever the sector size.
constexpr std::uint64_t kFixupStride = 512;
constexpr std::uint64_t kMostCluster = 2 * 1024 * 1024;
constexpr std::uint64_t kBounceBytes = 64 * 1024;
constexpr std::uint64_t kUpcasePage = 4096;
constexpr std::uint64_t kUpcaseBytes = 65536 * 2;
constexpr std::uint64_t kReferenceRecord = (std::uint64_t{1} << 48) - 1;

const std::uint16_t kI30[] = {'$', 'I', '3', '0'};

bool PowerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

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

}  // namespace

struct NtfsVolume::Record {
  ByteBuffer bytes;  // the record, its update sequence applied
  std::uint64_t number = 0;
  std::uint16_t sequence = 0;
  std::uint16_t flags = 0;
  std::uint32_t used = 0;
  std::uint32_t first = 0;
  std::uint64_t base = 0;  // the base record's reference; 0 for a base record

  ByteReader Used() const noexcept { return ByteReader(bytes.Storage(), used); }
};

// An attribute's header, as a record holds it.
struct NtfsAttribute {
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
  std::uint32_t mappingAt = 0;
  std::uint64_t size = 0;
  std::uint64_t initialized = 0;
};

NtfsResult NtfsVolume::Fail(NtfsResult result, const char* before, std::uint64_t number, const char* after) noexcept {
  TextWriter out(reason_, sizeof reason_);
  out << before << number << after;
  return result;
}

NtfsResult NtfsVolume::ReadVolume(std::uint64_t offset, void* into, std::uint64_t size) noexcept {
  if (offset > volumeBytes_ || size > volumeBytes_ - offset) {
    return Damage("a read reaches beyond the volume's end, at byte ", offset);
  }
  auto* out = static_cast<std::uint8_t*>(into);
  const std::uint64_t alignment = source_.alignment > 1 ? source_.alignment : 1;
  if (offset % alignment == 0 && size % alignment == 0) {
    const std::int64_t got = size == 0 ? 0 : source_.read(source_.context, offset, out, size);
    if (got >= 0) bytesRead_ += static_cast<std::uint64_t>(got);
    if (got < 0 || static_cast<std::uint64_t>(got) != size) {
      return Fail(NtfsResult::kReadError, "the volume cannot be read at byte ", offset);
    }
    return NtfsResult::kOk;
  }
  const std::uint64_t room = kBounceBytes > alignment ? kBounceBytes : alignment;
  if (bounce_.Storage() == nullptr) bounce_.Resize(room);
  if (bounce_.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for a block of ", room, " bytes");
  while (size > 0) {
    const std::uint64_t start = offset - offset % alignment;
    const std::uint64_t skip = offset - start;
    std::uint64_t span = skip + size;
    span = span > room ? room : (span + alignment - 1) / alignment * alignment;
    if (span > source_.size - start) span = source_.size - start;
    const std::int64_t got = source_.read(source_.context, start, bounce_.Storage(), span);
    if (got >= 0) bytesRead_ += static_cast<std::uint64_t>(got);
    if (got < 0 || static_cast<std::uint64_t>(got) <= skip) {
      return Fail(NtfsResult::kReadError, "the volume cannot be read at byte ", start);
    }
    std::uint64_t piece = static_cast<std::uint64_t>(got) - skip;
    if (piece > size) piece = size;
    std::memcpy(out, bounce_.Storage() + skip, piece);
    out += piece;
    offset += piece;
    size -= piece;
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::ReadStream(const NtfsStream& stream, std::uint64_t offset, void* into,
                                  std::uint64_t size) noexcept {
  if (offset > stream.size || size > stream.size - offset) {
    return Damage("a read reaches beyond an attribute's end, at byte ", offset);
  }
  auto* out = static_cast<std::uint8_t*>(into);
  if (stream.resident) {
    if (size > 0) std::memcpy(out, stream.bytes.Storage() + offset, size);
    return NtfsResult::kOk;
  }
  const NtfsRun* runs = stream.runs.Storage();
  while (size > 0) {
    if (offset >= stream.initialized) {
      std::memset(out, 0, size);
      return NtfsResult::kOk;
    }
    const std::uint64_t vcn = offset / clusterSize_;
    // The last run that starts at or before the VCN.
    std::uint64_t low = 0;
    std::uint64_t high = stream.runCount;
    while (high - low > 1) {
      const std::uint64_t middle = low + (high - low) / 2;
      (runs[middle].vcn <= vcn ? low : high) = middle;
    }
    if (stream.runCount == 0 || runs[low].vcn > vcn || vcn - runs[low].vcn >= runs[low].length) {
      return Damage("an attribute's cluster at VCN ", vcn, " is mapped by none of its runs");
    }
    const NtfsRun& run = runs[low];
    const std::uint64_t within = offset - run.vcn * clusterSize_;
    std::uint64_t piece = run.length * clusterSize_ - within;
    if (piece > size) piece = size;
    if (piece > stream.initialized - offset) piece = stream.initialized - offset;
    if (run.sparse) {
      std::memset(out, 0, piece);
    } else {
      const NtfsResult result = ReadVolume(run.lcn * clusterSize_ + within, out, piece);
      if (result != NtfsResult::kOk) return result;
    }
    out += piece;
    offset += piece;
    size -= piece;
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::ApplyFixups(std::uint8_t* bytes, std::uint64_t size, const char* what,
                                   std::uint64_t number) noexcept {
  const std::uint16_t at = Le16(bytes + 4);
  const std::uint16_t count = Le16(bytes + 6);
  if (count != size / kFixupStride + 1 || at % 2 != 0 || at < 8 || at + 2u * count > kFixupStride - 2) {
    TextWriter out(reason_, sizeof reason_);
    out << what << number << "'s update sequence does not fit (" << std::uint32_t{count} << " entries at "
        << std::uint32_t{at} << ')';
    return NtfsResult::kDamaged;
  }
  const std::uint16_t stamp = Le16(bytes + at);
  for (std::uint64_t i = 1; i < count; ++i) {
    std::uint8_t* end = bytes + i * kFixupStride - 2;
    if (Le16(end) != stamp) {
      TextWriter out(reason_, sizeof reason_);
      out << what << number << " is torn (its update sequence does not match at byte " << i * kFixupStride - 2 << ')';
      return NtfsResult::kDamaged;
    }
    end[0] = bytes[at + 2 * i];
    end[1] = bytes[at + 2 * i + 1];
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::ParseRecord(std::uint64_t number, Record& record) noexcept {
  const ByteReader bytes(record.bytes.Storage(), recordSize_);
  FieldCursor f(bytes);
  record.number = number;
  record.sequence = f.U16(0x10);
  record.first = f.U16(0x14);
  record.flags = f.U16(0x16);
  record.used = f.U32(0x18);
  record.base = f.U64(0x20) & kReferenceRecord;
  const std::uint16_t usa = f.U16(4);
  const std::uint32_t stored = f.U32(0x2C);
  if (!f.Ok() || record.used > recordSize_ || record.first < 0x18 || record.first % 8 != 0 ||
      record.first + 4u > record.used) {
    return Damage("record ", number, "'s header does not fit");
  }
  // Records written since Windows XP carry their own number.
  if (usa >= 0x30 && stored != (number & 0xFFFFFFFF)) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << number << " holds record " << stored;
    return NtfsResult::kDamaged;
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::ReadRecord(std::uint64_t number, Record& record) noexcept {
  if (number >= mft_.size / recordSize_) return Damage("record ", number, " lies beyond the MFT's end");
  if (cachedNumber_ != number) {
    cachedNumber_ = ~std::uint64_t{0};
    cached_.Resize(recordSize_);
    if (cached_.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for record ", number);
    NtfsResult result = ReadStream(mft_, number * recordSize_, cached_.Storage(), recordSize_);
    if (result != NtfsResult::kOk) return result;
    ++recordsRead_;
    if (std::memcmp(cached_.Storage(), "FILE", 4) != 0) return Damage("record ", number, " is not a file record");
    result = ApplyFixups(cached_.Storage(), recordSize_, "record ", number);
    if (result != NtfsResult::kOk) return result;
    cachedNumber_ = number;
  }
  record.bytes.Assign(cached_);
  if (record.bytes.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for record ", number);
  return ParseRecord(number, record);
}

NtfsResult NtfsVolume::ReadFile(NtfsReference reference, Record& record) noexcept {
  const NtfsResult result = ReadRecord(reference.record, record);
  if (result != NtfsResult::kOk) return result;
  if ((record.flags & kRecordInUse) == 0) return Damage("record ", reference.record, " is not in use");
  if (record.base != 0) return Damage("record ", reference.record, " is an extension of another file's record");
  if (reference.sequence != 0 && record.sequence != reference.sequence) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << reference.record << " is of sequence " << std::uint32_t{record.sequence} << ", not the "
        << std::uint32_t{reference.sequence} << " its folder names";
    return NtfsResult::kDamaged;
  }
  return NtfsResult::kOk;
}

namespace {

// Reads the attribute header at `at` of `record` (its used bytes) into
// `a`: null when it fits (a.type is kEnd at the end marker), else what
// does not, to follow "record N".
const char* ReadAttribute(const ByteReader& record, std::uint32_t at, NtfsAttribute& a) {
  FieldCursor f(record);
  a.at = at;
  a.type = f.U32(at);
  if (!f.Ok()) return "'s attributes run past its used bytes";
  if (a.type == kEnd) return nullptr;
  a.length = f.U32(at + 4);
  if (!f.Ok() || a.length < 0x18 || a.length % 8 != 0 || !record.Holds(at, a.length)) {
    return " has an attribute whose length does not fit";
  }
  const ByteReader attribute = record.Window(at, a.length);
  FieldCursor g(attribute);
  a.nonResident = g.U8(8) != 0;
  a.nameLength = g.U8(9);
  const std::uint16_t nameAt = g.U16(10);
  a.flags = g.U16(12);
  a.id = g.U16(14);
  a.name = attribute.Bytes(nameAt, 2u * a.nameLength);
  if (a.name == nullptr) return " has an attribute whose name does not fit";
  if (!a.nonResident) {
    a.valueLength = g.U32(0x10);
    const std::uint16_t valueAt = g.U16(0x14);
    a.value = g.Ok() ? attribute.Bytes(valueAt, a.valueLength) : nullptr;
    if (a.value == nullptr) return " has a resident value that does not fit";
    return nullptr;
  }
  a.lowestVcn = g.U64(0x10);
  a.highestVcn = g.U64(0x18);
  a.mappingAt = g.U16(0x20);
  a.size = g.U64(0x30);
  a.initialized = g.U64(0x38);
  if (!g.Ok() || a.length < 0x40 || a.mappingAt < 0x40 || a.mappingAt > a.length) {
    return " has a non-resident attribute whose header does not fit";
  }
  return nullptr;
}

}  // namespace

NtfsResult NtfsVolume::AddExtent(const Record& record, const NtfsAttribute& a, NtfsStream& stream) noexcept {
  if (a.lowestVcn != stream.nextVcn) {
    return Damage("record ", record.number, " holds an extent that does not start where the one before it ends");
  }
  if (a.lowestVcn == 0) {
    stream.size = a.size;
    stream.initialized = a.initialized;
    stream.flags = a.flags;
  }
  // An empty attribute's highest VCN is -1.
  const std::uint64_t end = a.highestVcn + 1;
  if (end < a.lowestVcn || end > ~std::uint64_t{0} / clusterSize_) {
    return Damage("record ", record.number, " holds an extent whose VCNs do not fit");
  }
  const std::uint8_t* bytes = record.bytes.Storage() + a.at;
  std::uint64_t vcn = a.lowestVcn;
  std::uint64_t lcn = 0;
  for (std::uint64_t at = a.mappingAt; at < a.length;) {
    const std::uint8_t header = bytes[at];
    if (header == 0) break;
    const unsigned lengthSize = header & 0xF;
    const unsigned offsetSize = header >> 4;
    if (lengthSize == 0 || lengthSize > 8 || offsetSize > 8 || a.length - at - 1 < lengthSize + offsetSize) {
      return Damage("record ", record.number, " holds a run that does not fit");
    }
    const std::uint64_t length = LittleEndian(bytes + at + 1, lengthSize);
    const bool sparse = offsetSize == 0;
    if (!sparse) {
      std::uint64_t delta = LittleEndian(bytes + at + 1 + lengthSize, offsetSize);
      if (offsetSize < 8 && (delta >> (8 * offsetSize - 1)) != 0) delta |= ~std::uint64_t{0} << (8 * offsetSize);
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
    if (stream.runCount == stream.runs.Count()) {
      stream.runs.Resize(stream.runCount < 8 ? 8 : 2 * stream.runCount);
      if (stream.runs.Storage() == nullptr) {
        stream.runCount = 0;
        return Fail(NtfsResult::kNoMemory, "no memory for the runs of record ", record.number);
      }
    }
    stream.runs.Storage()[stream.runCount++] = NtfsRun{vcn, sparse ? 0 : lcn, length, sparse};
    vcn += length;
    at += 1 + lengthSize + offsetSize;
  }
  if (vcn != end) return Damage("record ", record.number, " holds runs that map fewer clusters than its extent's VCNs");
  stream.nextVcn = vcn;
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::CheckOverlap(const NtfsStream& stream, std::uint64_t record) noexcept {
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < stream.runCount; ++i) count += stream.runs.Storage()[i].sparse ? 0 : 1;
  if (count < 2) return NtfsResult::kOk;
  Buffer<NtfsRun> sorted;
  sorted.Resize(count);
  if (sorted.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for the runs of record ", record);
  count = 0;
  for (std::uint64_t i = 0; i < stream.runCount; ++i) {
    if (!stream.runs.Storage()[i].sparse) sorted.Storage()[count++] = stream.runs.Storage()[i];
  }
  SortByLcn(sorted.Storage(), count);
  for (std::uint64_t i = 1; i < count; ++i) {
    const NtfsRun& before = sorted.Storage()[i - 1];
    if (sorted.Storage()[i].lcn < before.lcn + before.length) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << record << " holds runs that overlap at cluster " << sorted.Storage()[i].lcn;
      return NtfsResult::kDamaged;
    }
  }
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::Finish(NtfsStream& stream, std::uint64_t number) noexcept {
  if (stream.initialized > stream.size) return Damage("record ", number, " has more bytes initialized than it holds");
  if (stream.size > volumeBytes_) {
    TextWriter out(reason_, sizeof reason_);
    out << "record " << number << " claims " << stream.size << " bytes, more than its volume holds";
    return NtfsResult::kDamaged;
  }
  if (stream.size > stream.nextVcn * clusterSize_) {
    return Damage("record ", number, "'s runs cover fewer bytes than its size");
  }
  return CheckOverlap(stream, number);
}

NtfsResult NtfsVolume::Gather(const Record& base, std::uint32_t type, const std::uint16_t* name, std::size_t nameLength,
                              NtfsStream& stream) noexcept {
  stream.resident = false;
  stream.runCount = 0;
  stream.nextVcn = 0;
  stream.size = 0;
  stream.initialized = 0;
  stream.flags = 0;
  const ByteReader used = base.Used();
  NtfsAttribute a;
  NtfsAttribute list;
  bool listed = false;
  for (std::uint32_t at = base.first;; at += a.length) {
    if (const char* why = ReadAttribute(used, at, a)) return Damage("record ", base.number, why);
    if (a.type == kEnd) break;
    if (a.type == kAttributeList) {
      list = a;
      listed = true;
      break;
    }
    if (a.type != type || !SameName(a.name, a.nameLength, name, nameLength)) continue;
    if (!a.nonResident) {
      stream.resident = true;
      stream.size = a.valueLength;
      stream.initialized = a.valueLength;
      stream.flags = a.flags;
      // An empty value (a file of no bytes, such as a log Windows has not
      // used yet) needs no storage.
      stream.bytes.Resize(a.valueLength);
      if (a.valueLength > 0 && stream.bytes.Storage() == nullptr) {
        return Fail(NtfsResult::kNoMemory, "no memory for record ", base.number);
      }
      if (a.valueLength > 0) std::memcpy(stream.bytes.Storage(), a.value, a.valueLength);
      return NtfsResult::kOk;
    }
    const NtfsResult result = AddExtent(base, a, stream);
    if (result != NtfsResult::kOk) return result;
    return Finish(stream, base.number);
  }
  if (!listed) return NtfsResult::kNotFound;

  // The attribute list: resident, or read through its own runs.
  ByteBuffer entries;
  std::uint64_t listSize = 0;
  if (!list.nonResident) {
    listSize = list.valueLength;
    entries.Resize(listSize);
    if (entries.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for record ", base.number);
    if (listSize > 0) std::memcpy(entries.Storage(), list.value, listSize);
  } else {
    NtfsStream runs;
    NtfsResult result = AddExtent(base, list, runs);
    if (result == NtfsResult::kOk) result = Finish(runs, base.number);
    if (result != NtfsResult::kOk) return result;
    if (runs.size > NTFS_MOST_LIST_BYTES || (runs.flags & (kCompressionMask | kEncrypted)) != 0) {
      return Damage("record ", base.number, "'s attribute list is compressed or longer than any the reader takes");
    }
    listSize = runs.size;
    entries.Resize(listSize);
    if (entries.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for record ", base.number);
    result = ReadStream(runs, 0, entries.Storage(), listSize);
    if (result != NtfsResult::kOk) return result;
  }
  const ByteReader listed_entries(entries.Storage(), listSize);
  bool found = false;
  Record extension;
  for (std::uint64_t at = 0; at < listSize;) {
    FieldCursor f(listed_entries);
    const std::uint32_t entryType = f.U32(at);
    const std::uint16_t length = f.U16(at + 4);
    const std::uint8_t entryNameLength = f.U8(at + 6);
    const std::uint8_t entryNameAt = f.U8(at + 7);
    const std::uint64_t startVcn = f.U64(at + 8);
    const std::uint64_t holder = f.U64(at + 0x10) & kReferenceRecord;
    const std::uint16_t id = f.U16(at + 0x18);
    if (!f.Ok() || length < 0x20 || length % 8 != 0 || length > listSize - at ||
        entryNameAt + 2u * entryNameLength > length) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << base.number << "'s attribute list does not fit, at its byte " << at;
      return NtfsResult::kDamaged;
    }
    if (entryType == kAttributeList) return Damage("record ", base.number, "'s attribute list lists itself");
    if (entryType == type && SameName(entries.Storage() + at + entryNameAt, entryNameLength, name, nameLength)) {
      const Record* record = &base;
      if (holder != base.number) {
        NtfsResult result = ReadRecord(holder, extension);
        if (result != NtfsResult::kOk) return result;
        if ((extension.flags & kRecordInUse) == 0 || extension.base != base.number) {
          TextWriter out(reason_, sizeof reason_);
          out << "record " << base.number << "'s attribute list names record " << holder
              << ", which is not one of its own";
          return NtfsResult::kDamaged;
        }
        record = &extension;
      }
      const ByteReader holderBytes = record->Used();
      bool held = false;
      for (std::uint32_t in = record->first;; in += a.length) {
        if (const char* why = ReadAttribute(holderBytes, in, a)) return Damage("record ", record->number, why);
        if (a.type == kEnd) break;
        if (a.type == type && a.id == id && SameName(a.name, a.nameLength, name, nameLength)) {
          held = true;
          break;
        }
      }
      if (!held || (a.nonResident && a.lowestVcn != startVcn) || (!a.nonResident && found)) {
        TextWriter out(reason_, sizeof reason_);
        out << "record " << base.number << "'s attribute list names an attribute that record " << holder
            << " does not hold";
        return NtfsResult::kDamaged;
      }
      if (!a.nonResident) {
        if (stream.runCount > 0) return Damage("record ", base.number, " holds an attribute both resident and not");
        stream.resident = true;
        stream.size = a.valueLength;
        stream.initialized = a.valueLength;
        stream.flags = a.flags;
        // An empty value (a file of no bytes, such as a log Windows has not
        // used yet) needs no storage.
        stream.bytes.Resize(a.valueLength);
        if (a.valueLength > 0 && stream.bytes.Storage() == nullptr) {
          return Fail(NtfsResult::kNoMemory, "no memory for record ", holder);
        }
        if (a.valueLength > 0) std::memcpy(stream.bytes.Storage(), a.value, a.valueLength);
      } else {
        if (stream.resident) return Damage("record ", base.number, " holds an attribute both resident and not");
        const NtfsResult result = AddExtent(*record, a, stream);
        if (result != NtfsResult::kOk) return result;
      }
      found = true;
    }
    at += length;
  }
  if (!found) return NtfsResult::kNotFound;
  return stream.resident ? NtfsResult::kOk : Finish(stream, base.number);
}

NtfsResult NtfsVolume::ReadFirstRecord(std::uint64_t lcn, Record& record) noexcept {
  if (lcn >= clusters_) return Damage("the MFT's record 0 lies beyond the volume's end, at cluster ", lcn);
  record.bytes.Resize(recordSize_);
  if (record.bytes.Storage() == nullptr) return Fail(NtfsResult::kNoMemory, "no memory for record ", 0);
  NtfsResult result = ReadVolume(lcn * clusterSize_, record.bytes.Storage(), recordSize_);
  if (result != NtfsResult::kOk) return result;
  ++recordsRead_;
  if (std::memcmp(record.bytes.Storage(), "FILE", 4) != 0) {
    return Damage("the MFT's record 0 at cluster ", lcn, " is not a file record");
  }
  result = ApplyFixups(record.bytes.Storage(), recordSize_, "record ", 0);
  if (result == NtfsResult::kOk) result = ParseRecord(0, record);
  if (result == NtfsResult::kOk && (record.flags & kRecordInUse) == 0) return Damage("record ", 0, " is not in use");
  return result;
}

NtfsResult NtfsVolume::LoadMft(std::uint64_t lcn) noexcept {
  cachedNumber_ = ~std::uint64_t{0};
  mft_.size = 0;
  Record zero;
  NtfsResult result = ReadFirstRecord(lcn, zero);
  if (result != NtfsResult::kOk) return result;
  result = Gather(zero, kData, nullptr, 0, mft_);
  if (result == NtfsResult::kNotFound) return Damage("record ", 0, " (the MFT) has no data");
  if (result != NtfsResult::kOk) return result;
  if (mft_.resident || (mft_.flags & (kCompressionMask | kEncrypted)) != 0 || mft_.initialized < 16u * recordSize_) {
    mft_.size = 0;
    return Damage("record ", 0, " (the MFT) holds no room for the volume's system records");
  }
  // The MFT's records past its initialized size are zeros: no file lives there.
  mft_.size = mft_.initialized;
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::Open() noexcept {
  reason_[0] = 0;
  const std::uint64_t alignment = source_.alignment > 1 ? source_.alignment : 1;
  if (!PowerOfTwo(alignment) || alignment > kBounceBytes) {
    return Fail(NtfsResult::kReadError, "the source's alignment (", alignment, ") is not a power of two up to 65536");
  }
  volumeBytes_ = source_.size;
  std::uint8_t boot[512];
  if (source_.size < sizeof boot) return NtfsResult::kNotNtfs;
  NtfsResult result = ReadVolume(0, boot, sizeof boot);
  if (result != NtfsResult::kOk) return result;
  if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) return NtfsResult::kNotNtfs;

  const ByteReader sector(boot, sizeof boot);
  FieldCursor f(sector);
  const std::uint64_t sectorSize = f.U16(0x0B);
  const std::uint8_t perCluster = f.U8(0x0D);
  const std::uint64_t sectors = f.U64(0x28);
  const std::uint64_t mftLcn = f.U64(0x30);
  const std::uint64_t mirrorLcn = f.U64(0x38);
  const auto perRecord = static_cast<std::int8_t>(f.U8(0x40));
  const auto perIndexBlock = static_cast<std::int8_t>(f.U8(0x44));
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
  const std::uint64_t record = blockSize(perRecord);
  const std::uint64_t indexBlock = blockSize(perIndexBlock);
  if (!PowerOfTwo(record) || record < 512 || record > 65536) {
    return Damage("the boot sector's MFT record size (", record, " bytes) is not a power of two from 512 to 65536");
  }
  if (!PowerOfTwo(indexBlock) || indexBlock < 512 || indexBlock > 65536) {
    return Damage("the boot sector's index block size (", indexBlock,
                  " bytes) is not a power of two from 512 to 65536");
  }
  recordSize_ = static_cast<std::uint32_t>(record);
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
  result = ReadFile(NtfsReference{10, 0}, table);
  if (result == NtfsResult::kOk) result = Gather(table, kData, nullptr, 0, upcase_);
  if (result == NtfsResult::kNotFound) return Damage("record ", 10, " (the up-case table) has no data");
  if (result != NtfsResult::kOk) return result;
  if ((upcase_.flags & (kCompressionMask | kEncrypted)) != 0) {
    return Damage("record ", 10, " (the up-case table) is compressed or encrypted");
  }
  Record root;
  result = ReadFile(NTFS_ROOT, root);
  if (result != NtfsResult::kOk) return result;
  if ((root.flags & kRecordFolder) == 0) return Damage("record ", NTFS_ROOT.record, " (the root) is not a folder");
  return NtfsResult::kOk;
}

std::uint16_t NtfsVolume::UpCase(std::uint16_t unit) noexcept {
  const std::uint64_t size = upcase_.size < kUpcaseBytes ? upcase_.size : kUpcaseBytes;
  if (2u * unit + 2 > size) return unit;
  const std::uint32_t page = static_cast<std::uint32_t>(2u * unit / kUpcasePage);
  if ((upcasePages_ >> page & 1) == 0) {
    if (upcaseTable_.Storage() == nullptr) upcaseTable_.Resize(kUpcaseBytes);
    if (upcaseTable_.Storage() == nullptr) {
      upcaseFailure_ = Fail(NtfsResult::kNoMemory, "no memory for the up-case table of record ", 10);
      return unit;
    }
    const std::uint64_t at = page * kUpcasePage;
    const std::uint64_t bytes = size - at < kUpcasePage ? size - at : kUpcasePage;
    const NtfsResult result = ReadStream(upcase_, at, upcaseTable_.Storage() + at, bytes);
    if (result != NtfsResult::kOk) {
      upcaseFailure_ = result;
      return unit;
    }
    upcasePages_ |= std::uint32_t{1} << page;
  }
  return Le16(upcaseTable_.Storage() + 2u * unit);
}

NtfsResult NtfsVolume::SearchNode(const std::uint8_t* node, std::uint64_t size, std::uint64_t folder,
                                  const std::uint16_t* name, std::size_t length, NtfsEntry& entry, bool& found,
                                  bool& descend, std::uint64_t& vcn) noexcept {
  found = false;
  descend = false;
  const ByteReader entries(node, size);
  for (std::uint64_t at = 0;;) {
    FieldCursor f(entries);
    const std::uint64_t reference = f.U64(at);
    const std::uint16_t entryLength = f.U16(at + 8);
    const std::uint16_t keyLength = f.U16(at + 10);
    const std::uint16_t flags = f.U16(at + 12);
    if (!f.Ok() || entryLength < 0x10 || entryLength % 8 != 0 || entryLength > size - at) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << folder << "'s index holds an entry that does not fit, at its byte " << at;
      return NtfsResult::kDamaged;
    }
    const bool subnode = (flags & kIndexSubnode) != 0;
    if (subnode && entryLength < 0x18) {
      return Damage("record ", folder, "'s index holds an entry too short for its subnode");
    }
    const std::uint64_t keyRoom = entryLength - 0x10 - (subnode ? 8 : 0);
    const std::uint64_t child = subnode ? f.U64(at + entryLength - 8) : 0;
    if ((flags & kIndexLast) != 0) {
      descend = subnode;
      vcn = child;
      return NtfsResult::kOk;
    }
    const std::uint8_t keyNameLength = f.U8(at + 0x10 + 0x40);
    if (keyLength < 0x42 || keyLength > keyRoom || 0x42u + 2u * keyNameLength > keyLength) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << folder << "'s index holds a name that does not fit, at its byte " << at;
      return NtfsResult::kDamaged;
    }
    const std::uint8_t* key = node + at + 0x10 + 0x42;
    int order = 0;
    const std::size_t common = length < keyNameLength ? length : keyNameLength;
    for (std::size_t i = 0; i < common && order == 0; ++i) {
      const std::uint16_t mine = UpCase(name[i]);
      const std::uint16_t theirs = UpCase(Le16(key + 2 * i));
      order = mine < theirs ? -1 : mine > theirs ? 1 : 0;
    }
    if (upcaseFailure_ != NtfsResult::kOk) return upcaseFailure_;
    if (order == 0) order = length < keyNameLength ? -1 : length > keyNameLength ? 1 : 0;
    if (order == 0) {
      found = true;
      entry.reference = NtfsReference{reference & kReferenceRecord, static_cast<std::uint16_t>(reference >> 48)};
      entry.nameLength = keyNameLength;
      for (std::size_t i = 0; i < keyNameLength; ++i) entry.name[i] = Le16(key + 2 * i);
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

NtfsResult NtfsVolume::Find(NtfsReference folder, const std::uint16_t* name, std::size_t length,
                            NtfsEntry& entry) noexcept {
  reason_[0] = 0;
  upcaseFailure_ = NtfsResult::kOk;
  if (length == 0 || length > NTFS_MOST_NAME) return NtfsResult::kNotFound;
  Record record;
  NtfsResult result = ReadFile(folder, record);
  if (result != NtfsResult::kOk) return result;
  if ((record.flags & kRecordFolder) == 0) return NtfsResult::kNotFound;
  NtfsStream root;
  result = Gather(record, kIndexRoot, kI30, 4, root);
  if (result == NtfsResult::kNotFound) return Damage("folder record ", folder.record, " has no index of names");
  if (result != NtfsResult::kOk) return result;
  const ByteReader value(root.bytes.Storage(), root.size);
  FieldCursor f(value);
  const std::uint32_t indexed = f.U32(0);
  const std::uint32_t collation = f.U32(4);
  const std::uint32_t blockSize = f.U32(8);
  const std::uint32_t first = f.U32(0x10);
  const std::uint32_t end = f.U32(0x14);
  if (!root.resident || !f.Ok() || indexed != kFileName || collation != kCollateFileName) {
    return Damage("record ", folder.record, "'s index root is not an index of names");
  }
  if (first < 0x10 || first > end || end > root.size - 0x10) {
    return Damage("record ", folder.record, "'s index root holds entries that do not fit");
  }
  bool found = false;
  bool descend = false;
  std::uint64_t vcn = 0;
  result = SearchNode(root.bytes.Storage() + 0x10 + first, end - first, folder.record, name, length, entry, found,
                      descend, vcn);
  if (result != NtfsResult::kOk) return result;

  NtfsStream allocation;
  ByteBuffer block;
  std::uint64_t visited[NTFS_MOST_INDEX_DEPTH];
  for (unsigned depth = 0; !found && descend; ++depth) {
    if (depth == 0) {
      if (!PowerOfTwo(blockSize) || blockSize < 512 || blockSize > 65536) {
        return Damage("record ", folder.record, "'s index root names index blocks of a size that does not fit");
      }
      result = Gather(record, kIndexAllocation, kI30, 4, allocation);
      if (result == NtfsResult::kNotFound) {
        return Damage("record ", folder.record, "'s index points into index blocks it does not have");
      }
      if (result != NtfsResult::kOk) return result;
      if (allocation.resident || (allocation.flags & (kCompressionMask | kEncrypted)) != 0) {
        return Damage("record ", folder.record, "'s index blocks are not stored as index blocks are");
      }
      block.Resize(blockSize);
      if (block.Storage() == nullptr)
        return Fail(NtfsResult::kNoMemory, "no memory for an index block of record ", folder.record);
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
    // Index blocks smaller than a cluster are numbered in 512 bytes.
    const std::uint64_t unit = blockSize >= clusterSize_ ? clusterSize_ : 512;
    if (vcn > allocation.size / unit || vcn * unit > allocation.size - blockSize || allocation.size < blockSize) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << folder.record << "'s index points at VCN " << vcn << ", beyond its index blocks";
      return NtfsResult::kDamaged;
    }
    result = ReadStream(allocation, vcn * unit, block.Storage(), blockSize);
    if (result != NtfsResult::kOk) return result;
    ++indexBlocksRead_;
    std::uint8_t* bytes = block.Storage();
    if (std::memcmp(bytes, "INDX", 4) != 0) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << folder.record << "'s index block at VCN " << vcn << " is not an index block";
      return NtfsResult::kDamaged;
    }
    char named[NTFS_REASON_SIZE];
    TextWriter(named, sizeof named) << "record " << folder.record << "'s index block at VCN ";
    result = ApplyFixups(bytes, blockSize, named, vcn);
    if (result != NtfsResult::kOk) return result;
    const ByteReader header(bytes, blockSize);
    FieldCursor h(header);
    const std::uint64_t own = h.U64(0x10);
    const std::uint32_t blockFirst = h.U32(0x18);
    const std::uint32_t blockEnd = h.U32(0x18 + 4);
    if (own != vcn || blockFirst < 0x10 || blockFirst > blockEnd || blockEnd > blockSize - 0x18) {
      TextWriter out(reason_, sizeof reason_);
      out << "record " << folder.record << "'s index block at VCN " << vcn << " does not fit (it says it is at VCN "
          << own << ')';
      return NtfsResult::kDamaged;
    }
    result = SearchNode(bytes + 0x18 + blockFirst, blockEnd - blockFirst, folder.record, name, length, entry, found,
                        descend, vcn);
    if (result != NtfsResult::kOk) return result;
  }
  if (!found) return NtfsResult::kNotFound;

  Record child;
  result = ReadFile(entry.reference, child);
  if (result != NtfsResult::kOk) return result;
  entry.folder = (child.flags & kRecordFolder) != 0;
  return NtfsResult::kOk;
}

NtfsResult NtfsVolume::OpenFile(NtfsReference file, NtfsFile& data) noexcept {
  reason_[0] = 0;
  data.volume_ = nullptr;
  Record record;
  NtfsResult result = ReadFile(file, record);
  if (result != NtfsResult::kOk) return result;
  result = Gather(record, kData, nullptr, 0, data.stream_);
  if (result == NtfsResult::kNotFound) return Damage("record ", file.record, " holds no data");
  if (result != NtfsResult::kOk) return result;
  if ((data.stream_.flags & kEncrypted) != 0) {
    return Fail(NtfsResult::kEncrypted, "record ", file.record, "'s data is encrypted (EFS)");
  }
  if ((data.stream_.flags & kCompressionMask) != 0) {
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
