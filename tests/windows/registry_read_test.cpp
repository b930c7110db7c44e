// Reading the product id value from the stand-in registry: a binary value
// from the 64-bit view, every way the read can end and what it leaves
// behind, and every key closed again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controlled_storage.h"
#include "product_key.h"
#include "registry_read.h"
#include "standin.h"

namespace {

const std::u16string kKeyPath = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::vector<std::uint8_t> Bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

class RegistryReadTest : public testing::Test {
 protected:
  void SetUp() override { standin::ResetRegistry(); }
  void TearDown() override { EXPECT_EQ(standin::OpenKeys(), 0) << "a key was left open"; }

  static void SetProductId(DWORD type, const std::vector<std::uint8_t>& bytes) {
    standin::SetValue(HKEY_LOCAL_MACHINE, kKeyPath, u"DigitalProductId", type, bytes);
  }
};

TEST_F(RegistryReadTest, ReadsABinaryValueFromTheSixtyFourBitView) {
  const std::vector<std::uint8_t> bytes = Bytes(164);
  SetProductId(REG_BINARY, bytes);

  const ProductIdValue value = ReadProductIdValue(HKEY_LOCAL_MACHINE);

  EXPECT_TRUE(value.readOk);
  EXPECT_EQ(value.status, 0);
  EXPECT_EQ(value.dataSize, 164u);
  ASSERT_EQ(value.data.Count(), 168u);
  EXPECT_EQ(std::vector<std::uint8_t>(value.data.Storage(), value.data.Storage() + 164), bytes);
  for (std::uint64_t i = 164; i < 168; ++i) EXPECT_EQ(value.data.Storage()[i], 0) << i;
  EXPECT_EQ(standin::Record().options, 0u);
  EXPECT_EQ(standin::Record().access, 0x0101u);
  EXPECT_EQ(standin::Record().opens, 1);
  EXPECT_EQ(standin::Record().closes, 1);
}

// Every way the read can end, with what it leaves behind.
TEST_F(RegistryReadTest, FailureOutcomes) {
  enum class Data { kEmpty, kKept };
  struct Case {
    const char* name;
    void (*arrange)();
    LSTATUS status;
    DWORD dataSize;
    Data data;
    int opens;  // 0: the key was never opened
  };
  const Case cases[] = {
      {"key missing", [] { standin::AddKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft"); }, 2, 0, Data::kEmpty, 0},
      {"key cannot be opened",
       [] {
         SetProductId(REG_BINARY, Bytes(164));
         standin::FailOpen(5);
       },
       5, 0, Data::kEmpty, 0},
      {"value missing", [] { standin::AddKey(HKEY_LOCAL_MACHINE, kKeyPath); }, 2, 0, Data::kEmpty, 1},
      {"value unreadable",
       [] {
         SetProductId(REG_BINARY, Bytes(164));
         standin::FailSizeQuery(5);
       },
       5, 0, Data::kEmpty, 1},
      {"value of type REG_SZ", [] { SetProductId(REG_SZ, Bytes(164)); }, 0, 164, Data::kEmpty, 1},
      {"value of type REG_DWORD", [] { SetProductId(REG_DWORD, Bytes(4)); }, 0, 4, Data::kEmpty, 1},
      {"value of length 0", [] { SetProductId(REG_BINARY, {}); }, 8, 0, Data::kEmpty, 1},
      {"value grew between the queries",
       [] {
         SetProductId(REG_BINARY, Bytes(164));
         standin::GrowAfterSizeQuery(100);
       },
       234, 264, Data::kKept, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::ResetRegistry();
    c.arrange();

    const ProductIdValue value = ReadProductIdValue(HKEY_LOCAL_MACHINE);

    EXPECT_FALSE(value.readOk);
    EXPECT_EQ(value.status, c.status);
    EXPECT_EQ(value.dataSize, c.dataSize);
    if (c.data == Data::kEmpty) {
      EXPECT_EQ(value.data.Storage(), nullptr);
    } else {
      EXPECT_NE(value.data.Storage(), nullptr);
      EXPECT_EQ(value.data.Count(), 168u);
    }
    EXPECT_EQ(standin::Record().opens, c.opens);
    EXPECT_EQ(standin::Record().closes, c.opens);
    EXPECT_EQ(ProductKey(value).Storage(), nullptr);
  }
}

TEST_F(RegistryReadTest, NoMemoryForTheValue) {
  SetProductId(REG_BINARY, Bytes(164));
  ScopedStorageLimit limit(0);

  const ProductIdValue value = ReadProductIdValue(HKEY_LOCAL_MACHINE);

  EXPECT_FALSE(value.readOk);
  EXPECT_EQ(value.status, 8);
  EXPECT_EQ(value.dataSize, 164u);
  EXPECT_EQ(value.data.Storage(), nullptr);
  EXPECT_EQ(standin::Record().dataQueries, 0);
  EXPECT_EQ(standin::Record().closes, 1);
}

TEST_F(RegistryReadTest, TheNamesTheValueCarriesAreTheOnesRead) {
  standin::SetValue(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Blob", REG_BINARY, Bytes(20));
  ProductIdValue value;
  value.subKey = u"Software\\Test";
  value.valueName = u"Blob";
  EXPECT_TRUE(Read(value, HKEY_LOCAL_MACHINE));
  EXPECT_EQ(value.dataSize, 20u);
}

}  // namespace
