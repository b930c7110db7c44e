// Names compared without regard to case, as the offline program matches a
// hive's logs and folders: each range of the fold table at its ends, and
// what must stay apart.
#include "base/case_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CaseFoldTest, NamesMatchAsWindowsFoldsThem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"SOFTWARE.LOG1", "software.log1", true},
      {"", "", true},
      {"ÄRGER", "ärger", true},
      {"ΣΟΦΤ", "σοφτ", true},
      {"ΣΟΦΤ", "ςοφτ", true},  // final sigma
      {"СОФТ", "софт", true},
      // Each range at its ends.
      {"ÀÖØÞ", "àöøþ", true},
      {"ĀĮĲĶĹŇŊŶŸŹŽ", "āįĳķĺňŋŷÿźž", true},
      {"ΆΈΊΌΎΏΑΡΣΫϘϮ", "άέίόύώαρσϋϙϯ", true},
      {"ЀЏАЯѠҀҊҾӀӁӍӐԮ", "ѐџаяѡҁҋҿӏӂӎӑԯ", true},
      {"ԱՖ", "աֆ", true},
      {"ḀẔẠỾ", "ḁẕạỿ", true},
      {"ＡＺ", "ａｚ", true},
      // Apart.
      {"×", "÷", false},   // between Ö and Ø, and no pair
      {"ß", "ss", false},  // no simple fold
      {"İ", "i", false},
      {"ā", "ă", false},  // a small letter is not the next pair's capital
      {"SOFTWARE", "SOFTWARE.LOG1", false},
      {"SOFTWARE.LOG1", "SOFTWARE", false},
      // Bytes that are not UTF-8 match only themselves.
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
      {"\xC3", "\xC3\x84", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(SameNameIgnoringCase(c.a, c.b), c.same);
    EXPECT_EQ(SameNameIgnoringCase(c.b, c.a), c.same);
  }
}

}  // namespace
