// Writes the recovery fuzz target's first inputs: dirty hives with logs of
// both formats, laid out field by field, in the target's input form (a
// flags byte, then the primary, .LOG1, .LOG2 and .LOG, each a 32-bit length
// and its bytes).
//   make_recovery_seeds DIR
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hive_log_writer.h"
#include "key_field.h"
#include "record_hive_builder.h"
#include "software_hive.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hive(const char* key) {
  SoftwareLayout layout;
  layout.value = ProductIdBlob(3, 164, 52, EncodeKeyField(key));
  layout.currentBuild = "7601";
  Bytes hive = BuildSoftwareHive(layout).file;
  SetTimestamp(hive, 0x01D9A1B2C3D4E5F6);
  return hive;
}

const char* const kKeys[] = {"7CFYR-2KVTG-W9QXM-H4D36-BJP8T", "FRF6J-7299F-63MVX-GGP2G-G8VMC",
                             "PQRTV-WXY23-4678B-CDFGH-JKMPQ"};

LogEntry Entry(std::uint32_t sequence, int key) {
  LogEntry entry;
  entry.sequence = sequence;
  entry.pages = WithBytesOf(ChangedPages(Hive(kKeys[0]), Hive(kKeys[1])), Hive(kKeys[key]));
  return entry;
}

Bytes Dirty(Bytes hive, std::uint32_t primary, std::uint32_t secondary) {
  SetSequences(hive, primary, secondary);
  return hive;
}

struct Seed {
  const char* name;
  std::uint8_t flags;
  Bytes primary;
  std::optional<Bytes> logs[3];
};

bool Write(const std::string& dir, const Seed& seed) {
  Bytes input{seed.flags};
  const auto section = [&input](const std::optional<Bytes>& bytes) {
    const std::size_t size = bytes ? (bytes->empty() ? 1 : bytes->size()) : 0;
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    if (bytes && bytes->empty()) input.push_back(0);
    if (bytes) input.insert(input.end(), bytes->begin(), bytes->end());
  };
  section(seed.primary);
  for (const std::optional<Bytes>& log : seed.logs) section(log);
  std::ofstream out(dir + "/seed-recovery-" + seed.name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_recovery_seeds DIR\n");
    return 2;
  }
  constexpr std::uint8_t kFixAll = 0x1F;
  const Bytes clean = Hive(kKeys[0]);
  const Bytes dirty = Dirty(clean, 3, 2);
  Bytes damaged = clean;
  damaged[508] ^= 0x5A;
  Bytes grown = Hive(kKeys[1]);
  grown.resize(grown.size() + 8192, 0);
  SetBinsSize(grown, static_cast<std::uint32_t>(grown.size() - 4096));
  LogEntry grows;
  grows.sequence = 2;
  grows.binsSize = static_cast<std::uint32_t>(grown.size() - 4096);
  grows.pages = ChangedPages(dirty, grown);

  // A log that claims 2 GiB of bins over a hive of lists that lie over one
  // another: what the reader may follow is bounded by the bytes that exist.
  Bytes lists = OverlappingListsHive(3000, 8192);
  SetTimestamp(lists, 0x01D9A1B2C3D4E5F6);
  SetSequences(lists, 3, 2);
  LogEntry claims;
  claims.sequence = 2;
  claims.binsSize = 0x7FFFF000;
  claims.pages = {{0, Bytes(lists.begin() + 4096, lists.begin() + 8192)}};

  const Seed seeds[] = {
      {"claims-2-gib", kFixAll, lists, {NewFormatLog(lists, LogBase(2), {claims})}},
      {"split-chain",
       kFixAll,
       dirty,
       {NewFormatLog(dirty, LogBase(2), {Entry(2, 2)}), NewFormatLog(dirty, LogBase(3), {Entry(3, 0), Entry(4, 1)})}},
      {"split-chain-unfixed",
       0,
       dirty,
       {NewFormatLog(dirty, LogBase(3), {Entry(3, 2), Entry(4, 1)}), NewFormatLog(dirty, LogBase(2), {Entry(2, 0)})}},
      {"wrapped",
       kFixAll,
       Dirty(clean, 0, 0xFFFFFFFF),
       {NewFormatLog(dirty, LogBase(0), {Entry(0, 1)}),
        NewFormatLog(dirty, LogBase(0xFFFFFFFF), {Entry(0xFFFFFFFF, 2)})}},
      {"old-dot-log",
       kFixAll,
       dirty,
       {std::nullopt, std::nullopt, OldFormatLog(dirty, LogBase(3, 1), Entry(0, 1).pages)}},
      {"old-beside-new",
       kFixAll,
       dirty,
       {OldFormatLog(dirty, LogBase(3, 1), Entry(0, 2).pages), NewFormatLog(dirty, LogBase(2), {Entry(2, 1)})}},
      {"damaged-base-block",
       kFixAll & ~1,
       damaged,
       {NewFormatLog(clean, LogBase(5), {Entry(5, 2)}), NewFormatLog(clean, LogBase(6), {Entry(6, 1)})}},
      {"clean-with-logs",
       kFixAll,
       clean,
       {NewFormatLog(clean, LogBase(1), {Entry(1, 1)}), Bytes(),
        OldFormatLog(clean, LogBase(1, 1), Entry(0, 2).pages)}},
      {"grows", kFixAll, dirty, {NewFormatLog(dirty, LogBase(2), {grows}, 4096)}},
  };
  for (const Seed& seed : seeds) {
    if (!Write(argv[1], seed)) return 1;
  }
  return 0;
}
