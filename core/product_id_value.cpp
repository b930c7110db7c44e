#include "product_id_value.h"

#include "product_key_decoder.h"

std::uint64_t KeyOffset(const ByteBuffer& data) noexcept {
  const std::uint8_t* bytes = data.Storage();
  const unsigned version = bytes[4] | static_cast<unsigned>(bytes[5]) << 8;
  return version == 3 ? KEY_OFFSET_VERSION3 : KEY_OFFSET_OTHER;
}

WideBuffer ProductIdValue::ProductKey() const noexcept {
  // Bytes left behind by a failed read are not a key.
  if (!readOk || data.Storage() == nullptr || data.Count() < 8 || dataSize > data.Count()) return WideBuffer();

  const std::uint64_t keyOffset = KeyOffset(data);
  if (dataSize <= keyOffset + KEY_FIELD_BYTES - 1) return WideBuffer();

  char text[KEY_TEXT_SIZE] = {};
  if (!DecodeProductKey(data.Storage(), dataSize, text, KEY_TEXT_SIZE, keyOffset, build)) return WideBuffer();

  WideBuffer wide;
  wide.Resize(KEY_TEXT_SIZE);
  if (wide.Storage() == nullptr) return WideBuffer();
  for (std::uint64_t i = 0; i < KEY_TEXT_SIZE; ++i) wide.Storage()[i] = static_cast<WideChar>(text[i]);
  WideBuffer result;
  result = wide;
  return result;
}
