// Makes a dirty copy of a hive, and a transaction log beside it, for the
// benchmark of the offline program on a hive that Windows did not finish
// writing:
//   make_dirty_hive HIVE FOLDER [LOG_MB]
// FOLDER/SOFTWARE is HIVE with its sequence numbers apart (3 and 2), and
// FOLDER/SOFTWARE.LOG1 a new-format log of about LOG_MB megabytes (default
// 32) of entries from sequence number 2 on, each a page of 4 KiB from all
// over the hive bins, as they stand: the recovered hive is the hive, and
// its key the same, so the benchmark measures the logs' cost alone.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hive_log_writer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_dirty_hive HIVE FOLDER [LOG_MB]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  LogBytes hive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (hive.size() < 2 * 4096) {
    std::fprintf(stderr, "make_dirty_hive: %s is no hive\n", argv[1]);
    return 1;
  }
  const std::size_t logBytes = static_cast<std::size_t>(argc > 3 ? std::atoi(argv[3]) : 32) * 1024 * 1024;
  const std::size_t pages = (hive.size() - 4096) / 4096;
  const std::size_t entries = logBytes / (4096 + 512);
  SetSequences(hive, 3, 2);

  std::vector<LogEntry> log;
  for (std::size_t i = 0; i < entries; ++i) {
    LogEntry entry;
    entry.sequence = static_cast<std::uint32_t>(2 + i);
    const std::size_t page = (i * 7919) % pages;  // scattered over the bins, a prime apart
    LogPage logged;
    logged.offset = static_cast<std::uint32_t>(page * 4096);
    logged.bytes.assign(hive.begin() + static_cast<std::ptrdiff_t>(4096 + page * 4096),
                        hive.begin() + static_cast<std::ptrdiff_t>(4096 + page * 4096 + 4096));
    entry.pages.push_back(std::move(logged));
    log.push_back(std::move(entry));
  }
  LogBaseBlock base;
  base.sequence = 2;
  const LogBytes bytes = NewFormatLog(hive, base, log);
  const std::string folder = argv[2];
  std::ofstream(folder + "/SOFTWARE", std::ios::binary)
      .write(reinterpret_cast<const char*>(hive.data()), static_cast<std::streamsize>(hive.size()));
  std::ofstream(folder + "/SOFTWARE.LOG1", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::printf("%s/SOFTWARE and SOFTWARE.LOG1: %zu entries, %zu bytes\n", folder.c_str(), log.size(), bytes.size());
  return 0;
}
