// Writes dirty SOFTWARE hives with logs shaped to make recovery or the read
// after it expensive, one folder each, for measuring the programs on them
// (bench/measure, bench/wine_run_cost.sh):
//   make_hostile_logs DIR
// DIR/claim-2g: one entry that claims 2 GiB of hive bins, over a hive of
// lists that lie over one another; DIR/pages-4k, pages-64k, pages-128k: one
// entry whose pages cover the same 128 KiB (or 64 KiB) of bins in pages of
// 4 KiB or of one byte, each pair of neighbours swapped so that none merge;
// DIR/entries-4095: 4,095 entries of 512 bytes, as a 2 MiB log of small
// flushes holds.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hive_log_writer.h"
#include "key_field.h"
#include "record_hive_builder.h"
#include "software_hive.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes DirtySoftwareHive(std::size_t filler) {
  SoftwareLayout layout;
  layout.fillerAfter = filler;
  layout.value = ProductIdBlob(3, 164, 52, EncodeKeyField("7CFYR-2KVTG-W9QXM-H4D36-BJP8T"));
  layout.currentBuild = "7601";
  Bytes hive = BuildSoftwareHive(layout).file;
  SetSequences(hive, 3, 2);
  return hive;
}

LogPage Own(const Bytes& hive, std::uint32_t offset, std::uint32_t length) {
  const auto from = hive.begin() + static_cast<std::ptrdiff_t>(4096 + offset);
  return LogPage{offset, Bytes(from, from + length)};
}

bool Write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool Folder(const std::filesystem::path& dir, const char* name, const Bytes& hive, const Bytes& log) {
  const std::filesystem::path folder = dir / name;
  std::filesystem::create_directories(folder);
  const bool written = Write(folder / "SOFTWARE", hive) && Write(folder / "SOFTWARE.LOG1", log);
  if (written) std::printf("%s: %zu + %zu bytes\n", folder.c_str(), hive.size(), log.size());
  return written;
}

// One entry of pages of `page` bytes over the first `span` bytes of bins.
Bytes Pages(const Bytes& hive, std::uint32_t span, std::uint32_t page) {
  LogEntry entry;
  entry.sequence = 2;
  for (std::uint32_t at = 0; at < span; at += page) entry.pages.push_back(Own(hive, at, page));
  for (std::size_t i = 0; i + 1 < entry.pages.size(); i += 2) std::swap(entry.pages[i], entry.pages[i + 1]);
  return NewFormatLog(hive, LogBase(2), {entry});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_hostile_logs DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];

  Bytes lists = OverlappingListsHive(8192);
  SetSequences(lists, 3, 2);
  LogEntry claims;
  claims.sequence = 2;
  claims.binsSize = 0x7FFFF000;
  claims.pages.push_back(Own(lists, 0, 4096));

  const Bytes hive = DirtySoftwareHive(128 * 1024 + 8192);
  std::vector<LogEntry> small;
  for (std::uint32_t i = 0; i < 4095; ++i) {
    LogEntry entry;
    entry.sequence = 2 + i;
    entry.pages.push_back(Own(hive, (i * 8) % 8192, 8));
    small.push_back(entry);
  }

  const bool written = Folder(dir, "claim-2g", lists, NewFormatLog(lists, LogBase(2), {claims})) &&
                       Folder(dir, "pages-4k", hive, Pages(hive, 128 * 1024, 4096)) &&
                       Folder(dir, "pages-64k", hive, Pages(hive, 64 * 1024, 1)) &&
                       Folder(dir, "pages-128k", hive, Pages(hive, 128 * 1024, 1)) &&
                       Folder(dir, "entries-4095", hive, NewFormatLog(hive, LogBase(2), small));
  return written ? 0 : 1;
}
