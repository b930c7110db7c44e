// Transaction logs for the tests, as Windows writes them beside a hive: a
// copy of the hive's base block, then either a bitmap of dirty sectors and
// the sectors (the old format, type 1) or "HvLE" entries with their hashes
// (the new format, type 6). Every field has a knob to damage it, so a test
// shows one fault at a time.
//
// Pages are given as bytes at an offset in the hive bins data, as the log
// carries them; ChangedPages finds them between two states of a hive.
#ifndef DPID2KEY_TESTS_HIVE_LOG_WRITER_H
#define DPID2KEY_TESTS_HIVE_LOG_WRITER_H

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

using LogBytes = std::vector<std::uint8_t>;

// Bytes for the hive bins data at `offset`.
struct LogPage {
  std::uint32_t offset = 0;
  LogBytes bytes;
};

// The base block copy at a log's start. Unset fields are the primary's.
struct LogBaseBlock {
  std::uint32_t sequence = 1;              // both sequence numbers
  std::optional<std::uint32_t> secondary;  // a secondary number apart from it
  std::uint32_t type = 6;                  // 1 or 2: old format; 6: new
  std::optional<std::uint32_t> binsSize;   // old format: the size after the flush
  std::optional<std::uint64_t> timestamp;  // another hive's, or an earlier flush's
  std::uint32_t clustering = 1;
  bool badChecksum = false;   // the checksum one off
  bool badSignature = false;  // "regx" for "regf"
};

// One "HvLE" entry. Its Size is the smallest multiple of `alignment` that
// holds it; its hashes are right unless damaged.
struct LogEntry {
  std::uint32_t sequence = 1;
  std::uint32_t binsSize = 0;  // 0: the primary's
  std::uint32_t flags = 0;
  std::vector<LogPage> pages;
  std::uint32_t alignment = 512;  // Windows pads to 4096

  // Damage. `references` and `count` are written before hashing, so the
  // hashes still match and the entry fails later checks; the rest after.
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> references;  // offset, size
  std::optional<std::uint32_t> count;
  std::optional<std::uint32_t> size;  // stored Size, with the entry's bytes unchanged
  bool badHash1 = false;
  bool badHash2 = false;
  bool badSignature = false;
};

// A new-format log of the hive whose bytes are `primary` (at least its base
// block), followed by `zerosAfter` zero bytes (a log padded past its last
// entry). `cutTo`, when set, keeps only that many bytes of the file.
LogBytes NewFormatLog(const LogBytes& primary, const LogBaseBlock& base, const std::vector<LogEntry>& entries,
                      std::size_t zerosAfter = 0, std::optional<std::size_t> cutTo = std::nullopt);

// A base block of sequence number `sequence` and file type `type`, the
// rest as it is by default.
LogBaseBlock LogBase(std::uint32_t sequence, std::uint32_t type = 6);

struct OldLogDamage {
  bool noDirt = false;             // no "DIRT" after the base block
  std::size_t sectorsLeftOff = 0;  // the file ends that many sectors early
  std::size_t remnants = 0;        // bytes of an older flush after the last sector
};

// An old-format log: the bitmap has one bit for each 512 bytes of the
// base block's hive bins data size, set for every sector the pages cover
// (offsets and sizes multiples of 512; a later page over an earlier one).
LogBytes OldFormatLog(const LogBytes& primary, const LogBaseBlock& base, const std::vector<LogPage>& pages,
                      const OldLogDamage& damage = {});

// The pages of `newer`'s hive bins that differ from `older`'s, in blocks of
// `block` bytes, neighbouring blocks merged into one page as Windows
// merges them. Bins past `older`'s end count as changed.
std::vector<LogPage> ChangedPages(const LogBytes& older, const LogBytes& newer, std::size_t block = 4096);

// `pages`, each holding `hive`'s bytes at its offset instead: pages found
// between two states of a hive, carrying a third state of the same layout.
std::vector<LogPage> WithBytesOf(std::vector<LogPage> pages, const LogBytes& hive);

// Base block edits of a hive file, each leaving its checksum right.
void SetTimestamp(LogBytes& hive, std::uint64_t timestamp);
void SetSequences(LogBytes& hive, std::uint32_t primary, std::uint32_t secondary);
void SetBinsSize(LogBytes& hive, std::uint32_t size);
void FixBaseBlockChecksum(LogBytes& hive);

// The checksum a base block of 512 bytes at `block` should carry.
std::uint32_t BaseBlockChecksum(const std::uint8_t* block);

#endif
