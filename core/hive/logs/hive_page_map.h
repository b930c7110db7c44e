// HivePageMap: where each byte of a recovered hive comes from, as pieces of
// its logs laid over the primary file, a later page over an earlier one.
//
// Pages are added in the order they apply, and those added after a Mark may
// be dropped again (a log turns out unusable). Laying pages puts them one
// over the other into runs sorted by offset that do not overlap,
// neighbouring runs that continue each other in the same log (and share a
// slice, below) merged into one: Windows writes whole 4 KiB pages and
// merges neighbours itself, but a log may claim pages of one byte, in any
// order. The pages added since the last Mark are laid when Settle finds
// that those added since they were last laid have come to
// max(HIVE_PAGE_BATCH, r / 8), for r runs then laid, and Seal lays them all
// once, for Find; so a page that later ones cover again costs nothing once
// laid, and pages of a few bytes that continue each other cost one run.
//
// The map keeps where the bytes are (an offset in a log, and the slice of
// the log to check them by), never the bytes themselves. Its memory is that
// of its runs and of the pages added since they were laid: every run is a
// piece of one page that no later page covers, so that the runs are at
// most one for each byte the pages cover, one for each 4 KiB page of the
// hive that whole pages as Windows writes them cover (each its own slice),
// however often, and never more than two for each page added; and of the
// pages added since they were laid, which Settle keeps to a batch between
// the entries of a log (an entry's own pages wait for its end). While pages
// are laid, they are held twice (as they were, and as runs, counted before
// they are made) and their numbers twice more. Laying b pages over r runs
// takes O((r + b) log(r + b)) steps, so n pages cost O(n log n) steps in
// all, with the one batch at a time; finding an offset in the sealed map
// takes O(log r) steps for r runs, and gives the run of bytes from there
// that one page holds, or that none does.
#ifndef DPID2KEY_HIVE_PAGE_MAP_H
#define DPID2KEY_HIVE_PAGE_MAP_H

#include <cstdint>

#include "base/buffer.h"
#include "base/checks.h"

// The fewest pages added since the last laying that are laid together.
constexpr std::uint64_t HIVE_PAGE_BATCH = 4096;

// Bytes of a log that stand at an offset of the recovered hive: what the
// map is given of each page, and keeps of each run.
struct HivePage {
  std::uint32_t at;      // offset in the recovered hive; at + length at most 2^32
  std::uint32_t length;  // bytes
  std::uint64_t from;    // offset in the log those bytes are read from
  // The slice of the log that holds them, which is read whole and found to
  // hash to `hash` before any of its bytes is trusted: `sliceLength` bytes
  // from `from` - `sliceBefore`, holding all of the page's. A slice of 0
  // bytes is none, and the bytes are read alone: an old-format log's. (A
  // new-format entry's pieces are added before their slices have passed,
  // and get the hash then, through Added.)
  std::uint64_t hash;
  std::uint16_t sliceBefore;
  std::uint16_t sliceLength;
  std::uint8_t source;  // which log, as the map's user numbers them
};

class HivePageMap {
 public:
  // Adds `page` over every page added before it. A page of length 0 adds
  // nothing. Returns false when memory runs out: the map is then empty.
  // Only before Seal.
  [[nodiscard]] bool Add(const HivePage& page) noexcept;

  // Pages and runs held so far.
  std::uint64_t Count() const noexcept { return count_; }

  // The page added as the `number`-th (from 0, as Count counts them), which
  // must not have been laid since (no Settle since it was added): its
  // slice's hash may be given there, once known.
  HivePage& Added(std::uint64_t number) noexcept {
    DPID2KEY_ASSERT(number >= laid_ && number < count_);
    return pages_.Storage()[number];
  }

  // The count to Truncate to later: pages added after it are not laid with
  // those before it, until Seal.
  std::uint64_t Mark() noexcept {
    mark_ = count_;
    laid_ = count_;
    batch_ = HIVE_PAGE_BATCH;
    return count_;
  }

  // Drops every page added after the first `count` (a Mark, or a count of
  // pages not laid since), as when an entry or a log whose pages were
  // being added turns out bad.
  void Truncate(std::uint64_t count) noexcept {
    if (count < count_) count_ = count;
    if (laid_ > count_) laid_ = count_;  // the mark is never after it
  }

  // Lays the pages added since the last Mark when those added since they
  // were last laid have come to max(HIVE_PAGE_BATCH, r / 8), for the r runs
  // then laid: called between the entries of a log, whose pages stay as
  // added until then. Returns false when memory runs out: the map is then
  // empty.
  [[nodiscard]] bool Settle() noexcept { return count_ - laid_ < batch_ || Lay(mark_); }

  // Lays the pages added one over the other into the runs that Find reads;
  // call once, after the last Add. Returns false when memory runs out: the
  // map is then empty.
  [[nodiscard]] bool Seal() noexcept;

  // Runs of the sealed map.
  std::uint64_t Runs() const noexcept { return sealed_ ? count_ : 0; }

  // Bytes that the sealed map's runs hold from `offset` up to `end`.
  std::uint64_t HeldBetween(std::uint64_t offset, std::uint64_t end) const noexcept;

  // Where the bytes from `offset` on come from, in the sealed map. When a
  // page holds `offset`, returns true and sets `run` to the newest such
  // page's bytes from `offset` (run.at is `offset`, and its slice is the
  // page's), up to where that page ends or a newer one begins, or further
  // where the next run continues it. Otherwise returns false, and
  // run.length is the number of bytes up to the first page that begins
  // after `offset`, or 2^32 - 1 when that is more or none does.
  [[nodiscard]] bool Find(std::uint64_t offset, HivePage& run) const noexcept;

 private:
  // Lays the pages from `first` on into runs in their place; false when
  // memory runs out, leaving the map empty.
  [[nodiscard]] bool Lay(std::uint64_t first) noexcept;
  // Empties the map, for want of memory; returns false.
  [[gnu::noinline]] bool Clear() noexcept;

  Buffer<HivePage> pages_;  // before `laid_` from `mark_` on, and once sealed: runs
  std::uint64_t count_ = 0;
  std::uint64_t mark_ = 0;  // pages before it are not laid with later ones, until Seal
  std::uint64_t laid_ = 0;  // the end of the runs last laid from `mark_`
  std::uint64_t batch_ = HIVE_PAGE_BATCH;  // pages added after `laid_` that are laid then
  bool sealed_ = false;
};

#endif
