// The hive reader against hives laid out record by record, and against hivex
// on the same bytes: every layout Windows writes, damage on the path and
// beside it, and work bounded by the file.
#include "hive/hive_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "findings/hive_finding.h"
#include "findings/installation_facts.h"
#include "hivex_reference.h"
#include "memory_hive_file.h"
#include "record_hive_builder.h"
#include "software_hive.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Read {
  HiveResult result = HiveResult::kFound;
  std::string damage;
  std::uint32_t type = 0;
  Bytes data;
  bool dirty = false;
  bool checksumWrong = false;
  std::uint64_t cellsRead = 0;  // by FindKey and ReadValue together
  std::uint64_t bytesRead = 0;  // through the seam, base block included
};

Read ReadProductId(const Bytes& file, const char* value = "DigitalProductId") {
  MemoryHiveFile memory(file);
  HiveReader reader(memory.Seam());
  Read read;
  read.result = reader.Open();
  HiveKey key;
  if (read.result == HiveResult::kFound) read.result = reader.FindKey(HIVE_CURRENT_VERSION, key);
  if (read.result == HiveResult::kFound) {
    ByteBuffer data;
    std::uint64_t size = 0;
    read.result = reader.ReadValue(key, value, read.type, data, size);
    if (read.result == HiveResult::kFound) read.data.assign(data.Storage(), data.Storage() + size);
  }
  read.damage = reader.Reason();
  read.dirty = reader.Dirty();
  read.checksumWrong = reader.ChecksumWrong();
  read.cellsRead = reader.CellsRead();
  read.bytesRead = memory.BytesRead();
  return read;
}

// What hivex reads for the same value (nothing when it refuses the file or
// finds no value), and whether the file is a case where the two readers part
// ways (hivex_reference.h).
struct Reference {
  std::optional<Bytes> bytes;
  bool excluded = false;
};

Reference HivexReads(const Bytes& file) {
  Reference reference;
  reference.bytes = HivexReadsProductId(file.data(), file.size(), reference.excluded);
  return reference;
}

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 7);
  return bytes;
}

SoftwareLayout WithValue(Bytes value) {
  SoftwareLayout layout;
  layout.value = std::move(value);
  return layout;
}

// A crafted hive, and the cell its reason names (none: no reason).
struct Crafted {
  Bytes file;
  std::uint32_t cell = kNoCell;
};

// Microsoft\Windows NT\CurrentVersion below a root, each key alone in an lh
// list, CurrentVersion holding `valueCount` values in `valueList`; returns
// Microsoft's key node. Once Microsoft is found, the rest of a lookup reads
// 8 cells: a list and a key on each of the two levels below it, then
// CurrentVersion, its values list, the value record and the data.
// `name` stands for Microsoft, and `microsoftSize`, when given, is the size
// of its key node's record.
std::uint32_t KeysFromMicrosoft(RecordHiveBuilder& hive, std::uint32_t valueCount, std::uint32_t valueList,
                                const std::string& name = "Microsoft", std::size_t microsoftSize = 0) {
  const std::uint32_t currentVersion = hive.Key("CurrentVersion", true, 0, kNoCell, valueCount, valueList);
  const std::uint32_t windowsNt =
      hive.Key("Windows NT", true, 1, hive.List("lh", {{currentVersion, "CurrentVersion"}}));
  Bytes microsoft = hive.KeyRecord(name, true, 1, hive.List("lh", {{windowsNt, "Windows NT"}}));
  if (microsoftSize > microsoft.size()) microsoft.resize(microsoftSize);
  return hive.Cell(microsoft);
}

std::uint32_t KeysFromMicrosoft(RecordHiveBuilder& hive, const Bytes& value, const std::string& name = "Microsoft",
                                std::size_t microsoftSize = 0) {
  return KeysFromMicrosoft(hive, 1, hive.ValueList({hive.Value("DigitalProductId", 3, value)}), name, microsoftSize);
}

std::uint32_t Field(const Bytes& file, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, &file[at], 4);
  return value;
}

// A SoftwareHive changed by `damage`, which returns the cell the reason
// names.
Crafted Changed(const SoftwareLayout& layout,
                const std::function<std::uint32_t(Bytes&, const SoftwareRecords&)>& damage) {
  SoftwareHive hive = BuildSoftwareHive(layout);
  const std::uint32_t cell = damage(hive.file, hive.records);
  return {hive.file, cell};
}

// Every way the path can be laid out that Windows writes: the value is read,
// and hivex reads the same bytes.
TEST(HiveReaderTest, ReadsEveryLayout) {
  struct Case {
    const char* name;
    std::function<void(SoftwareLayout&)> arrange;
  };
  const Case cases[] = {
      {"lh lists", [](SoftwareLayout&) {}},
      {"lf lists", [](SoftwareLayout& l) { l.listKind = "lf"; }},
      {"li lists", [](SoftwareLayout& l) { l.listKind = "li"; }},
      {"ri over lh", [](SoftwareLayout& l) { l.index = true; }},
      {"ri over lf", [](SoftwareLayout& l) { l.index = true, l.listKind = "lf"; }},
      {"ri over li", [](SoftwareLayout& l) { l.index = true, l.listKind = "li"; }},
      {"names in odd case",
       [](SoftwareLayout& l) {
         l.path[0] = "mICROSOFT", l.path[1] = "WINDOWS nt", l.path[2] = "currentversion";
         l.valueName = "DIGITALproductID";
       }},
      {"names in UTF-16", [](SoftwareLayout& l) { l.asciiNames = false; }},
      {"names in UTF-16 and odd case, lf lists",
       [](SoftwareLayout& l) { l.asciiNames = false, l.listKind = "lf", l.path[0] = "MICROSOFT"; }},
      {"data of 1272 bytes", [](SoftwareLayout& l) { l.value = Pattern(1272); }},
      {"data of 4 bytes, kept in the record", [](SoftwareLayout& l) { l.value = Pattern(4); }},
      {"data of 1 byte, kept in the record", [](SoftwareLayout& l) { l.value = Pattern(1); }},
      {"big data", [](SoftwareLayout& l) { l.value = Pattern(40000); }},
      {"big data of exactly two segments", [](SoftwareLayout& l) { l.value = Pattern(2 * 16344); }},
      {"a large value in a hive before big data",
       [](SoftwareLayout& l) { l.minorVersion = 3, l.bigData = false, l.value = Pattern(20000); }},
      {"big data in a hive before big data", [](SoftwareLayout& l) { l.minorVersion = 3, l.value = Pattern(20000); }},
      {"a large value in one cell, as an offline editor writes it",
       [](SoftwareLayout& l) { l.bigData = false, l.value = Pattern(20000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareLayout layout = WithValue(Pattern(164));
    c.arrange(layout);
    const Bytes file = BuildSoftwareHive(layout).file;

    const Read read = ReadProductId(file);

    ASSERT_EQ(read.result, HiveResult::kFound) << read.damage;
    EXPECT_EQ(read.type, 3u);
    EXPECT_EQ(read.data, layout.value);
    EXPECT_FALSE(read.dirty);
    EXPECT_FALSE(read.checksumWrong);
    const Reference reference = HivexReads(file);
    ASSERT_TRUE(reference.bytes.has_value()) << "hivex does not read this hive";
    EXPECT_EQ(*reference.bytes, read.data);
    EXPECT_FALSE(reference.excluded);
  }
}

// A hive whose CurrentVersion holds the one value record `value` makes.
Bytes WithValueRecord(const std::function<std::uint32_t(RecordHiveBuilder&)>& value);

// Big data of `segments`, each in a cell of its own, listed in the order of
// `order` (indexes into `segments`); returns its "db" record's cell. `pad`:
// the db record's size, when it is to lie in a larger cell.
std::uint32_t BigData(RecordHiveBuilder& hive, const std::vector<Bytes>& segments, std::vector<std::size_t> order = {},
                      std::size_t pad = 0) {
  std::vector<std::uint32_t> cells;
  for (const Bytes& segment : segments) cells.push_back(hive.Cell(segment));
  if (order.empty()) {
    for (std::size_t i = 0; i < segments.size(); ++i) order.push_back(i);
  }
  Bytes list(4 * order.size());
  for (std::size_t i = 0; i < order.size(); ++i) PutLe(list, 4 * i, cells[order[i]], 4);
  Bytes db(pad > 8 ? pad : 8, 0);
  db[0] = 'd', db[1] = 'b';
  PutLe(db, 2, order.size(), 2);
  PutLe(db, 4, hive.Cell(list), 4);
  return hive.Cell(db);
}

// A DigitalProductId record whose data is `size` bytes at the cell `data`.
std::uint32_t ProductIdRecord(RecordHiveBuilder& hive, std::uint32_t size, std::uint32_t data) {
  return hive.Cell(RecordHiveBuilder::ValueRecord("DigitalProductId", 3, size, data));
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// The places where the reader and hivex part ways, as hivex_reference.h
// lists them: in each, the reference says so, which lets the differential
// fuzzing leave the case out.
TEST(HiveReaderTest, WhereTheReaderAndHivexPartWays) {
  const Bytes value = Pattern(40000);
  struct Case {
    const char* name;
    std::function<Bytes()> build;
    std::optional<Bytes> ours;  // what the reader reads; none: it refuses the value
    std::string reason;         // when it refuses, the start of why
  };
  const Case cases[] = {
      {"two keys named Microsoft",
       [] {
         RecordHiveBuilder hive;
         const std::uint32_t first = KeysFromMicrosoft(hive, Pattern(164));
         const std::uint32_t second = KeysFromMicrosoft(hive, Pattern(165));
         return hive.File(hive.Key("ROOT", true, 2, hive.List("lh", {{first, "Microsoft"}, {second, "MICROSOFT"}})));
       },
       Pattern(164), ""},
      {"a name on the path with a zero in it",
       [] {
         RecordHiveBuilder hive;
         const std::uint32_t microsoft = KeysFromMicrosoft(hive, Pattern(164));
         const std::uint32_t other = KeysFromMicrosoft(hive, Pattern(165), std::string("Microsoft\0", 10));
         const std::uint32_t list = hive.List("li", {{microsoft, "Microsoft"}, {other, ""}});
         return hive.File(hive.Key("ROOT", true, 2, list));
       },
       Pattern(164), ""},
      {"big data whose segments hold less than its size",
       [&] {
         return WithValueRecord([&](RecordHiveBuilder& hive) {
           return ProductIdRecord(hive, 40000,
                                  BigData(hive, {Slice(value, 0, 16344), Slice(value, 16344, 32688),
                                                 Slice(value, 32688, 39000)}));
         });
       },
       std::nullopt, "a segment of big data is smaller than its part"},
      {"an ri that holds another ri",
       [] {
         RecordHiveBuilder hive;
         const std::uint32_t microsoft = KeysFromMicrosoft(hive, Pattern(164));
         const std::uint32_t inner = hive.Index({hive.List("lh", {{microsoft, "Microsoft"}})});
         return hive.File(hive.Key("ROOT", true, 1, hive.Index({inner})));
       },
       std::nullopt, "an index of subkey lists holds another index"},
      {"a key on the path in a cell larger than 2 MiB",
       [] {
         RecordHiveBuilder hive;
         const std::uint32_t microsoft = KeysFromMicrosoft(hive, Pattern(164), "Microsoft", 3 * 1024 * 1024);
         return hive.File(hive.Key("ROOT", true, 1, hive.List("lh", {{microsoft, "Microsoft"}})));
       },
       std::nullopt, "a cell is larger than any record can be"},
      {"a value larger than the reader takes",
       [] {
         const Bytes large = Pattern(HIVE_MOST_VALUE_BYTES + 1);
         return WithValueRecord([&](RecordHiveBuilder& hive) { return hive.Value("DigitalProductId", 3, large); });
       },
       std::nullopt, "a value is larger than the reader takes"},
      {"data of 164 bytes behind a db record",
       [] {
         return WithValueRecord(
             [&](RecordHiveBuilder& hive) { return ProductIdRecord(hive, 164, BigData(hive, {Pattern(164)})); });
       },
       std::nullopt, "a value's data is larger than its cell"},
      {"a db record in a cell large enough for the data itself",
       [&] {
         return WithValueRecord([&](RecordHiveBuilder& hive) {
           return ProductIdRecord(
               hive, 40000,
               BigData(hive, {Slice(value, 0, 16344), Slice(value, 16344, 32688), Slice(value, 32688, 40000)}, {},
                       40000));
         });
       },
       value, ""},
      {"big data whose first segment lies in a larger cell",
       [&] {
         return WithValueRecord([&](RecordHiveBuilder& hive) {
           Bytes first = Slice(value, 0, 16344);
           first.resize(20000, 0xEE);
           return ProductIdRecord(hive, 40000,
                                  BigData(hive, {first, Slice(value, 16344, 32688), Slice(value, 32688, 40000)}));
         });
       },
       value, ""},
      {"big data that names a segment twice",
       [] {
         return WithValueRecord([](RecordHiveBuilder& hive) {
           hive.Cell(Bytes(40000, 0xF1));  // room in the hive for the value
           return ProductIdRecord(hive, 2 * 16344, BigData(hive, {Pattern(16344)}, {0, 0}));
         });
       },
       std::nullopt, "big data names a segment twice"},
      {"big data that names a segment twice, larger than the hive",
       [] {
         return WithValueRecord([](RecordHiveBuilder& hive) {
           return ProductIdRecord(hive, 2 * 16344, BigData(hive, {Pattern(16344)}, {0, 0}));
         });
       },
       std::nullopt, "big data claims more than the hive holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.build();

    const Read read = ReadProductId(file);
    const Reference reference = HivexReads(file);

    if (c.ours.has_value()) {
      ASSERT_EQ(read.result, HiveResult::kFound) << read.damage;
      EXPECT_EQ(read.data, *c.ours);
    } else {
      EXPECT_EQ(read.result, HiveResult::kDamaged);
      EXPECT_EQ(read.damage.rfind(c.reason, 0), 0u) << read.damage;
    }
    ASSERT_TRUE(reference.bytes.has_value()) << "hivex does not read this hive: the case shows nothing";
    EXPECT_TRUE(!c.ours.has_value() || *reference.bytes != *c.ours) << "the two read the same";
    EXPECT_TRUE(reference.excluded);
  }
}

Bytes WithValueRecord(const std::function<std::uint32_t(RecordHiveBuilder&)>& value) {
  RecordHiveBuilder hive;
  const std::uint32_t microsoft = KeysFromMicrosoft(hive, 1, hive.ValueList({value(hive)}));
  return hive.File(hive.Key("ROOT", true, 1, hive.List("lh", {{microsoft, "Microsoft"}})));
}

TEST(HiveReaderTest, MissingKeysAndValues) {
  SoftwareLayout noWindowsNt = WithValue(Pattern(164));
  noWindowsNt.path[1] = "Windows NX";
  EXPECT_EQ(ReadProductId(BuildSoftwareHive(noWindowsNt).file).result, HiveResult::kKeyMissing);
  const Bytes file = BuildSoftwareHive(WithValue(Pattern(164))).file;
  EXPECT_EQ(ReadProductId(file, "DigitalProductId4").result, HiveResult::kValueMissing);
  EXPECT_EQ(ReadProductId(file, "DigitalProductI").result, HiveResult::kValueMissing);
}

// A hash that no longer fits its name does not hide the key, and a damaged
// key elsewhere in a list does not matter.
TEST(HiveReaderTest, HintsAreOnlyHints) {
  for (const char* kind : {"lh", "lf"}) {
    SCOPED_TRACE(kind);
    SoftwareLayout layout = WithValue(Pattern(164));
    layout.listKind = kind;
    SoftwareHive hive = BuildSoftwareHive(layout);
    const std::size_t list = RecordHiveBuilder::RecordAt(hive.records.rootList);
    for (std::size_t at = list + 4;; at += 8) {
      std::uint32_t offset = 0;
      std::memcpy(&offset, &hive.file[at], 4);
      if (offset == hive.records.microsoft) {
        hive.file[at + 4] ^= 0x5A;  // a stale hint or hash
        break;
      }
    }
    const Read read = ReadProductId(hive.file);
    ASSERT_EQ(read.result, HiveResult::kFound) << read.damage;
    EXPECT_EQ(read.data, layout.value);
  }
}

// Every key beside the path damaged, or the file cut short after the path's
// records: the key is read all the same.
TEST(HiveReaderTest, DamageAwayFromThePathDoesNotMatter) {
  for (const char* kind : {"lh", "li"}) {
    SCOPED_TRACE(kind);
    SoftwareLayout layout = WithValue(Pattern(164));
    layout.listKind = kind;
    layout.fillerAfter = 64 * 1024;
    const SoftwareHive hive = BuildSoftwareHive(layout);
    const SoftwareRecords& r = hive.records;
    Bytes damaged = hive.file;
    int siblings = 0;
    for (std::size_t cell = 32; RecordHiveBuilder::RecordAt(static_cast<std::uint32_t>(cell)) + 2 < damaged.size();
         cell += 8) {
      const std::size_t at = RecordHiveBuilder::RecordAt(static_cast<std::uint32_t>(cell));
      const bool onPath = cell == r.root || cell == r.microsoft || cell == r.windowsNt || cell == r.currentVersion;
      if (damaged[at] == 'n' && damaged[at + 1] == 'k' && !onPath) {
        damaged[at] = 'X';
        ++siblings;
      }
    }
    ASSERT_EQ(siblings, 12);
    const Bytes cut(hive.file.begin(), hive.file.end() - 40 * 1024);
    for (const Bytes* file : {static_cast<const Bytes*>(&damaged), &cut}) {
      const Read read = ReadProductId(*file);
      ASSERT_EQ(read.result, HiveResult::kFound) << read.damage;
      EXPECT_EQ(read.data, layout.value);
    }
  }
}

// Each kind of damage on the path gives a reason, with the offset of the
// cell that did not fit, never a key misread.
TEST(HiveReaderTest, DamageOnThePath) {
  using Cell = std::function<std::uint32_t(const Bytes&, const SoftwareRecords&)>;
  struct Case {
    const char* name;
    std::function<void(Bytes&, const SoftwareRecords&)> damage;
    const char* reason;
    Cell cell;                    // the cell the reason names; none for the base block
    std::size_t valueSize = 164;  // 40000: big data
    bool index = false;           // the lists under ri indexes
  };
  auto record = [](std::uint32_t cell) { return RecordHiveBuilder::RecordAt(cell); };
  auto size = [](std::uint32_t cell) { return RecordHiveBuilder::RecordAt(cell) - 4; };
  auto field = [](const Bytes& f, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, &f[at], 4);
    return value;
  };
  auto dataCell = [&](const Bytes& f, const SoftwareRecords& r) {
    return field(f, RecordHiveBuilder::RecordAt(r.value) + 8);
  };
  auto at = [](std::uint32_t SoftwareRecords::*cell) {
    return Cell([cell](const Bytes&, const SoftwareRecords& r) { return r.*cell; });
  };
  const Case cases[] = {
      {"the root is not a key", [&](Bytes& f, const SoftwareRecords& r) { f[record(r.root)] = 'X'; },
       "the root record is not a key", at(&SoftwareRecords::root)},
      {"a key on the path is not a key", [&](Bytes& f, const SoftwareRecords& r) { f[record(r.windowsNt)] = 'X'; },
       "a subkey list names something other than a key", at(&SoftwareRecords::windowsNt)},
      {"a subkey list of no known kind", [&](Bytes& f, const SoftwareRecords& r) { f[record(r.microsoftList)] = 'x'; },
       "a subkey list is of no known kind", at(&SoftwareRecords::microsoftList)},
      {"a count larger than its list",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(r.rootList) + 2, 300, 2); },
       "a subkey list counts more keys than its cell holds", at(&SoftwareRecords::rootList)},
      {"a key name longer than its cell",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(r.currentVersion) + 72, 5000, 2); },
       "a subkey list names something other than a key", at(&SoftwareRecords::currentVersion)},
      {"a value count larger than its list",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(r.currentVersion) + 36, 1000, 4); },
       "a key counts more values than its list holds", at(&SoftwareRecords::valueList)},
      {"a value that is not a value", [&](Bytes& f, const SoftwareRecords& r) { f[record(r.value) + 1] = 'x'; },
       "a values list names something other than a value", at(&SoftwareRecords::value)},
      {"data larger than its cell", [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(r.value) + 4, 4000, 4); },
       "a value's data is larger than its cell", dataCell},
      {"kept in the record, but more than 4 bytes",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(r.value) + 4, 0x80000005u, 4); },
       "a value in its record claims more than 4 bytes", at(&SoftwareRecords::value)},
      {"data beyond any value the reader takes",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(r.value) + 4, 0x7FFFFFFF, 4); },
       "a value is larger than the reader takes", at(&SoftwareRecords::value)},
      {"an offset outside the file",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(r.microsoft) + 28, 0x7FFFFFF8, 4); },
       "a record lies outside the hive bins", [](const Bytes&, const SoftwareRecords&) { return 0x7FFFFFF8u; }},
      {"an offset inside a cell",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(r.currentVersion) + 40, r.valueList + 2, 4); },
       "a record's offset is not that of a cell",
       [](const Bytes&, const SoftwareRecords& r) { return r.valueList + 2; }},
      {"a cell of size 0", [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, size(r.valueList), 0, 4); },
       "a cell has size 0", at(&SoftwareRecords::valueList)},
      {"a free cell", [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, size(r.windowsNtList), 24, 4); },
       "a cell is marked free", at(&SoftwareRecords::windowsNtList)},
      {"a cell beyond the hive bins",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, size(r.root), 0x100000000 - 0x40000, 4); },
       "a cell crosses the end of the hive bins", at(&SoftwareRecords::root)},
      {"the file cut in the middle of the path",
       [&](Bytes& f, const SoftwareRecords& r) { f.resize(record(r.root) + 10); },
       "the file was cut short inside a record", at(&SoftwareRecords::root)},
      {"the file cut before the root", [&](Bytes& f, const SoftwareRecords&) { f.resize(4096 + 16); },
       "the file was cut short before a record", at(&SoftwareRecords::root)},
      {"not a hive", [&](Bytes& f, const SoftwareRecords&) { f[0] = 'R'; }, "", nullptr},
      {"a log", [&](Bytes& f, const SoftwareRecords&) { PutLe(f, 28, 1, 4), std::memcpy(&f[4096], "HvLE", 4); },
       "it is a transaction log, not the hive itself", nullptr},
      {"an unknown major version", [&](Bytes& f, const SoftwareRecords&) { PutLe(f, 20, 2, 4); },
       "its base block names an unknown major version", nullptr},
      {"the base block cut short", [&](Bytes& f, const SoftwareRecords&) { f.resize(600); },
       "its base block is cut short", nullptr},
      {"big data with too few segments",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(dataCell(f, r)) + 2, 2, 2); },
       "big data holds too few segments for its size", dataCell, 40000},
      {"a large value not in big data form",
       [&](Bytes& f, const SoftwareRecords& r) { f[record(dataCell(f, r))] = 'x'; },
       "a large value is not in big data form", dataCell, 40000},
      {"a segment list shorter than its count",
       [&](Bytes& f, const SoftwareRecords& r) { PutLe(f, record(dataCell(f, r)) + 2, 60, 2); },
       "big data counts more segments than its list holds",
       [&](const Bytes& f, const SoftwareRecords& r) { return field(f, record(dataCell(f, r)) + 4); }, 40000},
      {"an index inside an index: no list beyond a leaf is followed",
       [&](Bytes& f, const SoftwareRecords& r) {
         PutLe(f, record(r.rootList) + 4, r.rootList, 4), PutLe(f, record(r.rootList) + 8, r.rootList, 4);
       },
       "an index of subkey lists holds another index", at(&SoftwareRecords::rootList), 164, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareLayout layout = WithValue(Pattern(c.valueSize));
    layout.index = c.index;
    SoftwareHive hive = BuildSoftwareHive(layout);
    c.damage(hive.file, hive.records);
    std::string reason = c.reason;
    if (c.cell) {
      char offset[16];
      std::snprintf(offset, sizeof offset, "%x", c.cell(hive.file, hive.records));
      reason += std::string(" at cell 0x") + offset;
    }
    const Read read = ReadProductId(hive.file);
    EXPECT_NE(read.result, HiveResult::kFound);
    EXPECT_EQ(read.damage, reason);
    EXPECT_TRUE(read.data.empty());
  }
}

// A damaged key beside the path is only damage when the key is not found:
// then the hive cannot say that it holds no such key.
TEST(HiveReaderTest, AMissingKeyBesideDamageIsDamage) {
  SoftwareLayout layout = WithValue(Pattern(164));
  layout.path[1] = "Windows NX";
  layout.listKind = "li";
  SoftwareHive hive = BuildSoftwareHive(layout);
  const std::size_t list = RecordHiveBuilder::RecordAt(hive.records.microsoftList);
  std::uint32_t sibling = 0;
  std::memcpy(&sibling, &hive.file[list + 4], 4);
  hive.file[RecordHiveBuilder::RecordAt(sibling)] = 'X';
  EXPECT_EQ(ReadProductId(hive.file).result, HiveResult::kDamaged);
}

TEST(HiveReaderTest, DirtyOrWithAWrongChecksumItIsReadAsItStands) {
  SoftwareLayout layout = WithValue(Pattern(164));
  layout.secondarySequence = 2;
  const Read dirty = ReadProductId(BuildSoftwareHive(layout).file);
  ASSERT_EQ(dirty.result, HiveResult::kFound);
  EXPECT_TRUE(dirty.dirty);
  EXPECT_EQ(dirty.data, layout.value);

  Bytes file = BuildSoftwareHive(WithValue(Pattern(164))).file;
  file[0x1FC] ^= 1;
  const Read careless = ReadProductId(file);
  ASSERT_EQ(careless.result, HiveResult::kFound);
  EXPECT_TRUE(careless.checksumWrong);
  EXPECT_FALSE(careless.dirty);
}

// hivex reads such a file too.
TEST(HiveReaderTest, AHiveWhoseTypeSaysLogIsReadWhenItsBinsAreThere) {
  Bytes file = BuildSoftwareHive(WithValue(Pattern(164))).file;
  PutLe(file, 28, 1, 4);
  const Read read = ReadProductId(file);
  ASSERT_EQ(read.result, HiveResult::kFound) << read.damage;
  EXPECT_EQ(read.data, Pattern(164));
}

TEST(HiveReaderTest, ReadsOnlyThePath) {
  SoftwareLayout layout = WithValue(Pattern(164));
  layout.fillerAfter = 4 * 1024 * 1024;
  const Bytes file = BuildSoftwareHive(layout).file;
  MemoryHiveFile memory(file);
  HiveReader reader(memory.Seam());
  ASSERT_EQ(reader.Open(), HiveResult::kFound);
  HiveKey key;
  ASSERT_EQ(reader.FindKey(HIVE_CURRENT_VERSION, key), HiveResult::kFound);
  std::uint32_t type = 0;
  ByteBuffer data;
  std::uint64_t size = 0;
  ASSERT_EQ(reader.ReadValue(key, "DigitalProductId", type, data, size), HiveResult::kFound);
  EXPECT_LT(reader.BytesRead(), 8 * 1024u) << "of a file of " << file.size() << " bytes";
}

// Hives whose lists name the same cell over and over, cells that claim
// megabytes, cycles and counts beyond any list: each lookup costs a number of
// cell reads that follows from the reader's contract (each cell at most once
// on a level of the path, and only as far as needed), never from the counts
// the file claims, and gives the key or the first damage.
TEST(HiveReaderTest, WorkIsBoundedByTheFile) {
  const Bytes value = Pattern(164);
  constexpr std::uint32_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::function<Crafted()> build;
    HiveResult result;
    const char* reason;       // for kFound: none
    std::uint64_t cells;      // FindKey and ReadValue together, as derived beside the case
    std::uint64_t mostBytes;  // read through the seam, the 4096-byte base block included
  };
  const Case cases[] = {
      // The root, the ri, the lh once, and each of its 4096 keys once
      // (Microsoft last, under a stale hash, so that every key is read),
      // then the 8 below Microsoft: 4107.
      {"an ri of 4096 entries that all name one lh of 4096 keys",
       [&] {
         RecordHiveBuilder hive;
         const std::uint32_t microsoft = KeysFromMicrosoft(hive, value);
         std::vector<std::pair<std::uint32_t, std::string>> keys;
         for (int i = 0; i < 4095; ++i) {
           const std::string name = "Key" + std::to_string(i);
           keys.emplace_back(hive.Key(name), name);
         }
         keys.emplace_back(microsoft, "Stale");
         const std::uint32_t index = hive.Index(std::vector<std::uint32_t>(4096, hive.List("lh", keys)));
         return Crafted{hive.File(hive.Key("ROOT", true, 4096, index))};
       },
       HiveResult::kFound, "", 4107, 4096 + 16392 + 32776 + 4096 * 104 + 4096},
      // The root, its list and Microsoft, the two levels below it, then
      // CurrentVersion, its values list and the value record once: 10.
      {"a values list of 500,000 entries that all name one value record in a 2 MiB cell",
       [&] {
         RecordHiveBuilder hive;
         Bytes record = RecordHiveBuilder::ValueRecord("ProductName", 1, 0x80000000u, 0);
         record.resize(2 * kMiB - 4);
         const std::uint32_t values = hive.ValueList(std::vector<std::uint32_t>(500000, hive.Cell(record)));
         const std::uint32_t microsoft = KeysFromMicrosoft(hive, 500000, values);
         const std::uint32_t root = hive.Key("ROOT", true, 1, hive.List("lh", {{microsoft, "Microsoft"}}));
         return Crafted{hive.File(root), values};
       },
       HiveResult::kDamaged, "a values list names a value twice", 10, 2000000 + 8192},
      // The root, its list, and the key once: 3.
      {"a subkey list of 65,535 entries that all name one 2 MiB key node",
       [&] {
         RecordHiveBuilder hive;
         Bytes record = hive.KeyRecord("Classes");
         record.resize(2 * kMiB - 4);
         const std::uint32_t key = hive.Cell(record);
         const std::uint32_t list =
             hive.List("lh", std::vector<std::pair<std::uint32_t, std::string>>(65535, {key, "Classes"}));
         return Crafted{hive.File(hive.Key("ROOT", true, 65535, list)), list};
       },
       HiveResult::kDamaged, "a subkey list names a key twice", 3, 4 + 65535 * 8 + 8192},
      // The root, its list and Microsoft; then the root's list again and
      // each of its 5 keys, none of them Windows NT: 9.
      {"a key whose subkey list is its parent's",
       [&] {
         return Changed(WithValue(value), [](Bytes& f, const SoftwareRecords& r) {
           PutLe(f, RecordHiveBuilder::RecordAt(r.microsoft) + 28, r.rootList, 4);
           return r.rootList;
         });
       },
       HiveResult::kDamaged, "a key has a subkey list from a level above", 9, 8192},
      // Its leaves split each level in two. The root; the ri, its other
      // leaf and Microsoft; the ri below, both leaves (Windows NT is in the
      // second) and Windows NT; the ri below, the first leaf and
      // CurrentVersion; then CurrentVersion, its values list, ProductName,
      // DigitalProductId and the data: 16.
      {"an ri that names itself",
       [&] {
         SoftwareLayout layout = WithValue(value);
         layout.index = true;
         return Changed(layout, [](Bytes& f, const SoftwareRecords& r) {
           PutLe(f, RecordHiveBuilder::RecordAt(r.rootList) + 4, r.rootList, 4);
           return kNoCell;
         });
       },
       HiveResult::kFound, "", 16, 8192},
      // The root, and a list and a key on each of the two levels; then
      // Windows NT's list, Windows NT again where CurrentVersion was, and
      // the 3 other keys: 10.
      {"a subkey list that names its own key",
       [&] {
         return Changed(WithValue(value), [](Bytes& f, const SoftwareRecords& r) {
           for (std::size_t at = RecordHiveBuilder::RecordAt(r.windowsNtList) + 4;; at += 8) {
             if (Field(f, at) == r.currentVersion) {
               PutLe(f, at, r.windowsNt, 4);
               return r.windowsNtList;
             }
           }
         });
       },
       HiveResult::kDamaged, "a subkey list names a key from a level above", 10, 8192},
      // The root, a list and a key on each of the three levels, then
      // CurrentVersion, its values list, ProductName, DigitalProductId and
      // the data: 12, as in any hive of this layout.
      {"a key that counts 4,294,967,295 subkeys",
       [&] {
         return Changed(WithValue(value), [](Bytes& f, const SoftwareRecords& r) {
           PutLe(f, RecordHiveBuilder::RecordAt(r.root) + 20, 0xFFFFFFFF, 4);
           return kNoCell;
         });
       },
       HiveResult::kFound, "", 12, 8192},
      // The path's 7, CurrentVersion and its values list: 9.
      {"a key that counts 4,294,967,295 values",
       [&] {
         return Changed(WithValue(value), [](Bytes& f, const SoftwareRecords& r) {
           PutLe(f, RecordHiveBuilder::RecordAt(r.currentVersion) + 36, 0xFFFFFFFF, 4);
           return r.valueList;
         });
       },
       HiveResult::kDamaged, "a key counts more values than its list holds", 9, 8192},
      // The root and its ri: 2.
      {"an ri that counts 65,535 lists",
       [&] {
         SoftwareLayout layout = WithValue(value);
         layout.index = true;
         return Changed(layout, [](Bytes& f, const SoftwareRecords& r) {
           PutLe(f, RecordHiveBuilder::RecordAt(r.rootList) + 2, 0xFFFF, 2);
           return r.rootList;
         });
       },
       HiveResult::kDamaged, "an index of subkey lists counts more than its cell holds", 2, 8192},
      // The path's 7, CurrentVersion, its values list, ProductName,
      // DigitalProductId, its big data record and the segment list: 13.
      {"big data that counts 65,535 segments",
       [&] {
         return Changed(WithValue(Pattern(40000)), [](Bytes& f, const SoftwareRecords& r) {
           const std::size_t db = RecordHiveBuilder::RecordAt(Field(f, RecordHiveBuilder::RecordAt(r.value) + 8));
           PutLe(f, db + 2, 0xFFFF, 2);
           return Field(f, db + 4);
         });
       },
       HiveResult::kDamaged, "big data counts more segments than its list holds", 13, 8192},
      // Each word of one long cell is the size field of a cell of 2,070,420
      // bytes whose record begins with the next word: "lh" and a count of
      // 65,504. An ri names 4096 of these cells, each 4 bytes after the
      // last. The root, the ri, the first leaf, and the second, whose size
      // field shows that the leaves cannot all lie in the hive side by
      // side: 4.
      {"an ri of 4096 entries that name leaves lying over one another",
       [&] {
         RecordHiveBuilder hive;
         Bytes words(4 * (4096 + 2070420 / 4 + 8));
         for (std::size_t at = 0; at < words.size(); at += 4) PutLe(words, at, 0xFFE0686C, 4);
         const std::uint32_t region = hive.Cell(words);
         std::vector<std::uint32_t> leaves;
         for (std::uint32_t i = 0; i < 4096; ++i) leaves.push_back(region + 4 + 4 * i);
         return Crafted{hive.File(hive.Key("ROOT", true, 4096, hive.Index(leaves))), leaves[1]};
       },
       HiveResult::kDamaged, "the lists' records add up to more than the hive holds", 4, 16392 + 524284 + 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Crafted crafted = c.build();

    const Read read = ReadProductId(crafted.file);

    EXPECT_EQ(read.result, c.result) << read.damage;
    if (c.result == HiveResult::kFound) {
      EXPECT_EQ(read.data, value);
    } else {
      char cell[16];
      std::snprintf(cell, sizeof cell, "%x", crafted.cell);
      EXPECT_EQ(read.damage, std::string(c.reason) + " at cell 0x" + cell);
    }
    EXPECT_EQ(read.cellsRead, c.cells);
    EXPECT_LE(read.bytesRead, c.mostBytes) << "of a file of " << crafted.file.size() << " bytes";
  }
}

TEST(HiveReaderTest, BuildFromText) {
  struct Case {
    std::vector<std::uint8_t> text;
    std::uint32_t build;
  };
  auto utf16 = [](const std::string& s, bool terminated = true) {
    std::vector<std::uint8_t> bytes;
    for (char c : s) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
  };
  const Case cases[] = {
      {utf16("19045"), 19045}, {utf16("7601", false), 7601}, {utf16("65535"), 65535}, {utf16("65536"), 0},
      {utf16(""), 0},          {utf16("10.0"), 0},           {utf16(" 7601"), 0},     {{'7', 0, '6'}, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildFromText(c.text.data(), c.text.size()), c.build);
  }
}

}  // namespace
