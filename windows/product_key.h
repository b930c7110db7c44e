// The product key of a product id value on the running Windows, whose own
// build decides the N rule when the value's build says so.
#ifndef DPID2KEY_PRODUCT_KEY_H
#define DPID2KEY_PRODUCT_KEY_H

#include <cstdint>

#include "base/buffer.h"
#include "key/product_id_value.h"

// The build that `build` stands for: itself below 0x10000, else
// (BUILD_FROM_SYSTEM) the running system's build, asked of GetVersion.
std::uint32_t ResolveBuild(std::uint32_t build) noexcept;

// The key text of `value`, with the N rule of value.build resolved as
// above: 29 characters and zeros up to the buffer's 32, or an empty buffer
// when there is no key (the read failed, the value is too short for its
// layout, or holds no product id, or memory ran out). Changes nothing.
// Defined here, so that only the programs that call it carry it:
// dpid2key.exe does not.
inline WideBuffer ProductKey(const ProductIdValue& value) noexcept {
  const KeyExtraction extraction = value.ExtractKey(ResolveBuild(value.build));
  if (extraction.outcome != KeyOutcome::kKey) return WideBuffer();

  WideBuffer wide;
  wide.Resize(KEY_TEXT_SIZE);
  if (wide.Storage() == nullptr) return WideBuffer();
  for (std::uint64_t i = 0; i < KEY_TEXT_SIZE; ++i) wide.Storage()[i] = static_cast<WideChar>(extraction.text[i]);
  WideBuffer result;
  result = wide;
  return result;
}

#endif
