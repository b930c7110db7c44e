// Arbitrary value bytes, sizes, read outcomes and builds through
// ProductIdValue::ProductKey(), and arbitrary arguments to DecodeProductKey.
// On every input the value's bytes stay as they were and the result is
// either no key or 29 characters in the key's layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "product_id_value.h"
#include "product_key_decoder.h"

namespace {

struct Input {
  const std::uint8_t* bytes;
  std::size_t size;

  std::uint32_t Take32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4 && size > 0; ++i, ++bytes, --size) v |= static_cast<std::uint32_t>(*bytes) << (8 * i);
    return v;
  }
  std::uint8_t Take8() { return static_cast<std::uint8_t>(size > 0 ? (--size, *bytes++) : 0); }
};

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsKeySymbol(WideChar c) {
  if (c == 'N') return true;
  for (const char* s = PRODUCT_KEY_SYMBOLS; *s != 0; ++s) {
    if (c == static_cast<WideChar>(*s)) return true;
  }
  return false;
}

void CheckKeyText(const WideBuffer& key) {
  if (key.Storage() == nullptr) {
    Require(key.Count() == 0);
    return;
  }
  Require(key.Count() == 32);
  const WideChar* text = key.Storage();
  int nCount = 0;
  for (int i = 0; i < 29; ++i) {
    if (i % 6 == 5) {
      Require(text[i] == '-');
    } else {
      Require(IsKeySymbol(text[i]));
      nCount += text[i] == 'N';
    }
  }
  Require(nCount <= 1);
  for (int i = 29; i < 32; ++i) Require(text[i] == 0);
}

void FuzzProductKey(Input in) {
  const std::uint8_t flags = in.Take8();
  const std::uint32_t build = in.Take32();
  const std::uint32_t size = in.Take32();

  ProductIdValue value;
  value.readOk = (flags & 1) != 0;
  value.build = (flags & 2) != 0 ? build : build & 0xFFFF;
  value.data.Resize(in.size);
  if (in.size > 0) {
    if (value.data.Storage() == nullptr) return;
    std::memcpy(value.data.Storage(), in.bytes, in.size);
  }
  // Mostly the value's own length; sometimes anything at all.
  value.dataSize = (flags & 4) != 0 ? size : static_cast<DWORD>(in.size);
  const std::vector<std::uint8_t> before(value.data.Storage(), value.data.Storage() + value.data.Count());

  CheckKeyText(value.ProductKey());

  Require(value.data.Count() == before.size());
  Require(before.empty() || std::memcmp(value.data.Storage(), before.data(), before.size()) == 0);
}

void FuzzDecoder(Input in) {
  const std::uint64_t textSize = in.Take8() % 40;
  const std::uint64_t keyOffset = in.Take32() % 2048;
  const std::uint32_t build = in.Take32() & 0x1FFFF;
  const std::vector<std::uint8_t> blob(in.bytes, in.bytes + in.size);
  const std::vector<std::uint8_t> before = blob;
  // Guard bytes on both sides of the text catch a write outside it.
  std::uint8_t text[64];
  std::memset(text, 0xEE, sizeof text);
  const bool ok = DecodeProductKey(blob.data(), blob.size(), reinterpret_cast<char*>(text + 16), textSize,
                                   keyOffset, build);
  Require(blob == before);
  for (int i = 0; i < 16; ++i) Require(text[i] == 0xEE);
  for (std::uint64_t i = 16 + textSize; i < sizeof text; ++i) Require(text[i] == 0xEE);
  if (ok) Require(textSize == KEY_TEXT_SIZE && text[16 + 29] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  if ((data[0] & 1) != 0) {
    FuzzDecoder(in);
  } else {
    FuzzProductKey(in);
  }
  return 0;
}
