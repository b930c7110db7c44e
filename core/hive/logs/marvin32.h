// Marvin32: the 64-bit keyed hash that guards the entries of a hive's
// transaction log (Hash-1 over an entry's references, pages and padding;
// Hash-2 over its first 32 bytes).
//
// The hash is fed in pieces of any length, so that an entry of any size is
// hashed through a fixed-size buffer; the pieces' boundaries do not change
// the result.
#ifndef DPID2KEY_MARVIN32_H
#define DPID2KEY_MARVIN32_H

#include <cstdint>

// The seed of both hashes in a log entry.
constexpr std::uint64_t HIVE_LOG_HASH_SEED = 0x82EF4D887A4E55C5;

class Marvin32 {
 public:
  explicit Marvin32(std::uint64_t seed) noexcept
      : lo_(static_cast<std::uint32_t>(seed)), hi_(static_cast<std::uint32_t>(seed >> 32)) {}

  // Adds the `size` bytes at `bytes` (null only when `size` is 0).
  void Add(const std::uint8_t* bytes, std::uint64_t size) noexcept;

  // The hash of everything added. Call once; the object is spent after it.
  std::uint64_t Finish() noexcept;

 private:
  void Mix(std::uint32_t word) noexcept;
  // Adds one byte to the word being gathered, mixing it once whole.
  void Take(std::uint8_t byte) noexcept;

  std::uint32_t lo_;
  std::uint32_t hi_;
  std::uint32_t pending_ = 0;       // bytes of an unfinished word, least significant first
  std::uint32_t pendingBytes_ = 0;  // 0 to 3
};

// The hash of the `size` bytes at `bytes` in one piece.
std::uint64_t Marvin32Hash(std::uint64_t seed, const std::uint8_t* bytes, std::uint64_t size) noexcept;

#endif
