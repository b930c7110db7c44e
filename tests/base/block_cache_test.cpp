// The block cache: the bytes it gives are the source's, and what it asks
// of the source is whole blocks, each once while held, in as few reads as
// the runs of missing blocks allow.
#include "base/block_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controlled_storage.h"
#include "counting_source.h"

namespace {

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

struct Request {
  std::uint64_t offset;
  std::uint64_t size;
};

struct Case {
  const char* name;
  std::size_t sourceSize;
  std::uint32_t alignment;  // of the source below
  std::uint32_t block;
  std::vector<Request> requests;
  std::uint64_t reads;      // made below, for all the requests
  std::uint64_t bytesRead;  // asked below
};

const Case kCases[] = {
    {"one small read reads its block", 8192, 512, 512, {{100, 4}}, 1, 512},
    {"small reads in one block read it once", 8192, 512, 512, {{100, 4}, {104, 4}, {300, 36}, {0, 512}}, 1, 512},
    {"a read across two blocks reads both at once", 8192, 512, 512, {{500, 24}}, 1, 1024},
    {"a read beside a held block reads only the rest", 8192, 512, 512, {{0, 10}, {0, 1600}}, 2, 2048},
    {"a held block between two missing ones splits the run", 8192, 512, 512, {{600, 10}, {0, 1536}}, 3, 1536},
    {"the last block ends with the source", 1000, 0, 512, {{900, 200}, {520, 480}}, 1, 488},
    {"a read past the end gives nothing", 1000, 0, 512, {{1000, 10}}, 0, 0},
    {"a read larger than the slots goes straight", 1 << 20, 4096, 4096, {{0, 256 * 1024}}, 1, 256 * 1024},
    {"then its last blocks are held", 1 << 20, 4096, 4096, {{0, 256 * 1024}, {250 * 1024, 4}}, 1, 256 * 1024},
    // 16 blocks into the slots, the 34 whole ones after them straight, the last into a slot.
    {"a large unaligned read rounds only its ends", 1 << 20, 4096, 4096, {{100, 200 * 1024}}, 3, 51 * 4096},
    {"a read that needs every slot drops the blocks held", 1 << 20, 512, 512,
     {{0, 1}, {512, 1}, {1024 * 512, 64 * 1024}, {0, 1}}, 4, 512 + 512 + 64 * 1024 + 512},
};

TEST(BlockCacheTest, ReadsTheSourcesBytesInWholeBlocks) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CountingSource below(Pattern(c.sourceSize), c.alignment);
    BlockCache cache;
    ASSERT_TRUE(cache.Open(below.Source(), c.block));
    const ByteSource source = cache.Source();
    EXPECT_EQ(source.size, c.sourceSize);
    EXPECT_EQ(source.alignment, 0u);
    for (const Request& r : c.requests) {
      std::vector<std::uint8_t> got(r.size, 0xEE);
      const std::int64_t read = source.Read(r.offset, got.data(), r.size);
      const std::uint64_t expected =
          r.offset >= c.sourceSize ? 0 : std::min<std::uint64_t>(r.size, c.sourceSize - r.offset);
      ASSERT_EQ(read, static_cast<std::int64_t>(expected));
      for (std::uint64_t i = 0; i < expected; ++i) {
        ASSERT_EQ(got[i], below.Bytes()[r.offset + i]) << "byte " << r.offset + i;
      }
    }
    EXPECT_EQ(below.Reads(), c.reads);
    EXPECT_EQ(below.BytesRead(), c.bytesRead);
    EXPECT_EQ(cache.Reads(), below.Reads());
    EXPECT_EQ(cache.BytesRead(), below.BytesRead());
  }
}

TEST(BlockCacheTest, RefusesABlockSizeTheSourceCannotRead) {
  CountingSource below(Pattern(8192), 4096);
  BlockCache cache;
  EXPECT_FALSE(cache.Open(below.Source(), 512));   // not a multiple of its sectors
  EXPECT_FALSE(cache.Open(below.Source(), 3000));  // not a power of two
  EXPECT_FALSE(cache.Open(below.Source(), 0));
  std::uint8_t byte = 0;
  EXPECT_EQ(cache.Source().Read(0, &byte, 1), -1);
  EXPECT_EQ(below.Reads(), 0u);
}

TEST(BlockCacheTest, AFailedReadIsAnErrorAndHoldsNothing) {
  CountingSource below(Pattern(8192), 512);
  BlockCache cache;
  ASSERT_TRUE(cache.Open(below.Source(), 512));
  below.FailAt(1030);
  std::uint8_t bytes[16];
  EXPECT_EQ(cache.Source().Read(1024, bytes, sizeof bytes), -1);
  below.FailAt(~std::uint64_t{0});
  EXPECT_EQ(cache.Source().Read(1024, bytes, sizeof bytes), 16);
  EXPECT_EQ(bytes[0], below.Bytes()[1024]);
  EXPECT_EQ(below.Reads(), 2u);
}

TEST(BlockCacheTest, NoMemoryForTheBlocksIsSaid) {
  CountingSource below(Pattern(8192));
  BlockCache cache;
  {
    ScopedStorageLimit none(0);
    EXPECT_FALSE(cache.Open(below.Source(), 512));
  }
  EXPECT_EQ(cache.Source().size, 0u);
}

}  // namespace
