// The recovery's passes over the logs (base blocks, entry chains, old
// bitmaps), the recovered base block, and the seam that reads the result.
#include "hive/logs/hive_recovery.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/checks.h"
#include "hive/logs/marvin32.h"

namespace {

// The part of a base block that its checksum covers and that a log copies,
// whatever the disk's sector size.
constexpr std::uint64_t kBlock = 512;
// The primary's base block, before its hive bins data.
constexpr std::uint64_t kBaseBlock = 4096;
// The largest read of an old log's bitmap.
constexpr std::uint64_t kChunk = 4096;
// The slices in which an entry's pages are hashed, from the first page's
// start to the entry's end, as the entry is checked: a page's bytes are
// trusted when they are read again only as part of their whole slice,
// found as it was hashed. Windows' pages are whole 4 KiB pages, so that
// each is one slice.
constexpr std::uint64_t kSlice = 4096;
static_assert(kSlice <= 0xFFFF, "a slice is one the page map can name");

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
constexpr std::uint64_t kReference = 8;  // a page's offset in the bins and its size
constexpr std::uint64_t kReferenceOffsetAt = 0;
constexpr std::uint64_t kReferenceSizeAt = 4;

// The records read here (a base block, an entry's header, a bin's header)
// are read whole into arrays, and their fields through these views, at
// offsets known at compile time: a field that does not lie inside its
// record does not compile. A base block's fields lie in its first 512
// bytes, which each array it is read into holds (the recovered hive's first
// 4096 bytes, a log's copy).
using BaseBlock = RecordView<kBlock>;
using EntryHeader = RecordView<kEntryHeader>;
using BinHeader = RecordView<kBinHeader>;

// Sets the 32-bit field at `at` of the base block `block`.
template <std::uint64_t at>
void Set32(std::uint8_t (&block)[kBaseBlock], std::uint32_t value) {
  static_assert(at + 4 <= kBlock, "the field lies inside the base block");
  for (std::uint64_t i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads `size` bytes at `offset`, which the caller checked to lie inside
// the file: a short read means the file changed or failed under us.
[[nodiscard]] bool ReadAll(const ByteSource& file, std::uint64_t offset, void* into, std::uint64_t size) {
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

// XOR of the 127 words before the checksum of the 512 bytes at `block`,
// with 0 stored as 1 and 0xFFFFFFFF as 0xFFFFFFFE.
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
  if (!report_.baseBlockDamaged && (BaseBlock(block_).U32<kFileTypeAt>() != kHiveType ||
                                    BaseBlock(block_).U32<kPrimarySequenceAt>() == BaseBlock(block_).U32<kSecondarySequenceAt>())) {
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
  const HiveLogOutcome read = ReadRecord(logs_[i], 0, logBlocks_[i], kBlock, "regf", HiveLogOutcome::kNotALog);
  if (read != HiveLogOutcome::kApplied) return read;
  const std::uint8_t(&block)[kBlock] = logBlocks_[i];
  const std::uint32_t type = BaseBlock(block).U32<kFileTypeAt>();
  HiveLogReport& entry = report_.logs[i];
  entry.sequence = BaseBlock(block).U32<kPrimarySequenceAt>();
  entry.format = type == kNewLogType                            ? HiveLogFormat::kNew
                 : type == kOldLogType || type == kOlderLogType ? HiveLogFormat::kOld
                                                                : HiveLogFormat::kUnknown;
  if (entry.format == HiveLogFormat::kUnknown) return HiveLogOutcome::kNotALog;
  if (!ChecksumRight(block) || entry.sequence != BaseBlock(block).U32<kSecondarySequenceAt>() ||
      BaseBlock(block).U32<kClusteringAt>() != 1 || !BinsSizeFits(BaseBlock(block).U32<kBinsSizeAt>())) {
    return HiveLogOutcome::kBaseBlockDamaged;
  }
  // The old format's own test, and since Windows 8.1 the field stays as the
  // hive was created, so a new-format log of the same hive carries it too
  // (seen on every pair Windows wrote).
  if (!report_.baseBlockDamaged) {
    return BaseBlock(block).U64<kTimestampAt>() == BaseBlock(block_).U64<kTimestampAt>() ? HiveLogOutcome::kApplied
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
  return BaseBlock(block).U64<kTimestampAt>() < BinHeader(bin).U64<kBinTimestampAt>() ? HiveLogOutcome::kOlderThanHive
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
      DPID2KEY_ASSERT(usable < 2 && ".LOG is wanted only without .LOG1 and .LOG2");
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
  const bool log2First =
      format == HiveLogFormat::kOld ? Later(log2, log1) : Later(log1, log2) != report_.baseBlockDamaged;
  if (usable == 2 && log2First) {
    order[0] = 1;
    order[1] = 0;
  }
  const std::uint32_t secondary = BaseBlock(block_).U32<kSecondarySequenceAt>();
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
// small entries shares them: each byte of the chain is read once.
class HiveRecovery::Window {
 public:
  explicit Window(const ByteSource& file) noexcept : file_(file) {}

  // The bytes of the log from `at` (at least kBlock, before the file's
  // end) on, as many of `length` as the window holds, setting `length` to
  // their number; null when the log cannot be read.
  const std::uint8_t* Bytes(std::uint64_t at, std::uint64_t& length) noexcept {
    DPID2KEY_ASSERT(at >= kBlock && at < file_.size);
    if (at - start_ >= filled_) {  // before the window too, as the difference wraps
      // Windows start on a multiple of 4096 after the base block, so that
      // one never ends inside an entry's header or a reference.
      start_ = kBlock + (at - kBlock) / kWindowAlign * kWindowAlign;
      const std::uint64_t left = file_.size - start_;
      filled_ = left < HIVE_LOG_WINDOW ? left : HIVE_LOG_WINDOW;
      if (!ReadAll(file_, start_, bytes_, filled_)) {
        filled_ = 0;
        return nullptr;
      }
    }
    const std::uint64_t held = filled_ - (at - start_);
    if (length > held) length = held;
    return bytes_ + (at - start_);
  }

 private:
  static constexpr std::uint64_t kWindowAlign = 4096;
  static_assert(HIVE_LOG_WINDOW % kWindowAlign == 0, "a window ends on a multiple of 4096 after the base block");

  const ByteSource& file_;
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
      walk.binsSize = BaseBlock(logBlocks_[log]).U32<kBinsSizeAt>();
    }
  } else {
    // Each entry moves on by its size, at least 512 bytes, and lies inside
    // the file: the walk ends within the file's length.
    Window window(logs_[log]);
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
  // as well: Windows pads logs far past their last entry. The entries
  // before it are whole: their pages may be laid.
  if (!pages_.Settle()) return HiveLogOutcome::kNoMemory;
  const ByteSource& file = logs_[log];
  if (at > file.size || file.size - at < kEntryHeader) return HiveLogOutcome::kNoEntries;
  std::uint64_t length = kEntryHeader;
  const std::uint8_t* start = window.Bytes(at, length);
  if (start == nullptr) return HiveLogOutcome::kUnreadable;
  // An entry starts on a multiple of 512, and windows end on one of 4096
  // or at the file's end, which lies past the header: the window holds it.
  DPID2KEY_ASSERT(length == kEntryHeader);
  std::uint8_t header[kEntryHeader];
  std::memcpy(header, start, kEntryHeader);
  if (std::memcmp(header, "HvLE", 4) != 0) return HiveLogOutcome::kNoEntries;
  const std::uint64_t size = EntryHeader(header).U32<kEntrySizeAt>();
  const std::uint32_t binsSize = EntryHeader(header).U32<kEntryBinsSizeAt>();
  const std::uint64_t count = EntryHeader(header).U32<kEntryCountAt>();
  if (size < kEntryAlign || size % kEntryAlign != 0) return HiveLogOutcome::kEntryDamaged;
  if (size > file.size - at) return HiveLogOutcome::kEntryCutShort;
  // Hash-2 first: it costs nothing more to read, and a wrong one spares
  // reading the entry's body.
  if (Marvin32Hash(HIVE_LOG_HASH_SEED, header, kEntryHash2At) != EntryHeader(header).U64<kEntryHash2At>()) {
    return HiveLogOutcome::kEntryHashWrong;
  }
  // Valid-looking older entries may follow the chain's end, where a log
  // was reused from its start: their sequence numbers do not follow. These
  // checks need only the header, but come after Hash-1 in the order of
  // checks, so their outcome waits for it.
  HiveLogOutcome outcome = HiveLogOutcome::kApplied;
  if (EntryHeader(header).U32<kEntrySequenceAt>() != expected) {
    outcome = HiveLogOutcome::kEntryOutOfSequence;
  } else if (!BinsSizeFits(binsSize) || count == 0 || kEntryHeader + kReference * count > size) {
    outcome = HiveLogOutcome::kEntryDamaged;
  }

  // One pass over the body: Hash-1 over all of it; the references at its
  // start, each added to the page map as the pieces that the pages' slices
  // cut it into; then the pages, in their order without gaps, each slice
  // hashed as it passes and its hash given to its pieces. An entry is
  // applied whole or not at all: its pieces are dropped again unless every
  // reference fits and the hash is right.
  const std::uint64_t references = kEntryHeader + kReference * count;  // where the pages begin
  std::uint64_t used = references;     // bytes of the entry taken so far
  std::uint64_t sliceAt = references;  // where the slice being hashed begins
  // No piece of this entry lengthens one of an entry before it (its pages
  // lie after its own header), so that its pieces are the map's from here.
  const std::uint64_t first = pages_.Count();  // the entry's first piece
  std::uint64_t hashed = first;                 // the first whose slice has no hash yet
  Marvin32 body(HIVE_LOG_HASH_SEED);
  Marvin32 slice(HIVE_LOG_HASH_SEED);
  for (std::uint64_t done = kEntryHeader; done < size;) {
    std::uint64_t take = size - done;
    const std::uint8_t* bytes = window.Bytes(at + done, take);
    if (bytes == nullptr) return HiveLogOutcome::kUnreadable;  // the chain drops the log
    body.Add(bytes, take);
    // The references, a list of 8-byte records inside the bytes the window
    // gave whole: at multiples of 8 from the entry's start, which is a
    // multiple of 512, and a window ends on a multiple of 4096 or at the
    // file's end, so that none is cut by a window's end.
    for (std::uint64_t r = 0; outcome == HiveLogOutcome::kApplied && r + kReference <= take && done + r < references;
         r += kReference) {
      const std::uint64_t offset = Le32(bytes + r + kReferenceOffsetAt);
      const std::uint64_t pageLength = Le32(bytes + r + kReferenceSizeAt);
      // In 64 bits: 0xFFFFF000 + 0x2000 must not wrap to 0x1000.
      if (offset + pageLength > binsSize || pageLength > size - used) {
        outcome = HiveLogOutcome::kEntryDamaged;
        break;
      }
      for (std::uint64_t piece = 0; piece < pageLength;) {
        const std::uint64_t before = (used + piece - references) % kSlice;
        const std::uint64_t sliceStart = used + piece - before;
        const std::uint64_t inSlice = pageLength - piece < kSlice - before ? pageLength - piece : kSlice - before;
        const HivePage added{static_cast<std::uint32_t>(kBaseBlock + offset + piece),
                             static_cast<std::uint32_t>(inSlice),
                             at + used + piece,
                             0,
                             static_cast<std::uint16_t>(before),
                             static_cast<std::uint16_t>(size - sliceStart < kSlice ? size - sliceStart : kSlice),
                             static_cast<std::uint8_t>(log)};
        if (!pages_.Add(added)) return HiveLogOutcome::kNoMemory;
        piece += inSlice;
      }
      used += pageLength;
    }
    // Of these bytes, those after the references, in slices: every
    // reference has been read when they come.
    for (std::uint64_t from = done > sliceAt ? done : sliceAt; from < done + take;) {
      const std::uint64_t sliceEnd = size - sliceAt < kSlice ? size : sliceAt + kSlice;
      const std::uint64_t piece = (done + take < sliceEnd ? done + take : sliceEnd) - from;
      slice.Add(bytes + (from - done), piece);
      from += piece;
      if (from < sliceEnd) break;
      // The slice is whole: its pieces, added in the order of the pages,
      // are the next ones.
      const std::uint64_t sliceHash = slice.Finish();
      slice = Marvin32(HIVE_LOG_HASH_SEED);
      for (; hashed < pages_.Count(); ++hashed) {
        HivePage& next = pages_.Added(hashed);
        if (next.from - next.sliceBefore != at + sliceAt) break;
        next.hash = sliceHash;
      }
      sliceAt = sliceEnd;
    }
    done += take;
  }
  if (body.Finish() != EntryHeader(header).U64<kEntryHash1At>()) outcome = HiveLogOutcome::kEntryHashWrong;
  if (outcome != HiveLogOutcome::kApplied) {
    pages_.Truncate(first);
    return outcome;
  }
  DPID2KEY_ASSERT(hashed == pages_.Count() && "every slice of the pages was hashed");
  chain.any = true;
  chain.last = expected;
  chain.binsSize = binsSize;
  chain.flags = EntryHeader(header).U32<kEntryFlagsAt>();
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
  const std::uint64_t bitmap = BaseBlock(logBlocks_[log]).U32<kBinsSizeAt>() / 4096;
  if (bitmap > file.size - kBitmapAt) return HiveLogOutcome::kCutShort;
  // Windows marks whole 4 KiB blocks, but bits are read one by one; each
  // run of set bits becomes one page, its sectors being back to back. A
  // log is one whole flush, and no checksum covers its sectors: one that
  // ends short would mix two states. The first sector missing ends the
  // pass, before a page is added for it; the pages added before it are
  // the caller's to drop.
  std::uint64_t sector = (kBitmapAt + bitmap + kSector - 1) / kSector * kSector;  // the next set bit's
  HivePage run{};
  run.source = static_cast<std::uint8_t>(log);
  for (std::uint64_t bit = 0; bit < 8 * bitmap; ++bit) {
    if (bit % (8 * kChunk) == 0) {
      const std::uint64_t left = bitmap - bit / 8;
      if (!ReadAll(file, kBitmapAt + bit / 8, chunk, left < kChunk ? left : kChunk)) return HiveLogOutcome::kUnreadable;
    }
    if ((chunk[bit / 8 % kChunk] >> (bit % 8) & 1) == 0) continue;
    if (sector > file.size || file.size - sector < kSector) return HiveLogOutcome::kCutShort;
    // Below 4096 + 2^31: the bins' size was checked so.
    const std::uint32_t at = static_cast<std::uint32_t>(kBaseBlock + kSector * bit);
    if (std::uint64_t{run.at} + run.length == at) {
      run.length += kSector;
    } else {
      if (!pages_.Add(run)) return HiveLogOutcome::kNoMemory;
      run.at = at;
      run.length = kSector;
      run.from = sector;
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
  Set32<kPrimarySequenceAt>(block_, chain.last);
  Set32<kSecondarySequenceAt>(block_, chain.last);
  Set32<kBinsSizeAt>(block_, chain.binsSize);
  Set32<kFileTypeAt>(block_, kHiveType);
  // The flags bit of the last entry; an old-format log has none.
  if (format == HiveLogFormat::kNew) {
    Set32<kFlagsAt>(block_, (BaseBlock(block_).U32<kFlagsAt>() & ~1u) | (chain.flags & 1));
  }
  Set32<kChecksumAt>(block_, Checksum(block_));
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

bool HiveRecovery::ReadLog(const HivePage& run, std::uint8_t* into, std::uint64_t size) noexcept {
  const ByteSource& file = logs_[run.source];
  if (run.sliceLength == 0) return ReadAll(file, run.from, into, size);
  // The whole slice, found as its hash says it was when the entry was
  // checked; the last one is kept, for the pieces next to each other that
  // often share one. A slice begins after its log's base block: its key
  // is never 0.
  DPID2KEY_ASSERT(run.sliceLength <= sizeof checked_ && run.sliceBefore + size <= run.sliceLength);
  const std::uint64_t sliceFrom = run.from - run.sliceBefore;
  const std::uint64_t key = sliceFrom * HIVE_LOG_KINDS + run.source;
  if (checkedKey_ != key) {
    checkedKey_ = 0;
    if (!ReadAll(file, sliceFrom, checked_, run.sliceLength) ||
        Marvin32Hash(HIVE_LOG_HASH_SEED, checked_, run.sliceLength) != run.hash) {
      return false;
    }
    checkedKey_ = key;
  }
  std::memcpy(into, checked_ + run.sliceBefore, static_cast<std::size_t>(size));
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
    std::uint64_t take = end - at;
    if (at < self.inMemory_) {
      if (take > self.inMemory_ - at) take = self.inMemory_ - at;
      std::memcpy(to, self.block_ + at, static_cast<std::size_t>(take));
    } else {
      // A page's bytes, or the primary's up to the next page. Past the
      // primary's end and outside every page lies a hole: the read ends
      // there, as at the end of a cut file, and is never filled with zeros.
      HivePage run;
      const bool paged = self.pages_.Find(at, run);
      if (take > run.length) take = run.length;
      if (paged) {
        // A log was checked to hold its pages: one that cannot give them
        // now, or gives others, changed or failed under us.
        if (!self.ReadLog(run, to, take)) return -1;
      } else {
        const ByteSource& file = self.primary_;
        if (at >= file.size) break;
        if (take > file.size - at) take = file.size - at;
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
