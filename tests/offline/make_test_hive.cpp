// Writes a test SOFTWARE hive, for the checks that run the offline program
// beside the Windows one:
//   make_test_hive OUT [--value TYPE HEX] [--current-build TEXT] [--sz NAME TEXT]...
//                      [--dword NAME NUMBER]... [--no-current-version] [--dirty-with HEX LOG]
//                      [--dirty] [--unreadable NAME]...
// Without --value the hive has no DigitalProductId; with --no-current-version
// it has no Microsoft\Windows NT\CurrentVersion key at all. --sz and --dword
// add other values (TEXT in ASCII); without any, ProductName is
// "Windows 10 Pro". --dirty-with leaves the hive dirty, as Windows leaves it
// when it dies in a write, and writes beside it the log LOG (a file name,
// such as SOFTWARE.LOG1) in the new format, whose one entry gives the value
// the bytes HEX (as many as --value's); --dirty leaves it dirty without a
// log. --unreadable points the data of the value NAME of CurrentVersion
// beyond the file, so that the value is there but cannot be read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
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

// The hive at `out` with the data of each value named in `names` beyond
// the file: its value record found by its name (hivex writes names in
// ASCII), its data size without the flag of inline data, its data offset
// far beyond the hive bins.
void MakeUnreadable(const std::string& out, const std::vector<std::string>& names) {
  std::vector<std::uint8_t> hive = ReadBytes(out);
  for (const std::string& name : names) {
    bool found = false;
    for (std::size_t at = 4096; at + 0x14 + name.size() <= hive.size(); ++at) {
      const std::size_t length = hive[at + 2] | hive[at + 3] << 8;
      if (hive[at] != 'v' || hive[at + 1] != 'k' || length != name.size() ||
          std::memcmp(&hive[at + 0x14], name.data(), name.size()) != 0) {
        continue;
      }
      hive[at + 7] &= 0x7F;
      const std::uint32_t beyond = 0x7FFFFFF0;
      for (int i = 0; i < 4; ++i)
        hive[at + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(beyond >> (8 * i));
      found = true;
    }
    if (!found) throw std::runtime_error("no value " + name);
  }
  WriteBytes(out, hive);
}

// The hive at `out` made dirty at 3/2, with no log.
void MakeDirtyWithoutLogs(const std::string& out) {
  std::vector<std::uint8_t> hive = ReadBytes(out);
  SetTimestamp(hive, 0x01D9A1B2C3D4E5F6);
  SetSequences(hive, 3, 2);
  WriteBytes(out, hive);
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
  bool dirty = false;
  std::vector<std::string> unreadable;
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
    } else if (std::strcmp(argv[i], "--dirty") == 0) {
      dirty = true;
    } else if (std::strcmp(argv[i], "--unreadable") == 0 && i + 1 < argc) {
      unreadable.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "make_test_hive: unexpected %s\n", argv[i]);
      return 2;
    }
  }
  try {
    WriteHivexHive(argv[1], contents);
    MakeUnreadable(argv[1], unreadable);
    if (dirty) MakeDirtyWithoutLogs(argv[1]);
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
