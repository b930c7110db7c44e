// The decoders and the encoder of utf8.h.
#include "base/utf8.h"

std::uint32_t DecodeUtf8(const char* text, std::size_t available, std::size_t& length) noexcept {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned char lead = bytes[0];
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t count;
  std::uint32_t codePoint;
  std::uint32_t lowest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1, codePoint = lead & 0x1Fu, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2, codePoint = lead & 0x0Fu, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3, codePoint = lead & 0x07u, lowest = 0x10000;
  } else {
    return REPLACEMENT_CHARACTER;
  }
  if (count >= available) return REPLACEMENT_CHARACTER;
  for (std::size_t i = 1; i <= count; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return REPLACEMENT_CHARACTER;
    codePoint = codePoint << 6 | (bytes[i] & 0x3Fu);
  }
  if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return REPLACEMENT_CHARACTER;
  }
  length = count + 1;
  return codePoint;
}

std::uint32_t DecodeUtf16(std::uint32_t first, std::uint32_t second, bool& paired) noexcept {
  paired = first >= 0xD800 && first <= 0xDBFF && second >= 0xDC00 && second <= 0xDFFF;
  if (paired) return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  return first >= 0xD800 && first <= 0xDFFF ? REPLACEMENT_CHARACTER : first;
}

std::size_t EncodeUtf8(std::uint32_t codePoint, char (&bytes)[4]) noexcept {
  if (codePoint < 0x80) {
    bytes[0] = static_cast<char>(codePoint);
    return 1;
  }
  // The continuation bytes from the last, six bits each, then the lead with
  // the bits that are left.
  const std::size_t count = codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
  for (std::size_t i = count; --i > 0;) {
    bytes[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
    codePoint >>= 6;
  }
  // The lead's marks by the sequence's length: 110 for two bytes, 1110 for
  // three, 11110 for four.
  constexpr unsigned char kLeadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
  bytes[0] = static_cast<char>(kLeadMarks[count] | codePoint);
  return count;
}
