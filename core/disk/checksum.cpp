// CRC-32 and CRC-32C, a nibble at a time: the tables of 16 entries are made
// once, and the structures they check are at most some 64 KiB a disk.
#include "disk/checksum.h"

namespace {

struct NibbleTable {
  std::uint32_t entries[16];
};

constexpr NibbleTable MakeTable(std::uint32_t polynomial) {
  NibbleTable table{};
  for (std::uint32_t n = 0; n < 16; ++n) {
    std::uint32_t crc = n;
    for (int bit = 0; bit < 4; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? polynomial : 0);
    table.entries[n] = crc;
  }
  return table;
}

constexpr NibbleTable kIeee = MakeTable(0xEDB88320);
constexpr NibbleTable kCastagnoli = MakeTable(0x82F63B78);

std::uint32_t Run(const NibbleTable& table, std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    crc = (crc >> 4) ^ table.entries[crc & 15];
    crc = (crc >> 4) ^ table.entries[crc & 15];
  }
  return ~crc;
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) noexcept {
  return Run(kIeee, crc, bytes, size);
}

std::uint32_t Crc32c(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) noexcept {
  return Run(kCastagnoli, crc, bytes, size);
}
