// HivePageMap: where each byte of a recovered hive comes from, as pages of
// its logs laid over the primary file, a later page over an earlier one.
//
// Pages are added in the order they apply, and may be dropped again from
// the end (an entry turns out bad). Sealing then lays them one over the
// other once, into runs sorted by offset that do not overlap, neighbouring
// runs that continue each other in the same log merged into one: Windows
// writes whole 4 KiB pages and merges neighbours itself, but a log may
// claim pages of one byte, in any order. The map keeps only where the
// bytes are (a log and an offset in it), never the bytes themselves, so its
// memory grows with the number of pages and not with their sizes. Sealing
// n pages takes O(n log n) steps and gives at most 2n runs; finding an
// offset in the sealed map takes O(log r) steps for r runs, and gives the
// run of bytes from there that one page holds, or that none does.
#ifndef DPID2KEY_HIVE_PAGE_MAP_H
#define DPID2KEY_HIVE_PAGE_MAP_H

#include <cstdint>

#include "base/buffer.h"

// Bytes of a log that stand at an offset of the recovered hive.
struct HivePage {
  std::uint64_t at;      // offset in the recovered hive file
  std::uint64_t length;  // bytes; at + length must not pass 2^64
  std::uint64_t from;    // offset in the log those bytes are read from
  std::uint64_t source;  // which log, as the map's user numbers them
};

class HivePageMap {
 public:
  // Adds `page` over every page added before it. A page of length 0 adds
  // nothing. Returns false when memory runs out: the map is then empty.
  // Only before Seal.
  [[nodiscard]] bool Add(const HivePage& page) noexcept;

  // Pages added so far (a page that continues the one added before it, in
  // the hive and in the same log, lengthens that one instead).
  std::uint64_t Count() const noexcept { return count_; }

  // The count to Truncate to later: pages added after it are not merged
  // into those before it.
  std::uint64_t Mark() noexcept {
    mark_ = count_;
    return count_;
  }

  // Drops every page added after the first `count` (a Mark), as when an
  // entry whose pages were being added turns out bad.
  void Truncate(std::uint64_t count) noexcept {
    if (count < count_) count_ = count;
    if (mark_ > count_) mark_ = count_;
  }

  // Lays the pages added one over the other into the runs that Find reads;
  // call once, after the last Add. Returns false when memory runs out: the
  // map is then empty.
  [[nodiscard]] bool Seal() noexcept;

  // Runs of the sealed map.
  std::uint64_t Runs() const noexcept { return runCount_; }

  // Bytes that the sealed map's runs hold from `offset` up to `end`.
  std::uint64_t HeldBetween(std::uint64_t offset, std::uint64_t end) const noexcept;

  // Where the bytes from `offset` on come from, in the sealed map. When a
  // page holds `offset`, returns true and sets `run` to the newest such
  // page's bytes from `offset` (run.at is `offset`), up to where that page
  // ends or a newer one begins, or further where the next run continues it.
  // Otherwise returns false, and run.length is the number of bytes up to
  // the first page that begins after `offset`, or 2^64 - 1 - `offset` when
  // none does.
  bool Find(std::uint64_t offset, HivePage& run) const noexcept;

 private:
  // Appends `run` to the runs, or lengthens the last one when `run`
  // continues it.
  bool Emit(const HivePage& run) noexcept;

  Buffer<HivePage> pages_;  // as added, until Seal
  std::uint64_t count_ = 0;
  std::uint64_t mark_ = 0;  // pages before it are not lengthened
  Buffer<HivePage> runs_;   // once sealed: sorted by `at`, apart from one another
  std::uint64_t runCount_ = 0;
};

#endif
