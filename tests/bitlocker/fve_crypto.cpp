#include "fve_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/ccm.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <stdexcept>

namespace {

void Check(int status, const char* what) {
  if (status != 0)
    throw std::runtime_error(std::string("mbedTLS: ") + what + " failed (" + std::to_string(status) + ")");
}

// The 16-byte block of `value` little-endian, then zeros: the CBC IV's and
// the diffuser's input for a byte offset, the XTS tweak for a sector number.
std::array<std::uint8_t, 16> Le128(std::uint64_t value) {
  std::array<std::uint8_t, 16> block{};
  for (int i = 0; i < 8; ++i) block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  return block;
}

bool IsElephant(Cipher cipher) { return cipher == Cipher::kCbcElephant128 || cipher == Cipher::kCbcElephant256; }
bool IsXts(Cipher cipher) { return cipher == Cipher::kXts128 || cipher == Cipher::kXts256; }

// The AES key size of `cipher`'s sector key in bits.
unsigned KeyBits(Cipher cipher) {
  switch (cipher) {
    case Cipher::kCbcElephant128:
    case Cipher::kCbc128:
    case Cipher::kXts128:
      return 128;
    case Cipher::kCbcElephant256:
    case Cipher::kCbc256:
    case Cipher::kXts256:
      return 256;
  }
  throw std::logic_error("no such cipher");
}

std::uint32_t Rotl(std::uint32_t value, unsigned bits) {
  return bits == 0 ? value : (value << bits | value >> (32 - bits));
}

// The Elephant diffuser's two halves in the encrypting direction, over the
// sector as little-endian 32-bit words, indices taken modulo their count.
// Decrypting runs each pass upward adding; encrypting undoes it, each pass
// downward subtracting the same terms, Diffuser A's five passes first, then
// Diffuser B's three. The rotations are those Linux's dm-crypt reads
// Windows' volumes with.
void DiffuseForEncryption(std::vector<std::uint32_t>& d) {
  static constexpr unsigned kRotateA[4] = {9, 0, 13, 0};
  static constexpr unsigned kRotateB[4] = {0, 10, 0, 25};
  const std::size_t n = d.size();
  for (int pass = 0; pass < 5; ++pass) {
    for (std::size_t i = n; i-- > 0;) d[i] -= d[(i + n - 2) % n] ^ Rotl(d[(i + n - 5) % n], kRotateA[i % 4]);
  }
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = n; i-- > 0;) d[i] -= d[(i + 2) % n] ^ Rotl(d[(i + 5) % n], kRotateB[i % 4]);
  }
}

}  // namespace

std::size_t FvekPayloadSize(Cipher cipher) {
  switch (cipher) {
    case Cipher::kCbc128:
      return 16;
    case Cipher::kCbc256:
    case Cipher::kXts128:
      return 32;
    case Cipher::kCbcElephant128:
    case Cipher::kCbcElephant256:
    case Cipher::kXts256:
      return 64;
  }
  throw std::logic_error("no such cipher");
}

struct SectorCipher::Contexts {
  mbedtls_aes_context sector;  // the CBC key, which also makes the IVs
  mbedtls_aes_context tweak;   // the diffuser's TWEAK key
  mbedtls_aes_xts_context xts;
  Contexts() {
    mbedtls_aes_init(&sector);
    mbedtls_aes_init(&tweak);
    mbedtls_aes_xts_init(&xts);
  }
  ~Contexts() {
    mbedtls_aes_free(&sector);
    mbedtls_aes_free(&tweak);
    mbedtls_aes_xts_free(&xts);
  }
};

SectorCipher::SectorCipher(Cipher cipher, const Bytes& fvek, std::uint32_t sectorSize)
    : cipher_(cipher), sectorSize_(sectorSize), contexts_(std::make_unique<Contexts>()) {
  if (fvek.size() != FvekPayloadSize(cipher)) throw std::logic_error("the key payload's size is the cipher's");
  const unsigned bits = KeyBits(cipher);
  if (IsXts(cipher)) {
    // K1 for the data, then K2 for the tweak: mbedTLS takes them as one key.
    Check(mbedtls_aes_xts_setkey_enc(&contexts_->xts, fvek.data(), 2 * bits), "XTS key");
    return;
  }
  Check(mbedtls_aes_setkey_enc(&contexts_->sector, fvek.data(), bits), "AES key");
  if (IsElephant(cipher)) Check(mbedtls_aes_setkey_enc(&contexts_->tweak, fvek.data() + 32, bits), "TWEAK key");
}

SectorCipher::~SectorCipher() = default;

void SectorCipher::Encrypt(std::uint8_t* sector, std::uint64_t offset) const {
  if (IsXts(cipher_)) {
    const std::array<std::uint8_t, 16> tweak = Le128(offset / sectorSize_);
    Check(mbedtls_aes_crypt_xts(&contexts_->xts, MBEDTLS_AES_ENCRYPT, sectorSize_, tweak.data(), sector, sector),
          "XTS");
    return;
  }
  const std::array<std::uint8_t, 16> position = Le128(offset);
  if (IsElephant(cipher_)) {
    // The sector key: the TWEAK key's encryption of the offset, and of the
    // offset with its last byte 0x80, repeated over the sector.
    std::array<std::uint8_t, 32> sectorKey{};
    std::array<std::uint8_t, 16> marked = position;
    marked[15] = 0x80;
    Check(mbedtls_aes_crypt_ecb(&contexts_->tweak, MBEDTLS_AES_ENCRYPT, position.data(), sectorKey.data()), "ECB");
    Check(mbedtls_aes_crypt_ecb(&contexts_->tweak, MBEDTLS_AES_ENCRYPT, marked.data(), sectorKey.data() + 16), "ECB");
    for (std::uint32_t i = 0; i < sectorSize_; ++i) sector[i] ^= sectorKey[i % 32];
    std::vector<std::uint32_t> words(sectorSize_ / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
      words[i] = static_cast<std::uint32_t>(sector[4 * i]) | static_cast<std::uint32_t>(sector[4 * i + 1]) << 8 |
                 static_cast<std::uint32_t>(sector[4 * i + 2]) << 16 |
                 static_cast<std::uint32_t>(sector[4 * i + 3]) << 24;
    }
    DiffuseForEncryption(words);
    for (std::size_t i = 0; i < words.size(); ++i) {
      for (int b = 0; b < 4; ++b)
        sector[4 * i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
  }
  // The IV: the sector key's encryption of the byte offset.
  std::array<std::uint8_t, 16> iv{};
  Check(mbedtls_aes_crypt_ecb(&contexts_->sector, MBEDTLS_AES_ENCRYPT, position.data(), iv.data()), "ECB");
  Check(mbedtls_aes_crypt_cbc(&contexts_->sector, MBEDTLS_AES_ENCRYPT, sectorSize_, iv.data(), sector, sector), "CBC");
}

Bytes CcmWrap(const Key256& key, const std::array<std::uint8_t, 12>& nonce, const Bytes& plain) {
  mbedtls_ccm_context ccm;
  mbedtls_ccm_init(&ccm);
  Bytes wrapped(12 + 16 + plain.size());
  std::memcpy(wrapped.data(), nonce.data(), nonce.size());
  int status = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.data(), 256);
  if (status == 0) {
    status = mbedtls_ccm_encrypt_and_tag(&ccm, plain.size(), nonce.data(), nonce.size(), nullptr, 0, plain.data(),
                                         wrapped.data() + 28, wrapped.data() + 12, 16);
  }
  mbedtls_ccm_free(&ccm);
  Check(status, "CCM");
  return wrapped;
}

Key256 Sha256(const std::uint8_t* bytes, std::size_t size) {
  Key256 digest{};
  Check(mbedtls_sha256_ret(bytes, size, digest.data(), 0), "SHA-256");
  return digest;
}

Key256 StretchKey(const Key256& initial, const std::array<std::uint8_t, 16>& salt) {
  // Last hash, initial hash, salt, count: the block hashed each round.
  std::array<std::uint8_t, 32 + 32 + 16 + 8> block{};
  std::memcpy(block.data() + 32, initial.data(), initial.size());
  std::memcpy(block.data() + 64, salt.data(), salt.size());
  for (std::uint64_t round = 0; round < 0x100000; ++round) {
    for (int i = 0; i < 8; ++i) block[80 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(round >> (8 * i));
    const Key256 last = Sha256(block.data(), block.size());
    std::memcpy(block.data(), last.data(), last.size());
  }
  Key256 key{};
  std::memcpy(key.data(), block.data(), key.size());
  return key;
}
