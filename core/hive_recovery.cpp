#include "hive_recovery.h"

#include <cstring>

#include "byte_reader.h"
#include "marvin32.h"

namespace {

// The part of a base block that its checksum covers and that a log copies,
// whatever the disk's sector size.
constexpr std::uint64_t kBlock = 512;
// The primary's base block, before its hive bins data.
constexpr std::uint64_t kBaseBlock = 4096;
// The largest read of a log's entries or bitmap: hashing an entry of any
// size goes through a buffer of this many bytes.
constexpr std::uint64_t kChunk = 4096;

// Base block fields.
constexpr std::uint64_t kPrimarySequenceAt = 4;
constexpr std::uint64_t kSecondarySequenceAt = 8;
constexpr std::uint64_t kTimestampAt = 12;
constexpr std::uint64_t kFileTypeAt = 28;
constexpr std::uint64_t kBinsSizeAt = 40;
constexpr std::uint64_t kClusteringAt = 44;
constexpr std::uint64_t kFlagsAt = 144;
constexpr std::uint64_t kChecksumAt = 508;
constexpr std::uint32_t kHiveType = 0;
constexpr std::uint32_t kOldLogType = 1;
constexpr std::uint32_t kOlderLogType = 2;  // Windows 2000 and before
constexpr std::uint32_t kNewLogType = 6;

// A hive bin's header: its timestamp, of the bin at file offset 4096.
constexpr std::uint64_t kBinHeader = 32;
constexpr std::uint64_t kBinTimestampAt = 20;

// Old format: "DIRT", then a bitmap of one bit for each 512 bytes of hive
// bins, then the dirty sectors from the next multiple of 512.
constexpr std::uint64_t kBitmapAt = kBlock + 4;
constexpr std::uint64_t kSector = 512;

// New format entries.
constexpr std::uint64_t kEntryHeader = 40;
constexpr std::uint64_t kEntryAlign = 512;
constexpr std::uint64_t kEntrySizeAt = 4;
constexpr std::uint64_t kEntryFlagsAt = 8;
constexpr std::uint64_t kEntrySequenceAt = 12;
constexpr std::uint64_t kEntryBinsSizeAt = 16;
constexpr std::uint64_t kEntryCountAt = 20;
constexpr std::uint64_t kEntryHash1At = 24;
constexpr std::uint64_t kEntryHash2At = 32;
constexpr std::uint64_t kReference = 8;

// A hive bins data size a log may give: a non-zero multiple of 4096 below 2 GiB.
bool BinsSizeFits(std::uint32_t size) { return size != 0 && size % 4096 == 0 && size < 0x80000000u; }

// Sequence numbers wrap, so they compare in 32-bit serial arithmetic: a is
// later than b when a - b, modulo 2^32, lies in 1 to 0x7FFFFFFF.
bool Later(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ahead = a - b;
  return ahead != 0 && ahead < 0x80000000u;
}
bool NotEarlier(std::uint32_t a, std::uint32_t b) { return a == b || Later(a, b); }

// A record's fields read one after another by offset; the first that does
// not fit makes the rest zeros, and Fits() says so once at the end.
class Fields {
 public:
  explicit Fields(const ByteReader& bytes) noexcept : bytes_(bytes) {}
  std::uint32_t U32(std::uint64_t at) noexcept {
    std::uint32_t value = 0;
    fits_ = fits_ && bytes_.U32(at, value);
    return fits_ ? value : 0;
  }
  std::uint64_t U64(std::uint64_t at) noexcept {
    const std::uint64_t low = U32(at);
    return low | static_cast<std::uint64_t>(U32(at + 4)) << 32;
  }
  bool Fits() const noexcept { return fits_; }

 private:
  ByteReader bytes_;
  bool fits_ = true;
};

// XOR of the 127 words before the checksum, with 0 stored as 1 and
// 0xFFFFFFFF as 0xFFFFFFFE.
std::uint32_t Checksum(const std::uint8_t (&block)[kBlock]) {
  Fields fields(ByteReader(block, kBlock));
  std::uint32_t sum = 0;
  for (std::uint64_t at = 0; at < kChecksumAt; at += 4) sum ^= fields.U32(at);
  return sum == 0 ? 1 : sum == 0xFFFFFFFFu ? 0xFFFFFFFEu : sum;
}

bool ChecksumRight(const std::uint8_t (&block)[kBlock]) {
  std::uint32_t stored = 0;
  ByteReader(block, kBlock).U32(kChecksumAt, stored);
  return stored == Checksum(block);
}

void Put32(std::uint8_t (&block)[kBlock], std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

HiveLogFormat FormatOf(std::uint32_t type) {
  if (type == kNewLogType) return HiveLogFormat::kNew;
  if (type == kOldLogType || type == kOlderLogType) return HiveLogFormat::kOld;
  return HiveLogFormat::kUnknown;
}

}  // namespace

// A chain of entries applied from one log.
struct HiveRecovery::Chain {
  std::uint64_t entries = 0;
  std::uint32_t last = 0;      // sequence number of the last entry applied
  std::uint32_t binsSize = 0;  // its hive bins data size
  std::uint32_t flags = 0;     // its flags
};

const char* HiveLogSuffix(HiveLogKind kind) noexcept {
  switch (kind) {
    case HiveLogKind::kLog1: return ".LOG1";
    case HiveLogKind::kLog2: return ".LOG2";
    case HiveLogKind::kLog: break;
  }
  return ".LOG";
}

bool HiveRecovery::Inspect() noexcept {
  report_ = HiveRecoveryReport{};
  if (primary_.size < kBlock || primary_.read(primary_.context, 0, block_, kBlock) != static_cast<std::int64_t>(kBlock) ||
      std::memcmp(block_, "regf", 4) != 0) {
    return false;
  }
  Fields fields(ByteReader(block_, kBlock));
  const std::uint32_t primary = fields.U32(kPrimarySequenceAt);
  const std::uint32_t secondary = fields.U32(kSecondarySequenceAt);
  const std::uint32_t type = fields.U32(kFileTypeAt);
  report_.baseBlockDamaged = !ChecksumRight(block_);
  if (!report_.baseBlockDamaged && (type != kHiveType || primary == secondary)) return false;
  report_.state = HiveRecoveryState::kPending;
  return true;
}

void HiveRecovery::Found(const char* log1, const char* log2, const char* log) noexcept {
  const char* names[HIVE_LOG_KINDS] = {log1, log2, log};
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
    HiveLogReport& entry = report_.logs[i];
    entry.name = names[i];
    entry.outcome = names[i] == nullptr ? HiveLogOutcome::kMissing : HiveLogOutcome::kNotNeeded;
    if (Wants(static_cast<HiveLogKind>(i))) entry.outcome = HiveLogOutcome::kUnopened;
  }
}

bool HiveRecovery::Wants(HiveLogKind kind) const noexcept {
  const HiveLogReport* logs = report_.logs;
  if (report_.state != HiveRecoveryState::kPending || logs[static_cast<std::size_t>(kind)].name == nullptr) return false;
  // Later Windows may leave a .LOG from before an upgrade, empty or stale.
  return kind != HiveLogKind::kLog || (logs[0].name == nullptr && logs[1].name == nullptr);
}

void HiveRecovery::Give(HiveLogKind kind, const HiveFile& log) noexcept {
  if (!Wants(kind)) return;
  const std::size_t i = static_cast<std::size_t>(kind);
  logs_[i].file = log;
  logs_[i].given = log.size > 0;
  if (log.size == 0) report_.logs[i].outcome = HiveLogOutcome::kEmpty;
}

void HiveRecovery::CouldNotOpen(HiveLogKind kind) noexcept {
  if (!Wants(kind)) return;
  const std::size_t i = static_cast<std::size_t>(kind);
  logs_[i].given = false;
  report_.logs[i].outcome = HiveLogOutcome::kUnopened;
}

bool HiveRecovery::ReadLog(std::size_t log, std::uint64_t offset, void* into, std::uint64_t size) noexcept {
  const HiveFile& file = logs_[log].file;
  // Every read lies inside the file, checked before: a short one means the
  // file changed or failed under us.
  return file.read(file.context, offset, into, size) == static_cast<std::int64_t>(size);
}

HiveLogOutcome HiveRecovery::CheckBaseBlock(std::size_t i) noexcept {
  Log& log = logs_[i];
  if (log.file.size < kBlock) return HiveLogOutcome::kNotALog;
  if (!ReadLog(i, 0, log.block, kBlock)) return HiveLogOutcome::kUnreadable;
  if (std::memcmp(log.block, "regf", 4) != 0) return HiveLogOutcome::kNotALog;
  Fields fields(ByteReader(log.block, kBlock));
  const std::uint32_t primary = fields.U32(kPrimarySequenceAt);
  const std::uint32_t secondary = fields.U32(kSecondarySequenceAt);
  const std::uint32_t type = fields.U32(kFileTypeAt);
  const std::uint32_t clustering = fields.U32(kClusteringAt);
  log.binsSize = fields.U32(kBinsSizeAt);
  log.timestamp = fields.U64(kTimestampAt);
  report_.logs[i].sequence = primary;
  report_.logs[i].format = FormatOf(type);
  if (report_.logs[i].format == HiveLogFormat::kUnknown) return HiveLogOutcome::kNotALog;
  if (!ChecksumRight(log.block) || primary != secondary || clustering != 1 || !BinsSizeFits(log.binsSize)) {
    return HiveLogOutcome::kBaseBlockDamaged;
  }
  // The old format's own test, and since Windows 8.1 the field stays as the
  // hive was created, so a new-format log of the same hive carries it too
  // (seen on every pair Windows wrote). Beside a damaged base block there is
  // nothing to compare with; the old format is matched to the first bin.
  if (!report_.baseBlockDamaged) {
    Fields hive(ByteReader(block_, kBlock));
    if (log.timestamp != hive.U64(kTimestampAt)) return HiveLogOutcome::kOtherHive;
  }
  return HiveLogOutcome::kApplied;
}

void HiveRecovery::Recover() noexcept {
  if (report_.state != HiveRecoveryState::kPending) return;
  report_.state = HiveRecoveryState::kUnrecovered;
  bool newFormat = false;
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
    HiveLogOutcome& outcome = report_.logs[i].outcome;
    if (!logs_[i].given) continue;
    outcome = CheckBaseBlock(i);
    logs_[i].given = outcome == HiveLogOutcome::kApplied;
    newFormat = newFormat || (logs_[i].given && report_.logs[i].format == HiveLogFormat::kNew);
  }
  // A leftover old-format log from before an upgrade can still carry the
  // hive's timestamp: beside a usable new-format log, it is not used.
  if (newFormat) {
    for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
      if (logs_[i].given && report_.logs[i].format == HiveLogFormat::kOld) {
        logs_[i].given = false;
        report_.logs[i].outcome = HiveLogOutcome::kOldBesideNew;
      }
    }
    RecoverNew();
  } else {
    RecoverOld();
  }
}

void HiveRecovery::RecoverNew() noexcept {
  // The usable logs, earlier first: by their base blocks' sequence numbers,
  // which Windows alternates between the two; LOG1 first when neither is
  // later. There are at most two, as .LOG is asked for only without .LOG1
  // and .LOG2.
  std::size_t order[2] = {};
  std::size_t usable = 0;
  for (std::size_t i = 0; i < HIVE_LOG_KINDS && usable < 2; ++i) {
    if (logs_[i].given) order[usable++] = i;
  }
  if (usable == 0) return;
  if (usable == 2 && Later(report_.logs[order[0]].sequence, report_.logs[order[1]].sequence)) {
    const std::size_t first = order[0];
    order[0] = order[1];
    order[1] = first;
  }

  std::size_t start = 0;
  if (report_.baseBlockDamaged) {
    // Nothing tells which entries the primary holds: only the later log
    // counts, from its own start.
    start = usable - 1;
    if (usable == 2) report_.logs[order[0]].outcome = HiveLogOutcome::kOlderThanOther;
  } else {
    // A log that starts before the last write that ended is in the primary
    // already.
    Fields hive(ByteReader(block_, kBlock));
    const std::uint32_t secondary = hive.U32(kSecondarySequenceAt);
    while (start < usable && !NotEarlier(report_.logs[order[start]].sequence, secondary)) {
      report_.logs[order[start++]].outcome = HiveLogOutcome::kAlreadyInHive;
    }
    if (start == usable) return;
  }

  Chain chain;
  std::size_t applied = order[start];
  for (std::size_t i = start; i < usable; ++i) {
    const std::size_t log = order[i];
    HiveLogReport& entry = report_.logs[log];
    if (i > start && (chain.entries == 0 || entry.sequence != chain.last + 1)) {
      // The first log's chain is all there is: a later log that starts
      // further on leaves a gap, and none fills a bad first entry.
      entry.outcome = HiveLogOutcome::kGap;
      continue;
    }
    const std::uint64_t before = chain.entries;
    const HiveLogOutcome outcome = ApplyChain(log, chain);
    if (outcome == HiveLogOutcome::kNoMemory) {
      // The page map is gone: nothing is applied, from this log or before.
      for (HiveLogReport& other : report_.logs) {
        if (other.outcome == HiveLogOutcome::kApplied) other.outcome = HiveLogOutcome::kNoMemory;
      }
      entry.outcome = HiveLogOutcome::kNoMemory;
      return;
    }
    if (chain.entries == before) {
      entry.outcome = outcome;
      continue;
    }
    entry.outcome = HiveLogOutcome::kApplied;
    entry.firstApplied = entry.sequence;
    entry.lastApplied = chain.last;
    applied = log;
  }
  if (chain.entries == 0) return;
  report_.format = HiveLogFormat::kNew;
  report_.firstSequence = report_.logs[order[start]].sequence;
  report_.lastSequence = chain.last;
  const std::uint32_t flag = chain.flags & 1;
  Finish(applied, chain.last, chain.binsSize, &flag);
}

HiveLogOutcome HiveRecovery::ApplyChain(std::size_t log, Chain& chain) noexcept {
  const std::uint64_t mark = pages_.Count();
  const Chain before = chain;
  std::uint64_t at = kBlock;
  std::uint32_t expected = report_.logs[log].sequence;
  // Each entry moves on by its size, at least 512 bytes, and lies inside the
  // file: the walk ends within the file's length.
  HiveLogOutcome outcome;
  while ((outcome = ApplyEntry(log, at, expected, chain)) == HiveLogOutcome::kApplied) ++expected;
  if (outcome == HiveLogOutcome::kUnreadable) {
    // A log that cannot be read is not used at all.
    pages_.Truncate(mark);
    chain = before;
  }
  return outcome;
}

HiveLogOutcome HiveRecovery::ApplyEntry(std::size_t log, std::uint64_t& at, std::uint32_t expected,
                                        Chain& chain) noexcept {
  // The checks in their order; the first that fails ends the log's chain,
  // this entry and all after it unused. Zeros after the last entry end it
  // as well: Windows pads logs far past their last entry.
  const std::uint64_t fileSize = logs_[log].file.size;
  if (fileSize - at < kEntryHeader) return HiveLogOutcome::kNoEntries;
  std::uint8_t header[kEntryHeader];
  if (!ReadLog(log, at, header, kEntryHeader)) return HiveLogOutcome::kUnreadable;
  if (std::memcmp(header, "HvLE", 4) != 0) return HiveLogOutcome::kNoEntries;
  Fields fields(ByteReader(header, kEntryHeader));
  const std::uint64_t size = fields.U32(kEntrySizeAt);
  const std::uint32_t flags = fields.U32(kEntryFlagsAt);
  const std::uint32_t sequence = fields.U32(kEntrySequenceAt);
  const std::uint32_t binsSize = fields.U32(kEntryBinsSizeAt);
  const std::uint64_t count = fields.U32(kEntryCountAt);
  const std::uint64_t hash1 = fields.U64(kEntryHash1At);
  const std::uint64_t hash2 = fields.U64(kEntryHash2At);
  if (!fields.Fits() || size < kEntryAlign || size % kEntryAlign != 0) return HiveLogOutcome::kEntryDamaged;
  if (size > fileSize - at) return HiveLogOutcome::kEntryCutShort;

  // Hash-2 first: it costs nothing more to read, and a wrong one spares
  // reading the entry's body.
  if (Marvin32Hash(HIVE_LOG_HASH_SEED, header, kEntryHash2At) != hash2) return HiveLogOutcome::kEntryHashWrong;
  std::uint8_t chunk[kChunk];
  Marvin32 body(HIVE_LOG_HASH_SEED);
  for (std::uint64_t done = kEntryHeader; done < size;) {
    const std::uint64_t take = size - done < kChunk ? size - done : kChunk;
    if (!ReadLog(log, at + done, chunk, take)) return HiveLogOutcome::kUnreadable;
    body.Add(chunk, take);
    done += take;
  }
  if (body.Finish() != hash1) return HiveLogOutcome::kEntryHashWrong;
  // Valid-looking older entries may follow the chain's end, where a log
  // was reused from its start: their sequence numbers do not follow.
  if (sequence != expected) return HiveLogOutcome::kEntryOutOfSequence;
  if (!BinsSizeFits(binsSize)) return HiveLogOutcome::kEntryDamaged;
  if (count == 0 || kEntryHeader + kReference * count > size) return HiveLogOutcome::kEntryDamaged;

  // The references, then the pages in their order, without gaps. An entry
  // is applied whole or not at all: its pages are dropped again when one
  // reference does not fit.
  const std::uint64_t mark = pages_.Count();
  const std::uint64_t tableEnd = kEntryHeader + kReference * count;
  std::uint64_t used = tableEnd;  // bytes of the entry taken so far
  for (std::uint64_t done = kEntryHeader; done < tableEnd;) {
    const std::uint64_t take = tableEnd - done < kChunk ? tableEnd - done : kChunk;
    if (!ReadLog(log, at + done, chunk, take)) {
      pages_.Truncate(mark);
      return HiveLogOutcome::kUnreadable;
    }
    Fields references(ByteReader(chunk, take));
    for (std::uint64_t r = 0; r < take; r += kReference) {
      const std::uint64_t offset = references.U32(r);
      const std::uint64_t length = references.U32(r + 4);
      // In 64 bits: 0xFFFFF000 + 0x2000 must not wrap to 0x1000.
      if (offset + length > binsSize || length > size - used) {
        pages_.Truncate(mark);
        return HiveLogOutcome::kEntryDamaged;
      }
      if (!pages_.Add(HivePage{kBaseBlock + offset, length, at + used, log})) return HiveLogOutcome::kNoMemory;
      used += length;
    }
    done += take;
  }
  ++chain.entries;
  chain.last = sequence;
  chain.binsSize = binsSize;
  chain.flags = flags;
  // The next entry starts at this one's size, padding included: Windows pads
  // entries to a 4 KiB boundary (seen: Size 24064 holding 20528 bytes).
  at += size;
  return HiveLogOutcome::kApplied;
}

bool HiveRecovery::FirstBinTime(std::uint64_t& time) noexcept {
  std::uint8_t bin[kBinHeader] = {};
  if (primary_.size < kBaseBlock + kBinHeader ||
      primary_.read(primary_.context, kBaseBlock, bin, kBinHeader) != static_cast<std::int64_t>(kBinHeader) ||
      std::memcmp(bin, "hbin", 4) != 0) {
    return false;
  }
  time = Fields(ByteReader(bin, kBinHeader)).U64(kBinTimestampAt);
  return true;
}

void HiveRecovery::RecoverOld() noexcept {
  bool any = false;
  for (const Log& log : logs_) any = any || log.given;
  if (!any) return;
  // Beside a damaged base block an old-format log is matched to the first
  // hive bin, whose header keeps the time of its last write.
  std::uint64_t binTime = 0;
  const bool binFound = report_.baseBlockDamaged && FirstBinTime(binTime);
  std::size_t chosen = HIVE_LOG_KINDS;
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
    if (!logs_[i].given) continue;
    HiveLogReport& entry = report_.logs[i];
    if (report_.baseBlockDamaged && (!binFound || logs_[i].timestamp < binTime)) {
      entry.outcome = binFound ? HiveLogOutcome::kOlderThanHive : HiveLogOutcome::kUnmatched;
      continue;
    }
    entry.outcome = CheckBitmap(i);
    if (entry.outcome != HiveLogOutcome::kApplied) continue;
    // Only one log should carry the hive's timestamp; when both do, the
    // later one is the newer flush (LOG1 when neither is later).
    if (chosen == HIVE_LOG_KINDS) {
      chosen = i;
    } else if (Later(entry.sequence, report_.logs[chosen].sequence)) {
      report_.logs[chosen].outcome = HiveLogOutcome::kOlderThanOther;
      chosen = i;
    } else {
      entry.outcome = HiveLogOutcome::kOlderThanOther;
    }
  }
  if (chosen == HIVE_LOG_KINDS) return;
  HiveLogReport& entry = report_.logs[chosen];
  entry.outcome = ApplyBitmap(chosen);
  if (entry.outcome != HiveLogOutcome::kApplied) return;
  entry.firstApplied = entry.sequence;
  entry.lastApplied = entry.sequence;
  report_.format = HiveLogFormat::kOld;
  report_.firstSequence = entry.sequence;
  report_.lastSequence = entry.sequence;
  Finish(chosen, entry.sequence, logs_[chosen].binsSize, nullptr);
}

HiveLogOutcome HiveRecovery::CheckBitmap(std::size_t log) noexcept {
  const std::uint64_t fileSize = logs_[log].file.size;
  std::uint8_t dirt[4] = {};
  if (fileSize < kBitmapAt) return HiveLogOutcome::kNoBitmap;
  if (!ReadLog(log, kBlock, dirt, sizeof dirt)) return HiveLogOutcome::kUnreadable;
  if (std::memcmp(dirt, "DIRT", 4) != 0) return HiveLogOutcome::kNoBitmap;
  // One bit for each 512 bytes of the bins the log's base block gives,
  // checked below 2 GiB: at most 512 KiB of bitmap.
  const std::uint64_t bitmap = logs_[log].binsSize / 4096;
  if (bitmap > fileSize - kBitmapAt) return HiveLogOutcome::kCutShort;
  std::uint8_t chunk[kChunk];
  std::uint64_t sectors = 0;
  for (std::uint64_t done = 0; done < bitmap;) {
    const std::uint64_t take = bitmap - done < kChunk ? bitmap - done : kChunk;
    if (!ReadLog(log, kBitmapAt + done, chunk, take)) return HiveLogOutcome::kUnreadable;
    for (std::uint64_t i = 0; i < take; ++i) {
      for (unsigned byte = chunk[i]; byte != 0; byte &= byte - 1) ++sectors;
    }
    done += take;
  }
  // A log is one whole flush, and no checksum covers its sectors: one that
  // ends short would mix two states.
  const std::uint64_t sectorsAt = (kBitmapAt + bitmap + kSector - 1) / kSector * kSector;
  if (sectorsAt > fileSize || sectors > (fileSize - sectorsAt) / kSector) return HiveLogOutcome::kCutShort;
  return HiveLogOutcome::kApplied;
}

HiveLogOutcome HiveRecovery::ApplyBitmap(std::size_t log) noexcept {
  const std::uint64_t bitmap = logs_[log].binsSize / 4096;
  const std::uint64_t sectorsAt = (kBitmapAt + bitmap + kSector - 1) / kSector * kSector;
  // Windows marks whole 4 KiB blocks, but bits are read one by one; each
  // run of set bits becomes one page, its sectors being back to back.
  std::uint8_t chunk[kChunk];
  std::uint64_t sector = 0;  // set bits before the current one
  HivePage run{};
  for (std::uint64_t done = 0; done < bitmap;) {
    const std::uint64_t take = bitmap - done < kChunk ? bitmap - done : kChunk;
    if (!ReadLog(log, kBitmapAt + done, chunk, take)) {
      pages_.Truncate(0);
      return HiveLogOutcome::kUnreadable;
    }
    for (std::uint64_t bit = 0; bit < 8 * take; ++bit) {
      if ((chunk[bit / 8] >> (bit % 8) & 1) == 0) continue;
      const std::uint64_t at = kBaseBlock + kSector * (8 * done + bit);
      if (run.length > 0 && run.at + run.length == at) {
        run.length += kSector;
      } else {
        if (!pages_.Add(run)) return HiveLogOutcome::kNoMemory;
        run = HivePage{at, kSector, sectorsAt + kSector * sector, log};
      }
      ++sector;
    }
    done += take;
  }
  if (!pages_.Add(run)) return HiveLogOutcome::kNoMemory;
  return HiveLogOutcome::kApplied;
}

void HiveRecovery::Finish(std::size_t log, std::uint32_t sequence, std::uint32_t binsSize,
                          const std::uint32_t* flag) noexcept {
  if (report_.baseBlockDamaged) {
    // None of the primary's fields can be trusted: the log's copy replaces
    // them, and the rest of the base block is zeros (seen: a hive whose
    // checksum and minor version were damaged reads whole after this).
    std::memcpy(block_, logs_[log].block, kBlock);
    zeroRest_ = true;
  }
  // Both sequence numbers agree: the reader needs no more (Windows itself
  // writes one more when it next saves).
  Put32(block_, kPrimarySequenceAt, sequence);
  Put32(block_, kSecondarySequenceAt, sequence);
  Put32(block_, kBinsSizeAt, binsSize);
  Put32(block_, kFileTypeAt, kHiveType);
  if (flag != nullptr) {
    Fields fields(ByteReader(block_, kBlock));
    Put32(block_, kFlagsAt, (fields.U32(kFlagsAt) & ~1u) | *flag);
  }
  Put32(block_, kChecksumAt, Checksum(block_));
  const std::uint64_t bins = kBaseBlock + binsSize;
  size_ = primary_.size > bins ? primary_.size : bins;
  report_.state = HiveRecoveryState::kRecovered;
}

HiveFile HiveRecovery::Hive() noexcept {
  if (report_.state != HiveRecoveryState::kRecovered) return primary_;
  return HiveFile{ReadRecovered, this, size_};
}

std::int64_t HiveRecovery::ReadRecovered(void* context, std::uint64_t offset, void* into,
                                         std::uint64_t size) noexcept {
  const HiveRecovery& self = *static_cast<const HiveRecovery*>(context);
  if (offset >= self.size_) return 0;
  const std::uint64_t end = offset + (size < self.size_ - offset ? size : self.size_ - offset);
  auto* out = static_cast<std::uint8_t*>(into);
  std::uint64_t at = offset;
  while (at < end) {
    std::uint8_t* to = out + (at - offset);
    std::uint64_t take = 0;
    if (at < kBlock) {
      take = (end < kBlock ? end : kBlock) - at;
      std::memcpy(to, self.block_ + at, static_cast<std::size_t>(take));
    } else if (at < kBaseBlock && self.zeroRest_) {
      take = (end < kBaseBlock ? end : kBaseBlock) - at;
      std::memset(to, 0, static_cast<std::size_t>(take));
    } else {
      // A page's bytes, or the primary's up to the next page. Past the
      // primary's end and outside every page lies a hole: the read ends
      // there, as at the end of a cut file, and is never filled with zeros.
      HivePage run;
      const bool paged = self.pages_.Find(at, run);
      const HiveFile& file = paged ? self.logs_[run.source].file : self.primary_;
      if (!paged) {
        if (at >= file.size) break;
        if (run.length > file.size - at) run.length = file.size - at;
        run.from = at;
      }
      take = run.length < end - at ? run.length : end - at;
      const std::int64_t got = file.read(file.context, run.from, to, take);
      if (got < 0) return -1;
      if (static_cast<std::uint64_t>(got) < take) {
        // A log was checked to hold its pages: one that ends short now
        // changed under us.
        if (paged) return -1;
        at += static_cast<std::uint64_t>(got);
        break;
      }
    }
    at += take;
  }
  return static_cast<std::int64_t>(at - offset);
}
