// Secrets told by their content, checked, and made into keys.
#include "disk/bitlocker/key_material.h"

#include <mbedtls/ccm.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "base/byte_reader.h"
#include "base/checks.h"
#include "base/utf8.h"
#include "disk/bitlocker/fve_layout.h"

namespace {

// A .BEK file: its header, and the entries after it.
constexpr std::size_t kBekHeaderBytes = fve::bek::kBytes;
constexpr std::uint16_t kMethodExternalKey = 0x2002;
constexpr std::size_t kEntryHeaderBytes = fve::entry::kHeaderBytes;
constexpr std::size_t kExternalKeyFixedBytes = fve::bek::kExternalKeyFixedBytes;

// The recovery key's shape.
constexpr unsigned kGroups = 8;
constexpr unsigned kGroupDigits = 6;
constexpr std::uint32_t kGroupLimit = 65536 * 11;

// CCM's nonce and tag, before the ciphertext.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
unsigned HexValue(char c) {
  return IsDigit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Text, as UTF-8, of bytes that may be UTF-16 (told by a byte order mark,
// or by the zeros beside ASCII) or UTF-8 (with or without its mark).
bool TextOf(const std::uint8_t* bytes, std::size_t size, SecretBytes& text) {
  bool utf16 = false;
  bool bigEndian = false;
  std::size_t at = 0;
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    utf16 = true;
    at = 2;
  } else if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    utf16 = bigEndian = true;
    at = 2;
  } else if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    at = 3;
  } else if (size >= 2 && size % 2 == 0 && (bytes[0] == 0) != (bytes[1] == 0)) {
    utf16 = true;
    bigEndian = bytes[0] == 0;
  }
  if (!utf16) {
    if (!text.Resize(size - at)) return false;
    if (size > at) std::memcpy(text.Bytes(), bytes + at, size - at);
    return true;
  }
  // At most 3 bytes of UTF-8 for each unit, and 4 for each pair.
  if (!text.Resize((size - at) / 2 * 3)) return false;
  std::size_t used = 0;
  const std::size_t units = (size - at) / 2;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const std::uint8_t* pair = bytes + at + 2 * i;
    return bigEndian ? static_cast<std::uint32_t>(pair[0] << 8 | pair[1]) : static_cast<std::uint32_t>(Le16(pair));
  };
  for (std::size_t i = 0; i < units; ++i) {
    bool paired = false;
    const std::uint32_t codePoint = DecodeUtf16(unit(i), i + 1 < units ? unit(i + 1) : 0, paired);
    if (paired) ++i;
    char encoded[4];
    const std::size_t length = EncodeUtf8(codePoint, encoded);
    std::memcpy(text.Bytes() + used, encoded, length);
    WipeSecret(encoded, sizeof encoded);
    used += length;
  }
  // What is left after the text stays zero; the size is the text's.
  SecretBytes exact;
  if (!exact.Resize(used)) return false;
  if (used != 0) std::memcpy(exact.Bytes(), text.Bytes(), used);
  text.Clear();
  if (!text.Resize(used)) return false;
  if (used != 0) std::memcpy(text.Bytes(), exact.Bytes(), used);
  return true;
}

// Whether the 36 characters at `text` are a GUID's (8-4-4-4-12 hex digits);
// its bytes, in Windows' layout, go to `guid`.
bool GuidAt(const char* text, std::size_t left, Guid& guid) {
  if (left < 36) return false;
  char hex[32];
  std::size_t digits = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
    if (!dash) hex[digits++] = text[i];
  }
  if (left > 36 && IsHex(text[36])) return false;
  std::uint8_t written[16];
  for (std::size_t i = 0; i < 16; ++i)
    written[i] = static_cast<std::uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  // The first three numbers are stored little-endian.
  constexpr std::size_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < 16; ++i) guid.bytes[i] = written[kOrder[i]];
  return true;
}

// The first GUID in the text, as a saved .TXT names its key's identifier.
bool FirstGuid(const char* text, std::size_t size, Guid& guid) {
  for (std::size_t at = 0; at < size; ++at) {
    if ((at == 0 || !IsHex(text[at - 1])) && GuidAt(text + at, size - at, guid)) return true;
  }
  return false;
}

// Whether a recovery key stands at `text`: 8 groups of 6 digits joined by
// dashes, not within a longer run of digits.
bool RecoveryKeyAt(const char* text, std::size_t left) {
  constexpr std::size_t kLength = kGroups * kGroupDigits + kGroups - 1;
  if (left < kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    if ((i + 1) % (kGroupDigits + 1) == 0 ? text[i] != '-' : !IsDigit(text[i])) return false;
  }
  return left == kLength || !IsDigit(text[kLength]);
}

// Where in the text a recovery key is: the first that stands as one, in a
// saved .TXT or any other text; else the whole text, when it holds only
// digits, dashes and blanks, as a key typed with other separators or none.
// False when neither.
bool FindRecoveryKey(const char* text, std::size_t size, std::size_t& at, std::size_t& length) {
  for (std::size_t i = 0; i < size; ++i) {
    if ((i == 0 || !IsDigit(text[i - 1])) && RecoveryKeyAt(text + i, size - i)) {
      at = i;
      length = kGroups * kGroupDigits + kGroups - 1;
      return true;
    }
  }
  bool digit = false;
  for (std::size_t i = 0; i < size; ++i) {
    if (!IsDigit(text[i]) && text[i] != '-' && !IsBlank(text[i])) return false;
    digit = digit || IsDigit(text[i]);
  }
  at = 0;
  length = size;
  return digit;
}

// The recovery key in the `size` characters at `text`: its groups' values
// into `key`. kBadRecoveryKey names the first group that is none; a text
// that is not 8 groups of 6 digits (or 48 digits in one run) sets `shape`.
SecretResult TakeRecoveryKey(const char* text, std::size_t size, SecretArray<16>& key, unsigned& group, bool& shape) {
  SecretArray<kGroups * kGroupDigits> digits;
  std::size_t count = 0;
  unsigned runs = 0;
  std::size_t run = 0;
  bool groupsOfSix = true;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && IsDigit(text[i])) {
      if (count == sizeof digits.bytes) {
        shape = true;
        return SecretResult::kOk;
      }
      digits.bytes[count++] = static_cast<std::uint8_t>(text[i] - '0');
      ++run;
      continue;
    }
    if (run != 0) {
      ++runs;
      groupsOfSix = groupsOfSix && run == kGroupDigits;
    }
    run = 0;
  }
  shape = count != sizeof digits.bytes || !(runs == 1 || (runs == kGroups && groupsOfSix));
  if (shape) return SecretResult::kOk;
  for (unsigned g = 0; g < kGroups; ++g) {
    std::uint32_t value = 0;
    for (unsigned d = 0; d < kGroupDigits; ++d) value = value * 10 + digits.bytes[g * kGroupDigits + d];
    if (value % 11 != 0 || value >= kGroupLimit) {
      group = g + 1;
      WipeSecret(&value, sizeof value);
      return SecretResult::kBadRecoveryKey;
    }
    std::uint32_t stored = value / 11;
    key.bytes[2 * g] = static_cast<std::uint8_t>(stored);
    key.bytes[2 * g + 1] = static_cast<std::uint8_t>(stored >> 8);
    WipeSecret(&value, sizeof value);
    WipeSecret(&stored, sizeof stored);
  }
  return SecretResult::kOk;
}

// A .BEK: its header says its size, which is the file's, version 1 and a
// header of 48 bytes.
bool LooksLikeStartupKey(const std::uint8_t* bytes, std::size_t size) {
  if (size < kBekHeaderBytes) return false;
  const RecordView<kBekHeaderBytes> header(ByteReader(bytes, size));
  return header.U32<fve::bek::kSizeAt>() == size && header.U32<fve::bek::kVersionAt>() == 1 &&
         header.U32<fve::bek::kHeaderSizeAt>() == kBekHeaderBytes;
}

// The key, its id and the volume's id out of a .BEK's entries.
SecretResult TakeStartupKey(const std::uint8_t* bytes, std::size_t size, KeySecret& secret) {
  const ByteReader file(bytes, size);
  std::uint64_t at = kBekHeaderBytes;
  while (at < size) {
    FieldCursor entry(file.Window(at, size - at));
    const std::uint16_t entrySize = entry.U16(fve::entry::kSizeAt);
    const std::uint16_t type = entry.U16(fve::entry::kTypeAt);
    const std::uint16_t value = entry.U16(fve::entry::kValueAt);
    if (!entry.Ok() || entrySize < kEntryHeaderBytes || entrySize > size - at) break;
    if (type == fve::type::kStartupKey && value == fve::value::kExternalKey && entrySize >= kExternalKeyFixedBytes) {
      const std::uint8_t* id = file.Bytes(at + fve::entry::kGuidAt, 16);
      std::memcpy(secret.id.bytes, id, 16);
      secret.hasId = true;
      // Its properties: the key, and on Windows 11 the volume's id.
      for (std::uint64_t inner = at + kExternalKeyFixedBytes; inner < at + entrySize;) {
        FieldCursor property(file.Window(inner, at + entrySize - inner));
        const std::uint16_t propertySize = property.U16(fve::entry::kSizeAt);
        const std::uint16_t propertyType = property.U16(fve::entry::kTypeAt);
        const std::uint16_t propertyValue = property.U16(fve::entry::kValueAt);
        const std::uint16_t method = property.U16(fve::key::kMethodAt);
        if (propertySize < kEntryHeaderBytes || propertySize > at + entrySize - inner) break;
        if (property.Ok() && propertyValue == fve::value::kKey && method == kMethodExternalKey &&
            propertySize == fve::key::kHeaderBytes + 32) {
          std::memcpy(secret.startupKey.bytes, file.Bytes(inner + fve::key::kHeaderBytes, 32), 32);
          secret.kind = SecretKind::kStartupKey;
        } else if (propertyType == fve::type::kVolumeId && propertyValue == fve::value::kGuid &&
                   propertySize >= fve::entry::kGuidAt + 16) {
          std::memcpy(secret.volumeId.bytes, file.Bytes(inner + fve::entry::kGuidAt, 16), 16);
          secret.hasVolumeId = true;
        }
        inner += propertySize;
      }
    }
    at += entrySize;
  }
  return secret.kind == SecretKind::kStartupKey ? SecretResult::kOk : SecretResult::kBadStartupKey;
}

// The password's UTF-16LE, from its UTF-8.
bool TakePassword(const char* text, std::size_t size, SecretBytes& utf16) {
  // At most two units, four bytes, for each byte of UTF-8.
  SecretBytes units;
  if (!units.Resize(4 * size)) return false;
  std::size_t used = 0;
  for (std::size_t left = size; left > 0;) {
    std::size_t length = 1;
    std::uint32_t c = DecodeUtf8(text, left, length);
    text += length;
    left -= length;
    std::uint32_t pair[2] = {c, 0};
    std::size_t count = 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      pair[0] = 0xD800 + (c >> 10);
      pair[1] = 0xDC00 + (c & 0x3FF);
      count = 2;
    }
    for (std::size_t i = 0; i < count; ++i) {
      units.Bytes()[used++] = static_cast<std::uint8_t>(pair[i]);
      units.Bytes()[used++] = static_cast<std::uint8_t>(pair[i] >> 8);
    }
    WipeSecret(pair, sizeof pair);
    WipeSecret(&c, sizeof c);
  }
  if (!utf16.Resize(used)) return false;
  std::memcpy(utf16.Bytes(), units.Bytes(), used);
  return true;
}

}  // namespace

SecretResult ReadKeySecret(const std::uint8_t* bytes, std::size_t size, KeySecret& secret, unsigned& group) noexcept {
  secret.kind = SecretKind::kNone;
  secret.hasId = secret.hasVolumeId = false;
  secret.notRecoveryKey = nullptr;
  if (size > KEY_TEXT_MOST_BYTES) return SecretResult::kTooLarge;
  if (LooksLikeStartupKey(bytes, size)) return TakeStartupKey(bytes, size, secret);
  SecretBytes text;
  if (!TextOf(bytes, size, text)) return SecretResult::kNoMemory;
  const char* chars = reinterpret_cast<const char*>(text.Bytes());
  std::size_t length = text.Size();
  // The line ends after it, and blanks around it, are no part of a secret.
  std::size_t start = 0;
  while (start < length && IsBlank(chars[start])) ++start;
  while (length > start && IsBlank(chars[length - 1])) --length;
  if (length == start) return SecretResult::kEmpty;
  std::size_t at = 0;
  std::size_t keyLength = 0;
  if (FindRecoveryKey(chars + start, length - start, at, keyLength)) {
    bool shape = false;
    const SecretResult taken = TakeRecoveryKey(chars + start + at, keyLength, secret.recoveryKey, group, shape);
    if (taken != SecretResult::kOk) return taken;
    if (!shape) {
      secret.kind = SecretKind::kRecoveryKey;
      secret.hasId = FirstGuid(chars + start, length - start, secret.id);
      return SecretResult::kOk;
    }
    secret.notRecoveryKey = "a recovery key is 48 digits in 8 groups of 6";
  }
  // A password is all of what was given, but its blanks at either end: a
  // file's line end is no part of it.
  if (!TakePassword(chars + start, length - start, secret.password)) return SecretResult::kNoMemory;
  secret.kind = SecretKind::kPassword;
  return SecretResult::kOk;
}

const char* SecretResultWords(SecretResult result) noexcept {
  switch (result) {
    case SecretResult::kOk:
      return "";
    case SecretResult::kEmpty:
      return "it is empty";
    case SecretResult::kBadRecoveryKey:
      return "each group is a multiple of 11 below 720896";
    case SecretResult::kBadStartupKey:
      return "a startup key file (.BEK) that holds no key";
    case SecretResult::kTooLarge:
      return "larger than any key file";
    case SecretResult::kNoMemory:
      return "no memory";
  }
  return "";
}

namespace {

// BitLocker's stretch: the 88 bytes of the last hash, the first one, the
// salt and the round's number, hashed STRETCH_ROUNDS times.
void Stretch(const std::uint8_t (&first)[32], const std::uint8_t* salt, SecretArray<32>& key) {
  SecretArray<88> state;
  std::memcpy(state.bytes + 32, first, 32);
  std::memcpy(state.bytes + 64, salt, 16);
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  for (std::uint64_t round = 0; round < STRETCH_ROUNDS; ++round) {
    for (int i = 0; i < 8; ++i) state.bytes[80 + i] = static_cast<std::uint8_t>(round >> (8 * i));
    // The hash of a context that has been started cannot fail.
    (void)mbedtls_sha256_starts_ret(&sha, 0);
    (void)mbedtls_sha256_update_ret(&sha, state.bytes, sizeof state.bytes);
    (void)mbedtls_sha256_finish_ret(&sha, state.bytes);
  }
  mbedtls_sha256_free(&sha);
  std::memcpy(key.bytes, state.bytes, 32);
}

}  // namespace

void StretchRecoveryKey(const SecretArray<16>& recoveryKey, const std::uint8_t* salt, SecretArray<32>& key) noexcept {
  SecretArray<32> first;
  (void)mbedtls_sha256_ret(recoveryKey.bytes, sizeof recoveryKey.bytes, first.bytes, 0);
  Stretch(first.bytes, salt, key);
}

void StretchPassword(const std::uint8_t* utf16, std::size_t size, const std::uint8_t* salt,
                     SecretArray<32>& key) noexcept {
  SecretArray<32> once;
  SecretArray<32> twice;
  (void)mbedtls_sha256_ret(utf16, size, once.bytes, 0);
  (void)mbedtls_sha256_ret(once.bytes, sizeof once.bytes, twice.bytes, 0);
  Stretch(twice.bytes, salt, key);
}

UnwrapResult UnwrapKeyEntry(const SecretArray<32>& key, const std::uint8_t* data, std::size_t size,
                            SecretBytes& payload) noexcept {
  payload.Clear();
  if (size <= kNonceBytes + kTagBytes || size > KEY_TEXT_MOST_BYTES) return UnwrapResult::kMalformed;
  const std::size_t length = size - kNonceBytes - kTagBytes;
  if (!payload.Resize(length)) return UnwrapResult::kNoMemory;
  mbedtls_ccm_context ccm;
  mbedtls_ccm_init(&ccm);
  int status = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.bytes, 256);
  if (status == 0) {
    status = mbedtls_ccm_auth_decrypt(&ccm, length, data, kNonceBytes, nullptr, 0, data + kNonceBytes + kTagBytes,
                                      payload.Bytes(), data + kNonceBytes, kTagBytes);
  }
  mbedtls_ccm_free(&ccm);
  if (status == 0) return UnwrapResult::kOk;
  payload.Clear();
  return status == MBEDTLS_ERR_CCM_AUTH_FAILED ? UnwrapResult::kWrongKey : UnwrapResult::kMalformed;
}

void Sha256(const std::uint8_t* bytes, std::size_t size, std::uint8_t (&digest)[32]) noexcept {
  (void)mbedtls_sha256_ret(bytes, size, digest, 0);
}

void GuidText(const Guid& guid, char (&text)[37]) noexcept {
  static const char kDigits[] = "0123456789ABCDEF";
  constexpr std::size_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    const std::uint8_t byte = guid.bytes[kOrder[i]];
    text[at++] = kDigits[byte >> 4];
    text[at++] = kDigits[byte & 15];
  }
  text[at] = 0;
}
