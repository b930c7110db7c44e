// Writes the sample installation that scripts/run.sh shows the programs on,
// and that the README's examples are checked against: a made-up Windows 11
// Pro 23H2 (build 22631.2861) whose DigitalProductId holds the public
// default installation key of its edition, which is nobody's license.
//   make_sample_hive HIVE        its SOFTWARE hive
//   make_sample_hive --reg FILE  the same values as a registry file for
//                                Wine's reg import (UTF-16, as regedit
//                                writes them)
// The sample is written here alone, so that the hive and the Wine prefix's
// registry hold the same. It is laid out record by record, without hivex,
// so that a first run needs none of the tests' packages.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "key_field.h"
#include "software_hive.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Windows 11 keeps the ProductName of Windows 10; the programs name it by
// its build.
constexpr char kKey[] = "VK7JG-NPHTM-C97JM-9MPGT-3V66T";  // Windows 11 Pro's public default installation key
constexpr char kProductId[] = "00330-80000-00000-AA123";
constexpr char kProductName[] = "Windows 10 Pro";
constexpr char kEditionId[] = "Professional";
constexpr char kDisplayVersion[] = "23H2";
constexpr char kBuild[] = "22631";
constexpr std::uint32_t kRevision = 2861;
constexpr std::uint32_t kInstallDate = 1696161600;  // 2023-10-01 12:00:00 UTC

Bytes SampleValue() {
  Bytes value = ProductIdBlob(3, 164, 52, EncodeKeyField(kKey));
  PutProductId(value, kProductId);
  return value;
}

bool WriteFile(const char* path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

Bytes Hive() {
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

// The values as regedit's text, in UTF-16LE after its byte order mark.
Bytes RegistryFile() {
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

}  // namespace

int main(int argc, char** argv) {
  const bool reg = argc == 3 && std::strcmp(argv[1], "--reg") == 0;
  if (!reg && argc != 2) {
    std::fprintf(stderr, "usage: make_sample_hive HIVE | make_sample_hive --reg FILE\n");
    return 2;
  }
  const char* out = argv[argc - 1];
  if (!WriteFile(out, reg ? RegistryFile() : Hive())) {
    std::fprintf(stderr, "make_sample_hive: %s: cannot write it\n", out);
    return 1;
  }
  return 0;
}
