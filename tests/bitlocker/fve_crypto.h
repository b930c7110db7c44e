// The cryptography a BitLocker volume is written with, for the test volumes
// that tests/bitlocker/make_bitlocker_volume writes: the sector ciphers
// (XTS-AES, AES-CBC with and without the Elephant diffuser) in the
// encrypting direction, the AES-CCM wrapping of every key in the metadata,
// and the SHA-256 stretching of a recovery password or a user password.
//
// AES, XTS, CBC, CCM and SHA-256 are mbedTLS's; only the Elephant diffuser,
// which no library offers, is written here, from its published description.
// A failure of mbedTLS (it has none for the key sizes used here) throws
// std::runtime_error.
#ifndef DPID2KEY_TESTS_FVE_CRYPTO_H
#define DPID2KEY_TESTS_FVE_CRYPTO_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using Key256 = std::array<std::uint8_t, 32>;

// The sector ciphers, by the method code the metadata stores.
enum class Cipher : std::uint16_t {
  kCbcElephant128 = 0x8000,
  kCbcElephant256 = 0x8001,
  kCbc128 = 0x8002,
  kCbc256 = 0x8003,
  kXts128 = 0x8004,
  kXts256 = 0x8005,
};

// How many bytes the full volume encryption key's payload holds for
// `cipher`: the keys, laid out as the metadata stores them (for the
// Elephant methods the sector key at 0 and the diffuser's TWEAK key at 32).
std::size_t FvekPayloadSize(Cipher cipher);

// Encrypts sectors of one volume in place. `fvek` is the payload of
// FvekPayloadSize(cipher) bytes.
class SectorCipher {
 public:
  SectorCipher(Cipher cipher, const Bytes& fvek, std::uint32_t sectorSize);
  ~SectorCipher();
  SectorCipher(const SectorCipher&) = delete;
  SectorCipher& operator=(const SectorCipher&) = delete;

  // Encrypts the sector of sectorSize bytes at `sector`, which lies at byte
  // `offset` of the volume: the CBC IV and the diffuser's sector key are
  // made from the byte offset, the XTS tweak from the sector number in the
  // volume's own sector size.
  void Encrypt(std::uint8_t* sector, std::uint64_t offset) const;

 private:
  struct Contexts;
  Cipher cipher_;
  std::uint32_t sectorSize_;
  std::unique_ptr<Contexts> contexts_;
};

// `plain` encrypted with AES-256-CCM under `key` with the 12-byte `nonce`,
// no associated data and a 16-byte tag, as the metadata stores it: nonce,
// tag, then the ciphertext.
Bytes CcmWrap(const Key256& key, const std::array<std::uint8_t, 12>& nonce, const Bytes& plain);

Key256 Sha256(const std::uint8_t* bytes, std::size_t size);

// The AES-256 key that the 32-byte initial hash `initial` (from a recovery
// password or a user password) and the protector's 16-byte `salt` stretch
// to: 1,048,576 rounds of SHA-256 over last hash, initial hash, salt and
// the round's count.
Key256 StretchKey(const Key256& initial, const std::array<std::uint8_t, 16>& salt);

#endif
