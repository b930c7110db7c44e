// Marvin32 against known hashes, the hive logs' seed among them, and fed in
// pieces at any boundaries against the hash of the whole.
#include "hive/logs/marvin32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Marvin32Test, KnownValues) {
  struct Vector {
    const char* name;
    std::uint64_t seed;
    Bytes bytes;
    std::uint64_t hash;
  };
  const Vector vectors[] = {
      {"no bytes", 0x004FB61A001BDBCC, {}, 0x30ED35C100CD3C7D},
      {"one byte", 0x004FB61A001BDBCC, {0xAF}, 0x48E73FC77D75DDC1},
      {"three bytes", 0x004FB61A001BDBCC, {0x37, 0xF4, 0x95}, 0xF0B07C789B8CF7E8},
      {"one word", 0x004FB61A001BDBCC, {0x86, 0x42, 0xDC, 0x59}, 0x7008F2E87E9CF556},
      {"an entry's first 32 bytes, zeros", HIVE_LOG_HASH_SEED, Bytes(32, 0), 0xDA91A06AC5359223},
      {"the body of an entry of 512 zeros", HIVE_LOG_HASH_SEED, Bytes(472, 0), 0xB16122D0C0639ACC},
  };
  EXPECT_EQ(HIVE_LOG_HASH_SEED, 0x82EF4D887A4E55C5u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(Marvin32Hash(v.seed, v.bytes.data(), v.bytes.size()), v.hash);
  }
}

// Fed in pieces, at any boundaries, the hash is that of the whole.
TEST(Marvin32Test, PiecesHashAsTheWhole) {
  Bytes bytes(1031);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + 17);
  struct Split {
    const char* name;
    std::vector<std::size_t> pieces;  // sizes; the rest in one last piece
  };
  const Split splits[] = {
      {"whole", {}},
      {"one byte, then the rest", {1}},
      {"bytes one by one", std::vector<std::size_t>(1031, 1)},
      {"pieces of 3", std::vector<std::size_t>(343, 3)},
      {"odd pieces", {5, 2, 7, 0, 1, 4096 % 1000, 3, 9}},
      {"4096-byte reads of a smaller entry", {1024, 7}},
  };
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                             std::size_t{5}, std::size_t{1031}}) {
    const std::uint64_t whole = Marvin32Hash(HIVE_LOG_HASH_SEED, bytes.data(), length);
    for (const Split& s : splits) {
      SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(length) + " bytes");
      Marvin32 hash(HIVE_LOG_HASH_SEED);
      std::size_t at = 0;
      for (std::size_t piece : s.pieces) {
        const std::size_t take = std::min(piece, length - at);
        hash.Add(bytes.data() + at, take);
        at += take;
      }
      hash.Add(bytes.data() + at, length - at);
      EXPECT_EQ(hash.Finish(), whole);
    }
  }
}

}  // namespace
