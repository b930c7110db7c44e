// BuildNtfsVolume: the structures of a small NTFS volume, each written as
// Windows writes it, update sequences applied.
#include "ntfs_volume_builder.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kCluster = 512;
constexpr std::uint64_t kRecord = 1024;
constexpr std::uint64_t kMftLcn = 16;
constexpr std::uint64_t kMirrorLcn = kMftLcn + NTFS_BUILT_RECORDS * 2;
constexpr std::uint64_t kIndexLcn = kMirrorLcn + 8;
constexpr std::uint64_t kIndexBlock = 4096;
constexpr std::uint64_t kHiveLcn = kIndexLcn + kIndexBlock / kCluster;
constexpr std::uint64_t kGap = 3;  // clusters between the hive's two runs

void Put(Bytes& bytes, std::size_t at, std::uint64_t value, unsigned size) {
  if (bytes.size() < at + size) bytes.resize(at + size);
  for (unsigned i = 0; i < size; ++i, value >>= 8) bytes[at + i] = static_cast<std::uint8_t>(value);
}

void Append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

void Align(Bytes& bytes) { bytes.resize((bytes.size() + 7) / 8 * 8); }

std::uint64_t Reference(std::uint64_t record) { return record | std::uint64_t{1} << 48; }

Bytes Units(const std::string& name) {
  Bytes units;
  for (const char c : name) Append(units, {static_cast<std::uint8_t>(c), 0});
  return units;
}

// Writes the update sequence of the structure of `size` bytes at `at`,
// whose array lies at `array`.
void Protect(Bytes& bytes, std::size_t at, std::size_t array, std::size_t size) {
  const std::size_t count = size / 512 + 1;
  Put(bytes, at + 4, array, 2);
  Put(bytes, at + 6, count, 2);
  Put(bytes, at + array, 1, 2);
  for (std::size_t i = 1; i < count; ++i) {
    const std::size_t end = at + i * 512 - 2;
    bytes[at + array + 2 * i] = bytes[end];
    bytes[at + array + 2 * i + 1] = bytes[end + 1];
    Put(bytes, end, 1, 2);
  }
}

// Mapping pairs of runs (LCN, length), ended by a zero.
Bytes Runs(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs) {
  Bytes pairs;
  std::int64_t previous = 0;
  for (const auto& [lcn, length] : runs) {
    if (lcn == NTFS_BUILT_SPARSE) {
      pairs.push_back(0x04);
      Put(pairs, pairs.size(), length, 4);
      continue;
    }
    const std::int64_t delta = static_cast<std::int64_t>(lcn) - previous;
    previous = static_cast<std::int64_t>(lcn);
    pairs.push_back(0x44);
    Put(pairs, pairs.size(), length, 4);
    Put(pairs, pairs.size(), static_cast<std::uint64_t>(delta), 4);
  }
  pairs.push_back(0);
  return pairs;
}

struct Attribute {
  std::uint32_t type;
  std::string name;
  std::uint16_t id;
  bool resident;
  Bytes value;  // resident
  // Non-resident: runs from `lowest`, and the sizes (of the first extent).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs = {};
  std::uint64_t lowest = 0;
  std::uint64_t size = 0;
  std::uint64_t initialized = ~std::uint64_t{0};  // all of `size` unless less
};

Bytes AttributeBytes(const Attribute& a) {
  Bytes bytes(a.resident ? 0x18 : 0x40);
  Put(bytes, 0, a.type, 4);
  bytes[8] = a.resident ? 0 : 1;
  bytes[9] = static_cast<std::uint8_t>(a.name.size());
  Put(bytes, 10, bytes.size(), 2);
  Put(bytes, 14, a.id, 2);
  Append(bytes, Units(a.name));
  Align(bytes);
  if (a.resident) {
    Put(bytes, 0x10, a.value.size(), 4);
    Put(bytes, 0x14, bytes.size(), 2);
    Append(bytes, a.value);
  } else {
    std::uint64_t clusters = 0;
    for (const auto& run : a.runs) clusters += run.second;
    Put(bytes, 0x10, a.lowest, 8);
    Put(bytes, 0x18, a.lowest + clusters - 1, 8);
    Put(bytes, 0x20, bytes.size(), 2);
    if (a.lowest == 0) {
      Put(bytes, 0x28, (a.size + kCluster - 1) / kCluster * kCluster, 8);
      Put(bytes, 0x30, a.size, 8);
      Put(bytes, 0x38, a.initialized < a.size ? a.initialized : a.size, 8);
    }
    Append(bytes, Runs(a.runs));
  }
  Align(bytes);
  Put(bytes, 4, bytes.size(), 4);
  return bytes;
}

// Record `number` with `attributes`, written into the MFT at `mft`.
void WriteRecord(Bytes& volume, std::uint64_t number, std::uint16_t flags, const std::vector<Attribute>& attributes,
                 std::uint64_t base = 0) {
  Bytes record(0x38);
  std::memcpy(record.data(), "FILE", 4);
  Put(record, 0x10, 1, 2);  // sequence
  Put(record, 0x12, 1, 2);
  Put(record, 0x14, 0x38, 2);
  Put(record, 0x16, flags | 1, 2);
  Put(record, 0x1C, kRecord, 4);
  Put(record, 0x20, base == 0 ? 0 : Reference(base), 8);
  Put(record, 0x28, 8, 2);
  Put(record, 0x2C, number, 4);
  for (const Attribute& a : attributes) Append(record, AttributeBytes(a));
  Put(record, record.size(), 0xFFFFFFFF, 4);
  Put(record, record.size(), 0, 4);
  Put(record, 0x18, record.size(), 4);
  record.resize(kRecord);
  const std::size_t at = kMftLcn * kCluster + number * kRecord;
  std::copy(record.begin(), record.end(), volume.begin() + static_cast<std::ptrdiff_t>(at));
  Protect(volume, at, 0x30, kRecord);
}

// A $FILE_NAME value for `name` in the folder `parent`.
Bytes FileName(std::uint64_t parent, const std::string& name, bool folder, std::uint64_t size) {
  Bytes value(0x42);
  Put(value, 0, Reference(parent), 8);
  Put(value, 0x28, size, 8);
  Put(value, 0x30, size, 8);
  Put(value, 0x38, folder ? 0x10000000 : 0x20, 4);
  value[0x40] = static_cast<std::uint8_t>(name.size());
  value[0x41] = 3;  // Win32 and DOS
  Append(value, Units(name));
  return value;
}

struct Entry {
  std::uint64_t record;
  Bytes key;  // empty: the last entry
  std::int64_t subnode = -1;
};

Bytes Entries(const std::vector<Entry>& entries) {
  Bytes bytes;
  for (const Entry& e : entries) {
    Bytes entry(0x10);
    Put(entry, 0, e.key.empty() ? 0 : Reference(e.record), 8);
    Put(entry, 10, e.key.size(), 2);
    Put(entry, 12, (e.key.empty() ? 2 : 0) | (e.subnode >= 0 ? 1 : 0), 2);
    Append(entry, e.key);
    Align(entry);
    if (e.subnode >= 0) Put(entry, entry.size(), static_cast<std::uint64_t>(e.subnode), 8);
    Put(entry, 8, entry.size(), 2);
    Append(bytes, entry);
  }
  return bytes;
}

Bytes IndexRoot(const std::vector<Entry>& entries, bool large) {
  Bytes value(0x20);
  Put(value, 0, 0x30, 4);
  Put(value, 4, 1, 4);
  Put(value, 8, kIndexBlock, 4);
  value[12] = static_cast<std::uint8_t>(kIndexBlock / kCluster);
  const Bytes listed = Entries(entries);
  Put(value, 0x10, 0x10, 4);
  Put(value, 0x14, 0x10 + listed.size(), 4);
  Put(value, 0x18, 0x10 + listed.size(), 4);
  value[0x1C] = large ? 1 : 0;
  Append(value, listed);
  return value;
}

// A folder `number` named `name` below `parent`, holding the one entry
// `child` (`childName`).
void WriteFolder(Bytes& volume, std::uint64_t number, std::uint64_t parent, const std::string& name,
                 std::uint64_t child, const std::string& childName, bool childFolder, std::uint64_t childSize) {
  const std::vector<Entry> entries = {{child, FileName(number, childName, childFolder, childSize)}, {0, {}}};
  WriteRecord(volume, number, 2,
              {{0x30, "", 2, true, FileName(parent, name, true, 0)},
               {0x90, "$I30", 3, true, IndexRoot(entries, false)}});
}

}  // namespace

std::vector<std::uint8_t> BuildNtfsVolume(const NtfsLayout& layout) {
  const std::uint64_t hiveClusters = (layout.hive.size() + kCluster - 1) / kCluster;
  const std::uint64_t first = hiveClusters / 2;
  const std::uint64_t tailLcn = kHiveLcn + hiveClusters + kGap;
  const std::uint64_t sectors = tailLcn + (layout.sparseTail ? 0 : layout.tail) + 8;
  Bytes volume(sectors * kCluster);

  // The boot sector.
  volume[0] = 0xEB;
  volume[1] = 0x52;
  volume[2] = 0x90;
  std::memcpy(&volume[3], "NTFS    ", 8);
  Put(volume, 0x0B, kCluster, 2);
  volume[0x0D] = 1;
  volume[0x15] = 0xF8;
  Put(volume, 0x28, sectors - 1, 8);
  Put(volume, 0x30, kMftLcn, 8);
  Put(volume, 0x38, kMirrorLcn, 8);
  volume[0x40] = 0xF6;  // records of 2^10 bytes
  volume[0x44] = 0xF4;  // index blocks of 2^12 bytes
  Put(volume, 0x1FE, 0xAA55, 2);

  // The MFT: its runs in record 0, or in two extents named by its list.
  const std::uint64_t mftClusters = NTFS_BUILT_RECORDS * kRecord / kCluster;
  const std::uint64_t mftSize = NTFS_BUILT_RECORDS * kRecord;
  if (!layout.mftListed) {
    WriteRecord(volume, 0, 0, {{0x80, "", 1, false, {}, {{kMftLcn, mftClusters}}, 0, mftSize}});
  } else {
    const std::uint64_t half = mftClusters / 2;
    Bytes list;
    for (const auto& [vcn, record] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {half, layout.mftExtension}}) {
      Bytes entry(0x20);
      Put(entry, 0, 0x80, 4);
      Put(entry, 4, 0x20, 2);
      entry[7] = 0x1A;
      Put(entry, 8, vcn, 8);
      Put(entry, 0x10, Reference(record), 8);
      Put(entry, 0x18, 1, 2);
      Append(list, entry);
    }
    WriteRecord(volume, 0, 0, {{0x20, "", 2, true, list}, {0x80, "", 1, false, {}, {{kMftLcn, half}}, 0, mftSize}});
    WriteRecord(volume, layout.mftExtension, 0, {{0x80, "", 1, false, {}, {{kMftLcn + half, half}}, half, 0}}, 0);
  }

  // The up-case table: ASCII's small letters to capitals.
  Bytes upcase;
  for (std::uint32_t c = 0; c < 128; ++c) Put(upcase, upcase.size(), c >= 'a' && c <= 'z' ? c - 32 : c, 2);
  WriteRecord(volume, 10, 0, {{0x80, "", 1, true, upcase}});

  // The root: its one name in an index block.
  WriteRecord(volume, 5, 2,
              {{0x30, "", 2, true, FileName(5, ".", true, 0)},
               {0x90, "$I30", 3, true, IndexRoot({{0, {}, 0}}, true)},
               {0xA0, "$I30", 4, false, {}, {{kIndexLcn, kIndexBlock / kCluster}}, 0, kIndexBlock}});
  Bytes block(kIndexBlock);
  std::memcpy(block.data(), "INDX", 4);
  const Bytes entries = Entries({{16, FileName(5, "Windows", true, 0)}, {0, {}}});
  Put(block, 0x18, 0x28, 4);
  Put(block, 0x1C, 0x28 + entries.size(), 4);
  Put(block, 0x20, kIndexBlock - 0x18, 4);
  std::copy(entries.begin(), entries.end(), block.begin() + 0x40);
  std::copy(block.begin(), block.end(), volume.begin() + static_cast<std::ptrdiff_t>(kIndexLcn * kCluster));
  Protect(volume, kIndexLcn * kCluster, 0x28, kIndexBlock);

  WriteFolder(volume, 16, 5, "Windows", 17, "System32", true, 0);
  WriteFolder(volume, 17, 16, "System32", 18, "config", true, 0);

  // SOFTWARE, in two runs with a gap between them.
  const std::uint64_t second = kHiveLcn + first + kGap;
  std::copy(layout.hive.begin(), layout.hive.end(), volume.begin() + static_cast<std::ptrdiff_t>(kHiveLcn * kCluster));
  std::copy(layout.hive.begin() + static_cast<std::ptrdiff_t>(first * kCluster), layout.hive.end(),
            volume.begin() + static_cast<std::ptrdiff_t>(second * kCluster));
  std::fill(volume.begin() + static_cast<std::ptrdiff_t>((kHiveLcn + first) * kCluster),
            volume.begin() + static_cast<std::ptrdiff_t>(second * kCluster), 0);
  // With a tail, the hive's last cluster is whole and the tail follows it.
  const std::uint64_t size = layout.tail > 0 ? (hiveClusters + layout.tail) * kCluster : layout.hive.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs = {{second, hiveClusters - first}};
  std::uint64_t initialized = size;
  if (layout.tail > 0 && layout.sparseTail) runs.push_back({NTFS_BUILT_SPARSE, layout.tail});
  if (layout.tail > 0 && !layout.sparseTail) {
    runs.push_back({tailLcn, layout.tail});
    std::fill_n(volume.begin() + static_cast<std::ptrdiff_t>(tailLcn * kCluster), layout.tail * kCluster, 0xEE);
    initialized = hiveClusters * kCluster;
  }
  WriteFolder(volume, 18, 17, "config", 19, "SOFTWARE", false, size);
  const Attribute name{0x30, "", 2, true, FileName(18, "SOFTWARE", false, size)};
  if (!layout.hiveListed) {
    runs.insert(runs.begin(), {kHiveLcn, first});
    WriteRecord(volume, 19, 0, {name, {0x80, "", 1, false, {}, runs, 0, size, initialized}});
  } else {
    Bytes list;
    for (const auto& [vcn, record] : {std::pair<std::uint64_t, std::uint64_t>{0, 19}, {first, 20}}) {
      Bytes entry(0x20);
      Put(entry, 0, 0x80, 4);
      Put(entry, 4, 0x20, 2);
      entry[7] = 0x1A;
      Put(entry, 8, vcn, 8);
      Put(entry, 0x10, Reference(record), 8);
      Put(entry, 0x18, 1, 2);
      Append(list, entry);
    }
    WriteRecord(volume, 19, 0,
                {{0x20, "", 3, true, list}, name, {0x80, "", 1, false, {}, {{kHiveLcn, first}}, 0, size, initialized}});
    WriteRecord(volume, 20, 0, {{0x80, "", 1, false, {}, runs, first, 0}}, 19);
  }

  // The mirror: the MFT's first four records.
  std::copy_n(volume.begin() + static_cast<std::ptrdiff_t>(kMftLcn * kCluster), 4 * kRecord,
              volume.begin() + static_cast<std::ptrdiff_t>(kMirrorLcn * kCluster));
  return volume;
}
