// Test hives written through hivex, the way another program writes them:
// an empty registry hive written from nothing, then grown with hivex's
// write API into the SOFTWARE hive of a made-up installation.
#ifndef DPID2KEY_TESTS_HIVEX_HIVE_WRITER_H
#define DPID2KEY_TESTS_HIVEX_HIVE_WRITER_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The bytes of the smallest hive hivex opens: a base block and one bin
// holding a root key with no subkeys or values.
std::vector<std::uint8_t> EmptyHive();

// What a test SOFTWARE hive holds below Microsoft\Windows NT\CurrentVersion.
struct HiveContents {
  struct Value {
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
  };
  bool currentVersion = true;               // false: no CurrentVersion key at all
  std::optional<Value> digitalProductId;    // absent: no such value
  std::optional<std::string> currentBuild;  // REG_SZ strings, when present
  std::optional<std::string> currentBuildNumber;
  // Other values beside them, by name; without any, ProductName is
  // "Windows 10 Pro".
  std::vector<std::pair<std::string, Value>> otherValues = {};
};

// Writes a hive with `contents` to `path`; throws std::runtime_error when
// hivex refuses.
void WriteHivexHive(const std::string& path, const HiveContents& contents);

// A REG_SZ value's bytes: UTF-16LE with its terminating zero.
std::vector<std::uint8_t> RegSz(const std::string& ascii);

#endif
