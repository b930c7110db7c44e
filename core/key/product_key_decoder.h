// DecodeProductKey: turns the packed key field of a product id value into the
// product key text, "XXXXX-XXXXX-XXXXX-XXXXX-XXXXX".
#ifndef DPID2KEY_PRODUCT_KEY_DECODER_H
#define DPID2KEY_PRODUCT_KEY_DECODER_H

#include <cstdint>

// The symbols of a key; a base-24 digit d is written as PRODUCT_KEY_SYMBOLS[d].
constexpr char PRODUCT_KEY_SYMBOLS[] = "BCDFGHJKMPQRTVWXY2346789";

// The key field: a 120-bit little-endian number.
constexpr std::uint64_t KEY_FIELD_BYTES = 15;

// The key text buffer: 29 characters and a terminating zero.
constexpr std::uint64_t KEY_TEXT_SIZE = 30;

// Windows builds above this one put "N" into the key even without the flag.
constexpr std::uint32_t N_RULE_BUILD = 7601;

// The N flag: bit 3 of the key field's most significant byte. It is not part
// of the number.
constexpr std::uint8_t N_FLAG = 0x08;

// Decodes the KEY_FIELD_BYTES-byte key field at `keyOffset` in `blob` into
// `text`, which must be KEY_TEXT_SIZE bytes: 29 characters of key text and a
// zero. `build` is the Windows build to assume, taken as given: a caller that
// stands for the running system asks it for its build first.
//
// The field's number gives 25 base-24 digits, most significant first. Under
// the N rule (N flag set, or a build above N_RULE_BUILD) the first digit is
// not a symbol of the key but the position of "N" among the other 24.
//
// Returns true when key text was written. Returns false, leaving `text`
// untouched, when `textSize` is not KEY_TEXT_SIZE, the blob cannot hold
// bytes 8 to 11 and the whole key field, or no memory is left for the working
// copy; returns false with `text` cleared when bytes 8 to 11 are all zero.
// Never writes to `blob`.
[[nodiscard]] bool DecodeProductKey(const std::uint8_t* blob, std::uint64_t blobSize, char* text,
                                    std::uint64_t textSize, std::uint64_t keyOffset, std::uint32_t build) noexcept;

// The digit that the key symbol `c` stands for (its index in
// PRODUCT_KEY_SYMBOLS), or -1 for any other character.
int KeySymbolValue(char c) noexcept;

// Whether the `size` characters at `text` are a product key as the decoder
// writes it: five groups of five, each a symbol of PRODUCT_KEY_SYMBOLS or
// "N" (at most one "N" in the key), joined by four "-". Nothing else, no
// lower case, no spaces; `size` must be KEY_TEXT_SIZE - 1.
bool IsProductKeyText(const char* text, std::uint64_t size) noexcept;

#endif
