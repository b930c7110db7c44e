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
    EXPECT_EQ(map.Count(), c.pages.size());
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
      // same page's next bytes, or no page up to where the next begins.
      // The byte after it does not.
      std::uint64_t k = 1;
      for (; k < run.length && offset + k <= kTo; ++k) {
        const Origin& there = painted[offset + k - kFrom];
        if (there.page != want.page || (covered && there.from != want.from + k)) break;
      }
      ASSERT_TRUE(k == run.length || offset + k > kTo) << "at " << offset + k << ", in the run from " << offset;
      if (k == run.length && offset + k <= kTo) {
        EXPECT_NE(painted[offset + k - kFrom].page, want.page) << "after the run from " << offset;
      }
    }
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
  HivePage run{};
  ASSERT_TRUE(map.Find(4100, run));
  EXPECT_EQ(run.source, 0u);
  EXPECT_EQ(run.from, 4u);
  EXPECT_EQ(run.length, 96u);
  EXPECT_FALSE(map.Find(4196, run));
  EXPECT_EQ(run.length, ~std::uint64_t{0} - 4196) << "no page after it";
}

// 200 pages: enough that the map grows four times.
TEST(HivePageMapTest, NoMemoryLeavesItEmpty) {
  for (int granted : {0, 1, 2, 3}) {
    SCOPED_TRACE(granted);
    HivePageMap map;
    bool added = true;
    {
      ScopedStorageLimit limit(granted);
      for (std::uint64_t i = 0; i < 200 && added; ++i) added = map.Add({4096 + 10 * i, 20, i, 0});
    }
    EXPECT_FALSE(added);
    EXPECT_EQ(map.Count(), 0u);
    HivePage run{};
    EXPECT_FALSE(map.Find(4096, run));
  }
  EXPECT_EQ(controlled_storage::Outstanding(), 0);
}

}  // namespace
