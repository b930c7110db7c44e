// HivePageMap: where each byte of a recovered hive comes from, as pieces of
// its logs laid over the primary file, a later page over an earlier one.
//
// Each log of a chain is a layer, over the layers of the logs before it,
// and a layer can be dropped again whole (its log turned out unusable);
// pages are added to the newest layer in the order they apply. A layer
// keeps runs sorted by offset that do not overlap, neighbouring runs that
// continue each other in its log (and share a slice, below) merged into
// one: Windows writes whole 4 KiB pages and merges neighbours itself, but a
// log may claim pages of one byte, in any order. Pages are gathered in a
// batch, and the batch is laid over the layer's runs whenever it fills, so
// that a page that later ones cover again costs nothing once laid.
//
// The map keeps where the bytes are (an offset in a log, and the slice of
// the log to check them by), never the bytes themselves. Its memory is that
// of its runs: every run a piece of one page that no later page covers, so
// that a layer holds at most one run for each byte its pages cover, one for
// each slice of whole 4 KiB pages laid over one another as Windows writes
// them, and never more than two for each page added to it. Besides them, a
// batch of at most max(HIVE_PAGE_BATCH, r / 8) pages for a layer of r runs,
// and, while a batch is laid, the batch's own runs (at most twice its
// pages) and the layer's new runs, counted before they are made: so at
// most the runs twice over and three batches, however many pages are added
// in all. Laying a batch of b pages over r runs takes O(b log b + r)
// steps, so n pages cost O(n log n) steps in all; finding an offset in the
// sealed map takes O(log r) steps for each layer, and gives the run of
// bytes from there that one page holds, or that none does.
#ifndef DPID2KEY_HIVE_PAGE_MAP_H
#define DPID2KEY_HIVE_PAGE_MAP_H

#include <cstdint>

#include "base/buffer.h"

// The most layers a map holds: a chain runs over two logs at most (.LOG1
// and .LOG2; an old-format log stands alone).
constexpr std::uint64_t HIVE_PAGE_LAYERS = 2;

// The fewest pages a layer gathers before it lays them over its runs.
constexpr std::uint64_t HIVE_PAGE_BATCH = 4096;

// The longest slice a page may name.
constexpr std::uint64_t HIVE_PAGE_MOST_SLICE = 0xFFFF;

// Bytes of a log that stand at an offset of the recovered hive.
struct HivePage {
  std::uint64_t at = 0;      // offset in the recovered hive
  std::uint64_t length = 0;  // bytes: below 2^32, and at + length must not pass 2^64
  std::uint64_t from = 0;    // offset in the log those bytes are read from
  // The slice of the log that holds them, which is read whole and found to
  // hash to `hash` before any of its bytes is trusted: `sliceLength` bytes
  // (at most HIVE_PAGE_MOST_SLICE) from `from` - `sliceBefore`, holding all
  // of the page's. A slice of 0 bytes is none: the bytes are read alone.
  std::uint64_t sliceBefore = 0;
  std::uint64_t sliceLength = 0;
  std::uint64_t hash = 0;
  std::uint64_t source = 0;  // which log, as the map's user numbers them: its layer's
};

class HivePageMap {
 public:
  HivePageMap() noexcept = default;
  HivePageMap(const HivePageMap&) = delete;
  HivePageMap& operator=(const HivePageMap&) = delete;

  // Begins a layer for the pages of log `source`, over every page added
  // before; at most HIVE_PAGE_LAYERS. Only before Seal. Returns false when
  // memory runs out laying the layer before it: the map is then empty,
  // without layers.
  [[nodiscard]] bool BeginLayer(std::uint64_t source) noexcept;

  // Adds `page` to the newest layer, over every page added before it (its
  // `source` is the layer's). A page of length 0 adds nothing. Returns false
  // when memory runs out: the map is then empty, without layers.
  [[nodiscard]] bool Add(const HivePage& page) noexcept;

  // Drops the newest layer and every page added to it, as when its log
  // turns out unusable.
  void DropLayer() noexcept;

  // Layers begun and not dropped.
  std::uint64_t Layers() const noexcept { return layerCount_; }

  // Lays the last pages added into the runs that Find reads; call once,
  // after the last Add. Returns false when memory runs out: the map is then
  // empty.
  [[nodiscard]] bool Seal() noexcept;

  // Runs of all layers, as laid so far (all of them, once sealed).
  std::uint64_t Runs() const noexcept;

  // Bytes that the sealed map's pages hold from `offset` up to `end`.
  std::uint64_t HeldBetween(std::uint64_t offset, std::uint64_t end) const noexcept;

  // Where the bytes from `offset` on come from, in the sealed map. When a
  // page holds `offset`, returns true and sets `run` to the newest such
  // page's bytes from `offset` (run.at is `offset`, and its slice is the
  // page's), up to where that page ends or a newer one begins, or further
  // where the next run continues it. Otherwise returns false, and
  // run.length is the number of bytes up to the first page that begins
  // after `offset`, or 2^64 - 1 - `offset` when none does.
  [[nodiscard]] bool Find(std::uint64_t offset, HivePage& run) const noexcept;

  // What a layer keeps of each run: its source is the layer's.
  struct Run {
    std::uint64_t at;
    std::uint64_t from;
    std::uint64_t hash;
    std::uint32_t length;
    std::uint16_t sliceBefore;
    std::uint16_t sliceLength;
  };

 private:
  struct Layer {
    Buffer<Run> runs;
    std::uint64_t count = 0;
    std::uint64_t source = 0;
  };

  // Lays the batch over the newest layer's runs; false when memory runs out.
  [[nodiscard]] bool Lay() noexcept;
  // Empties the map, for want of memory.
  void Clear() noexcept;

  Layer layers_[HIVE_PAGE_LAYERS];
  std::uint64_t layerCount_ = 0;
  Buffer<Run> batch_;  // pages added to the newest layer since it was last laid
  std::uint64_t batched_ = 0;
  bool sealed_ = false;
};

#endif
