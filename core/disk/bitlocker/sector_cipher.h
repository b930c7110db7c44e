// SectorCipher: the decryption of one BitLocker sector, by the volume's
// method, with the volume key (FVEK) unwrapped from its metadata:
//   0x8000, 0x8001  AES-CBC-128 and -256 with the Elephant diffuser
//                   (Windows Vista and 7), IV = AES(FVEK, offset), then
//                   the diffuser undone and the sector key (from the TWEAK
//                   key) taken off;
//   0x8002, 0x8003  AES-CBC-128 and -256 (Windows 8), IV = AES(FVEK, offset);
//   0x8004, 0x8005  XTS-AES-128 and -256 (Windows 10 and 11), the tweak the
//                   sector's number in the volume's own sectors.
// Every IV, sector key and tweak comes from the sector's own place in the
// volume (its byte offset from the volume's start), never from where it is
// shown: a relocated sector is decrypted as the sector it is.
//
// AES, CBC and XTS are mbedTLS's; the diffuser (elephant_diffuser.h) is
// this project's own, as no library offers it. The keys live in mbedTLS's
// contexts, inside this object, which wipe them when it goes; once Open
// took them, its pages are locked in memory (LockSecret) until then.
#ifndef DPID2KEY_DISK_BITLOCKER_SECTOR_CIPHER_H
#define DPID2KEY_DISK_BITLOCKER_SECTOR_CIPHER_H

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>

// The methods a volume's metadata names.
constexpr std::uint16_t METHOD_AES_CBC_128_DIFFUSER = 0x8000;
constexpr std::uint16_t METHOD_AES_CBC_256_DIFFUSER = 0x8001;
constexpr std::uint16_t METHOD_AES_CBC_128 = 0x8002;
constexpr std::uint16_t METHOD_AES_CBC_256 = 0x8003;
constexpr std::uint16_t METHOD_XTS_AES_128 = 0x8004;
constexpr std::uint16_t METHOD_XTS_AES_256 = 0x8005;

// The key bytes that the FVEK's payload holds for `method`: 16 (AES-CBC-128),
// 32 (AES-CBC-256, XTS-AES-128), 64 (the diffuser's FVEK and TWEAK keys,
// each in 32; XTS-AES-256); 0 for a method that is not read.
std::size_t MethodKeyBytes(std::uint16_t method) noexcept;

// The method's name, as Windows' manage-bde names it: "XTS-AES 128",
// "AES 128 with Diffuser", ...; null for a method that is not read.
const char* MethodName(std::uint16_t method) noexcept;

class SectorCipher {
 public:
  SectorCipher() noexcept;
  ~SectorCipher();
  SectorCipher(const SectorCipher&) = delete;
  SectorCipher& operator=(const SectorCipher&) = delete;

  // Takes the `size` key bytes at `key` (MethodKeyBytes(method) of them)
  // for `method`, and sectors of `sectorSize` bytes (a multiple of 16).
  // False when the method is not read, the size is not its, or a key is
  // refused: it then decrypts nothing.
  [[nodiscard]] bool Open(std::uint16_t method, const std::uint8_t* key, std::size_t size,
                          std::uint32_t sectorSize) noexcept;

  // Decrypts, in place, the sector at `sector` (sectorSize bytes) that lies
  // at byte `offset` of the volume (a multiple of the sector size).
  void Decrypt(std::uint8_t* sector, std::uint64_t offset) noexcept;

 private:
  std::uint16_t method_ = 0;
  std::uint32_t sectorSize_ = 0;
  bool locked_ = false;
  mbedtls_aes_context decrypt_;   // CBC: the FVEK, to decrypt
  mbedtls_aes_context encrypt_;   // CBC: the FVEK, to make each IV
  mbedtls_aes_context tweak_;     // the diffuser's TWEAK key, to make each sector key
  mbedtls_aes_xts_context xts_;   // XTS: both keys
};

#endif
