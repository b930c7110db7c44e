// The lookup in the packed table of known keys (cmake/known_keys.cmake
// packs it) and the words of a key's kind.
#include "key/known_keys.h"

#include <cstdint>
#include <cstring>

#include "base/byte_reader.h"
#include "base/text_writer.h"
#include "key/product_key_decoder.h"
#include "known_keys_table.inc"

namespace {

constexpr std::size_t kPackedKey = 15;
constexpr unsigned kN = 24;  // "N" packs as the digit after the symbols

// The key's 25 symbols as the table packs them: the digits of one number in
// base 25, the first symbol the most significant, in 15 bytes, the lowest
// first. False for text that is not a key.
bool PackKey(const char* key, std::uint8_t (&packed)[kPackedKey]) {
  if (!IsProductKeyText(key, KEY_TEXT_SIZE - 1)) return false;
  std::memset(packed, 0, sizeof packed);
  for (std::size_t i = 0; i < KEY_TEXT_SIZE - 1; ++i) {
    if (key[i] == '-') continue;
    unsigned carry = key[i] == 'N' ? kN : static_cast<unsigned>(KeySymbolValue(key[i]));
    for (std::uint8_t& byte : packed) {
      carry += byte * 25u;
      byte = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
  }
  return true;
}

// The packed text after the one at `packed`, which ends with a zero.
const char* After(const char* packed) { return packed + std::strlen(packed) + 1; }

// The word that `code` (0x80 and on) stands for in the packed editions.
const char* Word(unsigned code) {
  const char* word = KNOWN_KEY_WORDS;
  for (unsigned i = 0x80; i < code && *word != 0; ++i) word = After(word);
  return word;
}

// Writes the packed text at `packed`, up to its zero. A word holds only
// words after it in the list, so that the words unpack, one inside the
// other, at most as deep as the list is long.
void Unpack(const char* packed, TextWriter& out) {
  for (const char* c = packed; *c != 0; ++c) {
    const unsigned byte = static_cast<unsigned char>(*c);
    if (byte >= 0x80) {
      Unpack(Word(byte), out);
    } else {
      out.Append(c, 1);
    }
  }
}

}  // namespace

bool FindKnownKey(const char* key, KnownKey& found) noexcept {
  std::uint8_t packed[kPackedKey];
  if (key == nullptr || !PackKey(key, packed)) return false;
  const char* record = KNOWN_KEY_RECORDS;
  for (int i = 0; i < KNOWN_KEY_COUNT; ++i) {
    const char* editions = record + kPackedKey;
    if (std::memcmp(record, packed, kPackedKey) == 0) {
      found.kind = i < KNOWN_KMS_KEY_COUNT ? KnownKind::kKms : KnownKind::kDefault;
      TextWriter out(found.editions, sizeof found.editions);
      Unpack(editions, out);
      return true;
    }
    record = After(editions);
  }
  return false;
}

const char* KnownKindName(KnownKind kind) noexcept { return kind == KnownKind::kKms ? "kms" : "default"; }

const char* KnownKindText(KnownKind kind) noexcept {
  return kind == KnownKind::kKms ? "KMS client setup" : "default installation";
}
