// The firmware's key table as ParseMsdm reads it, from tables laid out field
// by field: the key and OEM id of each table that holds one, and the reason
// of each that does not.
#include "firmware/msdm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msdm_table.h"

namespace {

const std::string kKey = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";

std::vector<std::uint8_t> Changed(std::vector<std::uint8_t> table, void (*change)(std::vector<std::uint8_t>&)) {
  change(table);
  return table;
}

TEST(MsdmTest, ReadsTheKeyAndTheOemId) {
  const std::vector<std::uint8_t> table = MsdmTable(kKey, "LENOVO");
  ASSERT_EQ(table.size(), MSDM_TABLE_SIZE);
  const MsdmKey parsed = ParseMsdm(table.data(), table.size());
  EXPECT_EQ(parsed.result, MsdmResult::kKey);
  EXPECT_EQ(std::string(parsed.key), kKey);
  EXPECT_EQ(std::string(parsed.oemId), "LENOVO");
  EXPECT_FALSE(parsed.checksumWrong);
}

TEST(MsdmTest, TablesThatGiveAKey) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> table;
    std::uint64_t size;  // of what was read
    const char* oemId;
    bool checksumWrong;
  };
  const std::vector<std::uint8_t> longer = MsdmTable(kKey, "HP", 31);
  std::vector<std::uint8_t> trailing = MsdmTable(kKey, "HP");
  trailing.resize(200, 0xAB);  // read past the table's end: ignored, also by the checksum
  const Case cases[] = {
      {"a table longer than 85 bytes that says so", longer, longer.size(), "HP", false},
      {"bytes read beyond the table's length", trailing, trailing.size(), "HP", false},
      {"checksum wrong", Changed(MsdmTable(kKey, "DELL"), [](auto& t) { t[9] ^= 1; }), 85, "DELL", true},
      {"an N key", MsdmTable("RF6NJ-7299F-63MVX-GGP2G-G8VMC"), 85, "DELL", false},
      {"version not 1", Changed(MsdmTable(kKey), [](auto& t) { Put32(t, 36, 2), FixChecksum(t); }), 85, "DELL", false},
      {"OEM id with a zero in it", Changed(MsdmTable(kKey, "AB"), [](auto& t) { t[12] = 0, FixChecksum(t); }), 85, "AB",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MsdmKey parsed = ParseMsdm(c.table.data(), c.size);
    ASSERT_EQ(parsed.result, MsdmResult::kKey);
    EXPECT_EQ(std::string(parsed.key).size(), 29u);
    EXPECT_EQ(std::string(parsed.oemId), c.oemId);
    EXPECT_EQ(parsed.checksumWrong, c.checksumWrong);
  }
}

TEST(MsdmTest, EachReasonForNoKey) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> table;
    MsdmResult result;
  };
  const std::vector<std::uint8_t> good = MsdmTable(kKey);
  const Case cases[] = {
      {"nothing", {}, MsdmResult::kTooShort},
      {"three bytes", {'M', 'S', 'D'}, MsdmResult::kTooShort},
      {"a header cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 35), MsdmResult::kTooShort},
      {"cut in the key", std::vector<std::uint8_t>(good.begin(), good.begin() + 84), MsdmResult::kLengthBeyondRead},
      {"another table", Changed(good, [](auto& t) { t[0] = 'S', t[1] = 'L', t[2] = 'I', t[3] = 'C'; }),
       MsdmResult::kNotMsdm},
      {"lower-case signature", Changed(good, [](auto& t) { t[0] = 'm'; }), MsdmResult::kNotMsdm},
      {"length field beyond the bytes", Changed(good, [](auto& t) { Put32(t, 4, 86); }), MsdmResult::kLengthBeyondRead},
      {"length field huge", Changed(good, [](auto& t) { Put32(t, 4, 0xFFFFFFFF); }), MsdmResult::kLengthBeyondRead},
      {"length field below 85", Changed(good, [](auto& t) { Put32(t, 4, 84); }), MsdmResult::kTooShort},
      {"length field covers the header only", Changed(good, [](auto& t) { Put32(t, 4, 36); }), MsdmResult::kTooShort},
      {"length field 0", Changed(good, [](auto& t) { Put32(t, 4, 0); }), MsdmResult::kTooShort},
      {"data type 2", Changed(good, [](auto& t) { Put32(t, 44, 2); }), MsdmResult::kNoProductKey},
      {"data length 28", Changed(good, [](auto& t) { Put32(t, 52, 28); }), MsdmResult::kNoProductKey},
      {"data length 30", Changed(good, [](auto& t) { Put32(t, 52, 30); }), MsdmResult::kNoProductKey},
      {"an empty key", MsdmTable(std::string(29, '\0')), MsdmResult::kNotAKey},
      {"lower case", MsdmTable("7cfyr-2kvtg-w9qxm-h4d36-bjp8t"), MsdmResult::kNotAKey},
      {"a symbol outside the alphabet", MsdmTable("7CFYR-2KVTG-W9QXM-H4D36-BJP8A"), MsdmResult::kNotAKey},
      {"two N", MsdmTable("NCFYR-2KVTG-W9QXM-H4D36-BJP8N"), MsdmResult::kNotAKey},
      {"spaces for dashes", MsdmTable("7CFYR 2KVTG W9QXM H4D36 BJP8T"), MsdmResult::kNotAKey},
      {"a dash out of place", MsdmTable("7CFY-R2KVTG-W9QXM-H4D36-BJP8T"), MsdmResult::kNotAKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MsdmKey parsed = ParseMsdm(c.table.empty() ? nullptr : c.table.data(), c.table.size());
    EXPECT_EQ(parsed.result, c.result);
    EXPECT_EQ(parsed.key[0], 0) << "no key text for a table without a key";
    EXPECT_STRNE(DescribeMsdm(c.result), "");
  }
}

TEST(MsdmTest, EveryResultHasItsWords) {
  EXPECT_STREQ(DescribeMsdm(MsdmResult::kTooShort), "the key table (MSDM) is too short to hold a key");
  EXPECT_STREQ(DescribeMsdm(MsdmResult::kKey), "");
  EXPECT_STREQ(DescribeMsdm(MsdmResult::kNotMsdm), "the table is not a key table (MSDM)");
  EXPECT_STREQ(DescribeMsdm(MsdmResult::kLengthBeyondRead),
               "the key table's length field claims more bytes than were read");
  EXPECT_STREQ(DescribeMsdm(MsdmResult::kNoProductKey), "the key table (MSDM) holds no product key");
  EXPECT_STREQ(DescribeMsdm(MsdmResult::kNotAKey), "the key table's text is not a product key");
}

}  // namespace
