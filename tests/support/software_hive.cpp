// The path's keys among their siblings, in the list kind asked for.
#include "software_hive.h"

#include <algorithm>
#include <utility>

#include "record_hive_builder.h"

namespace {

using Entries = std::vector<std::pair<std::uint32_t, std::string>>;

// The subkey list of `keys`, as `layout` asks: one leaf, or two under an ri.
std::uint32_t SubkeyList(RecordHiveBuilder& hive, const SoftwareLayout& layout, Entries keys) {
  // Windows keeps lists sorted by name; the reader must not rely on it.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (!layout.index) return hive.List(layout.listKind, keys);
  const std::size_t half = keys.size() / 2;
  const std::uint32_t first =
      hive.List(layout.listKind, Entries(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(half)));
  const std::uint32_t second =
      hive.List(layout.listKind, Entries(keys.begin() + static_cast<std::ptrdiff_t>(half), keys.end()));
  return hive.Index({first, second});
}

// A key among siblings that hold nothing, in one subkey list.
Entries WithSiblings(RecordHiveBuilder& hive, std::uint32_t key, const std::string& name,
                     std::initializer_list<const char*> siblings) {
  Entries entries{{key, name}};
  for (const char* sibling : siblings) entries.emplace_back(hive.Key(sibling), sibling);
  return entries;
}

}  // namespace

std::vector<std::uint8_t> Utf16(const std::string& text, bool terminated) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size();) {
    // UTF-8 in, one code point at a time.
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t point = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k)
      point = point << 6 | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(length);
    auto unit = [&](std::uint32_t u) {
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)});
    };
    if (point >= 0x10000) {
      unit(0xD800 + ((point - 0x10000) >> 10));
      unit(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      unit(point);
    }
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

std::vector<std::uint8_t> Dword(std::uint32_t number) {
  return {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
          static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
}

SoftwareHive BuildSoftwareHive(const SoftwareLayout& layout) {
  RecordHiveBuilder hive(layout.minorVersion);
  SoftwareRecords records{};
  const bool ascii = layout.asciiNames;

  std::vector<std::uint32_t> values;
  std::vector<std::uint32_t> unreadable;
  const auto damaged = [&layout, &unreadable](const std::string& name, std::uint32_t cell) {
    if (std::find(layout.unreadable.begin(), layout.unreadable.end(), name) != layout.unreadable.end()) {
      unreadable.push_back(cell);
    }
    return cell;
  };
  for (std::size_t i = 0; i < layout.otherValues.size(); ++i) {
    const OtherValue& other = layout.otherValues[i];
    values.push_back(damaged(other.name, hive.Value(other.name, other.type, other.bytes)));
    if (i == 0) {
      records.value = hive.Value(layout.valueName, layout.valueType, layout.value, ascii, layout.bigData);
      values.push_back(records.value);
    }
  }
  if (layout.otherValues.empty()) {
    records.value = hive.Value(layout.valueName, layout.valueType, layout.value, ascii, layout.bigData);
    values.push_back(records.value);
  }
  if (!layout.currentBuild.empty()) {
    values.push_back(damaged("CurrentBuild", hive.Value("CurrentBuild", 1, Utf16(layout.currentBuild))));
  }
  records.valueList = hive.ValueList(values);
  records.currentVersion =
      hive.Key(layout.path[2], ascii, 0, kNoCell, static_cast<std::uint32_t>(values.size()), records.valueList);

  Entries level = WithSiblings(hive, records.currentVersion, layout.path[2], {"AeDebug", "Winlogon", "Fonts"});
  records.windowsNtList = SubkeyList(hive, layout, level);
  records.windowsNt = hive.Key(layout.path[1], ascii, static_cast<std::uint32_t>(level.size()), records.windowsNtList);

  level = WithSiblings(hive, records.windowsNt, layout.path[1],
                       {"Windows", "Windows Defender", "Cryptography", "WindowsUpdate", "Wisp"});
  records.microsoftList = SubkeyList(hive, layout, level);
  records.microsoft = hive.Key(layout.path[0], ascii, static_cast<std::uint32_t>(level.size()), records.microsoftList);

  level = WithSiblings(hive, records.microsoft, layout.path[0], {"Classes", "Clients", "Policies", "WOW6432Node"});
  records.rootList = SubkeyList(hive, layout, level);
  records.root = hive.Key("ROOT", true, static_cast<std::uint32_t>(level.size()), records.rootList);

  for (std::size_t filled = 0; filled < layout.fillerAfter; filled += 2048) {
    hive.Cell(std::vector<std::uint8_t>(2044, 0xF1));
  }
  std::vector<std::uint8_t> file = hive.File(records.root, layout.secondarySequence);
  for (const std::uint32_t cell : unreadable) {
    // The data size without the flag of data kept in the record, and the
    // data's cell far beyond the file.
    const std::size_t record = RecordHiveBuilder::RecordAt(cell);
    file[record + 7] &= 0x7F;
    PutLe(file, record + 8, 0x7FFFFFF0, 4);
  }
  return {file, records};
}
