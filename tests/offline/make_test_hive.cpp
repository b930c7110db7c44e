// Writes a test SOFTWARE hive, for the checks that run the offline program
// beside the Windows one:
//   make_test_hive OUT [--value TYPE HEX] [--current-build TEXT] [--sz NAME TEXT]...
//                      [--dword NAME NUMBER]... [--no-current-version] [--dirty-with HEX LOG]
// Without --value the hive has no DigitalProductId; with --no-current-version
// it has no Microsoft\Windows NT\CurrentVersion key at all. --sz and --dword
// add other values (TEXT in ASCII); without any, ProductName is
// "Windows 10 Pro". --dirty-with leaves the hive dirty, as Windows leaves it
// when it dies in a write, and writes beside it the log LOG (a file name,
// such as SOFTWARE.LOG1) in the new format, whose one entry gives the value
// the bytes HEX (as many as --value's).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <fstream>
#include <iterator>
#include <vector>

#include "hive_log_writer.h"
#include "hivex_hive_writer.h"

namespace {

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The hive already written at `out`, made dirty at 3/2, and the log
// `logName` beside it whose entry 2 turns the hive into one written with
// `newer`.
void MakeDirty(const std::string& out, const HiveContents& newer, const std::string& logName) {
  WriteHivexHive(out + ".newer", newer);
  const std::vector<std::uint8_t> after = ReadBytes(out + ".newer");
  std::remove((out + ".newer").c_str());
  std::vector<std::uint8_t> hive = ReadBytes(out);
  const std::vector<LogPage> pages = ChangedPages(hive, after);
  SetTimestamp(hive, 0x01D9A1B2C3D4E5F6);
  SetSequences(hive, 3, 2);
  LogEntry entry;
  entry.sequence = 2;
  entry.pages = pages;
  entry.alignment = 4096;
  WriteBytes(out, hive);
  const std::size_t slash = out.rfind('/');
  WriteBytes(out.substr(0, slash == std::string::npos ? 0 : slash + 1) + logName,
             NewFormatLog(hive, LogBase(2), {entry}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: make_test_hive OUT [--value TYPE HEX] [--current-build TEXT] [--sz NAME TEXT]... "
                 "[--dword NAME NUMBER]... [--no-current-version]\n");
    return 2;
  }
  HiveContents contents;
  std::vector<std::uint8_t> newerValue;
  std::string logName;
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
      contents.otherValues.emplace_back(argv[i + 1], HiveContents::Value{4,
                                                                         {static_cast<std::uint8_t>(number),
                                                                          static_cast<std::uint8_t>(number >> 8),
                                                                          static_cast<std::uint8_t>(number >> 16),
                                                                          static_cast<std::uint8_t>(number >> 24)}});
      i += 2;
    } else if (std::strcmp(argv[i], "--dirty-with") == 0 && i + 2 < argc) {
      newerValue = FromHex(argv[i + 1]);
      logName = argv[i + 2];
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
    if (!logName.empty() && contents.digitalProductId) {
      HiveContents newer = contents;
      newer.digitalProductId->bytes = newerValue;
      MakeDirty(argv[1], newer, logName);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_test_hive: %s\n", e.what());
    return 1;
  }
  return 0;
}
