// The two CRC-32s that disk structures carry: IEEE 802.3's, over a GPT
// header and its entries, and Castagnoli's (CRC-32C), over a VHDX header
// and its tables.
#ifndef DPID2KEY_DISK_CHECKSUM_H
#define DPID2KEY_DISK_CHECKSUM_H

#include <cstddef>
#include <cstdint>

// Either CRC over `size` bytes at `bytes`, continued from `crc` (0 to
// start): Crc32(Crc32(0, a), b) is the CRC of a followed by b.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) noexcept;
std::uint32_t Crc32c(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) noexcept;

#endif
