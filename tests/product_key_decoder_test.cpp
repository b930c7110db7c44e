// DecodeProductKey against key fields encoded on their own: known keys, the
// N at every place by the flag or the build, and what it must refuse, the
// caller's bytes and text left as they were.
#include "key/product_key_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controlled_storage.h"
#include "key_field.h"
#include "standin.h"

namespace {

constexpr std::uint64_t kOffset = 52;
constexpr std::uint32_t kWindows7 = 7601;
constexpr std::uint32_t kWindows10 = 19045;

struct Decoded {
  bool ok;
  std::string text;
};

// Decodes `blob` and checks that the decoder left it as it was.
Decoded Decode(const std::vector<std::uint8_t>& blob, std::uint32_t build, std::uint64_t keyOffset = kOffset) {
  const std::vector<std::uint8_t> before = blob;
  char text[KEY_TEXT_SIZE];
  std::memset(text, 'x', sizeof text);
  const bool ok = DecodeProductKey(blob.data(), blob.size(), text, sizeof text, keyOffset, build);
  EXPECT_EQ(blob, before) << "the caller's bytes changed";
  return {ok, std::string(text, sizeof text)};
}

std::vector<std::uint8_t> Blob(const KeyField& field) { return ProductIdBlob(3, 164, kOffset, field); }

std::string Text(const std::string& key) { return key + std::string(1, '\0'); }

KeyField WithoutFlag(KeyField field) {
  field[14] &= static_cast<std::uint8_t>(~N_FLAG);
  return field;
}

// Fields and keys worked out independently of the decoder.
const KeyField kCountingField = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 7};

TEST(ProductKeyDecoderTest, DecodesKnownFields) {
  struct Case {
    const char* name;
    KeyField field;
    std::uint32_t build;
    const char* key;
  };
  KeyField one{};
  one[0] = 1;
  KeyField twentyFour{};
  twentyFour[0] = 24;
  KeyField counting = kCountingField;
  KeyField countingFlagged = counting;
  countingFlagged[14] |= N_FLAG;
  const Case cases[] = {
      {"zero field", KeyField{}, kWindows7, "BBBBB-BBBBB-BBBBB-BBBBB-BBBBB"},
      {"zero field, N rule by build", KeyField{}, kWindows10, "NBBBB-BBBBB-BBBBB-BBBBB-BBBBB"},
      {"one", one, kWindows7, "BBBBB-BBBBB-BBBBB-BBBBB-BBBBC"},
      {"twenty-four", twentyFour, kWindows7, "BBBBB-BBBBB-BBBBB-BBBBB-BBBCB"},
      {"counting bytes", counting, kWindows7, "FRF6J-7299F-63MVX-GGP2G-G8VMC"},
      {"counting bytes, N flag", countingFlagged, kWindows7, "RF6NJ-7299F-63MVX-GGP2G-G8VMC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = Decode(Blob(c.field), c.build);
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.text, Text(c.key));
  }
}

TEST(ProductKeyDecoderTest, KeysWithoutNRoundTrip) {
  for (const std::string key :
       {"BCDFG-HJKMP-QRTVW-XY234-67899", "99999-99999-99999-99999-99999", "7CFYR-2KVTG-W9QXM-H4D36-BJP8T"}) {
    SCOPED_TRACE(key);
    const Decoded decoded = Decode(Blob(EncodeKeyField(key)), kWindows7);
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.text, Text(key));
  }
}

// The leading digit of a key under the N rule places the "N": every position
// from 0 to 23 comes back where it was.
TEST(ProductKeyDecoderTest, NAtEveryPositionRoundTrips) {
  const std::string symbols = "KMPQRTVWXY2346789BCDFGHJ";  // 24 symbols, none "N"
  for (std::size_t position = 0; position < 24; ++position) {
    std::string plain = symbols;
    plain.insert(position, "N");
    std::string key;
    for (std::size_t i = 0; i < plain.size(); ++i) key += (i != 0 && i % 5 == 0 ? "-" : "") + plain.substr(i, 1);
    SCOPED_TRACE(key);

    const KeyField field = EncodeKeyField(key);
    const Decoded byFlag = Decode(Blob(field), kWindows7);
    const Decoded byBuild = Decode(Blob(WithoutFlag(field)), kWindows10);

    EXPECT_TRUE(byFlag.ok);
    EXPECT_EQ(byFlag.text, Text(key));
    EXPECT_EQ(byBuild.text, Text(key));
  }
}

TEST(ProductKeyDecoderTest, TheFlagBitIsNotPartOfTheNumber) {
  const KeyField flagged = EncodeKeyField("RF6NJ-7299F-63MVX-GGP2G-G8VMC");
  for (std::uint32_t build : {kWindows10, std::uint32_t{9200}}) {
    SCOPED_TRACE(build);
    EXPECT_EQ(Decode(Blob(flagged), build).text, Decode(Blob(WithoutFlag(flagged)), build).text);
  }
}

TEST(ProductKeyDecoderTest, NRuleByFlagOrBuild) {
  const KeyField plain = EncodeKeyField("FRF6J-7299F-63MVX-GGP2G-G8VMC");
  KeyField flagged = plain;
  flagged[14] |= N_FLAG;
  const std::string withoutN = Text("FRF6J-7299F-63MVX-GGP2G-G8VMC");
  const std::string withN = Text("RF6NJ-7299F-63MVX-GGP2G-G8VMC");
  struct Case {
    const char* name;
    const KeyField& field;
    std::uint32_t build;
    const std::string& key;
  };
  const Case cases[] = {
      {"flag clear, build 0", plain, 0, withoutN},      {"flag clear, build 7601", plain, 7601, withoutN},
      {"flag clear, build 7602", plain, 7602, withN},   {"flag clear, build 0xFFFF", plain, 0xFFFF, withN},
      {"flag set, build 0", flagged, 0, withN},         {"flag set, build 7601", flagged, 7601, withN},
      {"flag set, build 19045", flagged, 19045, withN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::SetSystemBuild(kWindows10);
    EXPECT_EQ(Decode(Blob(c.field), c.build).text, c.key);
    EXPECT_EQ(standin::VersionQueries(), 0) << "a build below 0x10000 is used as given";
  }
}

TEST(ProductKeyDecoderTest, DecodesAtTheGivenOffset) {
  const std::vector<std::uint8_t> blob = ProductIdBlob(4, 1272, 808, EncodeKeyField("7CFYR-2KVTG-W9QXM-H4D36-BJP8T"));
  EXPECT_EQ(Decode(blob, kWindows7, 808).text, Text("7CFYR-2KVTG-W9QXM-H4D36-BJP8T"));
}

TEST(ProductKeyDecoderTest, ZeroWordAtBytesEightToElevenClearsTheTextAndFails) {
  std::vector<std::uint8_t> blob = Blob(kCountingField);
  std::memset(&blob[8], 0, 4);
  const Decoded decoded = Decode(blob, kWindows7);
  EXPECT_FALSE(decoded.ok);
  EXPECT_EQ(decoded.text, std::string(KEY_TEXT_SIZE, '\0'));
}

TEST(ProductKeyDecoderTest, RefusesWhatItCannotReadOrWriteAndLeavesTheTextAlone) {
  const std::vector<std::uint8_t> blob = Blob(kCountingField);
  const std::string untouched(KEY_TEXT_SIZE + 2, 'x');
  struct Case {
    const char* name;
    const std::uint8_t* blob;
    std::uint64_t blobSize;
    std::uint64_t textSize;
    std::uint64_t keyOffset;
  };
  const Case cases[] = {
      {"no bytes", blob.data(), 0, KEY_TEXT_SIZE, kOffset},
      {"no blob", nullptr, blob.size(), KEY_TEXT_SIZE, kOffset},
      {"text one short", blob.data(), blob.size(), KEY_TEXT_SIZE - 1, kOffset},
      {"text one long", blob.data(), blob.size(), KEY_TEXT_SIZE + 1, kOffset},
      {"field one byte past the end", blob.data(), 66, KEY_TEXT_SIZE, kOffset},
      {"field beyond the blob", blob.data(), blob.size(), KEY_TEXT_SIZE, 808},
      {"offset that wraps around", blob.data(), blob.size(), KEY_TEXT_SIZE, ~std::uint64_t{0} - 3},
      {"too short for bytes 8 to 11", blob.data(), 11, KEY_TEXT_SIZE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = untouched;
    EXPECT_FALSE(DecodeProductKey(c.blob, c.blobSize, text.data(), c.textSize, c.keyOffset, kWindows7));
    EXPECT_EQ(text, untouched);
  }
  char text[KEY_TEXT_SIZE];
  EXPECT_TRUE(DecodeProductKey(blob.data(), 67, text, KEY_TEXT_SIZE, kOffset, kWindows7)) << "the field just fits";
}

TEST(ProductKeyDecoderTest, NoMemoryForTheWorkingCopyLeavesTheTextAlone) {
  const std::vector<std::uint8_t> blob = Blob(kCountingField);
  std::string text(KEY_TEXT_SIZE, 'x');
  ScopedStorageLimit limit(0);
  EXPECT_FALSE(DecodeProductKey(blob.data(), blob.size(), text.data(), KEY_TEXT_SIZE, kOffset, kWindows7));
  EXPECT_EQ(text, std::string(KEY_TEXT_SIZE, 'x'));
  EXPECT_EQ(controlled_storage::Requests(), 1);
}

TEST(ProductKeyDecoderTest, ReleasesItsWorkingCopy) {
  const int before = controlled_storage::Outstanding();
  Decode(Blob(kCountingField), kWindows7);
  EXPECT_EQ(controlled_storage::Outstanding(), before);
}

}  // namespace
