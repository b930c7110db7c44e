// Decoding UTF-8 and UTF-16 text that came from outside, one code point at
// a time, and encoding a code point as UTF-8.
#ifndef DPID2KEY_UTF8_H
#define DPID2KEY_UTF8_H

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

// The code point that starts at `text`, of which `available` bytes (> 0)
// may be read; its length in bytes goes to `length`. An ill-formed or cut
// sequence (overlong, a surrogate, beyond U+10FFFF) gives U+FFFD, of length 1.
std::uint32_t DecodeUtf8(const char* text, std::size_t available, std::size_t& length) noexcept;

// The code point of the UTF-16 unit `first`, and of `second` after it
// when the two are a pair of surrogates (0 when there is no second, or it
// is not to be paired); `paired` says whether `second` was taken. A
// surrogate that is not half of a pair gives U+FFFD.
std::uint32_t DecodeUtf16(std::uint32_t first, std::uint32_t second, bool& paired) noexcept;

// Writes `codePoint` (at most U+10FFFF, not a surrogate) as UTF-8 to
// `bytes` and returns the number of bytes.
std::size_t EncodeUtf8(std::uint32_t codePoint, char (&bytes)[4]) noexcept;

#endif
