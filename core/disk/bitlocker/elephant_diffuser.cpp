// Diffusers A and B, in place over the sector's little-endian words. Each
// pass runs over the words in order, every index mod the number of words,
// and each update sees the words already updated before it in the pass.
#include "disk/bitlocker/elephant_diffuser.h"

#include "base/byte_reader.h"
#include "base/checks.h"

namespace {

std::uint32_t RotateLeft(std::uint32_t value, unsigned bits) {
  return bits == 0 ? value : (value << bits) | (value >> (32 - bits));
}

void Store(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The word `i` of the `n` at `sector`.
std::uint32_t Word(const std::uint8_t* sector, std::size_t i) { return Le32(sector + 4 * i); }

}  // namespace

void UndoElephantDiffuser(std::uint8_t* sector, std::size_t size) noexcept {
  DPID2KEY_ASSERT(size % 4 == 0 && size >= 32);
  const std::size_t n = size / 4;
  constexpr unsigned kRotationsB[4] = {0, 10, 0, 25};
  constexpr unsigned kRotationsA[4] = {9, 0, 13, 0};
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t mixed = Word(sector, (i + 2) % n) ^ RotateLeft(Word(sector, (i + 5) % n), kRotationsB[i % 4]);
      Store(sector + 4 * i, Word(sector, i) + mixed);
    }
  }
  for (int pass = 0; pass < 5; ++pass) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t mixed =
          Word(sector, (i + n - 2) % n) ^ RotateLeft(Word(sector, (i + n - 5) % n), kRotationsA[i % 4]);
      Store(sector + 4 * i, Word(sector, i) + mixed);
    }
  }
}
