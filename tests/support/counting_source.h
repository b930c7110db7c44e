// A ByteSource over bytes in memory that counts what is asked of it: the
// reads, the bytes they ask for, and the most bytes any one read asks for.
// It holds its callers to the seam's contract: a read outside the bytes, or
// one that breaks the alignment it was given, fails the test that made it.
// It can be told to fail every read that touches one offset.
#ifndef DPID2KEY_TESTS_COUNTING_SOURCE_H
#define DPID2KEY_TESTS_COUNTING_SOURCE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/byte_source.h"

class CountingSource {
 public:
  explicit CountingSource(std::vector<std::uint8_t> bytes, std::uint32_t alignment = 0)
      : bytes_(std::move(bytes)), alignment_(alignment) {}

  ByteSource Source() { return ByteSource{Read, this, bytes_.size(), 0, alignment_}; }

  // Every read that covers byte `offset` fails from now on.
  void FailAt(std::uint64_t offset) { failAt_ = offset; }

  std::uint64_t Reads() const { return reads_; }
  std::uint64_t BytesRead() const { return bytesRead_; }
  std::uint64_t Largest() const { return largest_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    CountingSource& source = *static_cast<CountingSource*>(context);
    const std::uint64_t end = source.bytes_.size();
    EXPECT_LE(offset, end) << "a read starts past the end";
    if (source.alignment_ > 1) {
      EXPECT_EQ(offset % source.alignment_, 0u) << "a read at " << offset << " breaks the alignment";
      EXPECT_TRUE(size % source.alignment_ == 0 || offset + size == end)
          << "a read of " << size << " bytes at " << offset << " breaks the alignment";
    }
    ++source.reads_;
    source.bytesRead_ += size;
    if (size > source.largest_) source.largest_ = size;
    if (offset >= end) return 0;
    if (size > end - offset) size = end - offset;
    if (source.failAt_ >= offset && source.failAt_ - offset < size) return -1;
    std::memcpy(into, source.bytes_.data() + offset, size);
    return static_cast<std::int64_t>(size);
  }

  std::vector<std::uint8_t> bytes_;
  std::uint32_t alignment_;
  std::uint64_t failAt_ = ~std::uint64_t{0};
  std::uint64_t reads_ = 0;
  std::uint64_t bytesRead_ = 0;
  std::uint64_t largest_ = 0;
};

#endif
