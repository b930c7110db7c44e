// The sample installation's values, as a hive and as a registry file.
#include "sample_installation.h"

#include <cstdio>
#include <string>

#include "key_field.h"
#include "software_hive.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Windows 11 keeps the ProductName of Windows 10; the programs name it by
// its build.
constexpr char kProductId[] = "00330-80000-00000-AA123";
constexpr char kProductName[] = "Windows 10 Pro";
constexpr char kEditionId[] = "Professional";
constexpr char kDisplayVersion[] = "23H2";
constexpr char kBuild[] = "22631";
constexpr std::uint32_t kRevision = 2861;
constexpr std::uint32_t kInstallDate = 1696161600;  // 2023-10-01 12:00:00 UTC

Bytes SampleValue() {
  Bytes value = ProductIdBlob(3, 164, 52, EncodeKeyField(SAMPLE_KEY));
  PutProductId(value, kProductId);
  return value;
}

}  // namespace

std::vector<std::uint8_t> SampleHive() {
  SoftwareLayout layout;
  layout.value = SampleValue();
  layout.currentBuild = kBuild;
  layout.otherValues = {{"ProductName", 1, Utf16(kProductName)},
                        {"EditionID", 1, Utf16(kEditionId)},
                        {"DisplayVersion", 1, Utf16(kDisplayVersion)},
                        {"UBR", 4, Dword(kRevision)},
                        {"InstallDate", 4, Dword(kInstallDate)}};
  return BuildSoftwareHive(layout).file;
}

std::vector<std::uint8_t> SampleRegistryFile() {
  char number[16];
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                     "\"DigitalProductId\"=hex:";
  const Bytes value = SampleValue();
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::snprintf(number, sizeof number, "%s%02x", i == 0 ? "" : ",", value[i]);
    text += number;
  }
  text += std::string("\r\n\"ProductName\"=\"") + kProductName + "\"\r\n\"EditionID\"=\"" + kEditionId +
          "\"\r\n\"DisplayVersion\"=\"" + kDisplayVersion + "\"\r\n\"CurrentBuild\"=\"" + kBuild + "\"\r\n";
  std::snprintf(number, sizeof number, "%08x", kRevision);
  text += std::string("\"UBR\"=dword:") + number + "\r\n";
  std::snprintf(number, sizeof number, "%08x", kInstallDate);
  text += std::string("\"InstallDate\"=dword:") + number + "\r\n";
  Bytes file = Utf16(text, false);
  file.insert(file.begin(), {0xFF, 0xFE});
  return file;
}
