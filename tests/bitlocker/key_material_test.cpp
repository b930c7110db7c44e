// Secrets told by their content: the recovery key in each form it comes in
// (a saved .TXT in UTF-16, prose around it, other separators), a mistyped
// group named by its number, a .BEK, and a password for anything else.
#include "disk/bitlocker/key_material.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Utf16(const std::string& ascii, bool mark) {
  std::vector<std::uint8_t> bytes;
  if (mark) bytes = {0xFF, 0xFE};
  for (const char c : ascii) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
  return bytes;
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

const char kKey[] = "235818-357951-253979-013365-241120-245575-342914-591910";
// Its groups' values, each divided by 11, as u16 little-endian.
std::vector<std::uint8_t> KeyValues() {
  const unsigned groups[8] = {235818, 357951, 253979, 13365, 241120, 245575, 342914, 591910};
  std::vector<std::uint8_t> values;
  for (const unsigned g : groups) values.insert(values.end(), {static_cast<std::uint8_t>(g / 11), static_cast<std::uint8_t>(g / 11 >> 8)});
  return values;
}

TEST(KeyMaterialTest, SecretsToldByTheirContent) {
  const std::string txt = std::string("BitLocker Drive Encryption recovery key\r\n\r\nIdentifier:\r\n\r\n\t"
                                      "64311DEA-4587-4029-924A-BA299647998E\r\n\r\nRecovery Key:\r\n\r\n\t") +
                          kKey + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    SecretResult result;
    SecretKind kind;
    bool hasId;
    unsigned group;  // kBadRecoveryKey
    bool notRecoveryKey;
  };
  const Case cases[] = {
      {"the saved .TXT, UTF-16 with its mark", Utf16(txt, true), SecretResult::kOk, SecretKind::kRecoveryKey, true, 0,
       false},
      {"the saved .TXT, UTF-16 without it", Utf16(txt, false), SecretResult::kOk, SecretKind::kRecoveryKey, true, 0,
       false},
      {"the saved .TXT, UTF-8", Bytes(txt), SecretResult::kOk, SecretKind::kRecoveryKey, true, 0, false},
      {"the digits and a line end", Bytes(std::string(kKey) + "\n"), SecretResult::kOk, SecretKind::kRecoveryKey, false,
       0, false},
      {"the digits in prose, without an ID", Bytes(std::string("my key is ") + kKey + ", keep it"), SecretResult::kOk,
       SecretKind::kRecoveryKey, false, 0, false},
      {"groups apart by spaces", Bytes("235818 357951 253979 013365 241120 245575 342914 591910"), SecretResult::kOk,
       SecretKind::kRecoveryKey, false, 0, false},
      {"48 digits in one run", Bytes("235818357951253979013365241120245575342914591910"), SecretResult::kOk,
       SecretKind::kRecoveryKey, false, 0, false},
      {"group 3 mistyped", Bytes("235818-357951-253978-013365-241120-245575-342914-591910"),
       SecretResult::kBadRecoveryKey, SecretKind::kNone, false, 3, false},
      {"group 8 a multiple of 11 too large", Bytes("235818-357951-253979-013365-241120-245575-342914-720896"),
       SecretResult::kBadRecoveryKey, SecretKind::kNone, false, 8, false},
      {"seven groups: a password, or no key", Bytes("235818-357951-253979-013365-241120-245575-342914"),
       SecretResult::kOk, SecretKind::kPassword, false, 0, true},
      {"a password", Bytes("anaconda\n"), SecretResult::kOk, SecretKind::kPassword, false, 0, false},
      {"only blanks", Bytes(" \r\n\t"), SecretResult::kEmpty, SecretKind::kNone, false, 0, false},
      {"larger than a key file", std::vector<std::uint8_t>(KEY_TEXT_MOST_BYTES + 1, 'a'), SecretResult::kTooLarge,
       SecretKind::kNone, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeySecret secret;
    unsigned group = 0;
    EXPECT_EQ(ReadKeySecret(c.bytes.data(), c.bytes.size(), secret, group), c.result);
    if (c.result == SecretResult::kBadRecoveryKey) {
      EXPECT_EQ(group, c.group);
    }
    if (c.result != SecretResult::kOk) continue;
    EXPECT_EQ(secret.kind, c.kind);
    EXPECT_EQ(secret.hasId, c.hasId);
    EXPECT_EQ(secret.notRecoveryKey != nullptr, c.notRecoveryKey);
    if (c.kind == SecretKind::kRecoveryKey) {
      EXPECT_EQ(std::vector<std::uint8_t>(secret.recoveryKey.bytes, secret.recoveryKey.bytes + 16), KeyValues());
    }
    if (c.hasId) {
      char id[37];
      GuidText(secret.id, id);
      EXPECT_STREQ(id, "64311DEA-4587-4029-924A-BA299647998E");
    }
  }
}

// A password is its UTF-16LE, whatever the text it came in; its line end
// is no part of it.
TEST(KeyMaterialTest, APasswordIsItsUtf16) {
  const std::string text = "anaconda\xC2\xA3\r\n";  // "anaconda£"
  KeySecret secret;
  unsigned group = 0;
  ASSERT_EQ(ReadKeySecret(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), secret, group),
            SecretResult::kOk);
  const std::vector<std::uint8_t> want = Utf16("anaconda", false);
  std::vector<std::uint8_t> expected = want;
  expected.insert(expected.end(), {0xA3, 0x00});
  ASSERT_EQ(secret.password.Size(), expected.size());
  EXPECT_EQ(std::memcmp(secret.password.Bytes(), expected.data(), expected.size()), 0);
}

// A .BEK whose header is whole but that holds no key is said to be one.
TEST(KeyMaterialTest, AStartupKeyFileWithoutItsKey) {
  std::vector<std::uint8_t> bek(48 + 8, 0);
  bek[0] = static_cast<std::uint8_t>(bek.size());
  bek[4] = 1;
  bek[8] = 48;
  bek[12] = static_cast<std::uint8_t>(bek.size());
  bek[48] = 8;
  KeySecret secret;
  unsigned group = 0;
  EXPECT_EQ(ReadKeySecret(bek.data(), bek.size(), secret, group), SecretResult::kBadStartupKey);
}

}  // namespace
