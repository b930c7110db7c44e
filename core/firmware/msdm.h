// The firmware's product key: the ACPI table "MSDM", in which PCs sold with
// Windows carry the key of their license.
//
// Layout (little-endian, offsets in bytes): the 36-byte ACPI header, with
// the signature "MSDM" at 0, the table's length at 4, its checksum at 9 (all
// bytes of the table add up to 0 mod 256) and the OEM id at 10 to 15; then
// the licensing data: version at 36, data type at 44 (1: a product key),
// data length at 52 (29) and the key's text from 56. A table is normally 85
// bytes.
#ifndef DPID2KEY_MSDM_H
#define DPID2KEY_MSDM_H

#include <cstdint>

#include "key/product_key_decoder.h"

constexpr std::uint64_t MSDM_TABLE_SIZE = 85;

// The default, kTooShort, comes first: a fresh result is all zeros.
enum class [[nodiscard]] MsdmResult;
enum class MsdmResult {
  kTooShort,  // what was read, or what the length field claims, cannot hold a key
  kKey,
  kNotMsdm,           // the signature is not "MSDM"
  kLengthBeyondRead,  // the length field claims more bytes than were read
  kNoProductKey,      // data type not 1, or data length not 29
  kNotAKey,           // the 29 characters are not a product key
};

// MsdmKey{} is kTooShort, with no key and no OEM id.
struct MsdmKey {
  MsdmResult result;
  char key[KEY_TEXT_SIZE];  // kKey: the key's 29 characters and a zero
  char oemId[7];            // the header's OEM id as it stands, trailing spaces cut off
  bool checksumWrong;       // kKey: the table's bytes do not add up to 0
};

// Reads the key out of the `size` bytes of an MSDM table at `bytes` (null
// only with `size` 0). Only the bytes up to the table's length field are
// taken for the table; bytes beyond it are ignored. A wrong checksum does not
// cost a well-formed key: it is reported beside it.
MsdmKey ParseMsdm(const std::uint8_t* bytes, std::uint64_t size) noexcept;

// The reason for a result other than kKey, in a few words for the user.
const char* DescribeMsdm(MsdmResult result) noexcept;

#endif
