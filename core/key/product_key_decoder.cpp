// The decoder's arithmetic on the key field's number, and the checks of
// key text.
#include "key/product_key_decoder.h"

#include <cstring>

#include "base/buffer.h"

namespace {

constexpr std::uint64_t kKeySymbols = 25;
constexpr std::uint64_t kGroupSymbols = 5;

// The key field's number as four 32-bit limbs, least significant first.
struct KeyNumber {
  std::uint32_t limb[4];
};

KeyNumber LoadKeyNumber(const std::uint8_t* field) {
  KeyNumber number{};
  for (std::uint64_t i = 0; i < KEY_FIELD_BYTES; ++i) {
    number.limb[i / 4] |= static_cast<std::uint32_t>(field[i]) << (8 * (i % 4));
  }
  return number;
}

// Divides `number` by `divisor` (below 2^32) in place and returns the
// remainder.
std::uint32_t Divide(KeyNumber& number, std::uint32_t divisor) {
  std::uint64_t carry = 0;
  for (int i = 3; i >= 0; --i) {
    const std::uint64_t v = carry << 32 | number.limb[i];
    number.limb[i] = static_cast<std::uint32_t>(v / divisor);
    carry = v % divisor;
  }
  return static_cast<std::uint32_t>(carry);
}

}  // namespace

bool DecodeProductKey(const std::uint8_t* blob, std::uint64_t blobSize, char* text, std::uint64_t textSize,
                      std::uint64_t keyOffset, std::uint32_t build) noexcept {
  if (blob == nullptr || text == nullptr || textSize != KEY_TEXT_SIZE) return false;
  // A blob that holds the field also holds bytes 8 to 11.
  if (blobSize < KEY_FIELD_BYTES || keyOffset > blobSize - KEY_FIELD_BYTES) return false;

  // The N flag is cleared out of the number before it is read, so the
  // decoder works on a copy and never writes the caller's bytes.
  ByteBuffer copy;
  copy.Resize(blobSize);
  if (copy.Storage() == nullptr) return false;
  std::memset(text, 0, static_cast<std::size_t>(textSize));
  std::memcpy(copy.Storage(), blob, static_cast<std::size_t>(blobSize));

  if (blob[8] == 0 && blob[9] == 0 && blob[10] == 0 && blob[11] == 0) return false;

  std::uint8_t* field = copy.Storage() + keyOffset;
  const bool nFlag = (field[KEY_FIELD_BYTES - 1] & N_FLAG) != 0;
  field[KEY_FIELD_BYTES - 1] &= static_cast<std::uint8_t>(~N_FLAG);

  // One division by 24 for each digit, the last first, and the symbols
  // written straight into the text. Digits beyond the 25th are dropped.
  unsigned digits[kKeySymbols];
  KeyNumber number = LoadKeyNumber(field);
  for (std::uint64_t i = kKeySymbols; i-- > 0;) digits[i] = Divide(number, 24);

  // Under the N rule the first digit is where the N goes, and the others
  // follow from the second; otherwise no symbol is the N.
  const bool nRule = nFlag || build > N_RULE_BUILD;
  const std::uint64_t nPosition = nRule ? digits[0] : kKeySymbols;
  std::uint64_t from = nRule ? 1 : 0;
  char* out = text;
  for (std::uint64_t to = 0; to < kKeySymbols; ++to) {
    if (to != 0 && to % kGroupSymbols == 0) *out++ = '-';
    *out++ = to == nPosition ? 'N' : PRODUCT_KEY_SYMBOLS[digits[from++]];
  }
  return true;
}

int KeySymbolValue(char c) noexcept {
  const char* found = c != 0 ? std::strchr(PRODUCT_KEY_SYMBOLS, c) : nullptr;
  return found != nullptr ? static_cast<int>(found - PRODUCT_KEY_SYMBOLS) : -1;
}

bool IsProductKeyText(const char* text, std::uint64_t size) noexcept {
  if (text == nullptr || size != KEY_TEXT_SIZE - 1) return false;
  int ns = 0;
  for (std::uint64_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (i % (kGroupSymbols + 1) == kGroupSymbols) {
      if (c != '-') return false;
    } else if (c == 'N') {
      ++ns;
    } else if (KeySymbolValue(c) < 0) {
      return false;
    }
  }
  return ns <= 1;
}
