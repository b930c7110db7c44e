// Marvin32's mixing, fed whole words where the pieces allow and a byte at
// a time across their boundaries.
#include "hive/logs/marvin32.h"

#include "base/byte_reader.h"

namespace {

std::uint32_t RotateLeft(std::uint32_t value, int by) { return value << by | value >> (32 - by); }

}  // namespace

void Marvin32::Take(std::uint8_t byte) noexcept {
  pending_ |= static_cast<std::uint32_t>(byte) << (8 * pendingBytes_);
  if (++pendingBytes_ == 4) {
    Mix(pending_);
    pending_ = 0;
    pendingBytes_ = 0;
  }
}

void Marvin32::Mix(std::uint32_t word) noexcept {
  lo_ += word;
  hi_ ^= lo_;
  lo_ = RotateLeft(lo_, 20) + hi_;
  hi_ = RotateLeft(hi_, 9) ^ lo_;
  lo_ = RotateLeft(lo_, 27) + hi_;
  hi_ = RotateLeft(hi_, 19);
}

void Marvin32::Add(const std::uint8_t* bytes, std::uint64_t size) noexcept {
  // Whole words where no word is begun, else a byte at a time: a word
  // begun by the last piece, and what is left of one for the next. Each
  // byte of a dirty hive's logs is hashed twice (an entry's Hash-1, and its
  // slice's for the reads again).
  for (std::uint64_t i = 0; i < size;) {
    if (pendingBytes_ == 0 && size - i >= 4) {
      Mix(Le32(bytes + i));
      i += 4;
    } else {
      Take(bytes[i++]);
    }
  }
}

std::uint64_t Marvin32::Finish() noexcept {
  // The 0 to 3 bytes left over, with 0x80 in the byte just above them.
  Mix(pending_ | 0x80u << (8 * pendingBytes_));
  Mix(0);
  return static_cast<std::uint64_t>(hi_) << 32 | lo_;
}

std::uint64_t Marvin32Hash(std::uint64_t seed, const std::uint8_t* bytes, std::uint64_t size) noexcept {
  Marvin32 hash(seed);
  hash.Add(bytes, size);
  return hash.Finish();
}
