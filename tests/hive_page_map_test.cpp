// HivePageMap against pages painted one over another in order: each byte
// comes from the newest page over it, neighbours in one log are one run, and
// no memory leaves the map empty.
#include "hive/logs/hive_page_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "controlled_storage.h"

namespace {

// Where a byte comes from: which page added (its index) and where in its log.
struct Origin {
  std::int64_t page = -1;  // -1: no page, the primary's
  std::uint64_t source = 0;
  std::uint64_t from = 0;
};

// What painting the pages one over the other in order gives at `offset`.
Origin Painted(const std::vector<HivePage>& pages, std::uint64_t offset) {
  Origin origin;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const HivePage& p = pages[i];
    if (offset >= p.at && offset < p.at + p.length) {
      origin = {static_cast<std::int64_t>(i), p.source, p.from + (offset - p.at)};
    }
  }
  return origin;
}

TEST(HivePageMapTest, TheNewestPageHoldsEachByte) {
  struct Case {
    const char* name;
    std::vector<HivePage> pages;  // at, length, from, source
  };
  const Case cases[] = {
      {"no pages", {}},
      {"one page", {{4096, 4096, 512, 0}}},
      {"apart", {{4096, 100, 0, 0}, {9000, 50, 100, 1}}},
      {"touching", {{4096, 100, 0, 0}, {4196, 50, 100, 0}}},
      {"the same page twice", {{4096, 4096, 1000, 0}, {4096, 4096, 9000, 1}}},
      {"a later page inside an earlier one", {{4096, 4096, 0, 0}, {5000, 10, 70000, 1}}},
      {"an earlier page inside a later one", {{5000, 10, 70000, 1}, {4096, 4096, 0, 0}}},
      {"overlapping starts and ends", {{4096, 300, 0, 0}, {4200, 300, 1000, 1}, {4000, 150, 2000, 0}}},
      {"a stack of pages, each smaller",
       {{4096, 1000, 0, 0}, {4196, 800, 5000, 0}, {4296, 600, 9000, 1}, {4396, 400, 12000, 2}}},
      {"a stack of pages, each larger",
       {{4396, 400, 12000, 2}, {4296, 600, 9000, 1}, {4196, 800, 5000, 0}, {4096, 1000, 0, 0}}},
      {"many pages over one another",
       [] {
         std::vector<HivePage> pages;
         for (std::uint64_t i = 0; i < 200; ++i)
           pages.push_back({4096 + (i * 37) % 500, 1 + (i * 13) % 90, i * 1000, i % 3});
         return pages;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HivePageMap map;
    for (const HivePage& page : c.pages) ASSERT_TRUE(map.Add(page));
    EXPECT_LE(map.Count(), c.pages.size());
    ASSERT_TRUE(map.Seal());
    EXPECT_LE(map.Runs(), 2 * c.pages.size());
    constexpr std::uint64_t kFrom = 3900;
    constexpr std::uint64_t kTo = 8400;
    std::vector<Origin> painted;
    for (std::uint64_t offset = kFrom; offset <= kTo; ++offset) painted.push_back(Painted(c.pages, offset));
    for (std::uint64_t offset = kFrom; offset < kTo; ++offset) {
      const Origin& want = painted[offset - kFrom];
      HivePage run{1, 1, 1, 1};
      const bool covered = map.Find(offset, run);
      ASSERT_EQ(covered, want.page >= 0) << "at " << offset;
      ASSERT_EQ(run.at, offset);
      ASSERT_GT(run.length, 0u) << "at " << offset;
      if (covered) {
        EXPECT_EQ(run.source, want.source) << "at " << offset;
        EXPECT_EQ(run.from, want.from) << "at " << offset;
      }
      // Every byte of the run comes from where its first one does: the
      // same log's next bytes, or no page up to where the next begins. The
      // byte after it does not, or the run would have gone on.
      const auto continues = [&](std::uint64_t k) {
        const Origin& there = painted[offset + k - kFrom];
        return covered ? there.page >= 0 && there.source == want.source && there.from == want.from + k : there.page < 0;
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

// Neighbouring pages that continue each other in one log are one run, in
// whatever order they came; one byte of another log between them parts them.
TEST(HivePageMapTest, NeighboursMerge) {
  struct Case {
    const char* name;
    std::vector<HivePage> pages;
    std::uint64_t runs;
  };
  std::vector<HivePage> bytes;
  for (std::uint64_t i = 0; i < 1000; ++i) bytes.push_back({4096 + i, 1, 600 + i, 1});
  std::vector<HivePage> backwards(bytes.rbegin(), bytes.rend());
  std::vector<HivePage> parted = bytes;
  parted.push_back({4096 + 500, 1, 600 + 500, 2});
  const Case cases[] = {
      {"one-byte pages in order", bytes, 1},
      {"one-byte pages backwards", backwards, 1},
      {"one of another log among them", parted, 3},
      {"neighbours in the hive, apart in the log", {{4096, 10, 0, 0}, {4106, 10, 20, 0}}, 2},
      {"neighbours of two logs", {{4096, 10, 0, 0}, {4106, 10, 10, 1}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HivePageMap map;
    for (const HivePage& page : c.pages) ASSERT_TRUE(map.Add(page));
    ASSERT_TRUE(map.Seal());
    EXPECT_EQ(map.Runs(), c.runs);
  }
}

TEST(HivePageMapTest, DroppedPagesAreGone) {
  HivePageMap map;
  ASSERT_TRUE(map.Add({4096, 100, 0, 0}));
  ASSERT_TRUE(map.Add({4096, 100, 500, 1}));
  ASSERT_TRUE(map.Add({0, 0, 0, 1}));  // nothing
  EXPECT_EQ(map.Count(), 2u);
  map.Truncate(1);
  ASSERT_EQ(map.Count(), 1u);
  ASSERT_TRUE(map.Seal());
  EXPECT_EQ(map.HeldBetween(0, ~std::uint64_t{0}), 100u);
  EXPECT_EQ(map.HeldBetween(4100, 4150), 50u);
  HivePage run{};
  ASSERT_TRUE(map.Find(4100, run));
  EXPECT_EQ(run.source, 0u);
  EXPECT_EQ(run.from, 4u);
  EXPECT_EQ(run.length, 96u);
  EXPECT_FALSE(map.Find(4196, run));
  EXPECT_EQ(run.length, ~std::uint64_t{0} - 4196) << "no page after it";
}

// 200 pages apart from one another: enough that the map grows four times
// as they are added, and that sealing them needs its own memory.
TEST(HivePageMapTest, NoMemoryLeavesItEmpty) {
  bool sealedOnce = false;
  for (int granted = 0; granted < 16; ++granted) {
    SCOPED_TRACE(granted);
    HivePageMap map;
    bool added = true;
    {
      ScopedStorageLimit limit(granted);
      for (std::uint64_t i = 0; i < 200 && added; ++i) added = map.Add({4096 + 30 * i, 20, 40 * i, 0});
      if (added) added = map.Seal();
    }
    HivePage run{};
    if (added) {
      // Enough memory: each page is its own run.
      sealedOnce = true;
      EXPECT_EQ(map.Runs(), 200u);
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

}  // namespace
