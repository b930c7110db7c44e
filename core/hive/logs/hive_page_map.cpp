// The page map's laying, a sweep over the pages in the order of their
// offsets with a heap of those that hold the sweep's place, and its lookup,
// a binary search of the runs. The steps that the sweep, Add and Find
// share (cutting a piece, the test that two continue each other, the
// heap's) are kept out of line, so that the program carries each once.
#include "hive/logs/hive_page_map.h"

#include <cstring>
#include <utility>

#include "base/checks.h"

namespace {

// Pages laid at once are numbered in 32 bits.
constexpr std::uint64_t kMostPages = 0xFFFFFFFFu;

std::uint64_t End(const HivePage& run) { return std::uint64_t{run.at} + run.length; }

// The bytes of `run` from `start` to `end`, which lie inside it.
[[gnu::noinline]] HivePage Between(const HivePage& run, std::uint64_t start, std::uint64_t end) {
  DPID2KEY_ASSERT(run.at <= start && start < end && end <= End(run));
  HivePage piece = run;
  const std::uint64_t skipped = start - run.at;
  piece.at = static_cast<std::uint32_t>(start);
  piece.length = static_cast<std::uint32_t>(end - start);
  piece.from += skipped;
  // Of a page without a slice, the field means nothing.
  piece.sliceBefore = static_cast<std::uint16_t>(piece.sliceBefore + skipped);
  return piece;
}

// Whether `next` goes on where `last` ends, in the hive and in the same
// log, and the two can be one run: of one slice, or both of none.
[[gnu::noinline]] bool Continues(const HivePage& last, const HivePage& next) {
  return End(last) == next.at && last.from + last.length == next.from && last.source == next.source &&
         last.sliceLength == next.sliceLength && last.hash == next.hash &&
         (last.sliceLength == 0 || last.sliceBefore + last.length == next.sliceBefore);
}

// Whether page `a` belongs under page `b` in a heap: by their offsets in
// `pages`, or, without them, the older under the newer.
bool Below(const HivePage* pages, std::uint32_t a, std::uint32_t b) {
  return pages != nullptr ? pages[a].at < pages[b].at : a < b;
}

// Restores the order of the binary heap `heap` of `count` page numbers
// below place `at`, as Below orders them.
[[gnu::noinline]] void SiftDown(std::uint32_t* heap, std::uint64_t count, std::uint64_t at, const HivePage* pages) {
  for (;;) {
    std::uint64_t top = at;
    const std::uint64_t left = 2 * at + 1;
    if (left < count && Below(pages, heap[top], heap[left])) top = left;
    if (left + 1 < count && Below(pages, heap[top], heap[left + 1])) top = left + 1;
    if (top == at) return;
    const std::uint32_t moved = heap[at];
    heap[at] = heap[top];
    heap[top] = moved;
    at = top;
  }
}

// Lays the `n` pages at `pages` one over the other, a later one over an
// earlier one, into runs in the order of their offsets, apart from one
// another, and returns how many: at most 2n - 1. They are written to `out`
// when it is given, else only counted. `sorted` holds the pages' numbers
// in the order of their offsets, and `heap` room for n: the numbers of the
// pages that hold the sweep's place, the newest on top. A page under a
// newer one stays in the heap until it reaches the top, and leaves it then
// if it ends before the place.
[[gnu::noinline]] std::uint64_t Sweep(const HivePage* pages, std::uint64_t n, const std::uint32_t* sorted,
                                      std::uint32_t* heap, HivePage* out) {
  std::uint64_t runs = 0;
  HivePage last{};
  std::uint64_t held = 0;  // pages in the heap
  std::uint64_t next = 0;  // of `sorted`, the first not yet in the heap
  std::uint64_t place = 0;
  while (next < n || held > 0) {
    if (held == 0) place = pages[sorted[next]].at;
    for (; next < n && pages[sorted[next]].at <= place; ++next) {
      std::uint64_t at = held++;
      heap[at] = sorted[next];
      for (; at > 0 && Below(nullptr, heap[(at - 1) / 2], heap[at]); at = (at - 1) / 2) {
        const std::uint32_t parent = heap[(at - 1) / 2];
        heap[(at - 1) / 2] = heap[at];
        heap[at] = parent;
      }
    }
    while (held > 0 && End(pages[heap[0]]) <= place) {
      heap[0] = heap[--held];
      SiftDown(heap, held, 0, nullptr);
    }
    if (held == 0) continue;
    // The newest page here holds the bytes up to its end, or up to the
    // next page's start, which may be newer.
    const HivePage& top = pages[heap[0]];
    std::uint64_t until = End(top);
    if (next < n && pages[sorted[next]].at < until) until = pages[sorted[next]].at;
    const HivePage piece = Between(top, place, until);
    if (runs > 0 && Continues(last, piece)) {
      last.length += piece.length;
    } else {
      last = piece;
      ++runs;
    }
    if (out != nullptr) out[runs - 1] = last;
    place = until;
  }
  return runs;
}

}  // namespace

bool HivePageMap::Add(const HivePage& page) noexcept {
  DPID2KEY_ASSERT(!sealed_ && "pages are added before the map is sealed");
  DPID2KEY_ASSERT(std::uint64_t{page.at} + page.length <= 0x100000000u);
  DPID2KEY_ASSERT(page.sliceLength == 0 || page.sliceBefore + page.length <= page.sliceLength);
  if (page.length == 0) return true;
  // Nothing lies between the two in the order of pages, so the one can
  // stand for both: Windows merges its pages so, but a log may list one
  // byte a page. (A run laid before it is older than the pages after it.)
  if (count_ > laid_ && Continues(pages_.Storage()[count_ - 1], page)) {
    pages_.Storage()[count_ - 1].length += page.length;
    return true;
  }
  if (count_ + 1 > pages_.Count()) {
    pages_.Resize(count_ < kMostPages ? 2 * count_ + 16 : 0);
    if (pages_.Storage() == nullptr) return Clear();
  }
  pages_.Storage()[count_++] = page;
  return true;
}

bool HivePageMap::Lay(std::uint64_t first) noexcept {
  const std::uint64_t n = count_ - first;
  if (n == 0) return true;
  const HivePage* pages = pages_.Storage() + first;
  // The pages' numbers in the order of their offsets (a heap sort), and
  // after them room for the sweep's heap.
  Buffer<std::uint32_t> numbers;
  Buffer<HivePage> laid;
  DPID2KEY_ASSERT(n <= kMostPages && "Add holds no more");
  numbers.Resize(2 * n);
  std::uint32_t* sorted = numbers.Storage();
  if (sorted != nullptr) {
    for (std::uint64_t i = 0; i < n; ++i) sorted[i] = static_cast<std::uint32_t>(i);
    for (std::uint64_t i = n / 2; i-- > 0;) SiftDown(sorted, n, i, pages);
    for (std::uint64_t last = n; last-- > 1;) {
      const std::uint32_t top = sorted[0];
      sorted[0] = sorted[last];
      sorted[last] = top;
      SiftDown(sorted, last, 0, pages);
    }
    // Twice: once to count the runs, and once to write them, after the
    // pages before `first`, into storage of that size and room for the
    // next batch, as large as an eighth of them, so that laying them costs
    // a few steps a page.
    const std::uint64_t runs = Sweep(pages, n, sorted, sorted + n, nullptr);
    batch_ = runs / 8 > HIVE_PAGE_BATCH ? runs / 8 : HIVE_PAGE_BATCH;
    laid.Resize(first + runs + batch_);
    if (laid.Storage() != nullptr) {
      std::memcpy(laid.Storage(), pages_.Storage(), static_cast<std::size_t>(first) * sizeof(HivePage));
      count_ = first + Sweep(pages, n, sorted, sorted + n, laid.Storage() + first);
      laid_ = count_;
      pages_ = std::move(laid);
      return true;
    }
  }
  return Clear();
}

bool HivePageMap::Clear() noexcept {
  pages_.Resize(0);
  count_ = 0;
  (void)Mark();  // of no pages
  return false;
}

bool HivePageMap::Seal() noexcept {
  DPID2KEY_ASSERT(!sealed_ && "the map is sealed once");
  sealed_ = true;
  return Lay(0);
}

std::uint64_t HivePageMap::HeldBetween(std::uint64_t offset, std::uint64_t end) const noexcept {
  std::uint64_t held = 0;
  for (std::uint64_t i = 0; i < Runs(); ++i) {
    const HivePage& run = pages_.Storage()[i];
    const std::uint64_t from = run.at > offset ? run.at : offset;
    const std::uint64_t to = End(run) < end ? End(run) : end;
    if (from < to) held += to - from;
  }
  return held;
}

bool HivePageMap::Find(std::uint64_t offset, HivePage& run) const noexcept {
  // The first run that ends after `offset`: the runs' ends rise with them.
  const HivePage* runs = pages_.Storage();
  std::uint64_t low = 0;
  std::uint64_t high = Runs();
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (End(runs[middle]) <= offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  run = HivePage{};
  run.length = 0xFFFFFFFFu;
  if (low == Runs()) return false;
  const HivePage& found = runs[low];
  if (found.at > offset) {
    run.length = static_cast<std::uint32_t>(found.at - offset);
    return false;
  }
  run = Between(found, offset, End(found));
  return true;
}
