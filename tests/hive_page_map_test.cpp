// HivePageMap against pages painted one over another in order, log after
// log: each byte comes from the newest page over it, with that page's
// slice; neighbours of one slice in one log are one run; pages dropped
// after a mark are gone; no memory leaves the map empty; and what it holds
// follows the pieces its pages leave, not how many pages were added.
#include "hive/logs/hive_page_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "controlled_storage.h"

namespace {

// A page of a case, of the log it is added with: each log begins at a
// Mark, in order, and is its pages' source.
struct Page {
  std::uint64_t log;
  HivePage page;
};

// A page of `length` bytes at `at` from `from`, in the slice of
// `sliceLength` bytes that starts `before` bytes ahead of it.
HivePage Make(std::uint64_t at, std::uint64_t length, std::uint64_t from, std::uint64_t before,
              std::uint64_t sliceLength, std::uint64_t hash, std::uint64_t source = 0) {
  return HivePage{static_cast<std::uint32_t>(at),          static_cast<std::uint32_t>(length),
                  from,
                  hash,
                  static_cast<std::uint16_t>(before),      static_cast<std::uint16_t>(sliceLength),
                  static_cast<std::uint8_t>(source)};
}

// A page in a slice of its own that starts `before` bytes ahead of it and
// ends `after` bytes past it.
HivePage Sliced(std::uint64_t at, std::uint64_t length, std::uint64_t from, std::uint64_t before = 0,
                std::uint64_t after = 0) {
  return Make(at, length, from, before, before + length + after, from * 31 + at);
}

// A page with no slice: its bytes are read alone.
HivePage Bare(std::uint64_t at, std::uint64_t length, std::uint64_t from, std::uint64_t source = 0) {
  return Make(at, length, from, 0, 0, 0, source);
}

constexpr std::uint64_t kSource[2] = {7, 3};

// Adds the pages of a case, each as an entry of its own (settled before
// it), a mark before each log's first.
void AddAll(HivePageMap& map, const std::vector<Page>& pages) {
  std::uint64_t logs = 0;
  for (const Page& p : pages) {
    for (; logs <= p.log; ++logs) (void)map.Mark();  // the count is not needed: nothing is dropped
    HivePage page = p.page;
    page.source = static_cast<std::uint8_t>(kSource[p.log]);
    ASSERT_TRUE(map.Settle());
    ASSERT_TRUE(map.Add(page));
  }
}

// Where a byte comes from: which page (its index; -1: none, the
// primary's), and where in which log.
struct Origin {
  std::int64_t page = -1;
  std::uint64_t source = 0;
  std::uint64_t from = 0;
};

// What painting the pages one over the other in order gives from `start`
// to `end`.
std::vector<Origin> Painted(const std::vector<Page>& pages, std::uint64_t start, std::uint64_t end) {
  std::vector<Origin> painted(end - start);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const HivePage& p = pages[i].page;
    for (std::uint64_t at = p.at > start ? p.at : start; at < p.at + p.length && at < end; ++at) {
      painted[at - start] = {static_cast<std::int64_t>(i), kSource[pages[i].log], p.from + (at - p.at)};
    }
  }
  return painted;
}

// Pages over pages, from offset 4096 to 4096 + span: each of `length` bytes
// or fewer, scattered by a step that is prime to the span.
std::vector<Page> Scattered(std::uint64_t count, std::uint64_t span, std::uint64_t length, std::uint64_t log) {
  std::vector<Page> pages;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = 4096 + (i * 7919) % span;
    pages.push_back({log, Sliced(at, 1 + (i * 13) % length, 100000 * log + 50 * i, i % 3, i % 5)});
  }
  return pages;
}

TEST(HivePageMapTest, TheNewestPageHoldsEachByte) {
  struct Case {
    const char* name;
    std::vector<Page> pages;
  };
  std::vector<Page> batches = Scattered(3 * HIVE_PAGE_BATCH + 5, 4000, 90, 0);
  for (const Page& p : Scattered(HIVE_PAGE_BATCH + 7, 3000, 40, 1)) batches.push_back(p);
  const Case cases[] = {
      {"no pages", {}},
      {"one page", {{0, Sliced(4096, 4096, 512)}}},
      {"apart", {{0, Sliced(4096, 100, 0)}, {0, Bare(9000, 50, 100)}}},
      {"touching", {{0, Sliced(4096, 100, 0)}, {0, Sliced(4196, 50, 100)}}},
      {"the same page twice", {{0, Sliced(4096, 4096, 1000)}, {0, Sliced(4096, 4096, 9000)}}},
      {"the same page in each log", {{0, Sliced(4096, 4096, 1000)}, {1, Sliced(4096, 4096, 9000)}}},
      {"a later page inside an earlier one", {{0, Sliced(4096, 4096, 0)}, {0, Sliced(5000, 10, 70000, 5, 7)}}},
      {"an earlier page inside a later one", {{0, Sliced(5000, 10, 70000)}, {0, Sliced(4096, 4096, 0)}}},
      {"a later log's page inside an earlier one's", {{0, Sliced(4096, 4096, 0)}, {1, Sliced(5000, 10, 70)}}},
      {"the earlier log holds what the later one leaves",
       {{0, Sliced(4096, 4096, 0)}, {1, Sliced(4000, 200, 70)}, {1, Sliced(6000, 10, 900)}, {1, Bare(8000, 500, 5)}}},
      {"overlapping starts and ends",
       {{0, Sliced(4096, 300, 0)}, {0, Sliced(4200, 300, 1000)}, {1, Sliced(4000, 150, 2000)}}},
      {"a stack of pages, each smaller",
       {{0, Sliced(4096, 1000, 0)}, {0, Sliced(4196, 800, 5000)}, {1, Sliced(4296, 600, 9000)},
        {1, Sliced(4396, 400, 12000)}}},
      {"a stack of pages, each larger",
       {{0, Sliced(4396, 400, 12000)}, {0, Sliced(4296, 600, 9000)}, {1, Sliced(4196, 800, 5000)},
        {1, Sliced(4096, 1000, 0)}}},
      {"many pages over one another", Scattered(200, 500, 90, 0)},
      {"batches laid over batches, in two logs", batches},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HivePageMap map;
    AddAll(map, c.pages);
    ASSERT_TRUE(map.Seal());
    EXPECT_LE(map.Runs(), 2 * c.pages.size());
    constexpr std::uint64_t kFrom = 3900;
    constexpr std::uint64_t kTo = 8600;
    const std::vector<Origin> painted = Painted(c.pages, kFrom, kTo + 1);
    for (std::uint64_t offset = kFrom; offset < kTo; ++offset) {
      const Origin& want = painted[offset - kFrom];
      HivePage run = Make(1, 1, 1, 1, 1, 1, 1);
      const bool covered = map.Find(offset, run);
      ASSERT_EQ(covered, want.page >= 0) << "at " << offset;
      if (covered) {
        ASSERT_EQ(run.at, offset);
      }
      ASSERT_GT(run.length, 0u) << "at " << offset;
      const HivePage* page = covered ? &c.pages[static_cast<std::size_t>(want.page)].page : nullptr;
      if (covered) {
        EXPECT_EQ(run.source, want.source) << "at " << offset;
        EXPECT_EQ(run.from, want.from) << "at " << offset;
        // The piece keeps its page's slice.
        EXPECT_EQ(run.sliceLength, page->sliceLength) << "at " << offset;
        if (page->sliceLength != 0) {
          EXPECT_EQ(run.from - run.sliceBefore, page->from - page->sliceBefore) << "at " << offset;
          EXPECT_EQ(run.hash, page->hash) << "at " << offset;
          EXPECT_LE(run.sliceBefore + run.length, run.sliceLength) << "at " << offset;
        }
      }
      // Every byte of the run comes from where its first one does: the
      // same log's next bytes in the same slice, or no page up to where the
      // next begins. The byte after it does not, or the run would have
      // gone on.
      const auto continues = [&](std::uint64_t k) {
        const Origin& there = painted[offset + k - kFrom];
        if (!covered) return there.page < 0;
        if (there.page < 0 || there.source != want.source || there.from != want.from + k) return false;
        const HivePage& other = c.pages[static_cast<std::size_t>(there.page)].page;
        return other.sliceLength == page->sliceLength &&
               (page->sliceLength == 0 ||
                (other.from - other.sliceBefore == page->from - page->sliceBefore && other.hash == page->hash));
      };
      std::uint64_t k = 1;
      for (; k < run.length && offset + k <= kTo; ++k) {
        if (!continues(k)) break;
      }
      ASSERT_TRUE(k == run.length || offset + k > kTo) << "at " << offset + k << ", in the run from " << offset;
      if (k == run.length && offset + k <= kTo) {
        EXPECT_FALSE(continues(k)) << "after the run from " << offset;
      }
    }
  }
}

// Neighbouring pages that continue each other in one log and one slice (or
// in none) are one run, in whatever order they came; a byte from elsewhere
// between them parts them, and so does a slice's end.
TEST(HivePageMapTest, NeighboursMerge) {
  struct Case {
    const char* name;
    std::vector<Page> pages;
    std::uint64_t runs;
  };
  std::vector<Page> bytes;
  for (std::uint64_t i = 0; i < 1000; ++i) bytes.push_back({0, Bare(4096 + i, 1, 600 + i)});
  std::vector<Page> backwards(bytes.rbegin(), bytes.rend());
  std::vector<Page> parted = bytes;
  parted.push_back({0, Bare(4096 + 500, 1, 99999)});
  std::vector<Page> slice;
  for (std::uint64_t i = 0; i < 1000; ++i) slice.push_back({0, Make(4096 + i, 1, 600 + i, i, 1000, 77)});
  const Case cases[] = {
      {"one-byte pages in order", bytes, 1},
      {"one-byte pages backwards", backwards, 1},
      {"a byte from elsewhere in the log among them", parted, 3},
      {"one-byte pages of one slice", slice, 1},
      {"neighbours in the hive, apart in the log", {{0, Bare(4096, 10, 0)}, {0, Bare(4106, 10, 20)}}, 2},
      {"neighbours in the log, of two slices", {{0, Sliced(4096, 10, 0)}, {0, Sliced(4106, 10, 10)}}, 2},
      {"a slice beside none", {{0, Sliced(4096, 10, 0)}, {0, Bare(4106, 10, 10)}}, 2},
      {"neighbours of two logs", {{0, Bare(4096, 10, 0)}, {1, Bare(4106, 10, 10)}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HivePageMap map;
    AddAll(map, c.pages);
    ASSERT_TRUE(map.Seal());
    EXPECT_EQ(map.Runs(), c.runs);
  }
}

TEST(HivePageMapTest, DroppedPagesAreGone) {
  HivePageMap map;
  (void)map.Mark();  // nothing before it
  ASSERT_TRUE(map.Add(Bare(4096, 100, 0)));
  ASSERT_TRUE(map.Add(Bare(0, 0, 0)));  // nothing
  EXPECT_EQ(map.Count(), 1u);
  const std::uint64_t mark = map.Mark();
  // Enough that they are laid among themselves before they are dropped.
  for (Page p : Scattered(HIVE_PAGE_BATCH + 1, 1000, 60, 1)) {
    p.page.source = 1;
    ASSERT_TRUE(map.Settle());
    ASSERT_TRUE(map.Add(p.page));
  }
  // An entry's pages, dropped alone, and then the log's.
  const std::uint64_t entry = map.Count();
  ASSERT_TRUE(map.Add(Bare(4096, 4096, 1, 1)));
  map.Truncate(entry);
  EXPECT_EQ(map.Count(), entry);
  map.Truncate(mark);
  ASSERT_EQ(map.Count(), 1u);
  ASSERT_TRUE(map.Seal());
  EXPECT_EQ(map.Runs(), 1u);
  EXPECT_EQ(map.HeldBetween(0, ~std::uint64_t{0}), 100u);
  EXPECT_EQ(map.HeldBetween(4100, 4150), 50u);
  HivePage run{};
  ASSERT_TRUE(map.Find(4100, run));
  EXPECT_EQ(run.source, 0u);
  EXPECT_EQ(run.from, 4u);
  EXPECT_EQ(run.length, 96u);
  EXPECT_FALSE(map.Find(4196, run));
  EXPECT_EQ(run.length, 0xFFFFFFFFu) << "no page after it";
}

// Pages apart from one another, enough that they are laid twice before the
// map is sealed, of two logs: every allocation refused in turn leaves the
// map empty.
TEST(HivePageMapTest, NoMemoryLeavesItEmpty) {
  bool sealedOnce = false;
  const std::uint64_t pages = 2 * HIVE_PAGE_BATCH + 200;
  for (int granted = 0; granted < 32; ++granted) {
    SCOPED_TRACE(granted);
    HivePageMap map;
    bool added = true;
    {
      ScopedStorageLimit limit(granted);
      for (std::uint64_t i = 0; i < pages && added; ++i) added = map.Settle() && map.Add(Bare(4096 + 30 * i, 20, 40 * i));
      (void)map.Mark();  // the second log's pages are kept
      for (std::uint64_t i = 0; i < 100 && added; ++i) {
        added = map.Settle() && map.Add(Bare(4116 + 30 * i, 5, 40 * i, 1));
      }
      if (added) added = map.Seal();
    }
    HivePage run{};
    if (added) {
      // Enough memory: each page is its own run.
      sealedOnce = true;
      EXPECT_EQ(map.Runs(), pages + 100);
      EXPECT_TRUE(map.Find(4096, run));
      continue;
    }
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_EQ(map.Runs(), 0u);
    EXPECT_FALSE(map.Find(4096, run));
  }
  EXPECT_TRUE(sealedOnce);
  EXPECT_EQ(controlled_storage::Outstanding(), 0);
}

// The map holds the pieces its pages leave: the same 256 pages written
// again round after round (each round from new places in the log, as new
// entries write them) cost what one round costs, however many rounds; its
// storage, counted as it is handed out, stays within the runs twice over
// and its batch's worth.
TEST(HivePageMapTest, MemoryFollowsThePiecesNotThePages) {
  constexpr std::uint64_t kPages = 256;
  const auto mostHeld = [&](std::uint64_t rounds) {
    controlled_storage::Unlimited();
    HivePageMap map;
    for (std::uint64_t r = 0; r < rounds; ++r) {
      for (std::uint64_t i = 0; i < kPages; ++i) {
        const std::uint64_t page = (i * 97) % kPages;
        EXPECT_TRUE(map.Settle());
        EXPECT_TRUE(map.Add(Sliced(4096 + 4096 * page, 4096, 512 + 4608 * (r * kPages + i))));
      }
    }
    EXPECT_TRUE(map.Seal());
    EXPECT_EQ(map.Runs(), kPages);
    return controlled_storage::MostBytesHeld();
  };
  const std::uint64_t fewRounds = mostHeld(4 * HIVE_PAGE_BATCH / kPages);
  const std::uint64_t manyRounds = mostHeld(64 * HIVE_PAGE_BATCH / kPages);
  EXPECT_LE(manyRounds, fewRounds);
  // Laying holds the runs and the batch as they were (in room that grew
  // twice as large as it filled, at first) and as they are laid (with room
  // for the next batch), and their numbers twice.
  const std::uint64_t batch = HIVE_PAGE_BATCH + 16;
  EXPECT_LE(fewRounds, (2 * batch + kPages + batch) * sizeof(HivePage) +
                           2 * (batch + kPages) * sizeof(std::uint32_t));
  EXPECT_EQ(controlled_storage::Outstanding(), 0);
}

}  // namespace
