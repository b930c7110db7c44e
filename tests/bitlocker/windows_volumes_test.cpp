// The BitLocker layer on seven volumes that Windows made (unpacked from
// tests/bitlocker/bitlk-images.tar.xz into the build folder): each opens
// with each of its secrets, and its whole view, read through the seam,
// hashes to the SHA-256 that images.conf gives; the view is read sector by
// sector from below, each sector once.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/block_cache.h"
#include "disk/bitlocker/bitlocker_unlock.h"
#include "disk/bitlocker/bitlocker_volume.h"
#include "disk/bitlocker/key_material.h"
#include "posix_file.h"

namespace {

// Folder of the unpacked images, set by the build. images.conf, the .img files and the .BEK file
// are all found by appending a slash and a name.
const std::string kImages = BITLK_IMAGES;

// images.conf: one section for each volume, its fields KEY=VALUE.
std::map<std::string, std::map<std::string, std::string>> ReadConf() {
  // Section name to its fields. Looking up a field with [] gives an empty string when it is
  // absent, so a missing expected value shows up as a failed comparison.
  std::map<std::string, std::map<std::string, std::string>> conf;
  std::ifstream in(kImages + "/images.conf");
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    // More than two characters are required, so "[]" does not open a section with an empty name.
    // Nothing is trimmed: a header followed by a space or carriage return is not taken as one.
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
    } else if (line.find('=') != std::string::npos && !section.empty()) {
      // The split is at the first '=', so a value may hold further ones. A key repeated within a
      // section keeps its last value.
      conf[section][line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  // An images.conf that cannot be opened gives an empty map, which the volume test reports as a
  // missing section.
  return conf;
}

// Binary mode and the stream buffer keep every byte, zeros included. A file that cannot be opened
// comes back as an empty string, so the caller checks for that.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The secret in `text`, as ReadKeySecret tells it.
void Secret(const std::string& text, KeySecret& secret) {
  unsigned group = 0;
  // ASSERT_EQ returns from the enclosing function and so needs one that returns void, which is why
  // the secret goes out through a reference. The size is passed along because a startup key file
  // is binary and may hold zero bytes.
  ASSERT_EQ(ReadKeySecret(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), secret, group),
            SecretResult::kOk);
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // High half first, so 0xA5 becomes "a5". The std::string around the first digit makes + join
  // text; two plain chars would be added as integers.
  for (std::size_t i = 0; i < size; ++i) text += std::string(1, kDigits[bytes[i] >> 4]) + kDigits[bytes[i] & 15];
  return text;
}

// Folds only ASCII letters, whatever the locale, so that GUIDs compare equal to the spelling in
// images.conf.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The SHA-256 of the whole view, read in reads of 1 MiB.
std::string ViewHash(const ByteSource& view) {
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  EXPECT_EQ(mbedtls_sha256_starts_ret(&sha, 0), 0);
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::uint64_t at = 0; at < view.size; at += chunk.size()) {
    // The last request is cut to what remains: a view of 2.5 MiB is read as 1, 1 and 0.5 MiB. Each
    // request starts at a multiple of 1 MiB, hence on a sector boundary for both 512 and 4096 byte
    // sectors.
    const std::uint64_t size = view.size - at < chunk.size() ? view.size - at : chunk.size();
    // EXPECT rather than ASSERT, since this function returns a value. After a failed read the loop
    // goes on, and the offset in the message tells which request failed.
    EXPECT_TRUE(ReadWhole(view, at, chunk.data(), size)) << "at " << at;
    EXPECT_EQ(mbedtls_sha256_update_ret(&sha, chunk.data(), static_cast<std::size_t>(size)), 0);
  }
  std::uint8_t digest[32];
  EXPECT_EQ(mbedtls_sha256_finish_ret(&sha, digest), 0);
  mbedtls_sha256_free(&sha);
  return Hex(digest, sizeof digest);
}

struct WindowsVolumeCase {
  // Both the section name in images.conf and the file name without ".img".
  const char* image;
  const char* secret;  // "RP", "PW", "BEK", "TXT" (the saved .TXT, made of RP and RP_VMK_GUID), "" (its clear key)
  UnlockedBy by;
  std::uint16_t method;
  // Expected of the volume and, once it is unlocked, as the alignment of its view.
  std::uint32_t sectorSize;
  BitLockerKind kind;
};

// GoogleTest finds this by argument type and prints it for a failing case, in place of the raw
// bytes of the struct.
void PrintTo(const WindowsVolumeCase& test, std::ostream* out) { *out << test.image << " with " << test.secret; }

class WindowsVolumeTest : public testing::TestWithParam<WindowsVolumeCase> {};

TEST_P(WindowsVolumeTest, OpensWithItsSecretAndHashesAsConfSays) {
  const WindowsVolumeCase& test = GetParam();
  auto conf = ReadConf();
  ASSERT_TRUE(conf.count(test.image)) << kImages << "/images.conf has no " << test.image;
  auto& fields = conf[test.image];
  PosixFile file;
  ASSERT_EQ(file.Open((kImages + "/" + test.image + ".img").c_str(), false), 0);
  BitLockerVolume volume;
  ASSERT_EQ(volume.Open(file.Source()), BitLockerResult::kOk) << volume.Reason();
  EXPECT_EQ(volume.Method(), test.method);
  EXPECT_EQ(volume.SectorSize(), test.sectorSize);
  EXPECT_EQ(volume.Kind(), test.kind);
  EXPECT_STREQ(volume.CopyNotes(), "");
  // 36 characters of GUID text (32 digits and 4 hyphens) and the terminator. The buffer is used
  // again for the protector's GUID.
  char id[37];
  GuidText(volume.VolumeId(), id);
  EXPECT_EQ(Lower(id), fields["GUID"]);
  // Counters taken after Open and before unlocking, so whatever unlocking reads counts toward the
  // limits on the view at the end.
  const std::uint64_t metadataReads = file.Reads();
  const std::uint64_t metadataBytes = file.BytesRead();
  EXPECT_LE(metadataBytes, 64u * 1024) << "the metadata costs more than 64 KiB";

  KeySecret secret;
  // A std::string, so that the comparisons below look at the text and not at pointers.
  const std::string kind = test.secret;
  if (kind == "RP") Secret(fields["RP"], secret);
  if (kind == "PW") Secret(fields["PW"], secret);
  if (kind == "BEK") {
    // The startup key file is named by its protector's GUID in capitals, which matters on a file
    // system that tells case apart.
    const std::string bek = FileBytes(kImages + "/" + [&] {
      std::string name = fields["SK_VMK_GUID"];
      for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      return name;
    }() + ".BEK");
    ASSERT_FALSE(bek.empty());
    Secret(bek, secret);
    EXPECT_EQ(secret.kind, SecretKind::kStartupKey);
  }
  if (kind == "TXT") {
    std::string rpId = fields["RP_VMK_GUID"];
    for (char& c : rpId) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // Builds the saved text with its CRLF line ends: the identifier in capitals, then the recovery
    // key. That hasId is set shows the identifier was picked up as well as the key.
    Secret("BitLocker Drive Encryption recovery key\r\n\r\nIdentifier:\r\n\r\n\t" + rpId +
               "\r\n\r\nRecovery Key:\r\n\r\n\t" + fields["RP"] + "\r\n",
           secret);
    EXPECT_TRUE(secret.hasId);
  }
  UnlockAttempt attempt;
  // No secret at all is passed for the clear key; the other kinds pass the one filled in above.
  ASSERT_EQ(UnlockBitLocker(volume, kind.empty() ? nullptr : &secret, attempt), UnlockOutcome::kOpened)
      << volume.Reason();
  EXPECT_EQ(attempt.by, test.by);
  // The field naming the protector that must have opened the volume. TXT falls through to the
  // recovery key's, as it carries the same key.
  const std::string opener = kind == "PW" ? "PW_VMK_GUID" : kind == "BEK" ? "SK_VMK_GUID" : kind.empty() ? "CLEARKEY_VMK_GUID" : "RP_VMK_GUID";
  GuidText(volume.Protector(attempt.protector).id, id);
  EXPECT_EQ(Lower(id), fields[opener]);
  // A recovery key or password must cost exactly one stretch, and a startup key or clear key none,
  // so a second derivation would show here.
  EXPECT_EQ(attempt.stretches, kind == "RP" || kind == "PW" || kind == "TXT" ? 1u : 0u);

  const ByteSource view = volume.Source();
  EXPECT_EQ(view.alignment, test.sectorSize);
  EXPECT_EQ(view.size, file.Source().size);
  EXPECT_EQ(ViewHash(view), fields["SHA256SUM"]);
  // Each sector of the view read once from below, in two reads a request
  // at most: the hidden areas are read and blanked, never skipped around.
  EXPECT_LE(file.BytesRead() - metadataBytes, view.size);
  // ViewHash makes one request for each started MiB, and the division rounds up: 100 MiB and one
  // sector make 101 requests, so at most 202 reads. Hashing the view a second time would break
  // both limits.
  EXPECT_LE(file.Reads() - metadataReads, 2 * ((view.size + (1 << 20) - 1) >> 20));
}

// The process's locked memory in KiB, as the kernel counts it.
std::uint64_t LockedKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 tests for a prefix. "VmLck:" is six characters; stoull skips the blanks
    // after it and stops before the unit.
    if (line.rfind("VmLck:", 0) == 0) return std::stoull(line.substr(6));
  }
  ADD_FAILURE() << "/proc/self/status has no VmLck";
  return 0;
}

// Once unlocked, the volume key is in memory that is never swapped out,
// for as long as the volume lives, and no longer.
TEST(WindowsVolumeKeyTest, IsLockedInMemoryWhileTheVolumeLives) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's mlock locks nothing (it says mlock is not supported, and succeeds)";
#endif
  // The process may hold locked memory already, so the later counts are compared with this one and
  // not with zero.
  const std::uint64_t before = LockedKiB();
  {
    // Declared before the volume and so destroyed after it, which keeps the source open for as
    // long as the volume can read from it.
    PosixFile file;
    ASSERT_EQ(file.Open((kImages + "/bitlk-aes-xts-128-clearkey-only.img").c_str(), false), 0);
    BitLockerVolume volume;
    ASSERT_EQ(volume.Open(file.Source()), BitLockerResult::kOk) << volume.Reason();
    EXPECT_EQ(LockedKiB(), before) << "nothing is locked before there is a key";
    UnlockAttempt attempt;
    ASSERT_EQ(UnlockBitLocker(volume, nullptr, attempt), UnlockOutcome::kOpened) << volume.Reason();
    // Only growth is checked: the kernel locks whole pages, so the amount depends on page size and
    // not just on key size.
    EXPECT_GT(LockedKiB(), before);
  }
  EXPECT_EQ(LockedKiB(), before);
}

// Each pair of image and secret occurs once, which the generated test names rely on to be unique.
const WindowsVolumeCase kCases[] = {
    {"bitlk-aes-xts-128", "RP", UnlockedBy::kRecoveryKey, METHOD_XTS_AES_128, 512, BitLockerKind::kWindows},
    {"bitlk-aes-xts-128", "PW", UnlockedBy::kPassword, METHOD_XTS_AES_128, 512, BitLockerKind::kWindows},
    {"bitlk-aes-xts-128", "TXT", UnlockedBy::kRecoveryKey, METHOD_XTS_AES_128, 512, BitLockerKind::kWindows},
    {"bitlk-aes-cbc-128", "RP", UnlockedBy::kRecoveryKey, METHOD_AES_CBC_128, 512, BitLockerKind::kWindows},
    {"bitlk-aes-cbc-128", "PW", UnlockedBy::kPassword, METHOD_AES_CBC_128, 512, BitLockerKind::kWindows},
    {"bitlk-aes-cbc-elephant-128", "RP", UnlockedBy::kRecoveryKey, METHOD_AES_CBC_128_DIFFUSER, 512,
     BitLockerKind::kWindows},
    {"bitlk-aes-cbc-elephant-128", "PW", UnlockedBy::kPassword, METHOD_AES_CBC_128_DIFFUSER, 512,
     BitLockerKind::kWindows},
    {"bitlk-aes-xts-128-4k", "RP", UnlockedBy::kRecoveryKey, METHOD_XTS_AES_128, 4096, BitLockerKind::kWindows},
    {"bitlk-aes-xts-128-4k", "PW", UnlockedBy::kPassword, METHOD_XTS_AES_128, 4096, BitLockerKind::kWindows},
    {"bitlk-togo-aes-xts-128", "RP", UnlockedBy::kRecoveryKey, METHOD_XTS_AES_128, 512, BitLockerKind::kToGo},
    {"bitlk-togo-aes-xts-128", "PW", UnlockedBy::kPassword, METHOD_XTS_AES_128, 512, BitLockerKind::kToGo},
    {"bitlk-aes-xts-128-startup-key", "BEK", UnlockedBy::kStartupKey, METHOD_XTS_AES_128, 512,
     BitLockerKind::kWindows},
    {"bitlk-aes-xts-128-startup-key", "RP", UnlockedBy::kRecoveryKey, METHOD_XTS_AES_128, 512,
     BitLockerKind::kWindows},
    {"bitlk-aes-xts-128-clearkey-only", "", UnlockedBy::kClearKey, METHOD_XTS_AES_128, 512, BitLockerKind::kWindows},
};

INSTANTIATE_TEST_SUITE_P(Images, WindowsVolumeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<WindowsVolumeCase>& param) {
                           // Test names may hold only letters, digits and underscores, and the
                           // empty secret needs a word of its own: "bitlk-aes-xts-128-4k" with
                           // "PW" becomes bitlk_aes_xts_128_4k_PW.
                           std::string name = std::string(param.param.image) + "_" +
                                              (param.param.secret[0] != 0 ? param.param.secret : "clear_key");
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
