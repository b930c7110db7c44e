// ProductIdValue: where the product id lives in the registry, the bytes of
// the value once read, how the read ended, and the product key they hold.
// The value is read by the platform (the registry read in windows/, a hive
// in hive_finding.h); what is here works on the bytes alone.
#ifndef DPID2KEY_PRODUCT_ID_VALUE_H
#define DPID2KEY_PRODUCT_ID_VALUE_H

#include <cstdint>

#include "base/buffer.h"
#include "key/product_key_decoder.h"
#include "platform_api.h"

// A `build` of this value (or anything from 0x10000 up) stands for the
// running system's build number, which the Windows program asks Windows for
// before it decodes.
constexpr std::uint32_t BUILD_FROM_SYSTEM = 0xFFFFFFFF;

// Where the key field lies: at 52 when the value's version word (bytes 4 and
// 5, little-endian) is 3, at 808 for every other version word.
constexpr std::uint64_t KEY_OFFSET_VERSION3 = 52;
constexpr std::uint64_t KEY_OFFSET_OTHER = 808;

// How the read of the value ended, from the registry or from a hive.
enum class [[nodiscard]] ReadOutcome;
enum class ReadOutcome {
  kOk,           // data holds the value's bytes
  kNotRead,      // nothing was read
  kMissing,      // there is no such key or value
  kNotBinary,    // the value is of another type than REG_BINARY
  kEmpty,        // a binary value without bytes
  kSystemError,  // the registry failed otherwise; status holds its code
  kNoMemory,     // no memory for the value's bytes
};

// How a key extraction ended. The default, kReadFailed, comes first: a
// fresh extraction is all zeros.
enum class [[nodiscard]] KeyOutcome;
enum class KeyOutcome {
  kReadFailed,  // the read did not leave the value's bytes; outcome says why
  kKey,
  kTooShort,     // the value is too short for the key field of its layout
  kNoProductId,  // bytes 8 to 11 are zero: the value holds no product id
  kBlank,        // the key field is all zeros but for the N flag: the key was removed
  kNoMemory,     // no memory for the decoder's working copy
};

struct KeyExtraction {
  KeyOutcome outcome = KeyOutcome::kReadFailed;
  char text[KEY_TEXT_SIZE] = {};  // kKey: the key's 29 characters and a zero
  std::uint32_t build = 0;        // kKey: the build the N rule was decided by
  std::uint64_t needed = 0;       // kTooShort: the size the value's layout needs
};

// The longest product id text ProductIdText gives.
constexpr std::uint64_t PRODUCT_ID_MAX = 63;

struct ProductIdValue {
  // The key text in narrow characters, or why there is none, decided in one
  // pass. `buildUsed` is the build that decides the N rule, taken as given
  // (the caller resolves BUILD_FROM_SYSTEM first); it is passed on in the
  // result. Nothing is decoded unless the read left the value's bytes.
  // Changes nothing.
  KeyExtraction ExtractKey(std::uint32_t buildUsed) const noexcept;

  // The product id the value holds from byte 8, as Windows shows it (such as
  // "00330-80000-00000-AA123"): ASCII up to the first zero byte in the
  // layout with the key at 52, UTF-16LE up to the first zero character in
  // the other. Writes its code units and a zero to `text` and returns their
  // number; 0 when the read failed, no zero ends the id within the value
  // and PRODUCT_ID_MAX characters, or a character before it is not
  // printable ASCII (then the bytes there are not the id's text).
  std::uint64_t ProductIdText(std::uint16_t (&text)[PRODUCT_ID_MAX + 1]) const noexcept;

  LSTATUS status = 0;
  std::uint32_t build = BUILD_FROM_SYSTEM;
  const WideChar* subKey = WIDE("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  const WideChar* valueName = WIDE("DigitalProductId");
  DWORD dataSize = 0;
  ByteBuffer data;
  bool readOk = false;
  ReadOutcome outcome = ReadOutcome::kNotRead;
};

// Where the key field lies in a product id value, from its version word; the
// storage must hold at least 6 bytes.
std::uint64_t KeyOffset(const ByteBuffer& data) noexcept;

#endif
