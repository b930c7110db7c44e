// The methods' sector decryption, through mbedTLS.
#include "disk/bitlocker/sector_cipher.h"

#include <cstring>

#include "base/checks.h"
#include "disk/bitlocker/elephant_diffuser.h"
#include "disk/bitlocker/secret.h"

namespace {

bool Diffused(std::uint16_t method) {
  return method == METHOD_AES_CBC_128_DIFFUSER || method == METHOD_AES_CBC_256_DIFFUSER;
}

bool Xts(std::uint16_t method) { return method == METHOD_XTS_AES_128 || method == METHOD_XTS_AES_256; }

// `value` as 16 bytes: little-endian, then zeros.
void Le128(std::uint64_t value, std::uint8_t (&bytes)[16]) {
  std::memset(bytes, 0, sizeof bytes);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::size_t MethodKeyBytes(std::uint16_t method) noexcept {
  switch (method) {
    case METHOD_AES_CBC_128:
      return 16;
    case METHOD_AES_CBC_256:
    case METHOD_XTS_AES_128:
      return 32;
    case METHOD_AES_CBC_128_DIFFUSER:
    case METHOD_AES_CBC_256_DIFFUSER:
    case METHOD_XTS_AES_256:
      return 64;
    default:
      return 0;
  }
}

const char* MethodName(std::uint16_t method) noexcept {
  switch (method) {
    case METHOD_AES_CBC_128_DIFFUSER:
      return "AES 128 with Diffuser";
    case METHOD_AES_CBC_256_DIFFUSER:
      return "AES 256 with Diffuser";
    case METHOD_AES_CBC_128:
      return "AES 128";
    case METHOD_AES_CBC_256:
      return "AES 256";
    case METHOD_XTS_AES_128:
      return "XTS-AES 128";
    case METHOD_XTS_AES_256:
      return "XTS-AES 256";
    default:
      return nullptr;
  }
}

SectorCipher::SectorCipher() noexcept {
  mbedtls_aes_init(&decrypt_);
  mbedtls_aes_init(&encrypt_);
  mbedtls_aes_init(&tweak_);
  mbedtls_aes_xts_init(&xts_);
}

SectorCipher::~SectorCipher() {
  mbedtls_aes_free(&decrypt_);
  mbedtls_aes_free(&encrypt_);
  mbedtls_aes_free(&tweak_);
  mbedtls_aes_xts_free(&xts_);
  if (locked_) UnlockSecret(this, sizeof *this);
}

bool SectorCipher::Open(std::uint16_t method, const std::uint8_t* key, std::size_t size,
                        std::uint32_t sectorSize) noexcept {
  method_ = 0;
  if (MethodKeyBytes(method) == 0 || size != MethodKeyBytes(method) || sectorSize < 32 || sectorSize % 16 != 0) {
    return false;
  }
  // The keys go to swap nowhere; a system that refuses the lock holds
  // them as any other memory.
  if (!locked_) locked_ = LockSecret(this, sizeof *this);
  bool ok = true;
  if (Xts(method)) {
    // Both keys in one: the data key, then the tweak key.
    ok = mbedtls_aes_xts_setkey_dec(&xts_, key, static_cast<unsigned>(size * 8)) == 0;
  } else {
    // The diffuser's payload holds the FVEK in its first half, the TWEAK
    // key in its second; AES-128 uses the first 16 bytes of each.
    const unsigned bits = method == METHOD_AES_CBC_128 || method == METHOD_AES_CBC_128_DIFFUSER ? 128 : 256;
    ok = mbedtls_aes_setkey_dec(&decrypt_, key, bits) == 0 && mbedtls_aes_setkey_enc(&encrypt_, key, bits) == 0;
    if (ok && Diffused(method)) ok = mbedtls_aes_setkey_enc(&tweak_, key + 32, bits) == 0;
  }
  if (!ok) return false;
  method_ = method;
  sectorSize_ = sectorSize;
  return true;
}

void SectorCipher::Decrypt(std::uint8_t* sector, std::uint64_t offset) noexcept {
  DPID2KEY_ASSERT(method_ != 0 && offset % sectorSize_ == 0);
  std::uint8_t position[16];
  if (Xts(method_)) {
    Le128(offset / sectorSize_, position);
    (void)mbedtls_aes_crypt_xts(&xts_, MBEDTLS_AES_DECRYPT, sectorSize_, position, sector, sector);  // a whole sector: no failure
    return;
  }
  // IV = AES(FVEK, offset), the byte offset whatever the sector size.
  Le128(offset, position);
  SecretArray<16> iv;
  (void)mbedtls_aes_crypt_ecb(&encrypt_, MBEDTLS_AES_ENCRYPT, position, iv.bytes);  // one block: no failure
  (void)mbedtls_aes_crypt_cbc(&decrypt_, MBEDTLS_AES_DECRYPT, sectorSize_, iv.bytes, sector, sector);
  if (!Diffused(method_)) return;
  UndoElephantDiffuser(sector, sectorSize_);
  // The sector key: AES(TWEAK, offset) and AES(TWEAK, offset with its last
  // byte 0x80), taken off every 32 bytes.
  SecretArray<32> sectorKey;
  (void)mbedtls_aes_crypt_ecb(&tweak_, MBEDTLS_AES_ENCRYPT, position, sectorKey.bytes);
  position[15] = 0x80;
  (void)mbedtls_aes_crypt_ecb(&tweak_, MBEDTLS_AES_ENCRYPT, position, sectorKey.bytes + 16);
  for (std::uint32_t i = 0; i < sectorSize_; ++i) sector[i] ^= sectorKey.bytes[i % 32];
}
