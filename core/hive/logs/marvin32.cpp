#include "hive/logs/marvin32.h"

namespace {

std::uint32_t RotateLeft(std::uint32_t value, int by) { return value << by | value >> (32 - by); }

}  // namespace

void Marvin32::Mix(std::uint32_t word) noexcept {
  lo_ += word;
  hi_ ^= lo_;
  lo_ = RotateLeft(lo_, 20) + hi_;
  hi_ = RotateLeft(hi_, 9) ^ lo_;
  lo_ = RotateLeft(lo_, 27) + hi_;
  hi_ = RotateLeft(hi_, 19);
}

void Marvin32::Add(const std::uint8_t* bytes, std::uint64_t size) noexcept {
  // Byte by byte, whatever the pieces: whole words apart, and a word begun
  // by the last piece apart again, cost dpid2key.exe 142 bytes more. It
  // hashes at about 2 ns a byte (measured; whole words took 0.9), some 60
  // ms for 32 MiB of logs.
  for (std::uint64_t i = 0; i < size; ++i) {
    pending_ |= static_cast<std::uint32_t>(bytes[i]) << (8 * pendingBytes_);
    if (++pendingBytes_ == 4) {
      Mix(pending_);
      pending_ = 0;
      pendingBytes_ = 0;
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
