// ProductIdValue: where the product id lives in the registry, the bytes of
// the value once read, and the product key they hold.
#ifndef DPID2KEY_PRODUCT_ID_VALUE_H
#define DPID2KEY_PRODUCT_ID_VALUE_H

#include <cstdint>

#include "buffer.h"
#include "platform_api.h"

// A `build` of this value (or anything from 0x10000 up) asks the running
// system for its build number.
constexpr std::uint32_t BUILD_FROM_SYSTEM = 0xFFFFFFFF;

// Where the key field lies: at 52 when the value's version word (bytes 4 and
// 5, little-endian) is 3, at 808 for every other version word.
constexpr std::uint64_t KEY_OFFSET_VERSION3 = 52;
constexpr std::uint64_t KEY_OFFSET_OTHER = 808;

struct ProductIdValue {
  // Defaults only; nothing is read and readOk is false.
  ProductIdValue() noexcept = default;

  // Defaults, then the value is read from the registry below `root` at once;
  // readOk holds the outcome.
  explicit ProductIdValue(HKEY root) noexcept;

  // Fills status, dataSize and data from the registry below `root`, through
  // RegOpenKeyExW (64-bit view) and two RegQueryValueExW queries. Returns
  // true when data holds the value's bytes (a REG_BINARY value of at least
  // one byte), followed by at least one zero byte. On failure status holds
  // the failing call's code, 0 for a value that is not binary, or 8 for an
  // empty value or no memory. An opened key is always closed.
  bool Read(HKEY root) noexcept;

  // The key text, 29 characters and zeros up to the buffer's 32, or an empty
  // buffer when there is no key: the read failed, the value is too short for
  // its layout, or holds no product id, or memory ran out. Changes nothing.
  WideBuffer ProductKey() const noexcept;

  LSTATUS status = 0;
  std::uint32_t build = BUILD_FROM_SYSTEM;
  const WideChar* subKey = WIDE("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  const WideChar* valueName = WIDE("DigitalProductId");
  DWORD dataSize = 0;
  ByteBuffer data;
  bool readOk = false;
};

// Where the key field lies in a product id value, from its version word; the
// storage must hold at least 6 bytes.
std::uint64_t KeyOffset(const ByteBuffer& data) noexcept;

#endif
