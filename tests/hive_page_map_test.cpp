#include "hive_page_map.h"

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
         for (std::uint64_t i = 0; i < 200; ++i) pages.push_back({4096 + (i * 37) % 500, 1 + (i * 13) % 90, i * 1000, i % 3});
         return pages;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HivePageMap map;
    for (const HivePage& page : c.pages) ASSERT_TRUE(map.Add(page));
    ASSERT_TRUE(map.Resolve());
    if (!c.pages.empty()) {
      EXPECT_LE(map.Count(), 2 * c.pages.size() - 1);
    }
    for (std::uint64_t offset = 3900; offset < 8400; ++offset) {
      const Origin want = Painted(c.pages, offset);
      const HivePage* found = map.Find(offset);
      const bool covered = found != nullptr && found->at <= offset;
      ASSERT_EQ(covered, want.page >= 0) << "at " << offset;
      if (!covered) {
        // The next extent, if any, starts after the offset, and nothing lies between.
        for (std::uint64_t between = offset; found != nullptr && between < found->at; ++between) {
          ASSERT_LT(Painted(c.pages, between).page, 0) << "at " << between;
        }
        continue;
      }
      ASSERT_GT(found->at + found->length, offset);
      EXPECT_EQ(found->source, want.source) << "at " << offset;
      EXPECT_EQ(found->from + (offset - found->at), want.from) << "at " << offset;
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
  ASSERT_TRUE(map.Resolve());
  ASSERT_EQ(map.Count(), 1u);
  const HivePage* page = map.Find(4100);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->source, 0u);
  EXPECT_EQ(map.Find(4196), nullptr);
}

TEST(HivePageMapTest, NoMemoryLeavesItEmpty) {
  for (int granted : {0, 1, 2, 3}) {
    SCOPED_TRACE(granted);
    HivePageMap map;
    bool added = true;
    {
      ScopedStorageLimit limit(granted);
      for (std::uint64_t i = 0; i < 20 && added; ++i) added = map.Add({4096 + 10 * i, 20, i, 0});
      if (added) added = map.Resolve();
    }
    EXPECT_FALSE(added);
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_EQ(map.Find(4096), nullptr);
  }
  EXPECT_EQ(controlled_storage::Outstanding(), 0);
}

}  // namespace
