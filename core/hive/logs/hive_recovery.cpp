// The recovery's passes over the logs (base blocks, entry chains, old
// bitmaps), the recovered base block, and the seam that reads the result.
#include "hive/logs/hive_recovery.h"

#include <cassert>
#include <cstring>

#include "base/byte_reader.h"
#include "hive/logs/marvin32.h"

namespace {

// The part of a base block that its checksum covers and that a log copies,
// whatever the disk's sector size.
constexpr std::uint64_t kBlock = 512;
// The primary's base block, before its hive bins data.
constexpr std::uint64_t kBaseBlock = 4096;
// The largest read of an old log's bitmap, and the blocks in which a
// new-format log's bytes are hashed after its base block, to be checked
// when they are read again.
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

// The little-endian fields of the records read here lie at fixed offsets
// inside a buffer of fixed size (a base block, an entry's or a bin's
// header), or are references that the loop over a window keeps inside it.
void Put32(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads `size` bytes at `offset`, which the caller checked to lie inside
// the file: a short read means the file changed or failed under us.
bool ReadAll(const ByteSource& file, std::uint64_t offset, void* into, std::uint64_t size) {
  return file.read(file.context, offset, into, size) == static_cast<std::int64_t>(size);
}

// A hive bins data size a log may give: a non-zero multiple of 4096 below 2 GiB.
bool BinsSizeFits(std::uint32_t size) { return size != 0 && size % 4096 == 0 && size < 0x80000000u; }

// Sequence numbers wrap, so they compare in 32-bit serial arithmetic: a is
// later than b when a - b, modulo 2^32, lies in 1 to 0x7FFFFFFF.
bool Later(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ahead = a - b;
  return ahead != 0 && ahead < 0x80000000u;
}
bool NotEarlier(std::uint32_t a, std::uint32_t b) { return a == b || Later(a, b); }

// XOR of the 127 words before the checksum, with 0 stored as 1 and
// 0xFFFFFFFF as 0xFFFFFFFE.
std::uint32_t Checksum(const std::uint8_t* block) {
  std::uint32_t sum = 0;
  for (std::uint64_t at = 0; at < kChecksumAt; at += 4) sum ^= Le32(block + at);
  return sum == 0 ? 1 : sum == 0xFFFFFFFFu ? 0xFFFFFFFEu : sum;
}

bool ChecksumRight(const std::uint8_t* block) { return Le32(block + kChecksumAt) == Checksum(block); }

// Reads the record of `size` bytes at `at` of `file` into `into`, which
// starts with the four bytes of `signature` (a base block's "regf", a bin's
// "hbin", an entry's "HvLE", an old log's "DIRT"): kApplied when it does,
// `missing` when the file ends before the record's end or the record
// starts otherwise, kUnreadable when the read fails.
HiveLogOutcome ReadRecord(const ByteSource& file, std::uint64_t at, std::uint8_t* into, std::uint64_t size,
                          const char* signature, HiveLogOutcome missing) {
  if (at > file.size || file.size - at < size) return missing;
  if (!ReadAll(file, at, into, size)) return HiveLogOutcome::kUnreadable;
  return std::memcmp(into, signature, 4) == 0 ? HiveLogOutcome::kApplied : missing;
}

}  // namespace

const char* HiveLogSuffix(HiveLogKind kind) noexcept {
  // Each six bytes apart in one string.
  return &".LOG1\0.LOG2\0.LOG"[6 * static_cast<std::size_t>(kind)];
}

bool HiveRecovery::Inspect() noexcept {
  if (ReadRecord(primary_, 0, block_, kBlock, "regf", HiveLogOutcome::kNotALog) != HiveLogOutcome::kApplied) {
    return false;
  }
  report_.baseBlockDamaged = !ChecksumRight(block_);
  if (!report_.baseBlockDamaged && (Le32(block_ + kFileTypeAt) != kHiveType ||
                                    Le32(block_ + kPrimarySequenceAt) == Le32(block_ + kSecondarySequenceAt))) {
    return false;
  }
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
  if (report_.state != HiveRecoveryState::kPending || logs[static_cast<std::size_t>(kind)].name == nullptr)
    return false;
  // Later Windows may leave a .LOG from before an upgrade, empty or stale.
  return kind != HiveLogKind::kLog || (logs[0].name == nullptr && logs[1].name == nullptr);
}

void HiveRecovery::Give(HiveLogKind kind, const ByteSource& log) noexcept {
  if (!Wants(kind)) return;
  const std::size_t i = static_cast<std::size_t>(kind);
  logs_[i] = log;
  report_.logs[i].outcome = log.size > 0 ? HiveLogOutcome::kApplied : HiveLogOutcome::kEmpty;
}

void HiveRecovery::CouldNotOpen(HiveLogKind kind, FileError why) noexcept {
  if (!Wants(kind)) return;
  HiveLogReport& entry = report_.logs[static_cast<std::size_t>(kind)];
  entry.outcome = HiveLogOutcome::kUnopened;
  entry.error = why;
}

HiveLogOutcome HiveRecovery::CheckBaseBlock(std::size_t i) noexcept {
  const std::uint8_t* block = logBlocks_[i];
  const HiveLogOutcome read = ReadRecord(logs_[i], 0, logBlocks_[i], kBlock, "regf", HiveLogOutcome::kNotALog);
  if (read != HiveLogOutcome::kApplied) return read;
  const std::uint32_t type = Le32(block + kFileTypeAt);
  HiveLogReport& entry = report_.logs[i];
  entry.sequence = Le32(block + kPrimarySequenceAt);
  entry.format = type == kNewLogType                            ? HiveLogFormat::kNew
                 : type == kOldLogType || type == kOlderLogType ? HiveLogFormat::kOld
                                                                : HiveLogFormat::kUnknown;
  if (entry.format == HiveLogFormat::kUnknown) return HiveLogOutcome::kNotALog;
  if (!ChecksumRight(block) || entry.sequence != Le32(block + kSecondarySequenceAt) ||
      Le32(block + kClusteringAt) != 1 || !BinsSizeFits(Le32(block + kBinsSizeAt))) {
    return HiveLogOutcome::kBaseBlockDamaged;
  }
  // The old format's own test, and since Windows 8.1 the field stays as the
  // hive was created, so a new-format log of the same hive carries it too
  // (seen on every pair Windows wrote).
  if (!report_.baseBlockDamaged) {
    return Le64(block + kTimestampAt) == Le64(block_ + kTimestampAt) ? HiveLogOutcome::kApplied
                                                                     : HiveLogOutcome::kOtherHive;
  }
  // Beside a damaged base block there is nothing to compare with: a
  // new-format log counts from its own start, and an old-format one is
  // matched to the first hive bin, whose header keeps the time of its last
  // write.
  if (entry.format == HiveLogFormat::kNew) return HiveLogOutcome::kApplied;
  std::uint8_t bin[kBinHeader];
  if (ReadRecord(primary_, kBaseBlock, bin, kBinHeader, "hbin", HiveLogOutcome::kUnmatched) !=
      HiveLogOutcome::kApplied) {
    return HiveLogOutcome::kUnmatched;
  }
  return Le64(block + kTimestampAt) < Le64(bin + kBinTimestampAt) ? HiveLogOutcome::kOlderThanHive
                                                                  : HiveLogOutcome::kApplied;
}

void HiveRecovery::Recover() noexcept {
  if (report_.state != HiveRecoveryState::kPending) return;
  report_.state = HiveRecoveryState::kUnrecovered;
  HiveLogFormat format = HiveLogFormat::kOld;
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
    HiveLogReport& entry = report_.logs[i];
    if (entry.outcome != HiveLogOutcome::kApplied) continue;
    entry.outcome = CheckBaseBlock(i);
    if (entry.outcome == HiveLogOutcome::kApplied && entry.format == HiveLogFormat::kNew) format = HiveLogFormat::kNew;
  }
  // A leftover old-format log from before an upgrade can still carry the
  // hive's timestamp: beside a usable new-format log, it is not used.
  // The usable ones, at most two, as .LOG is asked for only without .LOG1
  // and .LOG2.
  std::size_t order[2] = {};
  std::size_t usable = 0;
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
    HiveLogReport& entry = report_.logs[i];
    if (entry.outcome != HiveLogOutcome::kApplied) continue;
    if (entry.format != format) {
      entry.outcome = HiveLogOutcome::kOldBesideNew;
    } else {
      order[usable++] = i;
    }
  }
  // One log only is used of the old format, and of the new one beside a
  // damaged base block, where nothing tells which entries the primary
  // holds: the later, from its own start (of old-format logs, only one
  // should carry the hive's timestamp; the other is tried when the later
  // cannot be used). Otherwise new-format logs go earlier first, as one
  // chain: Windows alternates between the two. Two are .LOG1 and .LOG2,
  // and .LOG2 goes first when
  //   old format:                       its sequence number is later (a tie: LOG1, the old rule);
  //   new format:                       its sequence number is earlier (a tie: LOG1 starts the chain);
  //   new format, damaged base block:   LOG1's is not later (a tie: LOG2, the one Windows would use).
  const bool oneOnly = format == HiveLogFormat::kOld || report_.baseBlockDamaged;
  const std::uint32_t log1 = report_.logs[0].sequence;
  const std::uint32_t log2 = report_.logs[1].sequence;
  bool log2First = false;
  if (format == HiveLogFormat::kOld) {
    log2First = Later(log2, log1);
  } else if (!report_.baseBlockDamaged) {
    log2First = Later(log1, log2);
  } else {
    log2First = !Later(log1, log2);
  }
  if (usable == 2 && log2First) {
    order[0] = 1;
    order[1] = 0;
  }
  const std::uint32_t secondary = Le32(block_ + kSecondarySequenceAt);
  bool tried = false;  // a log was tried that starts the chain, or (one only) was taken
  std::size_t applied = 0;
  for (std::size_t i = 0; i < usable; ++i) {
    const std::size_t log = order[i];
    HiveLogReport& entry = report_.logs[log];
    if (oneOnly && tried) {
      entry.outcome = HiveLogOutcome::kOlderThanOther;
    } else if (!oneOnly && !tried && !NotEarlier(entry.sequence, secondary)) {
      // It starts before the last write that ended: in the primary already.
      entry.outcome = HiveLogOutcome::kAlreadyInHive;
    } else if (!oneOnly && tried && (!chain_.any || entry.sequence != chain_.last + 1)) {
      // The first log's chain is all there is: a later log that starts
      // further on leaves a gap, and none fills a bad first entry.
      entry.outcome = HiveLogOutcome::kGap;
    } else {
      ApplyChain(log);
      if (entry.outcome == HiveLogOutcome::kNoMemory) {
        NoMemory(oneOnly);
        return;
      }
      if (entry.outcome == HiveLogOutcome::kApplied) applied = log;
      tried = format == HiveLogFormat::kNew || entry.outcome == HiveLogOutcome::kApplied;
    }
  }
  if (chain_.any && !Finish(applied)) NoMemory(oneOnly);
  for (HiveLogReport& entry : report_.logs) {
    if (entry.outcome == HiveLogOutcome::kUnreadable) entry.error = FileError::kReadError;
  }
}

void HiveRecovery::NoMemory(bool oneOnly) noexcept {
  // The page map is gone: nothing is applied, from any log of the chain;
  // where one log only is used, the other was not.
  for (HiveLogReport& other : report_.logs) {
    if (other.outcome == HiveLogOutcome::kApplied)
      other.outcome = oneOnly ? HiveLogOutcome::kOlderThanOther : HiveLogOutcome::kNoMemory;
  }
  report_.state = HiveRecoveryState::kUnrecovered;
  report_.format = HiveLogFormat::kUnknown;
  report_.firstSequence = 0;
  report_.lastSequence = 0;
}

// A new-format log read front to back, a whole window at a time, so that
// an entry of any size costs reads of HIVE_LOG_WINDOW bytes and a run of
// small entries shares them. Each 4096-byte block after the base block is
// hashed as it comes in, from the bytes that the entries' own hashes are
// then checked with: the pages are read again from the log later, and the
// block hashes tell whether they are still those bytes.
class HiveRecovery::Window {
 public:
  Window(const ByteSource& file, Buffer<std::uint64_t>& hashes, std::uint64_t& hashed) noexcept
      : file_(file), hashes_(hashes), hashed_(hashed) {}

  // The bytes of the log from `at` (at least kBlock, before the file's
  // end) on, as many of `length` as the window holds, setting `length` to
  // their number; null when the log cannot be read (kUnreadable) or no
  // memory is left for its hashes (kNoMemory), in `failure`.
  const std::uint8_t* Bytes(std::uint64_t at, std::uint64_t& length, HiveLogOutcome& failure) noexcept {
    assert(at >= kBlock && at < file_.size);
    if (at < start_ || at - start_ >= filled_) {
      // Windows start on a block, and move on block by block.
      start_ = kBlock + (at - kBlock) / kChunk * kChunk;
      const std::uint64_t left = file_.size - start_;
      filled_ = left < HIVE_LOG_WINDOW ? left : HIVE_LOG_WINDOW;
      if (!ReadAll(file_, start_, bytes_, filled_)) {
        filled_ = 0;
        failure = HiveLogOutcome::kUnreadable;
        return nullptr;
      }
      if (!HashBlocks()) {
        filled_ = 0;
        failure = HiveLogOutcome::kNoMemory;
        return nullptr;
      }
    }
    const std::uint64_t held = filled_ - (at - start_);
    if (length > held) length = held;
    return bytes_ + (at - start_);
  }

 private:
  bool HashBlocks() noexcept {
    const std::uint64_t first = (start_ - kBlock) / kChunk;
    const std::uint64_t blocks = (filled_ + kChunk - 1) / kChunk;
    assert(first <= hashed_ && "the window moves on block by block");
    if (first + blocks > hashes_.Count()) {
      const std::uint64_t doubled = 2 * hashes_.Count();
      hashes_.Resize(doubled > first + blocks ? doubled : first + blocks);
      if (hashes_.Storage() == nullptr) {
        hashed_ = 0;
        return false;
      }
    }
    for (std::uint64_t k = 0; k < blocks; ++k) {
      const std::uint64_t size = filled_ - k * kChunk < kChunk ? filled_ - k * kChunk : kChunk;
      hashes_.Storage()[first + k] = Marvin32Hash(HIVE_LOG_HASH_SEED, bytes_ + k * kChunk, size);
    }
    if (first + blocks > hashed_) hashed_ = first + blocks;
    return true;
  }

  const ByteSource& file_;
  Buffer<std::uint64_t>& hashes_;
  std::uint64_t& hashed_;
  std::uint64_t start_ = 0;
  std::uint64_t filled_ = 0;
  std::uint8_t bytes_[HIVE_LOG_WINDOW];
};

void HiveRecovery::ApplyChain(std::size_t log) noexcept {
  HiveLogReport& entry = report_.logs[log];
  const std::uint64_t mark = pages_.Mark();
  Chain walk = chain_;
  std::uint64_t at = kBlock;
  std::uint32_t expected = entry.sequence;
  HiveLogOutcome outcome;
  if (entry.format == HiveLogFormat::kOld) {
    // An old-format log is one flush, applied whole or not at all.
    outcome = ApplyBitmap(log);
    if (outcome == HiveLogOutcome::kApplied) {
      walk.any = true;
      walk.last = expected++;
      walk.binsSize = Le32(logBlocks_[log] + kBinsSizeAt);
    }
  } else {
    // Each entry moves on by its size, at least 512 bytes, and lies inside
    // the file: the walk ends within the file's length.
    Window window(logs_[log], blockHashes_[log], blocksHashed_[log]);
    while ((outcome = ApplyEntry(window, log, at, expected, walk)) == HiveLogOutcome::kApplied) ++expected;
  }
  if (outcome != HiveLogOutcome::kNoMemory && expected != entry.sequence && outcome != HiveLogOutcome::kUnreadable) {
    // Entries were applied: the sequence number expected moved on (a log
    // would need 2 TiB of entries to bring it round).
    outcome = HiveLogOutcome::kApplied;
    entry.firstApplied = entry.sequence;
    entry.lastApplied = walk.last;
    if (!chain_.any) walk.first = entry.sequence;
    chain_ = walk;
  } else {
    // A log that cannot be read is not used at all, nor an old-format one
    // that falls short.
    pages_.Truncate(mark);
  }
  entry.outcome = outcome;
}

HiveLogOutcome HiveRecovery::ApplyEntry(Window& window, std::size_t log, std::uint64_t& at, std::uint32_t expected,
                                        Chain& chain) noexcept {
  // The checks in their order; the first that fails ends the log's chain,
  // this entry and all after it unused. Zeros after the last entry end it
  // as well: Windows pads logs far past their last entry.
  const ByteSource& file = logs_[log];
  if (at > file.size || file.size - at < kEntryHeader) return HiveLogOutcome::kNoEntries;
  HiveLogOutcome failure = HiveLogOutcome::kApplied;
  std::uint64_t length = kEntryHeader;
  const std::uint8_t* start = window.Bytes(at, length, failure);
  if (start == nullptr) return failure;
  // An entry starts on a multiple of 512, and windows end on one of 4096
  // or at the file's end, which lies past the header: the window holds it.
  assert(length == kEntryHeader);
  std::uint8_t header[kEntryHeader];
  std::memcpy(header, start, kEntryHeader);
  if (std::memcmp(header, "HvLE", 4) != 0) return HiveLogOutcome::kNoEntries;
  const std::uint64_t size = Le32(header + kEntrySizeAt);
  const std::uint32_t binsSize = Le32(header + kEntryBinsSizeAt);
  const std::uint64_t count = Le32(header + kEntryCountAt);
  if (size < kEntryAlign || size % kEntryAlign != 0) return HiveLogOutcome::kEntryDamaged;
  if (size > file.size - at) return HiveLogOutcome::kEntryCutShort;
  // Hash-2 first: it costs nothing more to read, and a wrong one spares
  // reading the entry's body.
  if (Marvin32Hash(HIVE_LOG_HASH_SEED, header, kEntryHash2At) != Le64(header + kEntryHash2At)) {
    return HiveLogOutcome::kEntryHashWrong;
  }
  // Valid-looking older entries may follow the chain's end, where a log
  // was reused from its start: their sequence numbers do not follow. These
  // checks need only the header, but come after Hash-1 in the order of
  // checks, so their outcome waits for it.
  HiveLogOutcome outcome = HiveLogOutcome::kApplied;
  if (Le32(header + kEntrySequenceAt) != expected) {
    outcome = HiveLogOutcome::kEntryOutOfSequence;
  } else if (!BinsSizeFits(binsSize) || count == 0 || kEntryHeader + kReference * count > size) {
    outcome = HiveLogOutcome::kEntryDamaged;
  }

  // One pass over the body: Hash-1 over all of it, and the references at
  // its start, then the pages in their order, without gaps. An entry is
  // applied whole or not at all: its pages are dropped again when a
  // reference does not fit or the hash is wrong.
  const std::uint64_t mark = pages_.Mark();
  const std::uint64_t references = kEntryHeader + kReference * count;  // where the pages begin
  std::uint64_t used = references;                                     // bytes of the entry taken so far
  Marvin32 body(HIVE_LOG_HASH_SEED);
  for (std::uint64_t done = kEntryHeader; done < size;) {
    std::uint64_t take = size - done;
    const std::uint8_t* bytes = window.Bytes(at + done, take, failure);
    if (bytes == nullptr) {
      pages_.Truncate(mark);
      return failure;  // kUnreadable: the chain drops the log
    }
    body.Add(bytes, take);
    // References are 8 bytes at multiples of 8 from the entry's start,
    // which is a multiple of 512, and a window ends on a multiple of 4096
    // or at the file's end: none is cut by a window's end.
    for (std::uint64_t r = 0; outcome == HiveLogOutcome::kApplied && r + kReference <= take && done + r < references;
         r += kReference) {
      const std::uint64_t offset = Le32(bytes + r);
      const std::uint64_t pageLength = Le32(bytes + r + 4);
      // In 64 bits: 0xFFFFF000 + 0x2000 must not wrap to 0x1000.
      if (offset + pageLength > binsSize || pageLength > size - used) {
        outcome = HiveLogOutcome::kEntryDamaged;
      } else if (!pages_.Add(HivePage{kBaseBlock + offset, pageLength, at + used, log})) {
        return HiveLogOutcome::kNoMemory;
      }
      used += pageLength;
    }
    done += take;
  }
  if (body.Finish() != Le64(header + kEntryHash1At)) outcome = HiveLogOutcome::kEntryHashWrong;
  if (outcome != HiveLogOutcome::kApplied) {
    pages_.Truncate(mark);
    return outcome;
  }
  chain.any = true;
  chain.last = expected;
  chain.binsSize = binsSize;
  chain.flags = Le32(header + kEntryFlagsAt);
  // The next entry starts at this one's size, padding included: Windows pads
  // entries to a 4 KiB boundary (seen: Size 24064 holding 20528 bytes).
  at += size;
  return HiveLogOutcome::kApplied;
}

HiveLogOutcome HiveRecovery::ApplyBitmap(std::size_t log) noexcept {
  const ByteSource& file = logs_[log];
  std::uint8_t chunk[kChunk];
  const HiveLogOutcome read = ReadRecord(file, kBlock, chunk, kBitmapAt - kBlock, "DIRT", HiveLogOutcome::kNoBitmap);
  if (read != HiveLogOutcome::kApplied) return read;
  // One bit for each 512 bytes of the bins the log's base block gives,
  // checked below 2 GiB: at most 512 KiB of bitmap.
  const std::uint64_t bitmap = Le32(logBlocks_[log] + kBinsSizeAt) / 4096;
  if (bitmap > file.size - kBitmapAt) return HiveLogOutcome::kCutShort;
  // Windows marks whole 4 KiB blocks, but bits are read one by one; each
  // run of set bits becomes one page, its sectors being back to back. A
  // log is one whole flush, and no checksum covers its sectors: one that
  // ends short would mix two states. The first sector missing ends the
  // pass, before a page is added for it; the pages added before it are
  // the caller's to drop.
  std::uint64_t sector = (kBitmapAt + bitmap + kSector - 1) / kSector * kSector;  // the next set bit's
  HivePage run{};
  for (std::uint64_t bit = 0; bit < 8 * bitmap; ++bit) {
    if (bit % (8 * kChunk) == 0) {
      const std::uint64_t left = bitmap - bit / 8;
      if (!ReadAll(file, kBitmapAt + bit / 8, chunk, left < kChunk ? left : kChunk)) return HiveLogOutcome::kUnreadable;
    }
    if ((chunk[bit / 8 % kChunk] >> (bit % 8) & 1) == 0) continue;
    if (sector > file.size || file.size - sector < kSector) return HiveLogOutcome::kCutShort;
    const std::uint64_t at = kBaseBlock + kSector * bit;
    if (run.at + run.length == at) {
      run.length += kSector;
    } else {
      if (!pages_.Add(run)) return HiveLogOutcome::kNoMemory;
      run = HivePage{at, kSector, sector, log};
    }
    sector += kSector;
  }
  return pages_.Add(run) ? HiveLogOutcome::kApplied : HiveLogOutcome::kNoMemory;
}

bool HiveRecovery::Finish(std::size_t log) noexcept {
  if (!pages_.Seal()) {
    report_.logs[log].outcome = HiveLogOutcome::kNoMemory;
    return false;
  }
  const Chain& chain = chain_;
  const HiveLogFormat format = report_.logs[log].format;
  report_.format = format;
  report_.firstSequence = chain.first;
  report_.lastSequence = chain.last;
  if (report_.baseBlockDamaged) {
    // None of the primary's fields can be trusted: the log's copy replaces
    // them, and the rest of the base block is zeros (seen: a hive whose
    // checksum and minor version were damaged reads whole after this).
    std::memcpy(block_, logBlocks_[log], kBlock);
    inMemory_ = kBaseBlock;
  }
  // Both sequence numbers agree: the reader needs no more (Windows itself
  // writes one more when it next saves).
  Put32(block_ + kPrimarySequenceAt, chain.last);
  Put32(block_ + kSecondarySequenceAt, chain.last);
  Put32(block_ + kBinsSizeAt, chain.binsSize);
  Put32(block_ + kFileTypeAt, kHiveType);
  // The flags bit of the last entry; an old-format log has none.
  if (format == HiveLogFormat::kNew) Put32(block_ + kFlagsAt, (Le32(block_ + kFlagsAt) & ~1u) | (chain.flags & 1));
  Put32(block_ + kChecksumAt, Checksum(block_));
  const std::uint64_t bins = kBaseBlock + chain.binsSize;
  size_ = primary_.size > bins ? primary_.size : bins;
  // What exists: the bytes in memory and the primary's, and the pages'
  // beyond them. A log that claims 2 GiB of bins makes the hive that long,
  // but its holes hold nothing for the reader to count as room.
  const std::uint64_t own = primary_.size > inMemory_ ? primary_.size : inMemory_;
  const std::uint64_t base = own < size_ ? own : size_;
  held_ = base + pages_.HeldBetween(base, size_);
  report_.state = HiveRecoveryState::kRecovered;
  return true;
}

ByteSource HiveRecovery::Hive() noexcept {
  if (report_.state != HiveRecoveryState::kRecovered) return primary_;
  return ByteSource{ReadRecovered, this, size_, held_ < size_ ? size_ - held_ : 0};
}

bool HiveRecovery::ReadLog(std::uint64_t log, std::uint64_t from, std::uint8_t* into, std::uint64_t size) noexcept {
  const ByteSource& file = logs_[log];
  if (report_.logs[log].format != HiveLogFormat::kNew) return ReadAll(file, from, into, size);
  // Block by block, each read whole and found as its hash says it was
  // when the entries were checked; the last one is kept, for the runs
  // next to each other that often share one.
  for (std::uint64_t at = from; at < from + size;) {
    assert(at >= kBlock && "pages lie after the log's base block");
    const std::uint64_t block = (at - kBlock) / kChunk;
    const std::uint64_t blockAt = kBlock + block * kChunk;
    if (!cachedAny_ || cachedLog_ != log || cachedBlock_ != block) {
      cachedAny_ = false;
      if (block >= blocksHashed_[log] || blockAt >= file.size) return false;
      const std::uint64_t length = file.size - blockAt < kChunk ? file.size - blockAt : kChunk;
      if (!ReadAll(file, blockAt, cached_, length)) return false;
      if (Marvin32Hash(HIVE_LOG_HASH_SEED, cached_, length) != blockHashes_[log].Storage()[block]) return false;
      cachedAny_ = true;
      cachedLog_ = log;
      cachedBlock_ = block;
    }
    const std::uint64_t end = blockAt + kChunk < from + size ? blockAt + kChunk : from + size;
    std::memcpy(into + (at - from), cached_ + (at - blockAt), static_cast<std::size_t>(end - at));
    at = end;
  }
  return true;
}

std::int64_t HiveRecovery::ReadRecovered(void* context, std::uint64_t offset, void* into, std::uint64_t size) noexcept {
  HiveRecovery& self = *static_cast<HiveRecovery*>(context);
  if (offset >= self.size_) return 0;
  const std::uint64_t end = offset + (size < self.size_ - offset ? size : self.size_ - offset);
  auto* out = static_cast<std::uint8_t*>(into);
  std::uint64_t at = offset;
  while (at < end) {
    std::uint8_t* to = out + (at - offset);
    std::uint64_t take = 0;
    if (at < self.inMemory_) {
      take = (end < self.inMemory_ ? end : self.inMemory_) - at;
      std::memcpy(to, self.block_ + at, static_cast<std::size_t>(take));
    } else {
      // A page's bytes, or the primary's up to the next page. Past the
      // primary's end and outside every page lies a hole: the read ends
      // there, as at the end of a cut file, and is never filled with zeros.
      HivePage run;
      if (self.pages_.Find(at, run)) {
        take = run.length < end - at ? run.length : end - at;
        // A log was checked to hold its pages: one that cannot give them
        // now, or gives others, changed or failed under us.
        if (!self.ReadLog(run.source, run.from, to, take)) return -1;
      } else {
        const ByteSource& file = self.primary_;
        if (at >= file.size) break;
        if (run.length > file.size - at) run.length = file.size - at;
        take = run.length < end - at ? run.length : end - at;
        const std::int64_t got = file.read(file.context, at, to, take);
        if (got < 0) return -1;
        if (static_cast<std::uint64_t>(got) < take) {
          at += static_cast<std::uint64_t>(got);
          break;
        }
      }
    }
    at += take;
  }
  return static_cast<std::int64_t>(at - offset);
}
