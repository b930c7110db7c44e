// The page map's sealing, a sweep over the pages in the order of their
// offsets with a heap of those that hold the sweep's place, and its lookup,
// a binary search of the runs.
#include "hive/logs/hive_page_map.h"

#include <cassert>

namespace {

std::uint64_t End(const HivePage& page) { return page.at + page.length; }

// A page's offset beside its number, so that sorting reads no page.
struct Start {
  std::uint64_t at;
  std::uint64_t page;
};

// Restores the order of the binary heap `heap` of `count` elements below
// place `at`, where `below(a, b)` says that a belongs under b.
template <typename Element, typename Below>
void SiftDown(Element* heap, std::uint64_t count, std::uint64_t at, Below below) {
  for (;;) {
    std::uint64_t top = at;
    const std::uint64_t left = 2 * at + 1;
    if (left < count && below(heap[top], heap[left])) top = left;
    if (left + 1 < count && below(heap[top], heap[left + 1])) top = left + 1;
    if (top == at) return;
    const Element moved = heap[at];
    heap[at] = heap[top];
    heap[top] = moved;
    at = top;
  }
}

}  // namespace

bool HivePageMap::Add(const HivePage& page) noexcept {
  assert(runCount_ == 0 && "pages are added before the map is sealed");
  if (page.length == 0) return true;
  // Nothing lies between the two in the order of pages, so the one can
  // stand for both: Windows merges its pages so, but a log may list one
  // byte a page.
  if (count_ > mark_) {
    HivePage& last = pages_.Storage()[count_ - 1];
    if (End(last) == page.at && last.source == page.source && last.from + last.length == page.from) {
      last.length += page.length;
      return true;
    }
  }
  if (count_ + 1 > pages_.Count()) {
    pages_.Resize(2 * count_ + 16);
    if (pages_.Storage() == nullptr) {
      count_ = 0;
      mark_ = 0;
      return false;
    }
  }
  pages_.Storage()[count_++] = page;
  return true;
}

bool HivePageMap::Emit(const HivePage& run) noexcept {
  if (runCount_ > 0) {
    HivePage& last = runs_.Storage()[runCount_ - 1];
    if (End(last) == run.at && last.source == run.source && last.from + last.length == run.from) {
      last.length += run.length;
      return true;
    }
  }
  if (runCount_ + 1 > runs_.Count()) {
    runs_.Resize(2 * runCount_ + 16);
    if (runs_.Storage() == nullptr) return false;
  }
  runs_.Storage()[runCount_++] = run;
  return true;
}

bool HivePageMap::Seal() noexcept {
  const std::uint64_t n = count_;
  const HivePage* pages = pages_.Storage();
  // The pages' numbers in the order of their offsets (a heap sort), and a
  // heap of the numbers of those that hold the sweep's place, the newest
  // on top. A page under a newer one stays in the heap until it reaches
  // the top, and leaves it then if it ends before the place.
  Buffer<Start> order;
  Buffer<std::uint64_t> active;
  bool sealed = true;
  if (n > 0) {
    order.Resize(n);
    active.Resize(n);
    sealed = order.Storage() != nullptr && active.Storage() != nullptr;
  }
  if (sealed && n > 0) {
    Start* sorted = order.Storage();
    bool inOrder = true;  // as Windows writes them, mostly
    for (std::uint64_t i = 0; i < n; ++i) {
      sorted[i] = Start{pages[i].at, i};
      inOrder = inOrder && (i == 0 || pages[i - 1].at <= pages[i].at);
    }
    const auto earlier = [](const Start& a, const Start& b) { return a.at < b.at; };
    if (!inOrder) {
      for (std::uint64_t i = n / 2; i-- > 0;) SiftDown(sorted, n, i, earlier);
      for (std::uint64_t last = n; last-- > 1;) {
        const Start first = sorted[0];
        sorted[0] = sorted[last];
        sorted[last] = first;
        SiftDown(sorted, last, 0, earlier);
      }
    }

    std::uint64_t* heap = active.Storage();
    std::uint64_t held = 0;  // pages in the heap
    std::uint64_t next = 0;  // of `sorted`, the first not yet in the heap
    std::uint64_t place = 0;
    const auto older = [](std::uint64_t a, std::uint64_t b) { return a < b; };
    while (sealed && (next < n || held > 0)) {
      if (held == 0) place = sorted[next].at;
      for (; next < n && sorted[next].at <= place; ++next) {
        std::uint64_t at = held++;
        heap[at] = sorted[next].page;
        for (; at > 0 && older(heap[(at - 1) / 2], heap[at]); at = (at - 1) / 2) {
          const std::uint64_t parent = heap[(at - 1) / 2];
          heap[(at - 1) / 2] = heap[at];
          heap[at] = parent;
        }
      }
      while (held > 0 && End(pages[heap[0]]) <= place) {
        heap[0] = heap[--held];
        SiftDown(heap, held, 0, older);
      }
      if (held == 0) continue;
      // The newest page here holds the bytes up to its end, or up to the
      // next page's start, which may be newer.
      const HivePage& top = pages[heap[0]];
      std::uint64_t until = End(top);
      if (next < n && sorted[next].at < until) until = sorted[next].at;
      sealed = Emit(HivePage{place, until - place, top.from + (place - top.at), top.source});
      place = until;
    }
  }
  pages_.Resize(0);
  count_ = 0;
  mark_ = 0;
  if (!sealed) {
    runs_.Resize(0);
    runCount_ = 0;
  }
  return sealed;
}

std::uint64_t HivePageMap::HeldBetween(std::uint64_t offset, std::uint64_t end) const noexcept {
  std::uint64_t held = 0;
  for (std::uint64_t i = 0; i < runCount_; ++i) {
    const HivePage& run = runs_.Storage()[i];
    const std::uint64_t from = run.at > offset ? run.at : offset;
    const std::uint64_t to = End(run) < end ? End(run) : end;
    if (from < to) held += to - from;
  }
  return held;
}

bool HivePageMap::Find(std::uint64_t offset, HivePage& run) const noexcept {
  // The first run that ends after `offset`: the runs' ends rise with them.
  const HivePage* runs = runs_.Storage();
  std::uint64_t low = 0;
  std::uint64_t high = runCount_;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (End(runs[middle]) <= offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == runCount_) {
    run = HivePage{offset, ~std::uint64_t{0} - offset, 0, 0};
    return false;
  }
  const HivePage& found = runs[low];
  if (found.at > offset) {
    run = HivePage{offset, found.at - offset, 0, 0};
    return false;
  }
  run = HivePage{offset, End(found) - offset, found.from + (offset - found.at), found.source};
  return true;
}
