// The folding table, as ranges of capitals and the distance to their small
// letters, and the comparison of two UTF-8 names through it.
#include "base/case_fold.h"

#include <cstring>

#include "base/utf8.h"

namespace {

// Capitals from `first` to `last`: every one (`step` 1) or every other one
// (`step` 2, the small letter right after each), `offset` below its small
// letter.
struct FoldRange {
  std::uint16_t first;
  std::uint16_t last;
  std::uint8_t step;
  std::uint16_t offset;
};

constexpr FoldRange kFolds[] = {
    {0x0041, 0x005A, 1, 32},  // A to Z
    {0x00C0, 0x00D6, 1, 32},  // À to Ö
    {0x00D8, 0x00DE, 1, 32},  // Ø to Þ
    {0x0100, 0x012E, 2, 1},   // Ā to Į
    {0x0132, 0x0136, 2, 1},   // Ĳ to Ķ
    {0x0139, 0x0147, 2, 1},   // Ĺ to Ň
    {0x014A, 0x0176, 2, 1},   // Ŋ to Ŷ
    {0x0179, 0x017D, 2, 1},   // Ź to Ž
    {0x0386, 0x0386, 1, 38},  // Ά
    {0x0388, 0x038A, 1, 37},  // Έ to Ί
    {0x038C, 0x038C, 1, 64},  // Ό
    {0x038E, 0x038F, 1, 63},  // Ύ, Ώ
    {0x0391, 0x03A1, 1, 32},  // Α to Ρ
    {0x03A3, 0x03AB, 1, 32},  // Σ to Ϋ
    {0x03C2, 0x03C2, 1, 1},   // ς, as σ
    {0x03D8, 0x03EE, 2, 1},   // Ϙ to Ϯ
    {0x0400, 0x040F, 1, 80},  // Ѐ to Џ
    {0x0410, 0x042F, 1, 32},  // А to Я
    {0x0460, 0x0480, 2, 1},   // Ѡ to Ҁ
    {0x048A, 0x04BE, 2, 1},   // Ҋ to Ҿ
    {0x04C1, 0x04CD, 2, 1},   // Ӂ to Ӎ
    {0x04D0, 0x052E, 2, 1},   // Ӑ to Ԯ
    {0x0531, 0x0556, 1, 48},  // Armenian Ա to Ֆ
    {0x1E00, 0x1E94, 2, 1},   // Latin Extended Additional Ḁ to Ẕ
    {0x1EA0, 0x1EFE, 2, 1},   // Ạ to Ỿ
    {0xFF21, 0xFF3A, 1, 32},  // fullwidth Ａ to Ｚ
};

}  // namespace

std::uint32_t FoldCase(std::uint32_t c) noexcept {
  if (c == 0x0178) return 0x00FF;  // Ÿ
  if (c == 0x04C0) return 0x04CF;  // Ӏ
  for (const FoldRange& range : kFolds) {
    if (c >= range.first && c <= range.last && (c - range.first) % range.step == 0) return c + range.offset;
  }
  return c;
}

bool SameNameIgnoringCase(const char* a, const char* b) noexcept {
  std::size_t leftA = std::strlen(a);
  std::size_t leftB = std::strlen(b);
  while (leftA > 0 && leftB > 0) {
    std::size_t lengthA = 1;
    std::size_t lengthB = 1;
    const std::uint32_t ca = DecodeUtf8(a, leftA, lengthA);
    const std::uint32_t cb = DecodeUtf8(b, leftB, lengthB);
    // An ill-formed byte decodes as U+FFFD of length 1: it is compared as
    // the byte it is.
    const bool badA = ca == REPLACEMENT_CHARACTER && lengthA == 1;
    const bool badB = cb == REPLACEMENT_CHARACTER && lengthB == 1;
    if (badA || badB) {
      if (!(badA && badB && *a == *b)) return false;
    } else if (FoldCase(ca) != FoldCase(cb)) {
      return false;
    }
    a += lengthA;
    b += lengthB;
    leftA -= lengthA;
    leftB -= lengthB;
  }
  return leftA == 0 && leftB == 0;
}
