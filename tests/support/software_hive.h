// Test SOFTWARE hives laid out record by record with RecordHiveBuilder:
// the path Microsoft\Windows NT\CurrentVersion with its values, each key
// among a few siblings, in the subkey list kind asked for; and the offsets
// of every record on the path, for tests that damage one of them.
#ifndef DPID2KEY_TESTS_SOFTWARE_HIVE_H
#define DPID2KEY_TESTS_SOFTWARE_HIVE_H

#include <cstdint>
#include <string>
#include <vector>

// A value of CurrentVersion beside DigitalProductId.
struct OtherValue {
  std::string name;
  std::uint32_t type;
  std::vector<std::uint8_t> bytes;
};

// The bytes of a REG_SZ value: `text` (ASCII or UTF-8) in UTF-16LE, and a
// zero unless `terminated` is false.
std::vector<std::uint8_t> Utf16(const std::string& text, bool terminated = true);

// The bytes of a REG_DWORD value.
std::vector<std::uint8_t> Dword(std::uint32_t number);

struct SoftwareLayout {
  const char* listKind = "lh";  // li, lf or lh, at every level
  bool index = false;           // each list split in two leaves under an ri index
  std::string path[3] = {"Microsoft", "Windows NT", "CurrentVersion"};
  bool asciiNames = true;  // key and value names one byte a character, else UTF-16LE
  std::string valueName = "DigitalProductId";
  std::uint32_t valueType = 3;  // REG_BINARY
  std::vector<std::uint8_t> value;
  bool bigData = true;  // values above 16344 bytes as big data
  std::uint32_t minorVersion = 5;
  std::string currentBuild;  // a CurrentBuild value, when not empty
  std::vector<OtherValue> otherValues = {{"ProductName", 1, Utf16("Windows 10 Pro")},
                                         {"EditionID", 1, Utf16("Professional")}};
  // Values (the other values or CurrentBuild, by name) that are there but
  // cannot be read: their data lies beyond the file.
  std::vector<std::string> unreadable = {};
  std::uint32_t secondarySequence = 1;
  std::size_t fillerAfter = 0;  // bytes of cells after the path's records
};

// Cell offsets of the records on the path.
struct SoftwareRecords {
  std::uint32_t root, rootList, microsoft, microsoftList, windowsNt, windowsNtList, currentVersion, valueList, value;
};

struct SoftwareHive {
  std::vector<std::uint8_t> file;
  SoftwareRecords records;
};

SoftwareHive BuildSoftwareHive(const SoftwareLayout& layout);

#endif
