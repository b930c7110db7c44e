// HiveRecovery: a dirty hive's newest complete state, from the primary file
// and the transaction logs beside it (.LOG1 and .LOG2, or an old .LOG), in
// memory and read-only.
//
// It sits between the files and HiveReader. From the primary and its logs,
// each read through a ByteSource seam, it gives a ByteSource that reads the
// recovered hive: the pages that the logs' valid entries apply, laid over the
// primary, with the recovered base block in memory. The pages stay in the
// logs and are read through the logs' seams when asked for. A new-format
// entry's pages are hashed, as the entry is checked, in slices of 4096
// bytes from the first page's start (a whole page each, as Windows writes
// them), and a page's bytes read again are trusted only as part of their
// whole slice, found with the hash taken of the very bytes whose entry
// hashes were checked: a log changed in between reads as a read error,
// never as bytes no hash covered. (No hash covers an old-format log's
// sectors.) HiveReader reads that seam unchanged and sees a clean hive.
// Nothing is ever written, and core does no I/O but through the seams.
//
// A clean hive is read as it stands and its logs are not even opened: the
// caller learns from the primary alone (Inspect) whether logs are wanted, and
// only then looks for them, opens the ones asked for and hands them over.
//
//   HiveRecovery recovery(primary);                 // primary: a ByteSource
//   if (recovery.Inspect()) {
//     recovery.Found(log1Name, log2Name, logName);  // null for a name not there
//     for (HiveLogKind kind : {HiveLogKind::kLog1, HiveLogKind::kLog2, HiveLogKind::kLog}) {
//       if (!recovery.Wants(kind)) continue;
//       if (open the log) recovery.Give(kind, logSeam); else recovery.CouldNotOpen(kind, why);
//     }
//     recovery.Recover();
//   }
//   HiveReader reader(recovery.Hive());             // as before
//
// Bounds. Nothing is allocated or read on a size or count that a log
// claims until the log's own length has been checked to hold it; every sum
// of offsets and sizes is taken in 64 bits; no read of a log is larger
// than HIVE_LOG_WINDOW while Recover runs, nor, later, than a slice or the
// read of the recovered hive it serves, whatever the log says.
//
// Reads. Inspect reads the primary's first 512 bytes, once. Recover reads
// each log's base block; of a new-format log that starts or continues the
// chain, every byte of each entry it checks, once, in reads of a whole
// window each, through the log's seam (so the last may reach up to
// HIVE_LOG_WINDOW bytes past the chain's end); of an old-format log, its
// bitmap once, in reads of 4096 bytes, up to the first sector the file
// lacks, and nothing of its sectors (of two, the older only when the later
// cannot be used); beside a damaged base block, the first bin's 32-byte
// header for each old-format log. A clean hive costs the 512 bytes of
// Inspect, and its logs nothing.
//
// Memory does not grow with the number of entries in the logs, nor with
// how often they write a page again. It is the object itself (the
// recovered hive's first 4096 bytes, the slice of a log last read back,
// each log's base block); a window of HIVE_LOG_WINDOW bytes on the stack
// while Recover runs; and the page map (hive_page_map.h), which holds the
// pieces of the one entry being checked (one for each reference and each
// slice its pages cross) until the entry is found whole, a batch of those
// of the entries before it, and its runs: the pieces of the hive that
// applied pages hold and no later page covers, each with its slice's hash,
// one for each 4 KiB page of the hive that the logs write as Windows
// writes them (whole pages), however often they write it, and never more
// than two for each piece applied. So what the logs cost is bounded by the
// pages of the hive's bins they change, and by the largest entry; a log of
// pages of a few bytes costs at most a small multiple of its own length,
// as every reference costs it at least 9 bytes (an old-format sector, 512).
//
// Work. Laying n pieces takes O(n log n) steps. The recovered hive counts
// as held only the bytes that exist (Hive); a read of it costs O(log r)
// steps per run of bytes from one place that it crosses, and never crosses
// more runs than it asks bytes for. A run from a new-format log reads the
// whole slice that holds it, once for each run of pieces of that slice the
// read crosses (the last slice read is kept): at most 4096 bytes a run; a
// run from an old-format log or the primary reads its bytes alone.
#ifndef DPID2KEY_HIVE_RECOVERY_H
#define DPID2KEY_HIVE_RECOVERY_H

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "base/file_error.h"
#include "base/text_writer.h"
#include "hive/hive_reader.h"
#include "hive/logs/hive_page_map.h"

// The logs that can lie beside a hive: its name plus ".LOG1", ".LOG2" or
// ".LOG". Windows Vista on keeps .LOG1 and .LOG2; Windows XP and 2003 keep
// .LOG, which later Windows may leave behind empty or stale.
enum class HiveLogKind : std::uint8_t { kLog1, kLog2, kLog };
constexpr std::size_t HIVE_LOG_KINDS = 3;

// ".LOG1", ".LOG2" or ".LOG".
const char* HiveLogSuffix(HiveLogKind kind) noexcept;

// How a log is laid out: its base block's file type.
enum class HiveLogFormat : std::uint8_t {
  kUnknown,
  kOld,  // type 1 (2 on Windows 2000 and before): a bitmap of dirty sectors (Windows XP to 8)
  kNew,  // type 6: "HvLE" entries guarded by hashes (Windows 8.1 on)
};

// The largest read of a new-format log while its entries are checked.
constexpr std::uint64_t HIVE_LOG_WINDOW = 64 * 1024;

// What became of one log: applied, or why not.
// (Formatted by hand: clang-format mangles an enum with an attribute.)
// clang-format off
enum class [[nodiscard]] HiveLogOutcome : std::uint8_t {
  kApplied,             // its pages are part of the recovered hive
  kNotNeeded,           // not asked for: the hive is clean, or .LOG beside .LOG1 or .LOG2
  kMissing,             // no such file beside the hive
  kUnopened,            // it exists but could not be opened; HiveLogReport::error says why
  kEmpty,               // 0 bytes, as Windows 7 leaves .LOG2
  kUnreadable,          // a read through its seam failed: none of it is used
  kNotALog,             // shorter than a base block, no "regf", or no log's file type
  kBaseBlockDamaged,    // checksum, unequal sequence numbers, clustering or bins size
  kOtherHive,           // its timestamp is not the primary's: another hive or an earlier flush
  kOlderThanHive,       // beside a damaged base block: older than the first hive bin (old format)
  kUnmatched,           // beside a damaged base block with no first hive bin to match (old format)
  kOldBesideNew,        // old format, ignored for a usable new-format log
  kOlderThanOther,      // the other log was taken: a later sequence number
  kNoBitmap,            // old format: no "DIRT" after the base block
  kCutShort,            // old format: the file ends before every sector its bitmap announces
  kAlreadyInHive,       // new format: it starts before the hive's last complete write
  kGap,                 // new format: it does not start where the other log's chain ends
  kNoEntries,           // new format: no "HvLE" entry after the base block
  kEntryCutShort,       // new format: its first entry runs past the end of the file
  kEntryHashWrong,      // new format: its first entry's Hash-1 or Hash-2 is wrong
  kEntryOutOfSequence,  // new format: its first entry's sequence number is not the log's
  kEntryDamaged,        // new format: its first entry's size, bins size, count or a page does not fit
  kNoMemory,            // no memory for its page map
};
// clang-format on

// A log's reason in a few words, to follow its name: "belongs to another hive".
const char* HiveLogOutcomeWords(HiveLogOutcome outcome) noexcept;

// clang-format off
enum class [[nodiscard]] HiveRecoveryState : std::uint8_t {
  kNotNeeded,    // clean, or no hive's base block at all: read as it stands, logs never opened
  kPending,      // dirty: logs wanted, Recover not yet called
  kRecovered,    // logs applied: Hive() reads a clean hive
  kUnrecovered,  // dirty and nothing applied: Hive() reads the primary as it stands
};
// clang-format on

struct HiveLogReport {
  const char* name = nullptr;  // as the caller found it; null when there is none
  HiveLogOutcome outcome = HiveLogOutcome::kNotNeeded;
  HiveLogFormat format = HiveLogFormat::kUnknown;  // once its base block was read
  std::uint32_t sequence = 0;                      // its base block's, once read
  std::uint32_t firstApplied = 0;                  // for kApplied: sequence numbers
  std::uint32_t lastApplied = 0;                   // of its first and last entry applied
  FileError error = FileError::kNone;              // for kUnopened, why; for kUnreadable, kReadError
};

struct HiveRecoveryReport {
  HiveRecoveryState state = HiveRecoveryState::kNotNeeded;
  bool baseBlockDamaged = false;                   // the primary's checksum is wrong: a log's copy replaced it
  HiveLogFormat format = HiveLogFormat::kUnknown;  // of the logs applied
  std::uint32_t firstSequence = 0;                 // of the first and last entry applied (old format:
  std::uint32_t lastSequence = 0;                  // the log's sequence number, both)
  HiveLogReport logs[HIVE_LOG_KINDS];              // by HiveLogKind
};

// Writes why the logs of a hive read as it stands could not be used, in a
// short phrase: "the hive is dirty and its logs could not be used:
// SOFTWARE.LOG1 belongs to another hive; SOFTWARE.LOG2 is empty" (only the
// logs found are named), or "the hive is dirty and has no logs beside it".
// Writes nothing unless the report's state is kUnrecovered. A log that
// could not be opened or read is named with its error in the words of
// `describe` ("SOFTWARE.LOG2: permission denied"), when given. This is what
// a finding's warning says; a recovered hive shows as facts instead.
using FileErrorWords = void (*)(FileError error, const char* detail, TextWriter& out);
void DescribeUnusedLogs(const HiveRecoveryReport& report, TextWriter& out, FileErrorWords describe = nullptr) noexcept;

// Whether a log that the recovered hive may need could not be opened or
// read (kUnopened or kUnreadable): newer changes than those applied may be
// in it.
bool HiveLogsMissing(const HiveRecoveryReport& report) noexcept;

// HiveRecovery's data, apart from its logic so that the recovery starts
// from all zeros (value-initialised, one fill) and sets the few fields that
// are not.
struct HiveRecoveryData {
  // A log handed over stands at kApplied in the report while nothing
  // stands against it, and at the first reason against it otherwise.
  // The entries applied so far, and the last one's fields.
  struct Chain {
    bool any = false;         // an entry was applied
    std::uint32_t first = 0;  // sequence numbers of the first and last
    std::uint32_t last = 0;
    std::uint32_t binsSize = 0;
    std::uint32_t flags = 0;
  };

  HiveRecoveryReport report_;
  ByteSource primary_;
  HivePageMap pages_;
  Chain chain_;                   // of the entries applied, or the old-format log's
  std::uint64_t size_ = 0;        // of the recovered hive
  std::uint64_t held_ = 0;        // of its bytes, those that exist
  std::uint64_t inMemory_ = 512;  // bytes of the recovered hive that block_ holds
  // The primary's base block; once recovered, the recovered one, followed
  // by zeros to the first bin: those stand in for the primary's bytes
  // beside a damaged base block.
  std::uint8_t block_[4096] = {};
  ByteSource logs_[HIVE_LOG_KINDS] = {};
  std::uint8_t logBlocks_[HIVE_LOG_KINDS][512] = {};  // each log's base block, once read
  // The slice of a log last read back and found as its hash says: the
  // pieces of one slice that a read crosses are read and hashed once.
  std::uint8_t checked_[4096] = {};
  std::uint64_t checkedKey_ = 0;  // where it begins, times HIVE_LOG_KINDS, and its log; 0 for none
};

class HiveRecovery : private HiveRecoveryData {
 public:
  // Recovers the hive in `primary`, whose seam must stay valid while this
  // object lives. Reads nothing yet.
  explicit HiveRecovery(const ByteSource& primary) noexcept : HiveRecoveryData() { primary_ = primary; }
  HiveRecovery(const HiveRecovery&) = delete;
  HiveRecovery& operator=(const HiveRecovery&) = delete;

  // Reads the primary's first 512 bytes, once, and returns whether its logs
  // are wanted: the base block starts with "regf" and either its checksum is
  // wrong (its fields cannot be trusted, and a log's copy will replace them)
  // or it is a hive's (file type 0) whose sequence numbers differ. A clean
  // hive, a file too short or unreadable, or one that is no hive, wants none
  // and is read as it stands; HiveReader then says what it finds. Call it
  // once, before the calls below.
  [[nodiscard]] bool Inspect() noexcept;

  // After Inspect: which logs lie beside the hive, for each kind its name
  // as found, or null when there is none. The names must
  // stay valid while this object lives; they appear in the report.
  void Found(const char* log1, const char* log2, const char* log) noexcept;

  // Whether the log of `kind` is to be opened and handed over: the hive
  // wants logs, that log was found, and for .LOG neither .LOG1 nor .LOG2 was.
  bool Wants(HiveLogKind kind) const noexcept;

  // Hands over the opened log of `kind`; its seam must stay valid while this
  // object lives. A log not wanted is ignored and never read.
  void Give(HiveLogKind kind, const ByteSource& log) noexcept;

  // The wanted log of `kind` could not be opened, for `why` (not kNone).
  // (A wanted log neither given nor reported is taken as such, with no
  // reason.)
  void CouldNotOpen(HiveLogKind kind, FileError why) noexcept;

  // Applies the logs handed over, when the hive wants them; call once, after
  // the Give calls. New-format logs are used when one is usable, in the
  // order of their sequence numbers, each entry up to the first bad one;
  // else an old-format log, whole or not at all. A log is skipped when its
  // base block is bad or names another hive, and the hive is read as it
  // stands when nothing applies; the report says which and why.
  void Recover() noexcept;

  // The hive to read, valid while this object lives: once recovered, the
  // recovered hive, max(the primary's size, 4096 + its hive bins data size)
  // bytes long, in which bytes that neither the primary nor an applied page
  // holds are missing (a read there ends short, as at the end of a cut
  // file) and are counted in its `holes`, so that the reader's work is
  // bounded by the bytes that exist; otherwise the primary itself.
  ByteSource Hive() noexcept;

  // What was done: complete once Recover has run (or Inspect wanted no logs).
  const HiveRecoveryReport& Report() const noexcept { return report_; }

 private:
  HiveLogOutcome CheckBaseBlock(std::size_t log) noexcept;
  class Window;
  void ApplyChain(std::size_t log) noexcept;
  HiveLogOutcome ApplyEntry(Window& window, std::size_t log, std::uint64_t& at, std::uint32_t expected,
                            Chain& chain) noexcept;
  HiveLogOutcome ApplyBitmap(std::size_t log) noexcept;
  // Gives up for want of memory: nothing is applied.
  void NoMemory(bool oneOnly) noexcept;
  [[nodiscard]] bool Finish(std::size_t log) noexcept;
  // Copies the first `size` bytes of `run`, a run of the map, from its log
  // into `into`, through its whole slice, found as its hash says, when it
  // has one; false when a read fails or the slice is not as it was checked.
  [[nodiscard]] bool ReadLog(const HivePage& run, std::uint8_t* into, std::uint64_t size) noexcept;
  static std::int64_t ReadRecovered(void* context, std::uint64_t offset, void* into, std::uint64_t size) noexcept;
};

#endif
