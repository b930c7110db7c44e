// HiveRecovery against logs laid out field by field: the key that the hive
// reader finds through the recovered seam, what the recovery says it did,
// what it read, and that no file changed.
#include "hive_recovery_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controlled_storage.h"
#include "findings/hive_finding.h"
#include "hive_log_writer.h"
#include "key_field.h"
#include "memory_hive_file.h"
#include "record_hive_builder.h"
#include "software_hive.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = HiveLogOutcome;

constexpr const char* kKey1 = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";
constexpr const char* kKey2 = "FRF6J-7299F-63MVX-GGP2G-G8VMC";
constexpr const char* kKey3 = "PQRTV-WXY23-4678B-CDFGH-JKMPQ";
constexpr std::uint64_t kStamp = 0x01D9A1B2C3D4E5F6;
constexpr const char* kNames[HIVE_LOG_KINDS] = {"SOFTWARE.LOG1", "SOFTWARE.LOG2", "SOFTWARE.LOG"};
constexpr std::size_t kLog1 = 0;
constexpr std::size_t kLog2 = 1;
constexpr std::size_t kLog = 2;
constexpr std::size_t kFiller = 16384;  // makes the hive bins 20 KiB

SoftwareLayout Layout(const char* key, std::size_t filler = 0) {
  SoftwareLayout layout;
  layout.fillerAfter = filler;
  layout.value = ProductIdBlob(3, 164, 52, EncodeKeyField(key));
  layout.currentBuild = "7601";  // no N rule: the key reads as written
  return layout;
}

// A SOFTWARE hive holding `key`, clean at 1/1, written at kStamp: one bin
// of 4096 bytes, and `filler` bytes of cells after the path. Every state of
// it has its records at the same offsets.
Bytes Hive(const char* key, std::size_t filler = 0) {
  Bytes hive = BuildSoftwareHive(Layout(key, filler)).file;
  SetTimestamp(hive, kStamp);
  return hive;
}

SoftwareRecords Records() { return BuildSoftwareHive(Layout(kKey1)).records; }

Bytes Dirty(Bytes hive, std::uint32_t primary = 3, std::uint32_t secondary = 2) {
  SetSequences(hive, primary, secondary);
  return hive;
}

// The pages that turn a hive holding any key into one holding `key`: the
// blocks where the states differ, with `key`'s bytes.
std::vector<LogPage> PagesFor(const char* key, std::size_t filler = 0) {
  return WithBytesOf(ChangedPages(Hive(kKey1, filler), Hive(kKey2, filler)), Hive(key, filler));
}

LogEntry Entry(std::uint32_t sequence, const char* key) {
  LogEntry entry;
  entry.sequence = sequence;
  entry.pages = PagesFor(key);
  return entry;
}

Bytes NewLog(const Bytes& primary, std::uint32_t sequence, const std::vector<LogEntry>& entries) {
  return NewFormatLog(primary, LogBase(sequence), entries);
}

Bytes OldLog(const Bytes& primary, std::uint32_t sequence, const char* key, const OldLogDamage& damage = {}) {
  return OldFormatLog(primary, LogBase(sequence, 1), PagesFor(key), damage);
}

// A hive that grew: `key`'s data moved to a new bin of 8192 bytes past the
// old end, at the bin's start or, when `far`, in its second 4 KiB.
Bytes Grown(const char* key, bool far = false) {
  Bytes hive = Hive(key);
  const std::uint32_t bins = static_cast<std::uint32_t>(hive.size() - 4096);
  const std::size_t bin = hive.size();
  hive.resize(bin + 8192, 0);
  std::memcpy(&hive[bin], "hbin", 4);
  PutLe(hive, bin + 4, bins, 4);
  PutLe(hive, bin + 8, 8192, 4);
  const Bytes data = Layout(key).value;
  const std::uint32_t cellSize = static_cast<std::uint32_t>((4 + data.size() + 7) / 8 * 8);
  const std::size_t cell = far ? bin + 4096 : bin + 32;
  if (far) PutLe(hive, bin + 32, 4096 - 32, 4);  // a free cell before it
  PutLe(hive, cell, 0x100000000 - cellSize, 4);
  std::memcpy(&hive[cell + 4], data.data(), data.size());
  PutLe(hive, cell + cellSize, bin + 8192 - cell - cellSize, 4);  // the rest free
  PutLe(hive, RecordHiveBuilder::RecordAt(Records().value) + 8, cell - 4096, 4);
  SetBinsSize(hive, bins + 8192);
  return hive;
}

std::uint32_t Word(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// `hive` with an unused base block word set so that the XOR of the 127
// words is 0xFFFFFFFF, which Windows stores moved by one, as 0xFFFFFFFE.
Bytes XorOfAllOnes(Bytes hive) {
  PutLe(hive, 0x30, 0, 4);
  PutLe(hive, 0x30, BaseBlockChecksum(hive.data()) ^ 0xFFFFFFFF, 4);
  FixBaseBlockChecksum(hive);
  return hive;
}

// The 4096-byte block of `hive` that holds the value's data cell.
std::size_t DataBlock(const Bytes& hive) {
  return (4096 + Word(hive, RecordHiveBuilder::RecordAt(Records().value) + 8)) / 4096 * 4096;
}

struct Files {
  Bytes primary;
  std::optional<Bytes> logs[HIVE_LOG_KINDS] = {};  // nullopt: none beside the hive
};

struct RecoveryRun {
  Finding finding;
  HiveRecoveryReport report;
  std::string summary;
  int logReads[HIVE_LOG_KINDS] = {};
  bool wanted[HIVE_LOG_KINDS] = {};
};

// Recovers as the platform code does, then reads the key through the
// recovered seam. When `giveAll`, every log is handed over, wanted or not.
RecoveryRun Recover(const Files& files, bool giveAll = false) {
  MemoryHiveFile primary(files.primary);
  std::optional<MemoryHiveFile> logs[HIVE_LOG_KINDS];
  const char* names[HIVE_LOG_KINDS] = {};
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
    if (files.logs[i]) {
      logs[i].emplace(*files.logs[i]);
      names[i] = kNames[i];
    }
  }
  RecoveryRun run;
  HiveRecovery recovery(primary.Seam());
  if (recovery.Inspect() || giveAll) {
    recovery.Found(names[0], names[1], names[2]);
    for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
      const HiveLogKind kind = static_cast<HiveLogKind>(i);
      run.wanted[i] = recovery.Wants(kind);
      if (logs[i] && (run.wanted[i] || giveAll)) recovery.Give(kind, logs[i]->Seam());
    }
    recovery.Recover();
  }
  run.finding = HiveFinding(recovery.Hive(), "SOFTWARE");
  run.report = recovery.Report();
  char summary[400];
  TextWriter out(summary, sizeof summary);
  DescribeHiveRecovery(run.report, out);
  run.summary = summary;
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) run.logReads[i] = logs[i] ? logs[i]->Reads() : 0;
  return run;
}

// A dirty `primary` and `log` as its .LOG1, each read through its own
// seam, which lives as long as the recovery reads it.
struct WithLog1 {
  WithLog1(const Bytes& primary, const Bytes& log) : primaryFile(primary), logFile(log), recovery(primaryFile.Seam()) {}

  // Inspects the primary and gives the recovery its log, as the platform
  // code does; false when the primary wants none. Recover is the caller's.
  [[nodiscard]] bool Give() {
    if (!recovery.Inspect()) return false;
    recovery.Found(kNames[0], nullptr, nullptr);
    recovery.Give(HiveLogKind::kLog1, logFile.Seam());
    return true;
  }

  MemoryHiveFile primaryFile;
  MemoryHiveFile logFile;
  HiveRecovery recovery;
};

struct Expected {
  const char* key;  // the key read; null: none
  bool warning;     // read as it stands, with the dirty warning
  HiveRecoveryState state;
  HiveLogFormat format;
  std::uint32_t first;
  std::uint32_t last;
  std::array<Outcome, HIVE_LOG_KINDS> outcomes;
};

struct Case {
  const char* name;
  std::function<Files()> files;
  Expected expected;
};

constexpr HiveRecoveryState kRecovered = HiveRecoveryState::kRecovered;
constexpr HiveRecoveryState kUnrecovered = HiveRecoveryState::kUnrecovered;
constexpr HiveLogFormat kNew = HiveLogFormat::kNew;
constexpr HiveLogFormat kOld = HiveLogFormat::kOld;
constexpr HiveLogFormat kNone = HiveLogFormat::kUnknown;

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  const Files files = c.files();
  const Files before = files;
  const RecoveryRun run = Recover(files);
  const Expected& want = c.expected;
  if (want.key != nullptr) {
    ASSERT_EQ(run.finding.state, FindingState::kKey) << run.finding.reason;
    EXPECT_STREQ(run.finding.key, want.key);
    EXPECT_EQ(run.finding.warning[0] != 0, want.warning) << run.finding.warning;
  } else {
    EXPECT_NE(run.finding.state, FindingState::kKey) << run.finding.key;
  }
  EXPECT_EQ(run.report.state, want.state) << run.summary;
  EXPECT_EQ(run.report.format, want.format);
  EXPECT_EQ(run.report.firstSequence, want.first);
  EXPECT_EQ(run.report.lastSequence, want.last);
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
    EXPECT_EQ(run.report.logs[i].outcome, want.outcomes[i])
        << kNames[i] << ": " << HiveLogOutcomeWords(run.report.logs[i].outcome) << ", wanted "
        << HiveLogOutcomeWords(want.outcomes[i]);
  }
  // Read-only: neither the hive nor a log changed.
  EXPECT_EQ(files.primary, before.primary);
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) EXPECT_EQ(files.logs[i], before.logs[i]);
}

constexpr Outcome kApplied = Outcome::kApplied;
constexpr Outcome kMissing = Outcome::kMissing;

TEST(HiveRecoveryTest, NewFormatChains) {
  const Case cases[] = {
      {"a newer key only in the log",
       [] {
         return Files{Dirty(Hive(kKey1)), {NewLog(Dirty(Hive(kKey1)), 2, {Entry(2, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 2, {kApplied, kMissing, kMissing}}},
      {"the value only in the log",
       [] {
         SoftwareLayout layout = Layout(kKey1);
         layout.valueName = "DigitalProductIX";  // as long as the real name: the same layout
         Bytes primary = Dirty(BuildSoftwareHive(layout).file);
         SetTimestamp(primary, kStamp);
         LogEntry entry;
         entry.sequence = 2;
         entry.pages = ChangedPages(primary, Hive(kKey2));
         return Files{primary, {NewLog(primary, 2, {entry})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 2, {kApplied, kMissing, kMissing}}},
      {"the chain split across both logs, LOG1 first",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary,
                      {NewLog(primary, 2, {Entry(2, kKey3)}), NewLog(primary, 3, {Entry(3, kKey1), Entry(4, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 4, {kApplied, kApplied, kMissing}}},
      {"the chain split across both logs, LOG2 first",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary,
                      {NewLog(primary, 3, {Entry(3, kKey3), Entry(4, kKey2)}), NewLog(primary, 2, {Entry(2, kKey1)})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 4, {kApplied, kApplied, kMissing}}},
      {"a hive at 3/2 gets entry 2 of LOG1 and 3 to 5 of LOG2",
       [] {
         const Bytes primary = Dirty(Hive(kKey1), 3, 2);
         return Files{primary,
                      {NewLog(primary, 2, {Entry(2, kKey3)}),
                       NewLog(primary, 3, {Entry(3, kKey1), Entry(4, kKey3), Entry(5, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 5, {kApplied, kApplied, kMissing}}},
      {"at 4/3 the same LOG1 is already in the hive",
       [] {
         const Bytes primary = Dirty(Hive(kKey1), 4, 3);
         return Files{primary,
                      {NewLog(primary, 2, {Entry(2, kKey3)}),
                       NewLog(primary, 3, {Entry(3, kKey1), Entry(4, kKey3), Entry(5, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 3, 5, {Outcome::kAlreadyInHive, kApplied, kMissing}}},
      {"both logs already in the hive",
       [] {
         const Bytes primary = Dirty(Hive(kKey1), 9, 8);
         return Files{primary, {NewLog(primary, 2, {Entry(2, kKey3)}), NewLog(primary, 3, {Entry(3, kKey2)})}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kAlreadyInHive, Outcome::kAlreadyInHive, kMissing}}},
      {"sequence numbers that wrap past 0xFFFFFFFF",
       [] {
         const Bytes primary = Dirty(Hive(kKey1), 0, 0xFFFFFFFF);
         return Files{primary,
                      {NewLog(primary, 0, {Entry(0, kKey3), Entry(1, kKey2)}),
                       NewLog(primary, 0xFFFFFFFF, {Entry(0xFFFFFFFF, kKey1)})}};
       },
       {kKey2, false, kRecovered, kNew, 0xFFFFFFFF, 1, {kApplied, kApplied, kMissing}}},
      {"a log that wrapped is later, and already in the hive",
       [] {
         const Bytes primary = Dirty(Hive(kKey1), 2, 1);
         return Files{primary,
                      {NewLog(primary, 0xFFFFFFFE, {Entry(0xFFFFFFFE, kKey3)}), NewLog(primary, 1, {Entry(1, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 1, 1, {Outcome::kAlreadyInHive, kApplied, kMissing}}},
      {"a gap between the logs",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {NewLog(primary, 2, {Entry(2, kKey3)}), NewLog(primary, 4, {Entry(4, kKey2)})}};
       },
       {kKey3, false, kRecovered, kNew, 2, 2, {kApplied, Outcome::kGap, kMissing}}},
      {"a log far ahead of the hive still starts the chain",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {NewLog(primary, 40, {Entry(40, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 40, 40, {kApplied, kMissing, kMissing}}},
      {"older entries after the chain's end are not applied",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {NewLog(primary, 2, {Entry(2, kKey3), Entry(1, kKey2)})}};
       },
       {kKey3, false, kRecovered, kNew, 2, 2, {kApplied, kMissing, kMissing}}},
      {"a log padded with zeros far past its last entry",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {NewFormatLog(primary, LogBase(2), {Entry(2, kKey3), Entry(3, kKey2)}, 1 << 20)}};
       },
       {kKey2, false, kRecovered, kNew, 2, 3, {kApplied, kMissing, kMissing}}},
      {"entries padded to 4 KiB, as Windows writes them",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         LogEntry first = Entry(2, kKey3);
         LogEntry second = Entry(3, kKey2);
         first.alignment = second.alignment = 4096;
         return Files{primary, {NewLog(primary, 2, {first, second})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 3, {kApplied, kMissing, kMissing}}},
  };
  for (const Case& c : cases) Check(c);
}

// An entry damaged in one field, as the second entry of LOG1 (the first
// stays applied, nothing after it is) and as the first (nothing applies, and
// LOG2, which would continue the chain, cannot fill the gap).
TEST(HiveRecoveryTest, ABadEntryEndsTheChain) {
  struct Damage {
    const char* name;
    std::function<void(LogEntry&)> damage;
    std::optional<std::size_t> cutBy;  // bytes cut off the log's end
    Outcome first;                     // the log's outcome when its first entry is the bad one
  };
  const Damage damages[] = {
      {"a bad Hash-1", [](LogEntry& e) { e.badHash1 = true; }, {}, Outcome::kEntryHashWrong},
      {"a bad Hash-2", [](LogEntry& e) { e.badHash2 = true; }, {}, Outcome::kEntryHashWrong},
      {"no signature", [](LogEntry& e) { e.badSignature = true; }, {}, Outcome::kNoEntries},
      {"a truncated entry", [](LogEntry&) {}, 100, Outcome::kEntryCutShort},
      {"a Size past the file's end", [](LogEntry& e) { e.size = 0xFFFFFE00; }, {}, Outcome::kEntryCutShort},
      {"a Size not a multiple of 512", [](LogEntry& e) { e.size = 4097; }, {}, Outcome::kEntryDamaged},
      {"a Size below 512", [](LogEntry& e) { e.size = 0; }, {}, Outcome::kEntryDamaged},
      {"a sequence number that does not follow",
       [](LogEntry& e) { e.sequence += 5; },
       {},
       Outcome::kEntryOutOfSequence},
      {"a bins size not a multiple of 4096", [](LogEntry& e) { e.binsSize = 0x5001; }, {}, Outcome::kEntryDamaged},
      {"a bins size of 2 GiB", [](LogEntry& e) { e.binsSize = 0x80000000; }, {}, Outcome::kEntryDamaged},
      {"zero pages", [](LogEntry& e) { e.pages.clear(); }, {}, Outcome::kEntryDamaged},
      {"a page count the entry cannot hold", [](LogEntry& e) { e.count = 0x1FFFFFFF; }, {}, Outcome::kEntryDamaged},
      {"a page outside the hive bins",
       [](LogEntry& e) {
         e.references = {{static_cast<std::uint32_t>(Hive(kKey1).size() - 4096), 4096}};
       },
       {},
       Outcome::kEntryDamaged},
      {"a page whose offset and size overflow 32 bits",
       [](LogEntry& e) {
         e.pages = {{0, Bytes(0x2000, 0)}};
         e.references = {{0xFFFFF000, 0x2000}};
       },
       {},
       Outcome::kEntryDamaged},
      {"pages larger than the entry",
       [](LogEntry& e) {
         e.references = {{0, 4096}, {4096, 0x100000}};
       },
       {},
       Outcome::kEntryDamaged},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // The log of `entries`, the one at `bad` damaged. A truncated entry is
    // the last thing in its file.
    const auto log = [&d](const Bytes& primary, std::vector<LogEntry> entries, std::size_t bad) {
      const std::uint32_t sequence = entries[0].sequence;
      d.damage(entries[bad]);
      if (d.cutBy) entries.resize(bad + 1);
      Bytes bytes = NewFormatLog(primary, LogBase(sequence), entries);
      if (d.cutBy) bytes.resize(bytes.size() - *d.cutBy);
      return bytes;
    };
    const Case cases[] = {
        {"after a good entry, before a valid one",
         [&log] {
           const Bytes primary = Dirty(Hive(kKey1));
           return Files{primary, {log(primary, {Entry(2, kKey3), Entry(3, kKey1), Entry(4, kKey2)}, 1)}};
         },
         {kKey3, false, kRecovered, kNew, 2, 2, {kApplied, kMissing, kMissing}}},
        {"as the last entry",
         [&log] {
           const Bytes primary = Dirty(Hive(kKey1));
           return Files{primary, {log(primary, {Entry(2, kKey3), Entry(3, kKey2)}, 1)}};
         },
         {kKey3, false, kRecovered, kNew, 2, 2, {kApplied, kMissing, kMissing}}},
        {"as the first entry, with the other log after it",
         [&log] {
           const Bytes primary = Dirty(Hive(kKey1));
           return Files{primary,
                        {log(primary, {Entry(2, kKey3), Entry(3, kKey2)}, 0), NewLog(primary, 3, {Entry(3, kKey2)})}};
         },
         {kKey1, true, kUnrecovered, kNone, 0, 0, {d.first, Outcome::kGap, kMissing}}},
        {"in the second log's chain",
         [&log] {
           const Bytes primary = Dirty(Hive(kKey1));
           return Files{primary, {NewLog(primary, 2, {Entry(2, kKey3)}), log(primary, {Entry(3, kKey2)}, 0)}};
         },
         {kKey3, false, kRecovered, kNew, 2, 2, {kApplied, d.first, kMissing}}},
    };
    for (const Case& c : cases) Check(c);
  }
}

TEST(HiveRecoveryTest, LogsThatCannotBeUsed) {
  const auto damaged = [](std::function<void(LogBaseBlock&)> damage) {
    return [damage] {
      const Bytes primary = Dirty(Hive(kKey1));
      LogBaseBlock base = LogBase(2);
      damage(base);
      return Files{primary, {NewFormatLog(primary, base, {Entry(2, kKey2)})}};
    };
  };
  const Expected unused = {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kBaseBlockDamaged, kMissing, kMissing}};
  Expected notALog = unused;
  notALog.outcomes[kLog1] = Outcome::kNotALog;
  Expected otherHive = unused;
  otherHive.outcomes[kLog1] = Outcome::kOtherHive;
  const Case cases[] = {
      {"no logs at all",
       [] { return Files{Dirty(Hive(kKey1))}; },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {kMissing, kMissing, kMissing}}},
      {"empty logs",
       [] {
         return Files{Dirty(Hive(kKey1)), {Bytes(), Bytes()}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kEmpty, Outcome::kEmpty, kMissing}}},
      {"a log shorter than a base block",
       [] {
         return Files{Dirty(Hive(kKey1)), {Bytes(511, 0)}};
       },
       notALog},
      {"a log of zeros",
       [] {
         return Files{Dirty(Hive(kKey1)), {Bytes(8192, 0)}};
       },
       notALog},
      {"a copy of the hive given as its log",
       [] {
         return Files{Dirty(Hive(kKey1)), {Dirty(Hive(kKey2))}};
       },
       notALog},
      {"a log of another hive", damaged([](LogBaseBlock& b) { b.timestamp = kStamp + 1; }), otherHive},
      {"a stale log of an earlier flush", damaged([](LogBaseBlock& b) { b.timestamp = kStamp - 600000000; }),
       otherHive},
      {"a log without regf", damaged([](LogBaseBlock& b) { b.badSignature = true; }), notALog},
      {"a log of no known type", damaged([](LogBaseBlock& b) { b.type = 3; }), notALog},
      {"a log whose checksum is wrong", damaged([](LogBaseBlock& b) { b.badChecksum = true; }), unused},
      {"a log whose sequence numbers differ", damaged([](LogBaseBlock& b) { b.secondary = 1; }), unused},
      {"a log whose clustering factor is not 1", damaged([](LogBaseBlock& b) { b.clustering = 8; }), unused},
      {"a log whose bins size is not a multiple of 4096", damaged([](LogBaseBlock& b) { b.binsSize = 0x5800; }),
       unused},
      {"a log whose bins size is 0", damaged([](LogBaseBlock& b) { b.binsSize = 0; }), unused},
      {"a log whose bins size is 2 GiB", damaged([](LogBaseBlock& b) { b.binsSize = 0x80000000; }), unused},
      {"a log that holds no entries",
       [] {
         return Files{Dirty(Hive(kKey1)), {NewLog(Dirty(Hive(kKey1)), 2, {})}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kNoEntries, kMissing, kMissing}}},
      {"a first entry out of sequence with its log",
       [] {
         return Files{Dirty(Hive(kKey1)), {NewLog(Dirty(Hive(kKey1)), 2, {Entry(3, kKey2)})}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kEntryOutOfSequence, kMissing, kMissing}}},
      {"one log of another hive, the other applied",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         LogBaseBlock other = LogBase(2);
         other.timestamp = 77;
         return Files{primary,
                      {NewFormatLog(primary, other, {Entry(2, kKey3)}), NewLog(primary, 2, {Entry(2, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 2, {Outcome::kOtherHive, kApplied, kMissing}}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(HiveRecoveryTest, OldFormat) {
  const Case cases[] = {
      {".LOG alone, as Windows XP keeps it",
       [] {
         return Files{Dirty(Hive(kKey1)), {std::nullopt, std::nullopt, OldLog(Dirty(Hive(kKey1)), 3, kKey2)}};
       },
       {kKey2, false, kRecovered, kOld, 3, 3, {kMissing, kMissing, kApplied}}},
      {"an old-format .LOG1, as Windows 8 keeps it",
       [] {
         return Files{Dirty(Hive(kKey1)), {OldLog(Dirty(Hive(kKey1)), 3, kKey2)}};
       },
       {kKey2, false, kRecovered, kOld, 3, 3, {kApplied, kMissing, kMissing}}},
      {"type 2, as Windows 2000 writes it",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {std::nullopt, std::nullopt, OldFormatLog(primary, LogBase(3, 2), PagesFor(kKey2))}};
       },
       {kKey2, false, kRecovered, kOld, 3, 3, {kMissing, kMissing, kApplied}}},
      {"remnants of older flushes after the last sector",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         OldLogDamage remnants;
         remnants.remnants = 5000;
         return Files{primary, {OldLog(primary, 3, kKey2, remnants)}};
       },
       {kKey2, false, kRecovered, kOld, 3, 3, {kApplied, kMissing, kMissing}}},
      {"single sectors, not whole 4 KiB blocks",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {OldFormatLog(primary, LogBase(3, 1), ChangedPages(Hive(kKey1), Hive(kKey2), 512))}};
       },
       {kKey2, false, kRecovered, kOld, 3, 3, {kApplied, kMissing, kMissing}}},
      {"a hive that grew in the flush",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         const Bytes grown = Grown(kKey2);
         LogBaseBlock base = LogBase(3, 1);
         base.binsSize = static_cast<std::uint32_t>(grown.size() - 4096);
         return Files{primary, {OldFormatLog(primary, base, ChangedPages(primary, grown))}};
       },
       {kKey2, false, kRecovered, kOld, 3, 3, {kApplied, kMissing, kMissing}}},
      {"fewer sectors than its bitmap announces",
       [] {
         OldLogDamage cut;
         cut.sectorsLeftOff = 1;
         return Files{Dirty(Hive(kKey1)), {OldLog(Dirty(Hive(kKey1)), 3, kKey2, cut)}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kCutShort, kMissing, kMissing}}},
      {"a file that ends inside the bitmap",
       [] {
         Bytes log = OldLog(Dirty(Hive(kKey1)), 3, kKey2);
         log.resize(520);
         return Files{Dirty(Hive(kKey1)), {log}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kCutShort, kMissing, kMissing}}},
      {"no DIRT",
       [] {
         OldLogDamage dirt;
         dirt.noDirt = true;
         return Files{Dirty(Hive(kKey1)), {OldLog(Dirty(Hive(kKey1)), 3, kKey2, dirt)}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kNoBitmap, kMissing, kMissing}}},
      {"a base block alone",
       [] {
         Bytes log = OldLog(Dirty(Hive(kKey1)), 3, kKey2);
         log.resize(512);
         return Files{Dirty(Hive(kKey1)), {log, Bytes()}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kNoBitmap, Outcome::kEmpty, kMissing}}},
      {"an old log of another hive",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         LogBaseBlock base = LogBase(3, 1);
         base.timestamp = 5;
         return Files{primary, {std::nullopt, std::nullopt, OldFormatLog(primary, base, PagesFor(kKey2))}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {kMissing, kMissing, Outcome::kOtherHive}}},
      {"two old logs of the hive: the later one",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {OldLog(primary, 4, kKey3), OldLog(primary, 5, kKey2)}};
       },
       {kKey2, false, kRecovered, kOld, 5, 5, {Outcome::kOlderThanOther, kApplied, kMissing}}},
      {"two old logs of the hive with one sequence number: LOG1",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {OldLog(primary, 4, kKey2), OldLog(primary, 4, kKey3)}};
       },
       {kKey2, false, kRecovered, kOld, 4, 4, {kApplied, Outcome::kOlderThanOther, kMissing}}},
      {"two old logs, one cut short",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         OldLogDamage cut;
         cut.sectorsLeftOff = 2;
         return Files{primary, {OldLog(primary, 4, kKey2), OldLog(primary, 5, kKey3, cut)}};
       },
       {kKey2, false, kRecovered, kOld, 4, 4, {kApplied, Outcome::kCutShort, kMissing}}},
      {"an old-format log beside a new one",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {NewLog(primary, 2, {Entry(2, kKey2)}), OldLog(primary, 9, kKey3)}};
       },
       {kKey2, false, kRecovered, kNew, 2, 2, {kApplied, Outcome::kOldBesideNew, kMissing}}},
      {"an old-format log beside a new one that is already in the hive",
       [] {
         const Bytes primary = Dirty(Hive(kKey1), 9, 8);
         return Files{primary, {OldLog(primary, 9, kKey3), NewLog(primary, 2, {Entry(2, kKey2)})}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kOldBesideNew, Outcome::kAlreadyInHive, kMissing}}},
      {"an old-format log beside a new one of another hive",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         LogBaseBlock other = LogBase(2);
         other.timestamp = 1;
         return Files{primary, {NewFormatLog(primary, other, {Entry(2, kKey2)}), OldLog(primary, 9, kKey3)}};
       },
       {kKey3, false, kRecovered, kOld, 9, 9, {Outcome::kOtherHive, kApplied, kMissing}}},
  };
  for (const Case& c : cases) Check(c);
}

// A stale .LOG beside .LOG1 or .LOG2 is not asked for, and never read.
TEST(HiveRecoveryTest, DotLogOnlyWhenThereIsNeitherLog1NorLog2) {
  struct Policy {
    const char* name;
    bool log1;
    bool log2;
    std::array<bool, HIVE_LOG_KINDS> wanted;
  };
  const Policy policies[] = {
      {".LOG1 and .LOG2", true, true, {true, true, false}},
      {".LOG1 alone", true, false, {true, false, false}},
      {".LOG2 alone", false, true, {false, true, false}},
      {"neither", false, false, {false, false, true}},
  };
  for (const Policy& p : policies) {
    SCOPED_TRACE(p.name);
    const Bytes primary = Dirty(Hive(kKey1));
    Files files{primary};
    if (p.log1) files.logs[kLog1] = NewLog(primary, 2, {Entry(2, kKey2)});
    if (p.log2) files.logs[kLog2] = NewLog(primary, 2, {Entry(2, kKey2)});
    files.logs[kLog] = OldLog(primary, 3, kKey3);
    const RecoveryRun run = Recover(files);
    for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
      SCOPED_TRACE(kNames[i]);
      EXPECT_EQ(run.wanted[i], p.wanted[i]);
      if (!p.wanted[i] && files.logs[i]) {
        EXPECT_EQ(run.logReads[i], 0);
        EXPECT_EQ(run.report.logs[i].outcome, Outcome::kNotNeeded);
      }
    }
    ASSERT_EQ(run.finding.state, FindingState::kKey) << run.finding.reason;
    EXPECT_STREQ(run.finding.key, p.log1 || p.log2 ? kKey2 : kKey3);
  }
}

// A clean hive, or a file that is no hive, is read as it stands: its logs,
// however good, are never read, even when handed over.
TEST(HiveRecoveryTest, ACleanHiveIgnoresItsLogs) {
  struct Clean {
    const char* name;
    Bytes primary;
  };
  Bytes notAHive = Dirty(Hive(kKey1));
  notAHive[0] = 'R';
  Bytes logType = Dirty(Hive(kKey1));
  PutLe(logType, 28, 6, 4);
  FixBaseBlockChecksum(logType);
  const Clean cleans[] = {
      {"a clean hive", Hive(kKey1)},
      {"a clean hive whose checksum was stored as 0xFFFFFFFE", XorOfAllOnes(Hive(kKey1))},
      {"no regf", notAHive},
      {"a dirty file whose type is a log's", logType},
      {"a file shorter than a base block", Bytes(100, 'r')},
      {"an empty file", Bytes()},
  };
  for (const Clean& c : cleans) {
    SCOPED_TRACE(c.name);
    Files files{c.primary};
    for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) files.logs[i] = NewLog(Dirty(Hive(kKey1)), 1, {Entry(1, kKey2)});
    const RecoveryRun run = Recover(files, true);
    MemoryHiveFile alone(c.primary);
    const Finding asItStands = HiveFinding(alone.Seam(), "SOFTWARE");
    EXPECT_EQ(run.report.state, HiveRecoveryState::kNotNeeded);
    EXPECT_EQ(run.summary, "");
    for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
      EXPECT_FALSE(run.wanted[i]);
      EXPECT_EQ(run.logReads[i], 0) << kNames[i];
    }
    EXPECT_EQ(run.finding.state, asItStands.state);
    EXPECT_STREQ(run.finding.key, asItStands.key);
    EXPECT_STREQ(run.finding.reason, asItStands.reason);
  }
}

TEST(HiveRecoveryTest, AHiveThatGrowsOrIsTorn) {
  const Case cases[] = {
      {"a hive that grows",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         const Bytes grown = Grown(kKey2);
         LogEntry entry;
         entry.sequence = 2;
         entry.binsSize = static_cast<std::uint32_t>(grown.size() - 4096);
         entry.pages = ChangedPages(primary, grown);
         return Files{primary, {NewLog(primary, 2, {entry})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 2, {kApplied, kMissing, kMissing}}},
      {"a hole past the primary's end is missing, not zeros",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         const Bytes grown = Grown(kKey2, true);
         LogEntry entry;
         entry.sequence = 2;
         entry.binsSize = static_cast<std::uint32_t>(grown.size() - 4096);
         entry.pages = ChangedPages(primary, grown);
         // The grown bin's second half, which holds the data, left out.
         entry.pages.back().bytes.resize(entry.pages.back().bytes.size() - 4096);
         return Files{primary, {NewLog(primary, 2, {entry})}};
       },
       {nullptr, false, kRecovered, kNew, 2, 2, {kApplied, kMissing, kMissing}}},
      {"a torn primary that only the log makes readable",
       [] {
         Bytes primary = Dirty(Hive(kKey2));
         const std::size_t block = DataBlock(primary);
         std::fill(primary.begin() + static_cast<std::ptrdiff_t>(block),
                   primary.begin() + static_cast<std::ptrdiff_t>(block + 4096), 0);
         return Files{primary, {NewLog(primary, 2, {Entry(2, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 2, {kApplied, kMissing, kMissing}}},
      {"a primary cut short that only the old log makes whole",
       [] {
         Bytes primary = Dirty(Hive(kKey2));
         const Bytes whole = primary;
         primary.resize(DataBlock(primary));
         std::vector<LogPage> pages = ChangedPages(primary, whole);
         return Files{primary, {OldFormatLog(primary, LogBase(3, 1), pages)}};
       },
       {kKey2, false, kRecovered, kOld, 3, 3, {kApplied, kMissing, kMissing}}},
      {"a hive that shrinks",
       [] {
         const Bytes primary = Dirty(Grown(kKey1));
         LogEntry entry;
         entry.sequence = 2;
         entry.binsSize = static_cast<std::uint32_t>(Hive(kKey2).size() - 4096);
         entry.pages = ChangedPages(Grown(kKey1), Hive(kKey2));
         return Files{primary, {NewLog(primary, 2, {entry})}};
       },
       {kKey2, false, kRecovered, kNew, 2, 2, {kApplied, kMissing, kMissing}}},
  };
  for (const Case& c : cases) Check(c);
}

// A damaged primary base block: none of its fields count, and a log's
// copy stands in for it.
TEST(HiveRecoveryTest, ADamagedPrimaryBaseBlock) {
  const auto damaged = [](Bytes hive) {
    PutLe(hive, 24, 0x7777, 4);  // the minor version
    PutLe(hive, 8, 0x12345678, 4);
    hive[508] ^= 0x5A;
    return hive;
  };
  const auto binStamped = [](Bytes hive, std::uint64_t time) {
    PutLe(hive, 4096 + 20, time, 8);
    return hive;
  };
  const Case cases[] = {
      {"new format: the later log, from its start",
       [damaged] {
         const Bytes good = Hive(kKey1);
         return Files{damaged(good), {NewLog(good, 5, {Entry(5, kKey3)}), NewLog(good, 6, {Entry(6, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 6, 6, {Outcome::kOlderThanOther, kApplied, kMissing}}},
      {"new format: of two logs with one sequence number, LOG2",
       [damaged] {
         const Bytes good = Hive(kKey1);
         return Files{damaged(good), {NewLog(good, 6, {Entry(6, kKey3)}), NewLog(good, 6, {Entry(6, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 6, 6, {Outcome::kOlderThanOther, kApplied, kMissing}}},
      {"new format: the later log's first entry is bad",
       [damaged] {
         const Bytes good = Hive(kKey1);
         LogEntry bad = Entry(6, kKey2);
         bad.badHash1 = true;
         return Files{damaged(good), {NewLog(good, 5, {Entry(5, kKey3)}), NewLog(good, 6, {bad})}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {Outcome::kOlderThanOther, Outcome::kEntryHashWrong, kMissing}}},
      {"new format: a log of another time still serves",
       [damaged] {
         const Bytes good = Hive(kKey1);
         LogBaseBlock base = LogBase(6);
         base.timestamp = 99;
         return Files{damaged(good), {NewFormatLog(good, base, {Entry(6, kKey2)})}};
       },
       {kKey2, false, kRecovered, kNew, 6, 6, {kApplied, kMissing, kMissing}}},
      {"old format: a log as new as the first bin",
       [damaged, binStamped] {
         const Bytes good = binStamped(Hive(kKey1), kStamp);
         return Files{damaged(good), {std::nullopt, std::nullopt, OldLog(good, 3, kKey2)}};
       },
       {kKey2, false, kRecovered, kOld, 3, 3, {kMissing, kMissing, kApplied}}},
      {"old format: a log older than the first bin",
       [damaged, binStamped] {
         const Bytes good = binStamped(Hive(kKey1), kStamp + 1);
         return Files{damaged(good), {std::nullopt, std::nullopt, OldLog(good, 3, kKey2)}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {kMissing, kMissing, Outcome::kOlderThanHive}}},
      {"old format: no first bin to match",
       [damaged] {
         const Bytes good = Hive(kKey1);
         Bytes primary = damaged(good);
         primary[4096] = 'X';
         return Files{primary, {std::nullopt, std::nullopt, OldLog(good, 3, kKey2)}};
       },
       {kKey1, true, kUnrecovered, kNone, 0, 0, {kMissing, kMissing, Outcome::kUnmatched}}},
  };
  for (const Case& c : cases) Check(c);
}

// The recovered base block: the primary's, with both sequence numbers and
// the bins size of the last entry applied, type 0, that entry's flags bit,
// and a checksum that adds up.
TEST(HiveRecoveryTest, TheRecoveredBaseBlock) {
  struct Block {
    const char* name;
    std::uint32_t flags;       // of the primary's base block
    std::uint32_t entryFlags;  // of the last entry
    std::uint32_t wantFlags;
  };
  const Block blocks[] = {
      {"flags bit set by the entry", 0x40, 1, 0x41},
      {"flags bit cleared by the entry", 0x41, 0, 0x40},
      {"other flags bits kept", 0xF0, 0xFFFFFFFE, 0xF0},
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.name);
    Bytes primary = Dirty(Hive(kKey1));
    PutLe(primary, 144, b.flags, 4);
    FixBaseBlockChecksum(primary);
    const Bytes grown = Grown(kKey2);
    LogEntry first = Entry(2, kKey3);
    LogEntry last;
    last.sequence = 3;
    last.flags = b.entryFlags;
    last.binsSize = static_cast<std::uint32_t>(grown.size() - 4096);
    last.pages = ChangedPages(primary, grown);
    const Bytes log1 = NewLog(primary, 2, {first, last});
    WithLog1 given(primary, log1);
    HiveRecovery& recovery = given.recovery;
    ASSERT_TRUE(given.Give());
    recovery.Recover();
    const ByteSource hive = recovery.Hive();
    EXPECT_EQ(hive.size, grown.size());
    Bytes block(4096);
    ASSERT_EQ(hive.read(hive.context, 0, block.data(), block.size()), 4096);
    Bytes want(primary.begin(), primary.begin() + 4096);
    PutLe(want, 4, 3, 4);
    PutLe(want, 8, 3, 4);
    PutLe(want, 40, grown.size() - 4096, 4);
    PutLe(want, 144, b.wantFlags, 4);
    FixBaseBlockChecksum(want);
    EXPECT_EQ(block, want);
  }
}

// Beside a damaged base block the recovered one is the log's copy, with
// the rest of the first 4096 bytes zeros, whatever the primary held there.
TEST(HiveRecoveryTest, ADamagedBaseBlockBecomesTheLogsCopy) {
  struct Format {
    const char* name;
    std::function<Bytes(const Bytes&)> log;
    std::uint32_t sequence;
  };
  const Format formats[] = {
      {"new format",
       [](const Bytes& good) {
         return NewLog(good, 6, {Entry(6, kKey2), Entry(7, kKey3)});
       },
       7},
      {"old format", [](const Bytes& good) { return OldLog(good, 4, kKey2); }, 4},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const Bytes good = Hive(kKey1);
    const Bytes log = f.log(good);
    Bytes primary = good;
    std::fill(primary.begin(), primary.begin() + 4096, 0xEE);  // a torn first block
    std::memcpy(primary.data(), "regf", 4);
    MemoryHiveFile primaryFile(primary);
    MemoryHiveFile logFile(log);
    HiveRecovery recovery(primaryFile.Seam());
    ASSERT_TRUE(recovery.Inspect());
    EXPECT_TRUE(recovery.Report().baseBlockDamaged);
    recovery.Found(nullptr, nullptr, kNames[kLog]);
    recovery.Give(HiveLogKind::kLog, logFile.Seam());
    recovery.Recover();
    ASSERT_EQ(recovery.Report().state, HiveRecoveryState::kRecovered);
    const ByteSource hive = recovery.Hive();
    Bytes block(4096);
    ASSERT_EQ(hive.read(hive.context, 0, block.data(), block.size()), 4096);
    Bytes want(4096, 0);
    std::copy(log.begin(), log.begin() + 512, want.begin());
    PutLe(want, 4, f.sequence, 4);
    PutLe(want, 8, f.sequence, 4);
    PutLe(want, 28, 0, 4);
    FixBaseBlockChecksum(want);
    EXPECT_EQ(block, want);
  }
}

// Bytes past the primary's end that no page covers are missing: a read
// that reaches them ends there, and the reader says the file is cut short.
TEST(HiveRecoveryTest, AHoleIsMissingBytesNotZeros) {
  const Bytes primary = Dirty(Hive(kKey1));
  const Bytes grown = Grown(kKey2, true);
  LogEntry entry;
  entry.sequence = 2;
  entry.binsSize = static_cast<std::uint32_t>(grown.size() - 4096);
  entry.pages = ChangedPages(primary, grown);
  entry.pages.back().bytes.resize(entry.pages.back().bytes.size() - 4096);
  const std::size_t hole = grown.size() - 4096;
  const Bytes log = NewLog(primary, 2, {entry});
  WithLog1 given(primary, log);
  HiveRecovery& recovery = given.recovery;
  ASSERT_TRUE(given.Give());
  recovery.Recover();
  const ByteSource hive = recovery.Hive();
  ASSERT_EQ(hive.size, grown.size());
  Bytes bytes(8192, 0x55);
  EXPECT_EQ(hive.read(hive.context, hole - 100, bytes.data(), 200), 100);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 100, grown.begin() + static_cast<std::ptrdiff_t>(hole) - 100));
  EXPECT_EQ(bytes[100], 0x55) << "nothing written past the hole's start";
  EXPECT_EQ(hive.read(hive.context, hole, bytes.data(), 10), 0);
  EXPECT_EQ(hive.read(hive.context, hole + 4000, bytes.data(), 10), 0);
  const Finding finding = HiveFinding(hive, "SOFTWARE");
  EXPECT_EQ(finding.state, FindingState::kUnreadable);
  EXPECT_STREQ(finding.reason, "SOFTWARE: damaged hive: the file ends sooner than its size said");
}

Bytes Painted(const Bytes& primary, const std::vector<std::vector<LogPage>>& entries, std::size_t size) {
  Bytes image = primary;
  image.resize(size, 0);
  for (const auto& pages : entries) {
    for (const LogPage& page : pages)
      std::copy(page.bytes.begin(), page.bytes.end(), image.begin() + 4096 + page.offset);
  }
  return image;
}

Bytes Filled(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return bytes;
}

// Pages of any offset and size laid over each other: every byte of the
// recovered hive is the newest page's there, else the primary's, whether
// read at once or in pieces of any size.
TEST(HiveRecoveryTest, PagesOverPagesReadAsPainted) {
  struct Layers {
    const char* name;
    std::vector<std::vector<LogPage>> entries;  // pages of each entry, in order
  };
  const Layers layers[] = {
      {"one page", {{{4096, Filled(4096, 1)}}}},
      {"a later page over an earlier one", {{{4096, Filled(8192, 1)}}, {{4096, Filled(4096, 2)}}}},
      {"a later page inside an earlier one", {{{0, Filled(12288, 1)}}, {{5000, Filled(100, 2)}}}},
      {"an earlier page inside a later one", {{{5000, Filled(100, 1)}}, {{0, Filled(12288, 2)}}}},
      {"overlaps across three entries",
       {{{100, Filled(3000, 1)}, {9000, Filled(700, 2)}},
        {{2000, Filled(8000, 3)}},
        {{2500, Filled(10, 4)}, {50, Filled(60, 5)}, {9999, Filled(2, 6)}}}},
      {"neighbouring pages of one entry", {{{0, Filled(512, 1)}, {512, Filled(512, 2)}, {1024, Filled(7, 3)}}}},
      {"one page repeated in every entry",
       {{{4096, Filled(4096, 1)}}, {{4096, Filled(4096, 2)}}, {{4096, Filled(4096, 3)}}, {{4096, Filled(4096, 4)}}}},
      {"zero-length pages", {{{4096, Filled(4096, 1)}, {6000, {}}}, {{0, {}}, {100, Filled(1, 9)}}}},
  };
  for (const Layers& l : layers) {
    SCOPED_TRACE(l.name);
    const Bytes primary = Dirty(Hive(kKey1, kFiller));
    std::vector<LogEntry> entries;
    for (std::size_t i = 0; i < l.entries.size(); ++i) {
      LogEntry entry;
      entry.sequence = static_cast<std::uint32_t>(2 + i);
      entry.pages = l.entries[i];
      entries.push_back(entry);
    }
    const Bytes log = NewLog(primary, 2, entries);
    WithLog1 given(primary, log);
    HiveRecovery& recovery = given.recovery;
    ASSERT_TRUE(given.Give());
    recovery.Recover();
    ASSERT_EQ(recovery.Report().lastSequence, 1 + l.entries.size());
    const ByteSource hive = recovery.Hive();
    ASSERT_EQ(hive.size, primary.size());
    const Bytes want = Painted(primary, l.entries, primary.size());
    Bytes whole(hive.size);
    ASSERT_EQ(hive.read(hive.context, 0, whole.data(), whole.size()), static_cast<std::int64_t>(whole.size()));
    EXPECT_TRUE(std::equal(whole.begin() + 512, whole.end(), want.begin() + 512));
    for (std::size_t piece : {1, 7, 512, 4095, 4097}) {
      Bytes pieces(hive.size);
      for (std::size_t at = 0; at < pieces.size(); at += piece) {
        const std::size_t take = std::min(piece, pieces.size() - at);
        ASSERT_EQ(hive.read(hive.context, at, pieces.data() + at, take), static_cast<std::int64_t>(take));
      }
      EXPECT_EQ(pieces, whole) << "in pieces of " << piece;
    }
    EXPECT_EQ(hive.read(hive.context, hive.size, whole.data(), 10), 0);
    EXPECT_EQ(hive.read(hive.context, hive.size - 3, whole.data(), 10), 3);
  }
}

// A log that claims far more than it holds costs only its own bytes: no
// allocation but the page map's batch for what it does hold, and reads that
// stop at what it holds (of a new-format log, one window at the most).
TEST(HiveRecoveryTest, ClaimsCostNothingBeyondTheLogsBytes) {
  struct Claim {
    const char* name;
    std::function<Bytes(const Bytes&)> log;
    std::uint64_t mostBytesRead;
  };
  const Claim claims[] = {
      {"an entry claiming 4 GiB",
       [](const Bytes& p) {
         LogEntry e = Entry(2, kKey2);
         e.size = 0xFFFFFE00;
         return NewLog(p, 2, {e});
       },
       512 + HIVE_LOG_WINDOW},
      {"an entry claiming half a billion pages",
       [](const Bytes& p) {
         LogEntry e = Entry(2, kKey2);
         e.count = 0x1FFFFFFF;
         return NewLog(p, 2, {e});
       },
       512 + HIVE_LOG_WINDOW},
      {"pages claiming 4 GiB each",
       [](const Bytes& p) {
         LogEntry e = Entry(2, kKey2);
         e.references = {{0, 0xFFFFFFFF}, {0, 0xFFFFFFFF}};
         return NewLog(p, 2, {e});
       },
       512 + HIVE_LOG_WINDOW},
      {"a wrong Hash-2 spares the entry's body",
       [](const Bytes& p) {
         LogEntry e = Entry(2, kKey2);
         e.badHash2 = true;
         return NewFormatLog(p, LogBase(2), {e}, 1 << 20);
       },
       512 + HIVE_LOG_WINDOW},
      {"an old bitmap of 2 GiB of bins in a small file",
       [](const Bytes& p) {
         LogBaseBlock base = LogBase(3, 1);
         base.binsSize = 0x7FFFF000;
         Bytes log = OldFormatLog(p, base, PagesFor(kKey2));
         log.resize(1024);
         return log;
       },
       512 + 4},
      {"an old bitmap of every sector, without them",
       [](const Bytes& p) {
         LogBaseBlock base = LogBase(3, 1);
         base.binsSize = 0x100000;
         std::vector<LogPage> all = {{0, Bytes(0x100000, 0x11)}};
         Bytes log = OldFormatLog(p, base, all);
         log.resize(2048);
         return log;
       },
       512 + 4 + 256},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.name);
    const Bytes primary = Dirty(Hive(kKey1));
    const Bytes log = c.log(primary);
    WithLog1 given(primary, log);
    HiveRecovery& recovery = given.recovery;
    ASSERT_TRUE(given.Give());
    controlled_storage::Unlimited();
    recovery.Recover();
    EXPECT_LE(controlled_storage::Requests(), 1) << "allocations";
    EXPECT_LE(given.logFile.BytesRead(), c.mostBytesRead) << "of a log of " << log.size() << " bytes";
    EXPECT_LE(given.logFile.BytesRead(), log.size());
    EXPECT_EQ(recovery.Report().state, HiveRecoveryState::kUnrecovered);
    EXPECT_EQ(given.primaryFile.Reads(), 1) << "the primary's base block, once";
  }
}

// A long chain is read once, in reads of a whole window each, however
// small its entries; its pieces and its page map cost a few allocations.
TEST(HiveRecoveryTest, AChainCostsItsOwnBytes) {
  struct Chain {
    const char* name;
    std::size_t entries;
    std::size_t pagesEach;  // pages of 512 bytes in each entry
  };
  const Chain chains[] = {
      {"one entry", 1, 1},
      {"many small entries", 300, 1},
      {"entries of many pages", 30, 200},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    const Bytes primary = Dirty(Hive(kKey1, kFiller));
    std::vector<LogEntry> entries;
    for (std::size_t i = 0; i < c.entries; ++i) {
      LogEntry entry;
      entry.sequence = static_cast<std::uint32_t>(2 + i);
      for (std::size_t p = 0; p < c.pagesEach; ++p) {
        entry.pages.push_back({static_cast<std::uint32_t>((i * 7 + p * 3) % 16 * 512), Filled(512, 3)});
      }
      entries.push_back(entry);
    }
    const Bytes log = NewLog(primary, 2, entries);
    WithLog1 given(primary, log);
    HiveRecovery& recovery = given.recovery;
    ASSERT_TRUE(given.Give());
    controlled_storage::Unlimited();
    recovery.Recover();
    const int allocations = controlled_storage::Requests();
    ASSERT_EQ(recovery.Report().state, HiveRecoveryState::kRecovered);
    EXPECT_EQ(recovery.Report().lastSequence, 1 + c.entries);
    EXPECT_LE(given.logFile.BytesRead(), log.size()) << "of a log of " << log.size() << " bytes";
    const std::uint64_t windows = (log.size() - 512 + HIVE_LOG_WINDOW - 1) / HIVE_LOG_WINDOW;
    EXPECT_LE(static_cast<std::uint64_t>(given.logFile.Reads()), 1 + windows) << "the base block, then windows";
    // The pieces of an entry (a page, or its parts in two slices) double
    // as they grow, and serve every entry; so do the page map's pages, up
    // to its first batch, and it takes the order, the heap and the runs
    // each time it lays a batch, as when it is sealed.
    const auto growths = [](std::uint64_t count) {
      int times = 1;
      for (std::uint64_t room = 16; room < count; room = 2 * room + 16) ++times;
      return times;
    };
    const std::uint64_t pages = c.entries * c.pagesEach;
    const int lays = 1 + static_cast<int>((pages - 1) / HIVE_PAGE_BATCH);
    EXPECT_LE(allocations, growths(2 * c.pagesEach) + growths(std::min<std::uint64_t>(pages, HIVE_PAGE_BATCH)) + 3 * lays);
  }
}

// What a dirty hive's recovery holds follows the pages of the hive its logs
// write, not the log: a log four times as long, whose entries write the same
// pages again and again (as a hive's busy pages are), holds no more memory
// at once, counted as the storage is handed out, and each is read once, in
// whole windows.
TEST(HiveRecoveryTest, MemoryFollowsTheHivesPagesNotTheLog) {
  const Bytes primary = Dirty(Hive(kKey1, kFiller));
  // Pages of 256 bytes, so that an entry is 512 bytes, scattered over the
  // bins a prime apart, with the hive's own bytes; the last entry brings
  // the key.
  const std::uint64_t places = (primary.size() - 4096) / 256;
  const auto logOf = [&](std::uint32_t entries) {
    std::vector<LogEntry> log;
    for (std::uint32_t i = 0; i < entries; ++i) {
      LogEntry entry;
      entry.sequence = 2 + i;
      const std::uint32_t offset = static_cast<std::uint32_t>((i * 7919) % places * 256);
      entry.pages = {{offset, Bytes(primary.begin() + 4096 + offset, primary.begin() + 4096 + offset + 256)}};
      log.push_back(entry);
    }
    LogEntry last = Entry(2 + entries, kKey2);
    last.pages = PagesFor(kKey2, kFiller);
    log.push_back(last);
    return NewLog(primary, 2, log);
  };
  struct Run {
    std::uint64_t mostHeld;
    std::uint64_t logBytes;
  };
  const auto recover = [&](const Bytes& log) {
    WithLog1 given(primary, log);
    HiveRecovery& recovery = given.recovery;
    EXPECT_TRUE(given.Give());
    controlled_storage::Unlimited();
    recovery.Recover();
    const Run run{controlled_storage::MostBytesHeld(), log.size()};
    EXPECT_EQ(recovery.Report().state, HiveRecoveryState::kRecovered);
    const std::uint64_t windows = (log.size() - 512 + HIVE_LOG_WINDOW - 1) / HIVE_LOG_WINDOW;
    EXPECT_LE(static_cast<std::uint64_t>(given.logFile.Reads()), 1 + windows) << "the base block, then windows";
    EXPECT_EQ(given.logFile.BytesRead(), log.size()) << "every byte once";
    const Finding finding = HiveFinding(recovery.Hive(), "SOFTWARE");
    EXPECT_STREQ(finding.key, kKey2);
    return run;
  };
  const Run shorter = recover(logOf(2 * HIVE_PAGE_BATCH));
  const Run longer = recover(logOf(8 * HIVE_PAGE_BATCH));
  ASSERT_GE(longer.logBytes, 3 * shorter.logBytes);
  EXPECT_LE(longer.mostHeld, shorter.mostHeld) << "of logs of " << shorter.logBytes << " and " << longer.logBytes
                                                << " bytes";
  // The page map, while it lays its pages: the runs, one for each place
  // (or a part of one in each of two slices) and the key's pages, and the
  // batch over them, as they were (in room that grew twice as large as it
  // filled, at first) and as they are laid (with room for the next batch),
  // and their numbers twice; besides them, the pieces of one entry.
  const std::uint64_t runs = 2 * places + 64;
  const std::uint64_t batch = HIVE_PAGE_BATCH + 16;
  EXPECT_LE(longer.mostHeld, (2 * batch + runs + batch) * sizeof(HivePage) +
                                 2 * (batch + runs) * sizeof(std::uint32_t) + 64 * sizeof(HivePage));
  EXPECT_EQ(controlled_storage::Outstanding(), 0);
}

// A log that claims 2 GiB of bins makes the recovered hive that long, but
// only the bytes that exist count as its room: the reader follows lists
// that lie over one another only as far as those bytes go, and its work
// keeps the bounds hive_reader.h states with B the bytes that exist.
TEST(HiveRecoveryTest, AClaimedSizeIsNoRoom) {
  Bytes primary = OverlappingListsHive(2048);
  SetTimestamp(primary, kStamp);
  SetSequences(primary, 3, 2);
  struct Claim {
    const char* name;
    std::uint32_t binsSize;
    std::vector<LogPage> pages;
    std::uint64_t held;  // bytes of the recovered hive that exist
  };
  const std::uint32_t bins = static_cast<std::uint32_t>(primary.size() - 4096);
  const Claim claims[] = {
      {"2 GiB of bins, a page of the primary's",
       0x7FFFF000,
       {{0, Bytes(primary.begin() + 4096, primary.begin() + 8192)}},
       primary.size()},
      {"2 GiB of bins, a page far past the primary", 0x7FFFF000, {{0x7FFFE000, Bytes(4096, 0)}}, primary.size() + 4096},
      {"the primary's bins", bins, {{0, Bytes(primary.begin() + 4096, primary.begin() + 8192)}}, primary.size()},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.name);
    LogEntry entry;
    entry.sequence = 2;
    entry.binsSize = c.binsSize;
    entry.pages = c.pages;
    const Bytes log = NewLog(primary, 2, {entry});
    WithLog1 given(primary, log);
    HiveRecovery& recovery = given.recovery;
    ASSERT_TRUE(given.Give());
    recovery.Recover();
    ASSERT_EQ(recovery.Report().state, HiveRecoveryState::kRecovered);
    const ByteSource hive = recovery.Hive();
    EXPECT_EQ(hive.size, std::max<std::uint64_t>(primary.size(), 4096 + std::uint64_t{c.binsSize}));
    EXPECT_EQ(hive.size - hive.holes, c.held);
    HiveReader reader(hive);
    ASSERT_EQ(reader.Open(), HiveResult::kFound);
    const std::uint64_t opened = reader.BytesRead();
    HiveKey key;
    EXPECT_EQ(reader.FindKey("Microsoft", key), HiveResult::kDamaged) << reader.Reason();
    const std::uint64_t room = std::min<std::uint64_t>(c.binsSize, c.held - 4096);
    EXPECT_LE(reader.BytesRead() - opened, 80 + (room + 4));
    EXPECT_LE(reader.CellsRead(), 1 + (room / 8 + 1));
  }
}

// Pages of one byte that no two merge cost a read of the recovered hive
// one read of each slice of 4096 bytes it covers, not one of each page.
TEST(HiveRecoveryTest, OneBytePagesCostTheirSlices) {
  const Bytes primary = Dirty(Hive(kKey1, kFiller));
  LogEntry entry;
  entry.sequence = 2;
  constexpr std::uint32_t kSpan = 16384;
  for (std::uint32_t at = 0; at < kSpan; ++at) {
    entry.pages.push_back({at ^ 1, Bytes(1, primary[4096 + (at ^ 1)])});  // neighbours swapped
  }
  const Bytes log = NewLog(primary, 2, {entry});
  WithLog1 given(primary, log);
  HiveRecovery& recovery = given.recovery;
  ASSERT_TRUE(given.Give());
  recovery.Recover();
  ASSERT_EQ(recovery.Report().state, HiveRecoveryState::kRecovered);
  const ByteSource hive = recovery.Hive();
  const int before = given.logFile.Reads();
  Bytes bytes(kSpan);
  ASSERT_EQ(hive.read(hive.context, 4096, bytes.data(), kSpan), static_cast<std::int64_t>(kSpan));
  EXPECT_EQ(bytes, Bytes(primary.begin() + 4096, primary.begin() + 4096 + kSpan));
  // The pages' bytes lie after their references, 8 bytes each, in the log.
  const std::uint64_t slices = kSpan / 4096 + 2;
  EXPECT_LE(static_cast<std::uint64_t>(given.logFile.Reads() - before), slices);
}

// A log that changed after its entries were checked reads as a read error
// where the reader meets the change, never as bytes no hash covered.
TEST(HiveRecoveryTest, ALogChangedAfterItsCheckIsAReadError) {
  const Bytes primary = Dirty(Hive(kKey1));
  Bytes log = NewLog(primary, 2, {Entry(2, kKey2)});
  const Bytes changed = NewLog(primary, 2, {Entry(2, kKey3)});  // the same pages, the key's bytes other
  ASSERT_EQ(changed.size(), log.size());
  MemoryHiveFile primaryFile(primary);
  MemoryHiveFile logFile(log);  // reads `log` as it stands at each read
  HiveRecovery recovery(primaryFile.Seam());
  ASSERT_TRUE(recovery.Inspect());
  recovery.Found(kNames[0], nullptr, nullptr);
  recovery.Give(HiveLogKind::kLog1, logFile.Seam());
  recovery.Recover();
  ASSERT_EQ(recovery.Report().state, HiveRecoveryState::kRecovered);
  std::copy(changed.begin(), changed.end(), log.begin());
  const Finding finding = HiveFinding(recovery.Hive(), "SOFTWARE");
  EXPECT_EQ(finding.state, FindingState::kUnreadable) << finding.key;
  EXPECT_STREQ(finding.reason, "SOFTWARE: the file cannot be read");
}

// No memory for the page map: nothing is applied, and the hive is read as
// it stands, with its warning. 300 entries of a page each: enough that the
// map grows five times.
TEST(HiveRecoveryTest, NoMemoryAppliesNothing) {
  for (int granted : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(granted);
    const Bytes primary = Dirty(Hive(kKey1, kFiller));
    std::vector<LogEntry> entries;
    for (std::uint32_t i = 0; i < 300; ++i) {
      LogEntry entry;
      entry.sequence = 2 + i;
      entry.pages = {{i * 512 % 8192, Filled(512, 1)}};
      entries.push_back(entry);
    }
    entries.back().pages = PagesFor(kKey2, kFiller);
    const Bytes log = NewLog(primary, 2, entries);
    WithLog1 given(primary, log);
    HiveRecovery& recovery = given.recovery;
    ASSERT_TRUE(given.Give());
    {
      ScopedStorageLimit limit(granted);
      recovery.Recover();
    }
    EXPECT_EQ(recovery.Report().state, HiveRecoveryState::kUnrecovered);
    EXPECT_EQ(recovery.Report().logs[kLog1].outcome, Outcome::kNoMemory);
    const Finding finding = HiveFinding(recovery.Hive(), "SOFTWARE");
    ASSERT_EQ(finding.state, FindingState::kKey);
    EXPECT_STREQ(finding.key, kKey1);
    EXPECT_NE(finding.warning[0], 0);
  }
  EXPECT_EQ(controlled_storage::Outstanding(), 0);
}

// A log that stops answering is not used; a page that cannot be read
// later is a read error, never bytes of the primary in its place.
TEST(HiveRecoveryTest, ReadErrors) {
  const Bytes primary = Dirty(Hive(kKey1));
  const Bytes log1 = NewLog(primary, 2, {Entry(2, kKey3)});
  const Bytes log2 = NewLog(primary, 3, {Entry(3, kKey2), Entry(4, kKey2)});
  struct Failure {
    const char* name;
    int log1From;  // the read of LOG1 from which on it fails; -1: never
    int log2From;
    std::array<Outcome, 2> outcomes;
    const char* key;
  };
  const Failure failures[] = {
      {"LOG1's base block: LOG2 alone follows the hive", 0, -1, {Outcome::kUnreadable, kApplied}, kKey2},
      {"LOG1's entry", 1, -1, {Outcome::kUnreadable, Outcome::kGap}, kKey1},
      {"LOG2's base block", -1, 0, {kApplied, Outcome::kUnreadable}, kKey3},
      {"LOG2's entries", -1, 1, {kApplied, Outcome::kUnreadable}, kKey3},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    MemoryHiveFile primaryFile(primary);
    MemoryHiveFile logFiles[2] = {MemoryHiveFile(log1), MemoryHiveFile(log2)};
    logFiles[0].FailFrom(f.log1From);
    logFiles[1].FailFrom(f.log2From);
    HiveRecovery recovery(primaryFile.Seam());
    ASSERT_TRUE(recovery.Inspect());
    recovery.Found(kNames[0], kNames[1], nullptr);
    recovery.Give(HiveLogKind::kLog1, logFiles[0].Seam());
    recovery.Give(HiveLogKind::kLog2, logFiles[1].Seam());
    recovery.Recover();
    EXPECT_EQ(recovery.Report().logs[kLog1].outcome, f.outcomes[0]);
    EXPECT_EQ(recovery.Report().logs[kLog2].outcome, f.outcomes[1]);
    logFiles[0].FailFrom(-1);
    logFiles[1].FailFrom(-1);
    const Finding finding = HiveFinding(recovery.Hive(), "SOFTWARE");
    ASSERT_EQ(finding.state, FindingState::kKey) << finding.reason;
    EXPECT_STREQ(finding.key, f.key);
  }

  // Recovered, then the log fails under the reader.
  WithLog1 given(primary, log1);
  HiveRecovery& recovery = given.recovery;
  ASSERT_TRUE(given.Give());
  recovery.Recover();
  ASSERT_EQ(recovery.Report().state, HiveRecoveryState::kRecovered);
  given.logFile.FailFrom(0);
  const Finding finding = HiveFinding(recovery.Hive(), "SOFTWARE");
  EXPECT_EQ(finding.state, FindingState::kUnreadable);
  EXPECT_STREQ(finding.reason, "SOFTWARE: the file cannot be read");
}

// A log of the chain that could not be opened or read leaves the hive
// recovered as far as the others go, and the finding says which log is
// missing and why: the key shown may be out of date.
TEST(HiveRecoveryTest, APartialRecoverySaysSo) {
  const Bytes primary = Dirty(Hive(kKey1));
  const Bytes log1 = NewLog(primary, 2, {Entry(2, kKey3), Entry(3, kKey3), Entry(4, kKey3), Entry(5, kKey3)});
  const Bytes log2 = NewLog(primary, 6, {Entry(6, kKey2), Entry(7, kKey2)});
  const std::string stale = ": newer changes to the registry may be missing, and the key shown may be out of date";
  struct Missing {
    const char* name;
    FileError log1Error;  // kNone: opened
    FileError log2Error;
    int log2FailsFrom;  // the read of LOG2 from which on it fails; -1: never
    const char* key;
    std::uint32_t last;
    std::string warning;
  };
  const Missing cases[] = {
      {"both logs", FileError::kNone, FileError::kNone, -1, kKey2, 7, ""},
      {"LOG2 denied", FileError::kNone, FileError::kPermissionDenied, -1, kKey3, 5,
       "SOFTWARE.LOG2: permission denied" + stale},
      {"LOG2 not a regular file", FileError::kNone, FileError::kNotARegularFile, -1, kKey3, 5,
       "SOFTWARE.LOG2: not a regular file" + stale},
      {"LOG2 held open", FileError::kNone, FileError::kInUse, -1, kKey3, 5,
       "SOFTWARE.LOG2: the file is open in another program: close it and try again" + stale},
      {"LOG2 fails part way", FileError::kNone, FileError::kNone, 1, kKey3, 5,
       "SOFTWARE.LOG2: the file cannot be read" + stale},
      {"LOG2 fails at once", FileError::kNone, FileError::kNone, 0, kKey3, 5,
       "SOFTWARE.LOG2: the file cannot be read" + stale},
      {"LOG1 denied: LOG2 alone follows the hive", FileError::kPermissionDenied, FileError::kNone, -1, kKey2, 7,
       "SOFTWARE.LOG1: permission denied" + stale},
      {"neither", FileError::kPermissionDenied, FileError::kInUse, -1, kKey1, 0,
       "the hive is dirty and its logs could not be used: SOFTWARE.LOG1: permission denied; SOFTWARE.LOG2: the file "
       "is open in another program: close it and try again"},
  };
  for (const Missing& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHiveFile primaryFile(primary);
    MemoryHiveFile logFiles[2] = {MemoryHiveFile(log1), MemoryHiveFile(log2)};
    logFiles[1].FailFrom(c.log2FailsFrom);
    HiveRecovery recovery(primaryFile.Seam());
    ASSERT_TRUE(recovery.Inspect());
    recovery.Found(kNames[0], kNames[1], nullptr);
    const FileError errors[2] = {c.log1Error, c.log2Error};
    for (std::size_t i = 0; i < 2; ++i) {
      const HiveLogKind kind = static_cast<HiveLogKind>(i);
      if (errors[i] == FileError::kNone) {
        recovery.Give(kind, logFiles[i].Seam());
      } else {
        recovery.CouldNotOpen(kind, errors[i]);
      }
    }
    recovery.Recover();
    logFiles[1].FailFrom(-1);
    EXPECT_EQ(recovery.Report().lastSequence, c.last);
    const Finding finding = HiveFinding(recovery.Hive(), "SOFTWARE", &recovery.Report());
    ASSERT_EQ(finding.state, FindingState::kKey) << finding.reason;
    EXPECT_STREQ(finding.key, c.key);
    EXPECT_EQ(finding.warning, c.warning);
  }
}

TEST(HiveRecoveryTest, Summaries) {
  struct Summary {
    const char* name;
    std::function<Files()> files;
    const char* text;
  };
  const Summary summaries[] = {
      {"recovered from both logs",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         return Files{primary, {NewLog(primary, 2, {Entry(2, kKey3)}), NewLog(primary, 3, {Entry(3, kKey2)})}};
       },
       "the hive was dirty and was recovered from SOFTWARE.LOG1 and SOFTWARE.LOG2 (new format, sequence numbers 2 "
       "to 3)"},
      {"recovered from one entry",
       [] {
         return Files{Dirty(Hive(kKey1)), {std::nullopt, NewLog(Dirty(Hive(kKey1)), 2, {Entry(2, kKey2)})}};
       },
       "the hive was dirty and was recovered from SOFTWARE.LOG2 (new format, sequence number 2)"},
      {"recovered from an old log",
       [] {
         return Files{Dirty(Hive(kKey1)), {std::nullopt, std::nullopt, OldLog(Dirty(Hive(kKey1)), 7, kKey2)}};
       },
       "the hive was dirty and was recovered from SOFTWARE.LOG (old format, sequence number 7)"},
      {"a damaged base block recovered",
       [] {
         Bytes primary = Hive(kKey1);
         primary[508] ^= 1;
         return Files{primary, {NewLog(primary, 6, {Entry(6, kKey2)})}};
       },
       "the hive's base block was damaged and was recovered from SOFTWARE.LOG1 (new format, sequence number 6)"},
      {"logs that could not be used",
       [] {
         const Bytes primary = Dirty(Hive(kKey1));
         LogBaseBlock other = LogBase(2);
         other.timestamp = 3;
         return Files{primary, {NewFormatLog(primary, other, {Entry(2, kKey2)}), Bytes()}};
       },
       "the hive is dirty and its logs could not be used: SOFTWARE.LOG1 belongs to another hive; SOFTWARE.LOG2 is "
       "empty"},
      {"a missing log is not named",
       [] {
         return Files{Dirty(Hive(kKey1)), {std::nullopt, NewLog(Dirty(Hive(kKey1)), 1, {Entry(1, kKey2)})}};
       },
       "the hive is dirty and its logs could not be used: SOFTWARE.LOG2 is already in the hive"},
      {"no logs", [] { return Files{Dirty(Hive(kKey1))}; }, "the hive is dirty and has no logs beside it"},
      {"a damaged base block without logs",
       [] {
         Bytes primary = Hive(kKey1);
         primary[508] ^= 1;
         return Files{primary};
       },
       "the hive's base block is damaged and has no logs beside it"},
  };
  for (const Summary& s : summaries) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Recover(s.files()).summary, s.text);
  }
  HiveRecoveryReport cut;
  cut.state = HiveRecoveryState::kUnrecovered;
  cut.logs[kLog1] = {"SOFTWARE.LOG1", Outcome::kOtherHive};
  char small[24];
  TextWriter out(small, sizeof small);
  DescribeHiveRecovery(cut, out);
  EXPECT_STREQ(small, "the hive is dirty and i");
}

// A hive's finding names the logs applied in the order of their first
// entries, serially after the report's first sequence number; of two that
// start at one number, the earlier kind first. Logs not applied, or without
// a name, are left out.
TEST(HiveRecoveryTest, TheFindingNamesTheLogsInTheOrderApplied) {
  struct Order {
    const char* name;
    std::uint32_t firstSequence;
    std::array<std::uint32_t, HIVE_LOG_KINDS> firstApplied;
    std::array<bool, HIVE_LOG_KINDS> applied;
    std::vector<std::string> names;
  };
  const Order orders[] = {
      {"LOG1 then LOG2", 2, {2, 3, 0}, {true, true, false}, {kNames[0], kNames[1]}},
      {"LOG2 then LOG1", 2, {3, 2, 0}, {true, true, false}, {kNames[1], kNames[0]}},
      {"across the wrap", 0xFFFFFFFF, {0, 0xFFFFFFFF, 0}, {true, true, false}, {kNames[1], kNames[0]}},
      {"LOG2 alone", 2, {0, 2, 0}, {false, true, false}, {kNames[1]}},
      {"the old log alone", 7, {0, 0, 7}, {false, false, true}, {kNames[2]}},
      {"all three, the last kind first", 5, {7, 6, 5}, {true, true, true}, {kNames[2], kNames[1], kNames[0]}},
      {"all three, in the middle", 5, {6, 5, 7}, {true, true, true}, {kNames[1], kNames[0], kNames[2]}},
      {"one start shared", 5, {6, 5, 5}, {true, true, true}, {kNames[1], kNames[2], kNames[0]}},
      {"every start shared", 5, {5, 5, 5}, {true, true, true}, {kNames[0], kNames[1], kNames[2]}},
  };
  const Bytes bytes = Hive(kKey1);
  MemoryHiveFile hive(bytes);
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    HiveRecoveryReport report;
    report.state = HiveRecoveryState::kRecovered;
    report.format = HiveLogFormat::kNew;
    report.firstSequence = order.firstSequence;
    report.lastSequence = order.firstSequence + 9;
    for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
      report.logs[i].name = kNames[i];
      report.logs[i].outcome = order.applied[i] ? kApplied : Outcome::kOtherHive;
      report.logs[i].firstApplied = order.firstApplied[i];
    }
    const Finding finding = HiveFinding(hive.Seam(), "SOFTWARE", &report);
    ASSERT_EQ(finding.state, FindingState::kKey);
    EXPECT_TRUE(finding.recovery.applied);
    EXPECT_EQ(finding.recovery.format, RecoveryFormat::kNew);
    EXPECT_EQ(finding.recovery.first, order.firstSequence);
    EXPECT_EQ(finding.recovery.last, order.firstSequence + 9);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < finding.recovery.logCount; ++i) names.emplace_back(finding.recovery.logs[i]);
    EXPECT_EQ(names, order.names);
  }
  // An applied log the caller gave no name is not named.
  HiveRecoveryReport report;
  report.state = HiveRecoveryState::kRecovered;
  report.logs[0] = {nullptr, kApplied};
  report.logs[1] = {kNames[1], kApplied};
  const Finding finding = HiveFinding(hive.Seam(), "SOFTWARE", &report);
  ASSERT_EQ(finding.recovery.logCount, 1u);
  EXPECT_STREQ(finding.recovery.logs[0], kNames[1]);
  // Nothing recovered: no facts of a recovery.
  report.state = HiveRecoveryState::kNotNeeded;
  EXPECT_FALSE(HiveFinding(hive.Seam(), "SOFTWARE", &report).recovery.applied);
}

TEST(HiveRecoveryTest, EveryOutcomeHasWords) {
  for (int i = 0; i <= static_cast<int>(Outcome::kNoMemory); ++i) {
    const char* words = HiveLogOutcomeWords(static_cast<Outcome>(i));
    SCOPED_TRACE(words);
    EXPECT_STRNE(words, "could not be used");
    for (int j = 0; j < i; ++j) EXPECT_STRNE(words, HiveLogOutcomeWords(static_cast<Outcome>(j)));
  }
}

TEST(HiveRecoveryTest, LogNames) {
  struct Name {
    const char* hive;
    const char* entry;
    std::optional<HiveLogKind> kind;
  };
  const Name names[] = {
      {"SOFTWARE", "SOFTWARE.LOG1", HiveLogKind::kLog1},
      {"SOFTWARE", "software.log2", HiveLogKind::kLog2},
      {"software", "SOFTWARE.LOG", HiveLogKind::kLog},
      {"Software", "sOfTwArE.lOg1", HiveLogKind::kLog1},
      {"SOFTWARE", "SOFTWARE", std::nullopt},
      {"SOFTWARE", "SOFTWARE.LOG3", std::nullopt},
      {"SOFTWARE", "SOFTWARE.LOG1.bak", std::nullopt},
      {"SOFTWARE", "SOFTWARE.LOG1 ", std::nullopt},
      {"SOFTWARE", "SYSTEM.LOG1", std::nullopt},
      {"SOFTWARE", "SOFTWAREX.LOG1", std::nullopt},
      {"SOFTWARE", "SOFTWAR.LOG1", std::nullopt},
      {"", ".LOG1", std::nullopt},
      {"SOFTWARE", "", std::nullopt},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(std::string(n.hive) + " / " + n.entry);
    HiveLogKind kind = HiveLogKind::kLog;
    const bool is = HiveLogKindOf(n.hive, n.entry, kind);
    EXPECT_EQ(is, n.kind.has_value());
    if (n.kind) {
      EXPECT_EQ(kind, *n.kind);
    }
  }
}

}  // namespace
