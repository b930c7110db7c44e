// TextWriter's two ends, a fixed array that cuts at a whole character and a
// sink handed whole characters, and the UTF-8 and UTF-16 coding below.
#include "base/text_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace {

// What a fixed array of `capacity` chars holds after `pieces` are written.
std::string IntoArray(std::size_t capacity, const std::vector<std::string>& pieces) {
  std::vector<char> array(capacity, 'x');
  TextWriter out(array.data(), array.size());
  for (const std::string& piece : pieces) out.Append(piece.data(), piece.size());
  return array.data();
}

TEST(TextWriterTest, AnArrayCutsAtAWholeCharacterAndKeepsNothingAfterTheCut) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"fits", 8, {"abc", "def"}, "abcdef"},
      {"exactly full", 7, {"abc", "def"}, "abcdef"},
      {"cut in ASCII", 5, {"abc", "def"}, "abcd"},
      {"a two-byte character that does not fit", 5, {"abc\xc3\xa9"}, "abc"},
      {"a two-byte character that fits", 6, {"abc\xc3\xa9"}, "abc\xc3\xa9"},
      {"a four-byte character cut after three", 6, {"ab\xf0\x9f\x98\x80"}, "ab"},
      {"nothing after a cut, even what would fit", 5, {"abc\xc3\xa9", "d"}, "abc"},
      {"bytes that are not UTF-8 are cut anywhere", 4, {"\x80\x80\x80\x80\x80"}, "\x80\x80\x80"},
      {"room for the zero only", 1, {"abc"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IntoArray(c.capacity, c.pieces), c.expected);
  }
}

TEST(Utf8Test, EncodesEachLengthAtItsBounds) {
  struct Case {
    std::uint32_t codePoint;
    std::string bytes;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x2026, "\xe2\x80\xa6"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    char bytes[4] = {};
    const std::size_t size = EncodeUtf8(c.codePoint, bytes);
    EXPECT_EQ(std::string(bytes, size), c.bytes) << std::hex << c.codePoint;
    // And back again.
    std::size_t length = 0;
    EXPECT_EQ(DecodeUtf8(bytes, size, length), c.codePoint);
    EXPECT_EQ(length, size);
  }
}

// UTF-16 units from outside: a pair of surrogates is one code point, and a
// surrogate that is not half of a pair is U+FFFD.
TEST(Utf8Test, DecodesUtf16Pairs) {
  struct Case {
    std::uint32_t first;
    std::uint32_t second;
    std::uint32_t codePoint;
    bool paired;
  };
  const Case cases[] = {
      {'A', 'B', 'A', false},          {0xE9, 0, 0xE9, false},           {0xD83D, 0xDE00, 0x1F600, true},
      {0xD800, 0xDC00, 0x10000, true}, {0xDBFF, 0xDFFF, 0x10FFFF, true}, {0xD83D, 0, 0xFFFD, false},
      {0xD83D, 'x', 0xFFFD, false},    {0xD83D, 0xD83D, 0xFFFD, false},  {0xDE00, 0xDE00, 0xFFFD, false},
      {0xFFFD, 0, 0xFFFD, false},
  };
  for (const Case& c : cases) {
    bool paired = !c.paired;
    EXPECT_EQ(DecodeUtf16(c.first, c.second, paired), c.codePoint) << std::hex << c.first << ' ' << c.second;
    EXPECT_EQ(paired, c.paired) << std::hex << c.first << ' ' << c.second;
  }
}

TEST(TextWriterTest, NumbersInDecimalAndHexadecimal) {
  char text[64];
  TextWriter(text, sizeof text) << std::uint64_t{0} << ' ' << std::uint32_t{4096} << ' '
                                << std::uint64_t{18446744073709551615u} << ' ' << Hex{0x1a20} << ' ' << Hex{0x1f, 4}
                                << ' ' << Hex{0, 4} << ' ' << Hex{0xFFFFFFFF, 20};  // at most 16 digits
  EXPECT_STREQ(text, "0 4096 18446744073709551615 1a20 001f 0000 00000000ffffffff");
}

// A sink gets every byte once, in order, and never a piece that ends or
// starts inside a character, however the text is written.
TEST(TextWriterTest, ASinkIsHandedWholeCharacters) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += i % 3 == 0 ? "\xe2\x82\xac" : i % 3 == 1 ? "\xc3\xa9" : "a";
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{255}, std::size_t{256}, text.size()}) {
    SCOPED_TRACE(step);
    std::vector<std::string> pieces;
    {
      TextWriter out(TextSink{[](void* into, const char* piece, std::size_t size) {
                                static_cast<std::vector<std::string>*>(into)->emplace_back(piece, size);
                                return FileError::kNone;
                              },
                              &pieces});
      for (std::size_t at = 0; at < text.size(); at += step)
        out.Append(text.data() + at, std::min(step, text.size() - at));
    }
    std::string joined;
    for (const std::string& piece : pieces) {
      ASSERT_FALSE(piece.empty());
      EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80u) << "a piece starts inside a character";
      const unsigned char last = static_cast<unsigned char>(piece.back());
      EXPECT_FALSE(last >= 0xC0) << "a piece ends with the lead of a character";
      joined += piece;
    }
    EXPECT_EQ(joined, text);
    EXPECT_GT(pieces.size(), 1u);
  }
}

}  // namespace
