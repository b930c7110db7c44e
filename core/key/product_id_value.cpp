// The key's extraction from the value's bytes, and its product id text.
#include "key/product_id_value.h"

#include "base/byte_reader.h"
#include "base/checks.h"

namespace {

constexpr std::uint64_t kProductIdAt = 8;

// Whether the read left the value's bytes: bytes left behind by a failed
// read are not the value.
bool HoldsTheValue(const ProductIdValue& value) {
  const ByteBuffer& data = value.data;
  return value.readOk && data.Storage() != nullptr && data.Count() >= 8 && value.dataSize <= data.Count();
}

}  // namespace

std::uint64_t KeyOffset(const ByteBuffer& data) noexcept {
  DPID2KEY_ASSERT(data.Storage() != nullptr && data.Count() >= 6);
  const std::uint8_t* bytes = data.Storage();
  const unsigned version = bytes[4] | static_cast<unsigned>(bytes[5]) << 8;
  return version == 3 ? KEY_OFFSET_VERSION3 : KEY_OFFSET_OTHER;
}

KeyExtraction ProductIdValue::ExtractKey(std::uint32_t buildUsed) const noexcept {
  KeyExtraction extraction;
  if (!HoldsTheValue(*this)) return extraction;

  const std::uint64_t keyOffset = KeyOffset(data);
  if (dataSize < keyOffset + KEY_FIELD_BYTES) {
    extraction.outcome = KeyOutcome::kTooShort;
    extraction.needed = keyOffset + KEY_FIELD_BYTES;
    return extraction;
  }
  const std::uint8_t* word = data.Storage() + 8;
  if ((word[0] | word[1] | word[2] | word[3]) == 0) {
    extraction.outcome = KeyOutcome::kNoProductId;
    return extraction;
  }
  // A cleared key would decode to "BBBBB-..." (or "NBBBB-..."): nobody's key.
  const std::uint8_t* field = data.Storage() + keyOffset;
  std::uint8_t bits = static_cast<std::uint8_t>(field[KEY_FIELD_BYTES - 1] & ~N_FLAG);
  for (std::uint64_t i = 0; i + 1 < KEY_FIELD_BYTES; ++i) bits = static_cast<std::uint8_t>(bits | field[i]);
  if (bits == 0) {
    extraction.outcome = KeyOutcome::kBlank;
    return extraction;
  }
  if (!DecodeProductKey(data.Storage(), dataSize, extraction.text, KEY_TEXT_SIZE, keyOffset, buildUsed)) {
    extraction.outcome = KeyOutcome::kNoMemory;
    return extraction;
  }
  extraction.outcome = KeyOutcome::kKey;
  extraction.build = buildUsed;
  return extraction;
}

std::uint64_t ProductIdValue::ProductIdText(std::uint16_t (&text)[PRODUCT_ID_MAX + 1]) const noexcept {
  text[0] = 0;
  if (!HoldsTheValue(*this)) return 0;
  const ByteReader value(data.Storage(), dataSize);
  const bool ascii = KeyOffset(data) == KEY_OFFSET_VERSION3;
  const std::uint64_t unitSize = ascii ? 1 : 2;
  for (std::uint64_t n = 0; n <= PRODUCT_ID_MAX; ++n) {
    std::uint16_t unit = 0;
    const std::uint64_t at = kProductIdAt + n * unitSize;
    if (ascii) {
      std::uint8_t byte = 0;
      if (!value.U8(at, byte)) break;
      unit = byte;
    } else if (!value.U16(at, unit)) {
      break;
    }
    if (unit == 0) {
      text[n] = 0;
      return n;
    }
    // Windows writes the id as digits, letters and dashes: bytes that are
    // not printable ASCII there are something else, not the id's text.
    if (n == PRODUCT_ID_MAX || unit < 0x20 || unit > 0x7E) break;
    text[n] = unit;
  }
  text[0] = 0;
  return 0;
}
