// Arbitrary bytes as a hive and the logs beside it, recovered and then read
// for DigitalProductId. The input is a flags byte and four sections (the
// primary, .LOG1, .LOG2, .LOG), each a 32-bit length and that many bytes; an
// empty section is a log that is not there. Flags tell the target to make
// some fields right that a mutation rarely hits: the logs' timestamps and
// checksums, the entries' sequence numbers and both hashes, the primary's
// checksum. So the fuzzer reaches the pages of valid entries and not only
// the checks in front of them.
//
// On every input:
// - no crash, hang, allocation beyond the limit, or read outside a file
//   (each file aborts on one);
// - a log is read only when the recovery asked for it, and a hive that
//   wants no logs reads as it stands whatever they hold: the logs are never
//   read, and the finding is that of the primary alone;
// - a recovered hive opens clean, and every byte read through it is that of
//   a plain painting of the applied entries (or sectors) over the primary,
//   whose own walk follows the report; a byte that neither holds ends the
//   read, in one read or in pieces;
// - a hive not recovered is the primary itself;
// - the hive reader keeps the bounds that hive_reader.h states, with B the
//   bytes of bins that the recovered hive holds (its size less its `holes`, never the
//   room a log's claim gives it), counted through the seam.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "findings/hive_finding.h"
#include "hive/hive_reader.h"
#include "hive/logs/marvin32.h"
#include "hive_recovery_words.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Bytes behind the seam that refuse, by aborting, any read that is not
// wholly inside them.
class StrictFile {
 public:
  explicit StrictFile(const Bytes& bytes) : bytes_(bytes) {}
  ByteSource Seam() { return ByteSource{Read, this, bytes_.size()}; }
  int Reads() const { return reads_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    StrictFile& file = *static_cast<StrictFile*>(context);
    Require(offset <= file.bytes_.size() && size <= file.bytes_.size() - offset);
    ++file.reads_;
    std::memcpy(into, file.bytes_.data() + offset, static_cast<std::size_t>(size));
    return static_cast<std::int64_t>(size);
  }

  const Bytes& bytes_;
  int reads_ = 0;
};

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return at + 4 > b.size() ? 0
                           : static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
                                 static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void Put(Bytes& b, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void FixChecksum(Bytes& b) {
  if (b.size() < 512) return;
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < 508; at += 4) sum ^= Get32(b, at);
  Put(b, 508, sum == 0 ? 1 : sum == 0xFFFFFFFF ? 0xFFFFFFFE : sum, 4);
}

enum Flag : std::uint8_t {
  kFixPrimaryChecksum = 1,
  kFixLogTimestamps = 2,
  kFixLogChecksums = 4,
  kFixHashes = 8,
  kRenumberEntries = 16,
};

// Walks a log's "HvLE" entries as they lie and makes the asked fields right.
void FixEntries(Bytes& log, std::uint8_t flags) {
  std::uint32_t sequence = Get32(log, 4);
  for (std::size_t at = 512; at + 40 <= log.size() && std::memcmp(&log[at], "HvLE", 4) == 0;) {
    const std::size_t size = Get32(log, at + 4);
    if (size < 40 || size > log.size() - at) break;
    if (flags & kRenumberEntries) Put(log, at + 12, sequence++, 4);
    if (flags & kFixHashes) {
      Put(log, at + 24, Marvin32Hash(HIVE_LOG_HASH_SEED, &log[at + 40], size - 40), 8);
      Put(log, at + 32, Marvin32Hash(HIVE_LOG_HASH_SEED, &log[at], 32), 8);
    }
    if (size < 512 || size % 512 != 0) break;
    at += size;
  }
}

// The recovered hive as a plain painting: bytes and whether each is known.
struct Image {
  Bytes bytes;
  std::vector<bool> known;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> painted;  // every extent painted, where it starts and ends
};

// How many bytes of the first `size` the extents cover.
std::uint64_t Covered(std::vector<std::pair<std::uint64_t, std::uint64_t>> extents, std::uint64_t size) {
  std::sort(extents.begin(), extents.end());
  std::uint64_t covered = 0;
  std::uint64_t reached = 0;
  for (const auto& [start, end] : extents) {
    const std::uint64_t from = start > reached ? start : reached;
    const std::uint64_t to = end < size ? end : size;
    if (from < to) covered += to - from;
    if (to > reached) reached = to;
  }
  return covered;
}

constexpr std::size_t kMostCompared = 1 << 20;

// Paints `length` bytes of `from` at `at` of the image, as far as it goes.
void Paint(Image& image, std::uint64_t at, const std::uint8_t* from, std::uint64_t length) {
  image.painted.emplace_back(at, at + length);
  for (std::uint64_t i = 0; i < length && at + i < image.bytes.size(); ++i) {
    image.bytes[at + i] = from[i];
    image.known[at + i] = true;
  }
}

// The applied entries of `log`, walked from its start as the report says:
// `count` entries, each a header, references and pages back to back.
void PaintEntries(Image& image, const Bytes& log, std::uint64_t count) {
  std::size_t at = 512;
  for (std::uint64_t e = 0; e < count; ++e) {
    const std::size_t size = Get32(log, at + 4);
    const std::uint32_t pages = Get32(log, at + 20);
    std::size_t data = at + 40 + 8 * std::size_t{pages};
    for (std::uint32_t p = 0; p < pages; ++p) {
      const std::uint32_t offset = Get32(log, at + 40 + 8 * p);
      const std::uint32_t length = Get32(log, at + 44 + 8 * p);
      Require(data + length <= at + size);
      Paint(image, 4096 + std::uint64_t{offset}, &log[data], length);
      data += length;
    }
    at += size;
  }
}

void PaintSectors(Image& image, const Bytes& log) {
  const std::size_t bitmap = Get32(log, 40) / 4096;
  std::size_t sector = (516 + bitmap + 511) / 512 * 512;
  for (std::size_t bit = 0; bit < 8 * bitmap; ++bit) {
    if ((log[516 + bit / 8] >> (bit % 8) & 1) == 0) continue;
    Require(sector + 512 <= log.size());
    Paint(image, 4096 + 512 * std::uint64_t{bit}, &log[sector], 512);
    sector += 512;
  }
}

Finding FindingOf(const ByteSource& file) { return HiveFinding(file, "SOFTWARE"); }

// Reads DigitalProductId through `hive`, of which `existing` bytes exist,
// as a finding does, and holds the reads to the reader's stated bounds: Open 4100 bytes; FindKey of the 3
// names at most 1 + 3 * (B / 8 + 1) cells and 80 + 3 * (B + 4) bytes;
// ReadValue at most B / 8 + 70 cells and 5 * B + 344 bytes. Every byte
// asked for through the seam counts, whether the hive gave it or not.
void CheckReaderBounds(const ByteSource& hive, std::uint64_t existing) {
  struct Counted {
    ByteSource inner;
    std::uint64_t bytes = 0;
    static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
      Counted& counted = *static_cast<Counted*>(context);
      counted.bytes += size;
      return counted.inner.read(counted.inner.context, offset, into, size);
    }
  };
  Counted counted{hive};
  HiveReader reader(ByteSource{Counted::Read, &counted, hive.size, hive.holes});
  if (reader.Open() != HiveResult::kFound) return;
  Require(counted.bytes <= 4100);
  std::uint8_t block[48] = {};
  if (hive.read(hive.context, 0, block, sizeof block) != static_cast<std::int64_t>(sizeof block)) return;
  const std::uint64_t binsSize = Get32(Bytes(block, block + sizeof block), 40);
  const std::uint64_t held = existing > 4096 ? existing - 4096 : 0;
  const std::uint64_t room = binsSize < held ? binsSize : held;
  const std::uint64_t opened = counted.bytes;
  HiveKey key;
  const HiveResult found = reader.FindKey(HIVE_CURRENT_VERSION, key);
  Require(reader.CellsRead() <= 1 + 3 * (room / 8 + 1));
  Require(counted.bytes - opened <= 80 + 3 * (room + 4));
  if (found != HiveResult::kFound) return;
  const std::uint64_t cells = reader.CellsRead();
  const std::uint64_t before = counted.bytes;
  std::uint32_t type = 0;
  ByteBuffer data;
  std::uint64_t size = 0;
  (void)reader.ReadValue(key, "DigitalProductId", type, data, size);  // only its cost matters here
  Require(reader.CellsRead() - cells <= room / 8 + 70);
  Require(counted.bytes - before <= 5 * room + 344);
}

bool SameFinding(const Finding& a, const Finding& b) {
  return a.state == b.state && std::strcmp(a.key, b.key) == 0 && std::strcmp(a.reason, b.reason) == 0 &&
         std::strcmp(a.warning, b.warning) == 0;
}

void CheckRecovered(HiveRecovery& recovery, const Bytes& primary, const std::optional<Bytes> (&logs)[3],
                    const std::uint8_t* input, std::size_t inputSize) {
  const HiveRecoveryReport& report = recovery.Report();
  const ByteSource hive = recovery.Hive();
  HiveReader reader(hive);
  if (reader.Open() == HiveResult::kFound) Require(!reader.Dirty() && !reader.ChecksumWrong());

  // The painting, from the logs the report names.
  Image image;
  const std::size_t compared = hive.size < kMostCompared ? static_cast<std::size_t>(hive.size) : kMostCompared;
  image.bytes.assign(compared, 0);
  image.known.assign(compared, false);
  Paint(image, 0, primary.data(), primary.size());
  if (report.baseBlockDamaged) {
    // The log's copy stands in for the base block, the rest of it zeros.
    const Bytes zeros(4096 - 512, 0);
    Paint(image, 512, zeros.data(), zeros.size());
  }
  std::uint32_t entries = 0;
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
    const HiveLogReport& log = report.logs[i];
    if (log.outcome != HiveLogOutcome::kApplied) continue;
    Require(logs[i].has_value() && log.format == report.format);
    if (report.format == HiveLogFormat::kOld) {
      PaintSectors(image, *logs[i]);
    } else {
      Require(log.firstApplied == log.sequence);
      entries += log.lastApplied - log.firstApplied + 1;
    }
  }
  if (report.format == HiveLogFormat::kNew) {
    Require(entries == report.lastSequence - report.firstSequence + 1);
    // In the order the chain ran: the log that starts it first.
    for (std::size_t pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
        const HiveLogReport& log = report.logs[i];
        if (log.outcome != HiveLogOutcome::kApplied || (log.firstApplied == report.firstSequence) != (pass == 0)) {
          continue;
        }
        PaintEntries(image, *logs[i], std::uint64_t{log.lastApplied - log.firstApplied} + 1);
      }
    }
  }

  // The bytes that exist, as painted: the primary's (and the base block
  // beside a damaged one) and every page applied, as far as the hive goes.
  CheckReaderBounds(hive, Covered(image.painted, hive.size));

  // One read of everything compared, then pieces sized by the input.
  Bytes whole(compared);
  const std::int64_t got = hive.read(hive.context, 0, whole.data(), compared);
  std::size_t knownRun = 0;
  while (knownRun < compared && image.known[knownRun]) ++knownRun;
  Require(got == static_cast<std::int64_t>(knownRun));
  for (std::size_t at = 512; at < knownRun; ++at) Require(whole[at] == image.bytes[at]);
  std::size_t pieceAt = 0;
  for (std::size_t at = 512, i = 0; at < compared && i < 64; ++i) {
    const std::size_t piece = 1 + (inputSize > 0 ? input[(pieceAt++) % inputSize] : 0) * 37;
    const std::size_t take = piece < compared - at ? piece : compared - at;
    Bytes bytes(take);
    const std::int64_t read = hive.read(hive.context, at, bytes.data(), take);
    std::size_t run = 0;
    while (run < take && image.known[at + run]) ++run;
    Require(read == static_cast<std::int64_t>(run));
    for (std::size_t k = 0; k < run; ++k) Require(bytes[k] == image.bytes[at + k]);
    at += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::size_t at = 1;
  std::optional<Bytes> sections[4];
  for (std::optional<Bytes>& section : sections) {
    if (size - at < 4) break;
    std::size_t length = static_cast<std::size_t>(data[at] | data[at + 1] << 8 | data[at + 2] << 16) |
                         static_cast<std::size_t>(data[at + 3]) << 24;
    at += 4;
    if (length > size - at) length = size - at;
    section = Bytes(data + at, data + at + length);
    at += length;
  }
  Bytes primary = sections[0].value_or(Bytes());
  std::optional<Bytes> logs[3] = {sections[1], sections[2], sections[3]};
  if ((flags & kFixPrimaryChecksum) != 0) FixChecksum(primary);
  for (std::optional<Bytes>& log : logs) {
    // An empty section is no file at all; one of a single byte 0, an empty file.
    if (log && log->empty()) log.reset();
    if (log && log->size() == 1 && (*log)[0] == 0) log->clear();
    if (!log || log->size() < 512) continue;
    if ((flags & kFixLogTimestamps) != 0 && primary.size() >= 20) std::memcpy(&(*log)[12], &primary[12], 8);
    FixEntries(*log, flags);
    if ((flags & kFixLogChecksums) != 0) FixChecksum(*log);
  }
  const Bytes primaryBefore = primary;

  StrictFile primaryFile(primary);
  std::optional<StrictFile> logFiles[3];
  static const char* const kNames[3] = {"SOFTWARE.LOG1", "SOFTWARE.LOG2", "SOFTWARE.LOG"};
  const char* names[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    if (logs[i]) {
      logFiles[i].emplace(*logs[i]);
      names[i] = kNames[i];
    }
  }

  HiveRecovery recovery(primaryFile.Seam());
  const bool wants = recovery.Inspect();
  recovery.Found(names[0], names[1], names[2]);
  bool wanted[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    wanted[i] = recovery.Wants(static_cast<HiveLogKind>(i));
    Require(!wanted[i] || (wants && logs[i]));
    // Every log is handed over: those not wanted must stay unread.
    if (logFiles[i]) recovery.Give(static_cast<HiveLogKind>(i), logFiles[i]->Seam());
  }
  recovery.Recover();
  const Finding finding = FindingOf(recovery.Hive());
  const HiveRecoveryReport& report = recovery.Report();
  for (std::size_t i = 0; i < 3; ++i) {
    if (logFiles[i] && !wanted[i]) Require(logFiles[i]->Reads() == 0);
  }

  if (!wants) {
    Require(report.state == HiveRecoveryState::kNotNeeded);
    StrictFile alone(primary);
    Require(SameFinding(finding, FindingOf(alone.Seam())));
  } else if (report.state == HiveRecoveryState::kRecovered) {
    CheckRecovered(recovery, primary, logs, data, size);
  } else {
    Require(report.state == HiveRecoveryState::kUnrecovered);
    const ByteSource hive = recovery.Hive();
    Require(hive.context == primaryFile.Seam().context && hive.size == primary.size());
    CheckReaderBounds(hive, primary.size());
    for (const HiveLogReport& log : report.logs) Require(log.outcome != HiveLogOutcome::kApplied);
    if (finding.state == FindingState::kKey) Require(finding.warning[0] != 0);
  }
  char words[512];
  TextWriter out(words, sizeof words);
  DescribeHiveRecovery(report, out);
  Require(wants == (words[0] != 0));
  Require(primary == primaryBefore);
  return 0;
}
