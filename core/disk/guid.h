// GUIDs as Windows lays them out on disk (GPT's partition types, VHDX's
// regions and metadata): three numbers little-endian, then eight bytes as
// they stand.
#ifndef DPID2KEY_DISK_GUID_H
#define DPID2KEY_DISK_GUID_H

#include <cstdint>
#include <cstring>

struct Guid {
  std::uint8_t bytes[16];
};

// The GUID written {a-b-c-d}, with d's eight bytes from its top.
constexpr Guid MakeGuid(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint64_t d) {
  Guid guid{};
  for (int i = 0; i < 4; ++i) guid.bytes[i] = static_cast<std::uint8_t>(a >> (8 * i));
  for (int i = 0; i < 2; ++i) guid.bytes[4 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  for (int i = 0; i < 2; ++i) guid.bytes[6 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  for (int i = 0; i < 8; ++i) guid.bytes[8 + i] = static_cast<std::uint8_t>(d >> (8 * (7 - i)));
  return guid;
}

// Whether the 16 bytes at `bytes` are `guid`.
inline bool IsGuid(const std::uint8_t* bytes, const Guid& guid) { return std::memcmp(bytes, guid.bytes, 16) == 0; }

#endif
