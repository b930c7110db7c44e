// BuildNtfsVolume: the structures of a small NTFS volume, each written as
// Windows writes it, update sequences applied.
#include "ntfs_volume_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kCluster = 512;
constexpr std::uint64_t kMftLcn = NTFS_BUILT_MFT / kCluster;
constexpr std::uint64_t kIndexBlock = 4096;
constexpr std::uint64_t kGap = 3;  // clusters between the hive's two runs
constexpr std::uint64_t kListEntry = 0x20;
// Where a sparse run lies, in the runs the builder takes.
constexpr std::uint64_t kSparse = ~std::uint64_t{0};

// Where the volume's structures lie, for its record size.
struct Geometry {
  std::uint64_t record;
  std::uint64_t records;
  std::uint64_t mirrorLcn;
  std::uint64_t indexLcn;
  std::uint64_t hiveLcn;

  Geometry(std::uint64_t recordSize, std::uint64_t recordCount)
      : record(recordSize),
        records(recordCount),
        mirrorLcn(kMftLcn + recordCount * recordSize / kCluster),
        indexLcn(mirrorLcn + 4 * recordSize / kCluster),
        hiveLcn(indexLcn + kIndexBlock / kCluster) {}
};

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
    if (lcn == kSparse) {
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

// Record `number` with `attributes`, written into the MFT, its attributes
// after its update sequence array.
void WriteRecord(Bytes& volume, const Geometry& g, std::uint64_t number, std::uint16_t flags,
                 const std::vector<Attribute>& attributes, std::uint64_t base = 0) {
  const std::size_t first = (0x30 + 2 * (g.record / 512 + 1) + 7) / 8 * 8;
  Bytes record(first);
  std::memcpy(record.data(), "FILE", 4);
  Put(record, 0x10, 1, 2);  // sequence
  Put(record, 0x12, 1, 2);
  Put(record, 0x14, first, 2);
  Put(record, 0x16, flags | 1, 2);
  Put(record, 0x1C, g.record, 4);
  Put(record, 0x20, base == 0 ? 0 : Reference(base), 8);
  Put(record, 0x28, 8, 2);
  Put(record, 0x2C, number, 4);
  for (const Attribute& a : attributes) Append(record, AttributeBytes(a));
  Put(record, record.size(), 0xFFFFFFFF, 4);
  Put(record, record.size(), 0, 4);
  Put(record, 0x18, record.size(), 4);
  if (record.size() > g.record) throw std::length_error("the record's attributes do not fit in it");
  record.resize(g.record);
  const std::size_t at = kMftLcn * kCluster + number * g.record;
  std::copy(record.begin(), record.end(), volume.begin() + static_cast<std::ptrdiff_t>(at));
  Protect(volume, at, 0x30, g.record);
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
void WriteFolder(Bytes& volume, const Geometry& g, std::uint64_t number, std::uint64_t parent, const std::string& name,
                 std::uint64_t child, const std::string& childName, bool childFolder, std::uint64_t childSize) {
  const std::vector<Entry> entries = {{child, FileName(number, childName, childFolder, childSize)}, {0, {}}};
  WriteRecord(volume, g, number, 2,
              {{0x30, "", 2, true, FileName(parent, name, true, 0)},
               {0x90, "$I30", 3, true, IndexRoot(entries, false)}});
}

// An attribute list's entry for the extent from `vcn` of the attribute
// `type` that record `record` holds as attribute `id`.
Bytes ListEntry(std::uint32_t type, std::uint64_t vcn, std::uint64_t record, std::uint16_t id) {
  Bytes entry(kListEntry);
  Put(entry, 0, type, 4);
  Put(entry, 4, kListEntry, 2);
  entry[7] = 0x1A;
  Put(entry, 8, vcn, 8);
  Put(entry, 0x10, Reference(record), 8);
  Put(entry, 0x18, id, 2);
  return entry;
}

}  // namespace

std::vector<std::uint8_t> BuildNtfsVolume(const NtfsLayout& layout) {
  const bool rotating = layout.extents > 0 && layout.rotation > 0;
  const Geometry g(layout.recordSize, NTFS_BUILT_RECORDS + (rotating ? layout.rotation : 0));
  const std::uint64_t hiveClusters = (layout.hive.size() + kCluster - 1) / kCluster;
  const std::uint64_t first = hiveClusters / 2;
  const std::uint64_t tailLcn = g.hiveLcn + hiveClusters + kGap;
  const std::uint64_t listLcn = tailLcn + (layout.sparseTail ? 0 : layout.tail);
  const std::uint64_t listBytes = rotating ? (layout.extents + 1) * kListEntry : 0;
  const std::uint64_t listClusters = (listBytes + kCluster - 1) / kCluster;
  const std::uint64_t sectors = listLcn + listClusters + 8 + layout.room;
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
  Put(volume, 0x38, g.mirrorLcn, 8);
  unsigned recordPower = 0;
  while ((std::uint64_t{1} << recordPower) < g.record) ++recordPower;
  volume[0x40] = static_cast<std::uint8_t>(0x100 - recordPower);  // records of 2^n bytes
  volume[0x44] = 0xF4;                                            // index blocks of 2^12 bytes
  Put(volume, 0x1FE, 0xAA55, 2);

  // The MFT: its runs in record 0, or in two extents named by its list.
  const std::uint64_t mftClusters = g.records * g.record / kCluster;
  const std::uint64_t mftSize = g.records * g.record;
  if (!layout.mftListed) {
    WriteRecord(volume, g, 0, 0, {{0x80, "", 1, false, {}, {{kMftLcn, mftClusters}}, 0, mftSize}});
  } else {
    const std::uint64_t half = mftClusters / 2;
    Bytes list = ListEntry(0x80, 0, 0, 1);
    Append(list, ListEntry(0x80, half, layout.mftExtension, 1));
    WriteRecord(volume, g, 0, 0, {{0x20, "", 2, true, list}, {0x80, "", 1, false, {}, {{kMftLcn, half}}, 0, mftSize}});
    WriteRecord(volume, g, layout.mftExtension, 0, {{0x80, "", 1, false, {}, {{kMftLcn + half, half}}, half, 0}}, 0);
  }

  // The up-case table: ASCII's small letters to capitals.
  Bytes upcase;
  for (std::uint32_t c = 0; c < 128; ++c) Put(upcase, upcase.size(), c >= 'a' && c <= 'z' ? c - 32 : c, 2);
  WriteRecord(volume, g, 10, 0, {{0x80, "", 1, true, upcase}});

  // The root: its one name in an index block.
  WriteRecord(volume, g, 5, 2,
              {{0x30, "", 2, true, FileName(5, ".", true, 0)},
               {0x90, "$I30", 3, true, IndexRoot({{0, {}, 0}}, true)},
               {0xA0, "$I30", 4, false, {}, {{g.indexLcn, kIndexBlock / kCluster}}, 0, kIndexBlock}});
  Bytes block(kIndexBlock);
  std::memcpy(block.data(), "INDX", 4);
  const Bytes entries = Entries({{16, FileName(5, "Windows", true, 0)}, {0, {}}});
  Put(block, 0x18, 0x28, 4);
  Put(block, 0x1C, 0x28 + entries.size(), 4);
  Put(block, 0x20, kIndexBlock - 0x18, 4);
  std::copy(entries.begin(), entries.end(), block.begin() + 0x40);
  std::copy(block.begin(), block.end(), volume.begin() + static_cast<std::ptrdiff_t>(g.indexLcn * kCluster));
  Protect(volume, g.indexLcn * kCluster, 0x28, kIndexBlock);

  WriteFolder(volume, g, 16, 5, "Windows", 17, "System32", true, 0);
  WriteFolder(volume, g, 17, 16, "System32", 18, "config", true, 0);

  // With a tail, the hive's last cluster is whole and the tail follows it.
  const std::uint64_t size = layout.tail > 0 ? (hiveClusters + layout.tail) * kCluster : layout.hive.size();
  WriteFolder(volume, g, 18, 17, "config", 19, "SOFTWARE", false, size);
  const Attribute name{0x30, "", 2, true, FileName(18, "SOFTWARE", false, size)};
  if (rotating) {
    // One run of clusters, mapped by extents of about the same length,
    // each in the next of the extension records.
    std::copy(layout.hive.begin(), layout.hive.end(),
              volume.begin() + static_cast<std::ptrdiff_t>(g.hiveLcn * kCluster));
    Bytes list = ListEntry(0x30, 0, 19, 2);
    std::vector<std::vector<Attribute>> held(layout.rotation);
    for (std::uint64_t k = 0; k < layout.extents; ++k) {
      const std::uint64_t from = k * hiveClusters / layout.extents;
      const std::uint64_t to = (k + 1) * hiveClusters / layout.extents;
      const std::uint64_t record = NTFS_BUILT_RECORDS + k % layout.rotation;
      const auto id = static_cast<std::uint16_t>(k / layout.rotation + 1);
      Append(list, ListEntry(0x80, from, record, id));
      held[k % layout.rotation].push_back({0x80, "", id, false, {}, {{g.hiveLcn + from, to - from}}, from, size});
    }
    std::copy(list.begin(), list.end(), volume.begin() + static_cast<std::ptrdiff_t>(listLcn * kCluster));
    WriteRecord(volume, g, 19, 0, {{0x20, "", 3, false, {}, {{listLcn, listClusters}}, 0, list.size()}, name});
    for (std::uint64_t r = 0; r < layout.rotation; ++r) WriteRecord(volume, g, NTFS_BUILT_RECORDS + r, 0, held[r], 19);
  } else {
    // SOFTWARE, in two runs with a gap between them.
    const std::uint64_t second = g.hiveLcn + first + kGap;
    std::copy(layout.hive.begin(), layout.hive.end(),
              volume.begin() + static_cast<std::ptrdiff_t>(g.hiveLcn * kCluster));
    std::copy(layout.hive.begin() + static_cast<std::ptrdiff_t>(first * kCluster), layout.hive.end(),
              volume.begin() + static_cast<std::ptrdiff_t>(second * kCluster));
    std::fill(volume.begin() + static_cast<std::ptrdiff_t>((g.hiveLcn + first) * kCluster),
              volume.begin() + static_cast<std::ptrdiff_t>(second * kCluster), 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs = {{second, hiveClusters - first}};
    std::uint64_t initialized = size;
    if (layout.tail > 0 && layout.sparseTail) runs.push_back({kSparse, layout.tail});
    if (layout.tail > 0 && !layout.sparseTail) {
      runs.push_back({tailLcn, layout.tail});
      std::fill_n(volume.begin() + static_cast<std::ptrdiff_t>(tailLcn * kCluster), layout.tail * kCluster, 0xEE);
      initialized = hiveClusters * kCluster;
    }
    if (!layout.hiveListed) {
      runs.insert(runs.begin(), {g.hiveLcn, first});
      WriteRecord(volume, g, 19, 0, {name, {0x80, "", 1, false, {}, runs, 0, size, initialized}});
    } else {
      Bytes list = ListEntry(0x80, 0, 19, 1);
      Append(list, ListEntry(0x80, first, 20, 1));
      WriteRecord(volume, g, 19, 0,
                  {{0x20, "", 3, true, list},
                   name,
                   {0x80, "", 1, false, {}, {{g.hiveLcn, first}}, 0, size, initialized}});
      WriteRecord(volume, g, 20, 0, {{0x80, "", 1, false, {}, runs, first, 0}}, 19);
    }
  }

  // The mirror: the MFT's first four records.
  std::copy_n(volume.begin() + static_cast<std::ptrdiff_t>(kMftLcn * kCluster), 4 * g.record,
              volume.begin() + static_cast<std::ptrdiff_t>(g.mirrorLcn * kCluster));
  return volume;
}
