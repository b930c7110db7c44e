// Buffer on the storage that tests can make fail: what it holds after each
// resize, copy and move, and that it is left empty, with nothing leaked,
// when memory runs out or a size cannot be counted in bytes.
#include "base/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "controlled_storage.h"

namespace {

// True when `from` is at or past Count(), so an empty buffer passes without its null storage being
// touched. The tests therefore check Storage() or Count() as well.
template <typename Element>
bool AllZeroFrom(const Buffer<Element>& buffer, std::uint64_t from) {
  for (std::uint64_t i = from; i < buffer.Count(); ++i) {
    if (buffer.Storage()[i] != 0) return false;
  }
  return true;
}

// Writes all of Count(), including the elements that rounding added beyond the requested size.
void Fill(ByteBuffer& buffer, std::uint8_t value) {
  for (std::uint64_t i = 0; i < buffer.Count(); ++i) buffer.Storage()[i] = value;
}

TEST(BufferTest, StartsEmpty) {
  ByteBuffer buffer;
  EXPECT_EQ(buffer.Storage(), nullptr);
  EXPECT_EQ(buffer.Count(), 0u);
}

TEST(BufferTest, ResizeRoundsUpToTheNextMultipleOfEightAndZeroes) {
  struct Case {
    std::uint64_t n;
    std::uint64_t count;
  };
  // The next multiple is strictly greater: 8 gives 16, not 8. In general the count is (n / 8 + 1)
  // * 8, so 823 gives 103 * 8 = 824.
  for (const Case& c : {Case{1, 8}, Case{7, 8}, Case{8, 16}, Case{30, 32}, Case{164, 168}, Case{823, 824}}) {
    SCOPED_TRACE(c.n);
    ByteBuffer buffer;
    buffer.Resize(c.n);
    ASSERT_NE(buffer.Storage(), nullptr);
    EXPECT_EQ(buffer.Count(), c.count);
    EXPECT_TRUE(AllZeroFrom(buffer, 0));
  }
}

TEST(BufferTest, WideBufferForKeyTextHoldsThirtyTwoCharacters) {
  WideBuffer buffer;
  // The rounding is in elements, not bytes: 30 becomes 32 characters, whatever the size of one.
  buffer.Resize(30);
  ASSERT_NE(buffer.Storage(), nullptr);
  EXPECT_EQ(buffer.Count(), 32u);
  EXPECT_TRUE(AllZeroFrom(buffer, 0));
}

TEST(BufferTest, ShrinkingKeepsStorageAndZeroesTheTail) {
  ByteBuffer buffer;
  buffer.Resize(164);
  Fill(buffer, 0xAA);
  const std::uint8_t* before = buffer.Storage();

  // A fresh buffer of 100 would count 104, but here the 168 elements stay and those from 100 to
  // 167 are zeroed, so no old contents remain past the requested size.
  buffer.Resize(100);

  EXPECT_EQ(buffer.Storage(), before);
  EXPECT_EQ(buffer.Count(), 168u);
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_EQ(buffer.Storage()[i], 0xAA) << i;
  EXPECT_TRUE(AllZeroFrom(buffer, 100));
}

TEST(BufferTest, GrowingKeepsTheOldContents) {
  ByteBuffer buffer;
  buffer.Resize(7);
  Fill(buffer, 0x11);

  // The first Resize(7) gave eight elements and Fill wrote them all. Growing must carry over all
  // eight, not just the seven asked for, and zero elements 8 to 23.
  buffer.Resize(20);

  ASSERT_NE(buffer.Storage(), nullptr);
  EXPECT_EQ(buffer.Count(), 24u);
  for (std::uint64_t i = 0; i < 8; ++i) ASSERT_EQ(buffer.Storage()[i], 0x11) << i;
  EXPECT_TRUE(AllZeroFrom(buffer, 8));
}

TEST(BufferTest, ResizeToZeroEmpties) {
  ByteBuffer buffer;
  buffer.Resize(16);
  // Zero is an exception to the rounding, which would otherwise give 8 elements.
  buffer.Resize(0);
  EXPECT_EQ(buffer.Storage(), nullptr);
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_EQ(controlled_storage::Outstanding(), 0);
}

TEST(BufferTest, NoMemoryLeavesTheBufferEmptyAndReleasesTheOldStorage) {
  ByteBuffer buffer;
  buffer.Resize(8);
  Fill(buffer, 0x22);
  {
    // The limit holds only inside these braces. The request count starts anew with it, so the one
    // request seen is that of Resize(100): refused once and not tried again.
    ScopedStorageLimit limit(0);
    buffer.Resize(100);
    EXPECT_EQ(controlled_storage::Requests(), 1);
  }
  EXPECT_EQ(buffer.Storage(), nullptr);
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_EQ(controlled_storage::Outstanding(), 0);
}

template <typename Element>
void ExpectTooLargeToCount(std::uint64_t n) {
  SCOPED_TRACE(n);
  Buffer<Element> buffer;
  buffer.Resize(16);
  // Starts the request count again after the Resize(16) above, so that the zero expected below
  // speaks for the oversized resize alone.
  controlled_storage::Unlimited();

  buffer.Resize(n);

  EXPECT_EQ(buffer.Storage(), nullptr);
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_EQ(controlled_storage::Requests(), 0) << "asked for storage it cannot count";
}

TEST(BufferTest, SizesThatCannotBeCountedInBytesLeaveTheBufferEmpty) {
  // The largest count of WideChars whose size in bytes still fits size_t. Rounding matters too:
  // with a 64-bit size_t, SIZE_MAX - 7 is 2^64 - 8, whose next multiple of eight is 2^64 and wraps
  // to 0.
  const std::uint64_t wideLimit = SIZE_MAX / sizeof(WideChar);
  for (std::uint64_t n : {std::uint64_t{SIZE_MAX}, std::uint64_t{SIZE_MAX} - 7}) ExpectTooLargeToCount<std::uint8_t>(n);
  for (std::uint64_t n : {std::uint64_t{SIZE_MAX}, wideLimit, wideLimit - 7}) ExpectTooLargeToCount<WideChar>(n);
}

TEST(BufferTest, AssignCopiesTheExactCount) {
  WideBuffer source;
  source.Resize(30);
  source.Storage()[0] = 'K';
  // Element 31 lies past the 30 asked for but within the count of 32, so a copy of only the
  // requested size would lose it.
  source.Storage()[31] = 'Z';
  WideBuffer target;
  target.Resize(100);

  // The target held 104 elements and must end with the source's 32, in storage of its own.
  target = source;

  ASSERT_NE(target.Storage(), nullptr);
  EXPECT_NE(target.Storage(), source.Storage());
  EXPECT_EQ(target.Count(), 32u);
  EXPECT_EQ(target.Storage()[0], 'K');
  EXPECT_EQ(target.Storage()[31], 'Z');
}

TEST(BufferTest, AssigningAnEmptyBufferEmptiesTheTarget) {
  ByteBuffer empty;
  ByteBuffer target;
  target.Resize(10);
  target = empty;
  EXPECT_EQ(target.Storage(), nullptr);
  EXPECT_EQ(target.Count(), 0u);
}

TEST(BufferTest, AssigningABufferToItselfChangesNothing) {
  ByteBuffer buffer;
  buffer.Resize(10);
  buffer.Storage()[3] = 9;
  const std::uint8_t* before = buffer.Storage();
  // Assigning through a reference avoids the compiler's warning about plain self-assignment.
  ByteBuffer& alias = buffer;

  buffer = alias;

  EXPECT_EQ(buffer.Storage(), before);
  EXPECT_EQ(buffer.Count(), 16u);
  EXPECT_EQ(buffer.Storage()[3], 9);
}

TEST(BufferTest, AssignWithoutMemoryLeavesTheTargetEmpty) {
  ByteBuffer source;
  source.Resize(10);
  ByteBuffer target;
  target.Resize(10);
  {
    ScopedStorageLimit limit(0);
    // The target gives up its old contents even though the copy fails, while the source keeps its
    // storage.
    target = source;
  }
  EXPECT_EQ(target.Storage(), nullptr);
  EXPECT_NE(source.Storage(), nullptr);
}

TEST(BufferTest, MovingHandsOverTheStorage) {
  ByteBuffer source;
  source.Resize(10);
  const std::uint8_t* storage = source.Storage();

  // The same pointer in the new buffer shows that nothing was copied.
  ByteBuffer moved(std::move(source));

  EXPECT_EQ(moved.Storage(), storage);
  EXPECT_EQ(moved.Count(), 16u);
  EXPECT_EQ(source.Storage(), nullptr);  // NOLINT(bugprone-use-after-move): the move leaves it empty
  EXPECT_EQ(source.Count(), 0u);
}

TEST(BufferTest, DestroyingReleasesTheStorage) {
  // Counted from here, so that only the two buffers below matter: one block of storage each, both
  // released at the closing brace.
  const int before = controlled_storage::Outstanding();
  {
    ByteBuffer bytes;
    bytes.Resize(164);
    WideBuffer wide;
    wide.Resize(30);
    EXPECT_EQ(controlled_storage::Outstanding(), before + 2);
  }
  EXPECT_EQ(controlled_storage::Outstanding(), before);
}

}  // namespace
