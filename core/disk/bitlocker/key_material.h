// The secrets that open a BitLocker volume, as their owner holds them, and
// the keys they give:
// - a recovery key: 48 digits in 8 groups of 6, each group a multiple of 11
//   below 720896 (its value times 11), so that a mistyped group is told by
//   its number before any work; the eight values make 16 bytes that are
//   hashed, then stretched;
// - a password: its UTF-16LE, hashed twice, then stretched;
// - a startup key: the 32 bytes of a .BEK file, used as they are.
// Stretching is BitLocker's: 1,048,576 rounds of SHA-256 over the last
// hash, the first hash, the protector's salt and the round's number.
//
// The secret comes from a key file, standard input or the terminal, told by
// its content, never by a name: a .BEK (its header and its key entry), the
// .TXT that Windows saves (the first GUID after "Identifier:" and the key
// after "Recovery Key:"), any text holding the 48 digits, or else a
// password. Text may be UTF-8 or UTF-16 (with or without a byte order
// mark). Every secret and every key made from it is wiped after use
// (secret.h); none is ever printed, not even a group of a mistyped key.
//
// AES-CCM unwraps a key entry: a 12-byte nonce, the 16-byte tag, then the
// ciphertext, under a 32-byte key, without associated data. SHA-256 and
// CCM are mbedTLS's.
#ifndef DPID2KEY_DISK_BITLOCKER_KEY_MATERIAL_H
#define DPID2KEY_DISK_BITLOCKER_KEY_MATERIAL_H

#include <cstddef>
#include <cstdint>

#include "disk/bitlocker/secret.h"
#include "disk/guid.h"

// The most bytes of a key file or of standard input that are read as a
// secret: a .BEK is some 200 bytes, a saved .TXT some 2 KiB in UTF-16.
constexpr std::size_t KEY_TEXT_MOST_BYTES = 64 * 1024;

// The rounds of SHA-256 that stretch a password or a recovery key.
constexpr std::uint32_t STRETCH_ROUNDS = 0x100000;

enum class SecretKind : std::uint8_t {
  kNone,
  kRecoveryKey,
  kStartupKey,
  kPassword,
};

// A secret as it was given.
struct KeySecret {
  SecretKind kind = SecretKind::kNone;
  // The protector it names: a saved .TXT's identifier, a .BEK's key id.
  bool hasId = false;
  Guid id{};
  // A .BEK's volume (Windows 11 writes it).
  bool hasVolumeId = false;
  Guid volumeId{};
  // kRecoveryKey: the eight values, each u16 little-endian.
  SecretArray<16> recoveryKey;
  // kStartupKey: the key.
  SecretArray<32> startupKey;
  // kPassword: its UTF-16LE, without a terminator.
  SecretBytes password;
  // kPassword: a text of digits and dashes alone that is no recovery key's
  // shape: a mistyped recovery key, if the volume takes no password. Why.
  const char* notRecoveryKey = nullptr;
};

enum class [[nodiscard]] SecretResult;
enum class SecretResult {
  kOk,
  kEmpty,             // nothing but blanks
  kBadRecoveryKey,    // 8 groups of 6 digits, one of which is no group of a recovery key; the group's number
  kBadStartupKey,     // a .BEK's header with damage behind it
  kTooLarge,          // more than KEY_TEXT_MOST_BYTES
  kNoMemory,
};

// Tells the secret in the `size` bytes at `bytes` (a key file's content, a
// line of standard input or of the terminal), and takes it into `secret`.
// kBadRecoveryKey sets `group` to the number (1 to 8) of the first group
// that is no group of a recovery key.
SecretResult ReadKeySecret(const std::uint8_t* bytes, std::size_t size, KeySecret& secret, unsigned& group) noexcept;

// The words for a result that is not kOk, such as "group 3 of the recovery
// key is mistyped: each group is a multiple of 11 below 720896"; never a
// digit of the secret.
const char* SecretResultWords(SecretResult result) noexcept;

// The key that opens a recovery-key protector whose stretch key holds the
// 16 bytes at `salt`.
void StretchRecoveryKey(const SecretArray<16>& recoveryKey, const std::uint8_t* salt, SecretArray<32>& key) noexcept;

// The key that opens a password protector, from the `size` bytes of the
// password's UTF-16LE at `utf16`.
void StretchPassword(const std::uint8_t* utf16, std::size_t size, const std::uint8_t* salt,
                     SecretArray<32>& key) noexcept;

enum class [[nodiscard]] UnwrapResult;
enum class UnwrapResult {
  kOk,
  kWrongKey,   // the tag does not match: another key wrapped it, or the entry is damaged
  kMalformed,  // too short for a nonce, a tag and a payload, or too long for `payload`
  kNoMemory,
};

// Unwraps the `size` bytes at `data` (an AES-CCM entry's data: nonce, tag,
// ciphertext) with `key` into `payload`, which gets the plaintext's bytes.
UnwrapResult UnwrapKeyEntry(const SecretArray<32>& key, const std::uint8_t* data, std::size_t size,
                            SecretBytes& payload) noexcept;

// The SHA-256 of the `size` bytes at `bytes`.
void Sha256(const std::uint8_t* bytes, std::size_t size, std::uint8_t (&digest)[32]) noexcept;

// Writes `guid` as Windows shows a key ID: "64311DEA-4587-4029-924A-BA299647998E"
// (36 characters and a zero).
void GuidText(const Guid& guid, char (&text)[37]) noexcept;

#endif
