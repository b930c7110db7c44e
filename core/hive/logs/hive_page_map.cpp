// The page map's laying of a batch, a sweep over its pages in the order of
// their offsets with a heap of those that hold the sweep's place, whose
// runs go over the layer's older runs as they come; and its lookup, a
// binary search of each layer's runs.
#include "hive/logs/hive_page_map.h"

#include <utility>

#include "base/checks.h"

namespace {

using Run = HivePageMap::Run;

std::uint64_t End(const Run& run) { return run.at + run.length; }

// The bytes of `run` from `start` to `end`, which lie inside it.
Run Between(const Run& run, std::uint64_t start, std::uint64_t end) {
  DPID2KEY_ASSERT(run.at <= start && start < end && end <= End(run));
  Run piece = run;
  const std::uint64_t skipped = start - run.at;
  piece.at = start;
  piece.from += skipped;
  piece.length = static_cast<std::uint32_t>(end - start);
  if (piece.sliceLength != 0) piece.sliceBefore = static_cast<std::uint16_t>(piece.sliceBefore + skipped);
  return piece;
}

// Whether `next` goes on where `last` ends, in the hive and in the log, and
// the two can be one run: of one slice, or both of none, and shorter than
// 2^32 bytes together.
bool Continues(const Run& last, const Run& next) {
  if (End(last) != next.at || last.from + last.length != next.from) return false;
  if (std::uint64_t{last.length} + next.length > 0xFFFFFFFFu) return false;
  if (last.sliceLength == 0 || next.sliceLength == 0) return last.sliceLength == next.sliceLength;
  return last.from - last.sliceBefore == next.from - next.sliceBefore && last.sliceLength == next.sliceLength &&
         last.hash == next.hash;
}

// Where laid runs go, in the order of their offsets: into `out` when it is
// given, else only counted, so that their storage can be sized first. A
// run that continues the one before lengthens it.
class RunSink {
 public:
  explicit RunSink(Run* out) noexcept : out_(out) {}

  void Put(const Run& run) noexcept {
    if (count_ > 0 && Continues(last_, run)) {
      last_.length += run.length;
    } else {
      last_ = run;
      ++count_;
    }
    if (out_ != nullptr) out_[count_ - 1] = last_;
  }

  std::uint64_t Count() const noexcept { return count_; }

 private:
  Run* out_;
  Run last_{};
  std::uint64_t count_ = 0;
};

// Newer runs, given in the order of their offsets and apart from one
// another, laid over the `count` older runs at `older` (the same): into the
// sink go the older runs' bytes that no newer run covers, and the newer
// runs, in the order of their offsets.
class Overlay {
 public:
  Overlay(const Run* older, std::uint64_t count, RunSink& sink) noexcept
      : older_(older), count_(count), sink_(sink) {}

  void Put(const Run& newer) noexcept {
    // The older bytes before it, `cut` bytes into the first of them
    // being where the last newer run ended.
    while (next_ < count_ && older_[next_].at + cut_ < newer.at) {
      const Run& old = older_[next_];
      const std::uint64_t end = End(old) < newer.at ? End(old) : newer.at;
      sink_.Put(Between(old, old.at + cut_, end));
      if (End(old) > newer.at) {
        cut_ = newer.at - old.at;
        break;
      }
      ++next_;
      cut_ = 0;
    }
    sink_.Put(newer);
    // The older bytes it covers: the older runs from here on start at its
    // start or after.
    while (next_ < count_ && End(older_[next_]) <= End(newer)) {
      ++next_;
      cut_ = 0;
    }
    if (next_ < count_ && older_[next_].at + cut_ < End(newer)) cut_ = End(newer) - older_[next_].at;
  }

  // The older bytes after the last newer run.
  void Finish() noexcept {
    for (; next_ < count_; ++next_, cut_ = 0) {
      const Run& old = older_[next_];
      sink_.Put(Between(old, old.at + cut_, End(old)));
    }
  }

 private:
  const Run* older_;
  std::uint64_t count_;
  RunSink& sink_;
  std::uint64_t next_ = 0;  // the first older run not yet passed
  std::uint64_t cut_ = 0;   // bytes of it already covered
};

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

// Sorts the numbers of the `n` pages at `pages` into `sorted` by their
// offsets (a heap sort; none needed when they come in order, as Windows
// writes them, mostly).
void SortByOffset(const Run* pages, std::uint64_t n, Start* sorted) {
  bool inOrder = true;
  for (std::uint64_t i = 0; i < n; ++i) {
    sorted[i] = Start{pages[i].at, i};
    inOrder = inOrder && (i == 0 || pages[i - 1].at <= pages[i].at);
  }
  if (inOrder) return;
  const auto earlier = [](const Start& a, const Start& b) { return a.at < b.at; };
  for (std::uint64_t i = n / 2; i-- > 0;) SiftDown(sorted, n, i, earlier);
  for (std::uint64_t last = n; last-- > 1;) {
    const Start first = sorted[0];
    sorted[0] = sorted[last];
    sorted[last] = first;
    SiftDown(sorted, last, 0, earlier);
  }
}

// Lays the `n` pages at `pages` one over the other, a later one over an
// earlier one, and gives `overlay` the runs that come of it in the order of
// their offsets, apart from one another: at most 2n - 1. `sorted` holds
// their numbers by offset, and `heap` room for n: the numbers of the pages
// that hold the sweep's place, the newest on top. A page under a newer one
// stays in the heap until it reaches the top, and leaves it then if it ends
// before the place.
void Sweep(const Run* pages, std::uint64_t n, const Start* sorted, std::uint64_t* heap, Overlay& overlay) {
  std::uint64_t held = 0;  // pages in the heap
  std::uint64_t next = 0;  // of `sorted`, the first not yet in the heap
  std::uint64_t place = 0;
  const auto older = [](std::uint64_t a, std::uint64_t b) { return a < b; };
  while (next < n || held > 0) {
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
    const Run& top = pages[heap[0]];
    std::uint64_t until = End(top);
    if (next < n && sorted[next].at < until) until = sorted[next].at;
    overlay.Put(Between(top, place, until));
    place = until;
  }
}

// The first of the `count` runs at `runs` that ends after `offset`: the
// runs' ends rise with them.
std::uint64_t FirstEndingAfter(const Run* runs, std::uint64_t count, std::uint64_t offset) {
  std::uint64_t low = 0;
  std::uint64_t high = count;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (End(runs[middle]) <= offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace

bool HivePageMap::BeginLayer(std::uint64_t source) noexcept {
  DPID2KEY_ASSERT(!sealed_ && layerCount_ < HIVE_PAGE_LAYERS && "a chain has two logs at most");
  // The batch is the newest layer's: laid before another begins.
  if (!Lay()) return false;
  Layer& layer = layers_[layerCount_++];
  layer.count = 0;
  layer.source = source;
  return true;
}

bool HivePageMap::Add(const HivePage& page) noexcept {
  DPID2KEY_ASSERT(!sealed_ && layerCount_ > 0 && "pages are added to a layer before the map is sealed");
  DPID2KEY_ASSERT(page.length <= 0xFFFFFFFFu && page.sliceLength <= HIVE_PAGE_MOST_SLICE);
  DPID2KEY_ASSERT(page.sliceLength == 0 || page.sliceBefore + page.length <= page.sliceLength);
  if (page.length == 0) return true;
  const Run run{page.at,
                page.from,
                page.sliceLength != 0 ? page.hash : 0,
                static_cast<std::uint32_t>(page.length),
                static_cast<std::uint16_t>(page.sliceLength != 0 ? page.sliceBefore : 0),
                static_cast<std::uint16_t>(page.sliceLength)};
  // Nothing lies between the two in the order of pages, so the one can
  // stand for both: Windows merges its pages so, but a log may list one
  // byte a page.
  if (batched_ > 0 && Continues(batch_.Storage()[batched_ - 1], run)) {
    batch_.Storage()[batched_ - 1].length += run.length;
    return true;
  }
  const Layer& top = layers_[layerCount_ - 1];
  std::uint64_t room = top.count / 8 > HIVE_PAGE_BATCH ? top.count / 8 : HIVE_PAGE_BATCH;
  if (batched_ == room) {
    if (!Lay()) return false;
    room = top.count / 8 > HIVE_PAGE_BATCH ? top.count / 8 : HIVE_PAGE_BATCH;
  }
  if (batch_.Count() < room) {
    // Only an empty batch grows: the layer's runs have grown since it was
    // sized.
    DPID2KEY_ASSERT(batched_ == 0);
    batch_.Resize(room);
    if (batch_.Storage() == nullptr) {
      Clear();
      return false;
    }
  }
  batch_.Storage()[batched_++] = run;
  return true;
}

bool HivePageMap::Lay() noexcept {
  const std::uint64_t n = batched_;
  if (n == 0) return true;
  Layer& layer = layers_[layerCount_ - 1];
  Buffer<Start> order;
  Buffer<std::uint64_t> heap;
  order.Resize(n);
  heap.Resize(n);
  if (order.Storage() == nullptr || heap.Storage() == nullptr) {
    Clear();
    return false;
  }
  const Run* pages = batch_.Storage();
  SortByOffset(pages, n, order.Storage());
  // Twice: once to count the runs, and once to write them into storage of
  // that size.
  RunSink counted(nullptr);
  {
    Overlay overlay(layer.runs.Storage(), layer.count, counted);
    Sweep(pages, n, order.Storage(), heap.Storage(), overlay);
    overlay.Finish();
  }
  Buffer<Run> laid;
  laid.Resize(counted.Count());
  if (laid.Storage() == nullptr) {
    Clear();
    return false;
  }
  RunSink written(laid.Storage());
  {
    Overlay overlay(layer.runs.Storage(), layer.count, written);
    Sweep(pages, n, order.Storage(), heap.Storage(), overlay);
    overlay.Finish();
  }
  DPID2KEY_ASSERT(written.Count() == counted.Count());
  layer.runs = std::move(laid);
  layer.count = written.Count();
  batched_ = 0;
  return true;
}

void HivePageMap::DropLayer() noexcept {
  DPID2KEY_ASSERT(!sealed_ && layerCount_ > 0);
  Layer& layer = layers_[--layerCount_];
  layer.runs.Resize(0);
  layer.count = 0;
  batched_ = 0;
}

bool HivePageMap::Seal() noexcept {
  DPID2KEY_ASSERT(!sealed_ && "the map is sealed once");
  const bool laid = Lay();
  batch_.Resize(0);
  batched_ = 0;
  sealed_ = true;
  return laid;
}

void HivePageMap::Clear() noexcept {
  for (Layer& layer : layers_) {
    layer.runs.Resize(0);
    layer.count = 0;
  }
  layerCount_ = 0;
  batch_.Resize(0);
  batched_ = 0;
}

std::uint64_t HivePageMap::Runs() const noexcept {
  std::uint64_t runs = 0;
  for (std::uint64_t i = 0; i < layerCount_; ++i) runs += layers_[i].count;
  return runs;
}

std::uint64_t HivePageMap::HeldBetween(std::uint64_t offset, std::uint64_t end) const noexcept {
  std::uint64_t held = 0;
  HivePage run;
  // Each step ends at a run's end or the next one's start.
  for (std::uint64_t at = offset; at < end;) {
    const bool found = Find(at, run);
    const std::uint64_t length = run.length < end - at ? run.length : end - at;
    if (found) held += length;
    at += length;
  }
  return held;
}

bool HivePageMap::Find(std::uint64_t offset, HivePage& run) const noexcept {
  // The newest layer first; an older one holds only what the newer ones
  // leave, up to where the next of their runs begins.
  std::uint64_t limit = ~std::uint64_t{0};
  for (std::uint64_t i = layerCount_; i-- > 0;) {
    const Layer& layer = layers_[i];
    const Run* runs = layer.runs.Storage();
    const std::uint64_t k = FirstEndingAfter(runs, layer.count, offset);
    if (k == layer.count) continue;
    const Run& found = runs[k];
    if (found.at <= offset) {
      const Run piece = Between(found, offset, End(found) < limit ? End(found) : limit);
      run = HivePage{piece.at, piece.length, piece.from, piece.sliceBefore, piece.sliceLength, piece.hash, layer.source};
      return true;
    }
    if (found.at < limit) limit = found.at;
  }
  run = HivePage{offset, limit - offset, 0, 0, 0, 0, 0};
  return false;
}
