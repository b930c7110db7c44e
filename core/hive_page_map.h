// HivePageMap: where each byte of a recovered hive comes from, as pages of
// its logs laid over the primary file, a later page over an earlier one.
//
// Pages are added in the order they are applied, then resolved once into
// disjoint extents sorted by offset, each holding the newest page's bytes
// there. The map keeps only where the bytes are (a log and an offset in it),
// never the bytes themselves, so its memory grows with the number of pages
// added and not with their sizes: at most 64 bytes a page while adding (32,
// and room to double), 184 while resolving, and 64 after it, for the at most
// 2n - 1 extents. Resolving n pages takes O(n log n) steps, finding an
// offset O(log n).
#ifndef DPID2KEY_HIVE_PAGE_MAP_H
#define DPID2KEY_HIVE_PAGE_MAP_H

#include <cstdint>

#include "buffer.h"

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
  // Only before Resolve.
  bool Add(const HivePage& page) noexcept;

  // Pages added so far (before Resolve) or extents (after it).
  std::uint64_t Count() const noexcept { return count_; }

  // Drops every page added after the first `count`, as when an entry whose
  // pages were being added turns out bad. Only before Resolve.
  void Truncate(std::uint64_t count) noexcept {
    if (count < count_) count_ = count;
  }

  // Turns the pages into disjoint extents. Returns false when memory runs
  // out: the map is then empty.
  bool Resolve() noexcept;

  // After Resolve: the extent that holds `offset`, else the first that
  // starts after it; null when there is none.
  const HivePage* Find(std::uint64_t offset) const noexcept;

 private:
  Buffer<HivePage> pages_;
  std::uint64_t count_ = 0;
};

#endif
