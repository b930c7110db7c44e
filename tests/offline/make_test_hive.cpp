// Writes a test SOFTWARE hive, for the checks that run the offline program
// beside the Windows one:
//   make_test_hive OUT [--value TYPE HEX] [--current-build TEXT] [--sz NAME TEXT]...
//                      [--dword NAME NUMBER]... [--no-current-version]
// Without --value the hive has no DigitalProductId; with --no-current-version
// it has no Microsoft\Windows NT\CurrentVersion key at all. --sz and --dword
// add other values (TEXT in ASCII); without any, ProductName is
// "Windows 10 Pro".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "hivex_hive_writer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: make_test_hive OUT [--value TYPE HEX] [--current-build TEXT] [--sz NAME TEXT]... "
                 "[--dword NAME NUMBER]... [--no-current-version]\n");
    return 2;
  }
  HiveContents contents;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--value") == 0 && i + 2 < argc) {
      HiveContents::Value value{static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)), {}};
      const std::string hex = argv[i + 2];
      for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        value.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
      }
      contents.digitalProductId = value;
      i += 2;
    } else if (std::strcmp(argv[i], "--current-build") == 0 && i + 1 < argc) {
      contents.currentBuild = argv[++i];
    } else if (std::strcmp(argv[i], "--sz") == 0 && i + 2 < argc) {
      contents.otherValues.emplace_back(argv[i + 1], HiveContents::Value{1, RegSz(argv[i + 2])});
      i += 2;
    } else if (std::strcmp(argv[i], "--dword") == 0 && i + 2 < argc) {
      const std::uint32_t number = static_cast<std::uint32_t>(std::strtoul(argv[i + 2], nullptr, 0));
      contents.otherValues.emplace_back(
          argv[i + 1], HiveContents::Value{4, {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                                               static_cast<std::uint8_t>(number >> 16),
                                               static_cast<std::uint8_t>(number >> 24)}});
      i += 2;
    } else if (std::strcmp(argv[i], "--no-current-version") == 0) {
      contents.currentVersion = false;
    } else {
      std::fprintf(stderr, "make_test_hive: unexpected %s\n", argv[i]);
      return 2;
    }
  }
  try {
    WriteHivexHive(argv[1], contents);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_test_hive: %s\n", e.what());
    return 1;
  }
  return 0;
}
