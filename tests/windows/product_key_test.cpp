// ProductKey on product id values as a registry read leaves them: the layout
// by version word and size, no key from a failed read or without memory, and
// the system's build asked for only when the value's says so.
#include "product_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controlled_storage.h"
#include "key/product_key_decoder.h"
#include "key_field.h"
#include "standin.h"

namespace {

const std::string kKeyAt52 = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";
const std::string kKeyAt808 = "FRF6J-7299F-63MVX-GGP2G-G8VMC";

// A value as a successful read leaves it: `bytes` in data, then zeros.
void Hold(ProductIdValue& value, const std::vector<std::uint8_t>& bytes) {
  value.data.Resize(bytes.size());
  std::memcpy(value.data.Storage(), bytes.data(), bytes.size());
  value.dataSize = static_cast<DWORD>(bytes.size());
  value.readOk = true;
  value.build = 7601;
}

// A value of `size` bytes with different keys at both offsets.
std::vector<std::uint8_t> TwoKeyBlob(std::uint16_t version, std::size_t size) {
  std::vector<std::uint8_t> bytes = ProductIdBlob(version, size, 808, EncodeKeyField(kKeyAt808));
  const KeyField at52 = EncodeKeyField(kKeyAt52);
  for (std::size_t i = 0; i < at52.size() && 52 + i < size; ++i) bytes[52 + i] = at52[i];
  return bytes;
}

std::u16string Text(const WideBuffer& key) {
  if (key.Storage() == nullptr) return u"";
  return std::u16string(reinterpret_cast<const char16_t*>(key.Storage()));
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(ProductKeyTest, Defaults) {
  const ProductIdValue value;
  EXPECT_EQ(value.status, 0);
  EXPECT_EQ(value.build, BUILD_FROM_SYSTEM);
  EXPECT_EQ(std::u16string(value.subKey), u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  EXPECT_EQ(std::u16string(value.valueName), u"DigitalProductId");
  EXPECT_EQ(value.dataSize, 0u);
  EXPECT_EQ(value.data.Storage(), nullptr);
  EXPECT_FALSE(value.readOk);
}

TEST(ProductKeyTest, LayoutByVersionWordAndSize) {
  struct Case {
    std::uint16_t version;
    std::size_t size;
    const std::string* key;  // null: no key
  };
  const Case cases[] = {
      {3, 66, nullptr},          {3, 67, &kKeyAt52},        {3, 164, &kKeyAt52},       {3, 823, &kKeyAt52},
      {3, 1272, &kKeyAt52},      {4, 822, nullptr},         {4, 823, &kKeyAt808},      {4, 1272, &kKeyAt808},
      {0, 164, nullptr},         {0, 822, nullptr},         {0, 823, &kKeyAt808},      {0xFFFF, 822, nullptr},
      {0xFFFF, 823, &kKeyAt808}, {0x0103, 823, &kKeyAt808}, {0x0300, 823, &kKeyAt808},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", " + std::to_string(c.size) + " bytes");
    ProductIdValue value;
    const std::vector<std::uint8_t> bytes = TwoKeyBlob(c.version, c.size);
    Hold(value, bytes);

    const WideBuffer key = ProductKey(value);

    if (c.key == nullptr) {
      EXPECT_EQ(key.Storage(), nullptr);
      EXPECT_EQ(key.Count(), 0u);
    } else {
      EXPECT_EQ(Text(key), Wide(*c.key));
    }
    EXPECT_EQ(std::memcmp(value.data.Storage(), bytes.data(), bytes.size()), 0) << "data changed";
  }
}

TEST(ProductKeyTest, KeyTextFillsTwentyNineOfThirtyTwoCharacters) {
  ProductIdValue value;
  Hold(value, TwoKeyBlob(3, 164));
  const WideBuffer key = ProductKey(value);
  ASSERT_NE(key.Storage(), nullptr);
  ASSERT_EQ(key.Count(), 32u);
  for (std::uint64_t i = 0; i < 29; ++i) EXPECT_NE(key.Storage()[i], 0) << i;
  for (std::uint64_t i = 29; i < 32; ++i) EXPECT_EQ(key.Storage()[i], 0) << i;
}

TEST(ProductKeyTest, SameKeyEveryTimeAndTheValueUnchanged) {
  ProductIdValue value;
  const std::vector<std::uint8_t> bytes = TwoKeyBlob(3, 164);
  Hold(value, bytes);
  const ByteBuffer before = value.data;

  const std::u16string first = Text(ProductKey(value));
  const std::u16string second = Text(ProductKey(value));

  EXPECT_EQ(first, Wide(kKeyAt52));
  EXPECT_EQ(second, first);
  EXPECT_EQ(value.dataSize, 164u);
  ASSERT_EQ(value.data.Count(), before.Count());
  EXPECT_EQ(std::memcmp(value.data.Storage(), before.Storage(), before.Count()), 0);
}

TEST(ProductKeyTest, NothingReadGivesNoKeyWithoutDecoding) {
  ProductIdValue value;
  ScopedStorageLimit limit(100);
  EXPECT_EQ(ProductKey(value).Storage(), nullptr);
  EXPECT_EQ(controlled_storage::Requests(), 0) << "the decoder's working copy was allocated";
}

// A data query that failed leaves storage and the size the value would need.
TEST(ProductKeyTest, BytesOfAFailedReadAreNotAKey) {
  for (DWORD dataSize : {DWORD{164}, DWORD{4000}}) {
    SCOPED_TRACE(dataSize);
    ProductIdValue value;
    Hold(value, TwoKeyBlob(3, 164));
    value.readOk = false;
    value.status = 234;
    value.dataSize = dataSize;
    EXPECT_EQ(ProductKey(value).Storage(), nullptr);
  }
}

TEST(ProductKeyTest, ASizeBeyondTheStorageGivesNoKey) {
  ProductIdValue value;
  Hold(value, TwoKeyBlob(4, 823));
  value.dataSize = 5000;
  EXPECT_EQ(ProductKey(value).Storage(), nullptr);
}

TEST(ProductKeyTest, ZeroWordAtBytesEightToElevenGivesNoKey) {
  ProductIdValue value;
  std::vector<std::uint8_t> bytes = TwoKeyBlob(3, 164);
  std::memset(&bytes[8], 0, 4);
  Hold(value, bytes);
  EXPECT_EQ(ProductKey(value).Storage(), nullptr);
  EXPECT_EQ(value.status, 0);
}

// ProductKey() allocates three times: the decoder's copy, the wide text and
// the copy it returns. Running out at any of them gives no key.
TEST(ProductKeyTest, NoMemoryAtAnyStepGivesNoKey) {
  ProductIdValue value;
  Hold(value, TwoKeyBlob(3, 164));
  const int outstanding = controlled_storage::Outstanding();
  for (int granted = 0; granted < 3; ++granted) {
    SCOPED_TRACE(granted);
    ScopedStorageLimit limit(granted);
    EXPECT_EQ(ProductKey(value).Storage(), nullptr);
    EXPECT_EQ(controlled_storage::Requests(), granted + 1);
    EXPECT_EQ(controlled_storage::Outstanding(), outstanding) << "a buffer was not released";
  }
  ScopedStorageLimit limit(3);
  EXPECT_EQ(Text(ProductKey(value)), Wide(kKeyAt52));
}

// The running system is asked for its build only when the build says so.
TEST(ProductKeyTest, AsksTheSystemForItsBuildOnlyWhenGivenNone) {
  const KeyField plain = EncodeKeyField("FRF6J-7299F-63MVX-GGP2G-G8VMC");
  struct Case {
    std::uint32_t build;
    DWORD systemBuild;
    const char* key;
  };
  const Case cases[] = {
      {0x10000, 7601, "FRF6J-7299F-63MVX-GGP2G-G8VMC"},
      {0xFFFFFFFF, 7601, "FRF6J-7299F-63MVX-GGP2G-G8VMC"},
      {0xFFFFFFFF, 7602, "RF6NJ-7299F-63MVX-GGP2G-G8VMC"},
      {0xFFFFFFFF, 22631, "RF6NJ-7299F-63MVX-GGP2G-G8VMC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemBuild);
    standin::SetSystemBuild(c.systemBuild);
    char text[KEY_TEXT_SIZE];
    const std::vector<std::uint8_t> blob = ProductIdBlob(3, 164, 52, plain);
    ASSERT_TRUE(DecodeProductKey(blob.data(), blob.size(), text, sizeof text, 52, ResolveBuild(c.build)));
    EXPECT_EQ(std::string(text), c.key);
    EXPECT_EQ(standin::VersionQueries(), 1);
  }
  for (std::uint32_t build : {0u, 7601u, 0xFFFFu}) {
    SCOPED_TRACE(build);
    standin::SetSystemBuild(19045);
    EXPECT_EQ(ResolveBuild(build), build);
    EXPECT_EQ(standin::VersionQueries(), 0) << "a build below 0x10000 is used as given";
  }
}

}  // namespace
