// HivePageMap: where each byte of a recovered hive comes from, as pages of
// its logs laid over the primary file, a later page over an earlier one.
//
// The pages stay as they were added, in that order: the bytes at an offset
// are those of the newest page that holds it, found by looking from the
// newest page back. The map keeps only where the bytes are (a log and an
// offset in it), never the bytes themselves, so its memory grows with the
// number of pages added and not with their sizes: 32 bytes a page, and
// room to double. Finding an offset takes O(n) steps for n pages, and gives
// the run of bytes from there that one page holds, or that none does; the
// n pages start and end at no more than 2n places, so a read crosses at
// most 2n + 1 runs, and never more than it asks bytes for.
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
  bool Add(const HivePage& page) noexcept;

  // Pages added so far.
  std::uint64_t Count() const noexcept { return count_; }

  // Drops every page added after the first `count`, as when an entry whose
  // pages were being added turns out bad.
  void Truncate(std::uint64_t count) noexcept {
    if (count < count_) count_ = count;
  }

  // Where the bytes from `offset` on come from. When a page holds `offset`,
  // returns true and sets `run` to the newest such page's bytes from
  // `offset` (run.at is `offset`), up to where that page ends or a newer
  // one begins. Otherwise returns false, and run.length is the number of
  // bytes up to the first page that begins after `offset`, or 2^64 - 1 -
  // `offset` when none does.
  bool Find(std::uint64_t offset, HivePage& run) const noexcept;

 private:
  // The pages, in bytes rather than a Buffer<HivePage>, whose own Resize
  // cost dpid2key.exe 208 bytes of code where ByteBuffer's is there
  // already. Storage from malloc is aligned for any type, and its bytes,
  // zeroed or copied, hold pages as they are (a plain struct needs no
  // construction).
  HivePage* Pages() noexcept { return reinterpret_cast<HivePage*>(pages_.Storage()); }
  const HivePage* Pages() const noexcept { return reinterpret_cast<const HivePage*>(pages_.Storage()); }
  // The count first: its user's inline Count and Truncate then reach it
  // with a shorter offset (HiveRecovery keeps the map near its start).
  std::uint64_t count_ = 0;
  ByteBuffer pages_;
};

#endif
