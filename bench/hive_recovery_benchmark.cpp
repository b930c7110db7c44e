// What recovering a dirty hive from its logs costs, and what reading the
// recovered hive then costs, on logs shaped to make either expensive: a
// claim of 2 GiB of hive bins, entries of one-byte pages that cannot be
// merged, many small entries, the same pages written again and again. Each
// case reports, beside the time, the reads and bytes it asked of the log,
// the most bytes of storage the recovery held at once (counted as the
// storage is handed out), and the bytes and cells the hive reader took
// through the recovered hive, so that a 128 k-page log can be set beside a
// log of 4 KiB pages, and a long log beside a short one.
//   hive_recovery_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "controlled_storage.h"
#include "findings/hive_finding.h"
#include "hive/hive_reader.h"
#include "hive/logs/hive_recovery.h"
#include "hive_log_writer.h"
#include "key_field.h"
#include "memory_hive_file.h"
#include "record_hive_builder.h"
#include "software_hive.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kStamp = 0x01D9A1B2C3D4E5F6;

// A dirty SOFTWARE hive with `filler` bytes of cells after its path.
Bytes DirtySoftwareHive(std::size_t filler) {
  SoftwareLayout layout;
  layout.fillerAfter = filler;
  layout.value = ProductIdBlob(3, 164, 52, EncodeKeyField("7CFYR-2KVTG-W9QXM-H4D36-BJP8T"));
  layout.currentBuild = "7601";
  Bytes hive = BuildSoftwareHive(layout).file;
  SetTimestamp(hive, kStamp);
  SetSequences(hive, 3, 2);
  return hive;
}

// `hive`'s own bytes at `offset` of its bins, `length` of them.
LogPage Own(const Bytes& hive, std::uint32_t offset, std::uint32_t length) {
  const auto from = hive.begin() + static_cast<std::ptrdiff_t>(4096 + offset);
  return LogPage{offset, Bytes(from, from + length)};
}

struct Cost {
  std::uint64_t logReads = 0;
  std::uint64_t logBytes = 0;
  std::uint64_t readerBytes = 0;
  std::uint64_t readerCells = 0;
  std::uint64_t readLogReads = 0;  // of them, while the reader read the recovered hive
  std::uint64_t mostHeld = 0;      // bytes of storage the recovery held at once
  bool recovered = false;
};

// Recovers `primary` with `log` as its .LOG1 and reads CurrentVersion's
// DigitalProductId through the recovered hive.
Cost RecoverAndRead(const Bytes& primary, const Bytes& log) {
  MemoryHiveFile primaryFile(primary);
  MemoryHiveFile logFile(log);
  HiveRecovery recovery(primaryFile.Seam());
  controlled_storage::Unlimited();
  if (recovery.Inspect()) {
    recovery.Found("SOFTWARE.LOG1", nullptr, nullptr);
    recovery.Give(HiveLogKind::kLog1, logFile.Seam());
    recovery.Recover();
  }
  const std::uint64_t mostHeld = controlled_storage::MostBytesHeld();
  const int recoveryReads = logFile.Reads();
  HiveReader reader(recovery.Hive());
  HiveKey key;
  if (reader.Open() == HiveResult::kFound && reader.FindKey(HIVE_CURRENT_VERSION, key) == HiveResult::kFound) {
    std::uint32_t type = 0;
    ByteBuffer data;
    std::uint64_t size = 0;
    benchmark::DoNotOptimize(reader.ReadValue(key, "DigitalProductId", type, data, size));
  }
  return Cost{static_cast<std::uint64_t>(logFile.Reads()),
              logFile.BytesRead(),
              reader.BytesRead(),
              reader.CellsRead(),
              static_cast<std::uint64_t>(logFile.Reads() - recoveryReads),
              mostHeld,
              recovery.Report().state == HiveRecoveryState::kRecovered};
}

void Run(benchmark::State& state, const Bytes& primary, const Bytes& log) {
  Cost cost;
  for (auto _ : state) cost = RecoverAndRead(primary, log);
  state.counters["log_reads"] = static_cast<double>(cost.logReads);
  state.counters["log_bytes"] = static_cast<double>(cost.logBytes);
  state.counters["reader_bytes"] = static_cast<double>(cost.readerBytes);
  state.counters["reader_cells"] = static_cast<double>(cost.readerCells);
  state.counters["read_log_reads"] = static_cast<double>(cost.readLogReads);
  state.counters["most_bytes_held"] = static_cast<double>(cost.mostHeld);
  state.counters["recovered"] = cost.recovered ? 1 : 0;
  state.counters["files_bytes"] = static_cast<double>(primary.size() + log.size());
}

// One entry whose pages cover the first `span` bytes of the bins in pages
// of `page` bytes. `merging`: in the order of the bins, so that each page
// follows the one before it in the log too; else each pair of neighbours
// swapped, so that no two pages in the log are neighbours in the hive.
void BM_Pages(benchmark::State& state, std::uint32_t page, bool merging) {
  const std::uint32_t span = 128 * 1024;
  const Bytes primary = DirtySoftwareHive(span + 8192);
  LogEntry entry;
  entry.sequence = 2;
  for (std::uint32_t at = 0; at < span; at += page) entry.pages.push_back(Own(primary, at, page));
  if (!merging) {
    for (std::size_t i = 0; i + 1 < entry.pages.size(); i += 2) std::swap(entry.pages[i], entry.pages[i + 1]);
  }
  const Bytes log = NewFormatLog(primary, LogBase(2), {entry});
  state.counters["pages"] = static_cast<double>(entry.pages.size());
  Run(state, primary, log);
}
BENCHMARK_CAPTURE(BM_Pages, 4KiB_pages, 4096, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pages, 128k_one_byte_pages_in_order, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pages, 128k_one_byte_pages_swapped, 1, false)->Unit(benchmark::kMillisecond);

// 64 k one-byte pages, each its own entry's: no two from one entry.
void BM_OneBytePagesInEntries(benchmark::State& state) {
  const std::uint32_t pages = static_cast<std::uint32_t>(state.range(0));
  const Bytes primary = DirtySoftwareHive(pages + 8192);
  std::vector<LogEntry> entries;
  for (std::uint32_t i = 0; i < pages; i += 16) {
    LogEntry entry;
    entry.sequence = 2 + i / 16;
    for (std::uint32_t k = 0; k < 16 && i + k < pages; ++k) entry.pages.push_back(Own(primary, (i + k) ^ 1, 1));
    entries.push_back(entry);
  }
  const Bytes log = NewFormatLog(primary, LogBase(2), entries);
  Run(state, primary, log);
}
BENCHMARK(BM_OneBytePagesInEntries)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// A log of `entries` entries of 512 bytes, each a page of 8 bytes: the
// reads a log of many small entries costs.
void BM_SmallEntries(benchmark::State& state) {
  const std::uint32_t count = static_cast<std::uint32_t>(state.range(0));
  const Bytes primary = DirtySoftwareHive(8192);
  std::vector<LogEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    LogEntry entry;
    entry.sequence = 2 + i;
    entry.pages.push_back(Own(primary, (i * 8) % 8192, 8));
    entries.push_back(entry);
  }
  const Bytes log = NewFormatLog(primary, LogBase(2), entries);
  state.counters["entries"] = static_cast<double>(count);
  Run(state, primary, log);
}
BENCHMARK(BM_SmallEntries)->Arg(4095)->Unit(benchmark::kMillisecond);

// A log of `entries` entries of one 4 KiB page each, the pages a prime
// apart over 256 KiB of bins, as make_dirty_hive writes them: every page
// is written again and again, so that a log four times as long holds no
// more memory.
void BM_PagesWrittenAgain(benchmark::State& state) {
  const std::uint32_t count = static_cast<std::uint32_t>(state.range(0));
  constexpr std::uint32_t kPages = 64;
  const Bytes primary = DirtySoftwareHive(kPages * 4096);
  std::vector<LogEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    LogEntry entry;
    entry.sequence = 2 + i;
    entry.pages.push_back(Own(primary, (i * 7919) % kPages * 4096, 4096));
    entries.push_back(entry);
  }
  const Bytes log = NewFormatLog(primary, LogBase(2), entries);
  state.counters["entries"] = static_cast<double>(count);
  Run(state, primary, log);
}
BENCHMARK(BM_PagesWrittenAgain)->Arg(8192)->Arg(32768)->Unit(benchmark::kMillisecond);

// A log whose one entry claims 2 GiB of hive bins, over a hive of lists
// that lie over one another: the reader may follow as many of them as the
// room of the hive lets it.
void BM_ClaimOf2GiB(benchmark::State& state) {
  Bytes primary = OverlappingListsHive(8192);
  SetTimestamp(primary, kStamp);
  SetSequences(primary, 3, 2);
  LogEntry entry;
  entry.sequence = 2;
  entry.binsSize = 0x7FFFF000;
  entry.pages.push_back(Own(primary, 0, 4096));
  const Bytes log = NewFormatLog(primary, LogBase(2), {entry});
  Run(state, primary, log);
}
BENCHMARK(BM_ClaimOf2GiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
