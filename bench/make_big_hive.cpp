// Writes a SOFTWARE-like hive of about SIZE megabytes (default 160) for the
// benchmark of the offline program:
//   make_big_hive OUT [SIZE]
// Most of it is filler keys with values of a few kilobytes, as Classes holds
// in a real hive. The records on the way to DigitalProductId are spread
// over the file, as a hive that Windows has written for years has them, and
// Microsoft holds several hundred subkeys. hivex opens the result.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "key_field.h"
#include "record_hive_builder.h"

namespace {

using Entries = std::vector<std::pair<std::uint32_t, std::string>>;

std::vector<std::uint8_t> Utf16(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (char c : text) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// `count` keys named PREFIX0, PREFIX1, ..., each with `values` values of
// `valueBytes` bytes.
Entries Filler(RecordHiveBuilder& hive, const std::string& prefix, int count, int values, std::size_t valueBytes) {
  Entries keys;
  std::vector<std::uint8_t> data(valueBytes);
  for (int k = 0; k < count; ++k) {
    std::vector<std::uint32_t> cells;
    for (int v = 0; v < values; ++v) {
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(k * 31 + v * 7 + i);
      cells.push_back(hive.Value("Value" + std::to_string(v), 3, data));
    }
    const std::string name = prefix + std::to_string(k);
    const std::uint32_t list = values > 0 ? hive.ValueList(cells) : kNoCell;
    keys.emplace_back(hive.Key(name, true, 0, kNoCell, static_cast<std::uint32_t>(values), list), name);
  }
  return keys;
}

std::uint32_t Parent(RecordHiveBuilder& hive, const std::string& name, const Entries& children) {
  const std::uint32_t list = hive.List("lh", children);
  return hive.Key(name, true, static_cast<std::uint32_t>(children.size()), list);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_big_hive OUT [SIZE-IN-MB]\n");
    return 2;
  }
  const long megabytes = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 160;
  // Each filler key holds 4 values of 2 KB, some 12 KB with its records and
  // the room the bins leave.
  const int fillerKeys = static_cast<int>(megabytes * 1024 * 1024 / 12000 / 2);
  RecordHiveBuilder hive;

  Entries classes = Filler(hive, "Class", fillerKeys, 4, 2000);

  // CurrentVersion and its values, early in the file.
  std::vector<std::uint32_t> values;
  Entries windowsNt = Filler(hive, "Setting", 20, 1, 40);
  for (const char* name : {"ProductName", "EditionID", "InstallationType", "RegisteredOwner", "SystemRoot"}) {
    values.push_back(hive.Value(name, 1, Utf16(name)));
  }
  std::vector<std::uint8_t> productId = ProductIdBlob(3, 164, 52, EncodeKeyField("RF6NJ-7299F-63MVX-GGP2G-G8VMC"));
  values.push_back(hive.Value("DigitalProductId", 3, productId));
  values.push_back(hive.Value("DigitalProductId4", 3, std::vector<std::uint8_t>(1272, 0x44)));
  values.push_back(hive.Value("CurrentBuild", 1, Utf16("19045")));
  values.push_back(hive.Value("CurrentBuildNumber", 1, Utf16("19045")));
  for (int i = 0; i < 30; ++i) values.push_back(hive.Value("Other" + std::to_string(i), 4, {1, 0, 0, 0}));
  windowsNt.emplace_back(hive.Key("CurrentVersion", true, 0, kNoCell, static_cast<std::uint32_t>(values.size()),
                                  hive.ValueList(values)),
                         "CurrentVersion");

  // Half the filler between the path's records.
  Entries more = Filler(hive, "Interface", fillerKeys, 4, 2000);
  Entries microsoft = Filler(hive, "Component", 600, 1, 200);
  microsoft.emplace_back(Parent(hive, "Windows NT", windowsNt), "Windows NT");

  Entries root;
  root.emplace_back(Parent(hive, "Classes", classes), "Classes");
  root.emplace_back(Parent(hive, "Interfaces", more), "Interfaces");
  root.emplace_back(Parent(hive, "Microsoft", microsoft), "Microsoft");
  for (const char* name : {"Clients", "Policies", "RegisteredApplications", "WOW6432Node"}) {
    root.emplace_back(hive.Key(name), name);
  }
  const std::vector<std::uint8_t> file = hive.File(Parent(hive, "ROOT", root));

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) {
    std::fprintf(stderr, "make_big_hive: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu bytes\n", argv[1], file.size());
  return 0;
}
