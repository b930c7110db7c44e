#include "hive_page_map.h"

#include <algorithm>
#include <utility>

namespace {

// A page's start or end, where the newest page over the bytes can change.
struct Boundary {
  std::uint64_t at;
  std::uint64_t page;  // index in the order of adding
  bool start;
};

}  // namespace

bool HivePageMap::Add(const HivePage& page) noexcept {
  if (page.length == 0) return true;
  if (pages_.Storage() == nullptr || count_ + 1 > pages_.Count()) {
    pages_.Resize(count_ < 8 ? 16 : 2 * count_);
    if (pages_.Storage() == nullptr) {
      count_ = 0;
      return false;
    }
  }
  pages_.Storage()[count_++] = page;
  return true;
}

bool HivePageMap::Resolve() noexcept {
  const std::uint64_t n = count_;
  if (n == 0) return true;
  Buffer<Boundary> boundaries;
  Buffer<std::uint64_t> heap;  // pages over the current boundary, newest on top
  Buffer<HivePage> extents;
  boundaries.Resize(2 * n);
  heap.Resize(n);
  extents.Resize(2 * n);
  if (boundaries.Storage() == nullptr || heap.Storage() == nullptr || extents.Storage() == nullptr) {
    pages_.Resize(0);
    count_ = 0;
    return false;
  }
  const HivePage* pages = pages_.Storage();
  Boundary* bounds = boundaries.Storage();
  for (std::uint64_t i = 0; i < n; ++i) {
    bounds[2 * i] = Boundary{pages[i].at, i, true};
    bounds[2 * i + 1] = Boundary{pages[i].at + pages[i].length, i, false};
  }
  std::sort(bounds, bounds + 2 * n, [](const Boundary& a, const Boundary& b) { return a.at < b.at; });

  // Between two neighbouring boundaries no page starts or ends, so one page
  // is the newest over all of those bytes: the heap's top, once the pages
  // that ended are taken off it.
  std::uint64_t* top = heap.Storage();
  std::uint64_t onHeap = 0;
  HivePage* out = extents.Storage();
  std::uint64_t made = 0;
  std::uint64_t lastPage = 0;
  const auto older = [](std::uint64_t a, std::uint64_t b) { return a < b; };
  for (std::uint64_t i = 0; i < 2 * n;) {
    const std::uint64_t at = bounds[i].at;
    for (; i < 2 * n && bounds[i].at == at; ++i) {
      if (!bounds[i].start) continue;
      top[onHeap++] = bounds[i].page;
      std::push_heap(top, top + onHeap, older);
    }
    while (onHeap > 0 && pages[top[0]].at + pages[top[0]].length <= at) std::pop_heap(top, top + onHeap--, older);
    if (onHeap == 0 || i == 2 * n) continue;
    const HivePage& newest = pages[top[0]];
    const std::uint64_t length = bounds[i].at - at;
    if (made > 0 && lastPage == top[0] && out[made - 1].at + out[made - 1].length == at) {
      out[made - 1].length += length;
    } else {
      out[made++] = HivePage{at, length, newest.from + (at - newest.at), newest.source};
      lastPage = top[0];
    }
  }
  pages_ = std::move(extents);
  count_ = made;
  return true;
}

const HivePage* HivePageMap::Find(std::uint64_t offset) const noexcept {
  const HivePage* begin = pages_.Storage();
  if (begin == nullptr) return nullptr;
  const HivePage* end = begin + count_;
  const HivePage* found = std::upper_bound(begin, end, offset, [](std::uint64_t at, const HivePage& extent) {
    return at < extent.at + extent.length;
  });
  return found == end ? nullptr : found;
}
