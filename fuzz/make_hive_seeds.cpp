// Writes the hive fuzz target's first inputs: hives of every layout the
// reader knows, laid out record by record.
//   make_hive_seeds DIR
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "key_field.h"
#include "software_hive.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_hive_seeds DIR\n");
    return 2;
  }
  const std::vector<std::pair<const char*, std::function<void(SoftwareLayout&)>>> layouts = {
      {"lh", [](SoftwareLayout&) {}},
      {"lf", [](SoftwareLayout& l) { l.listKind = "lf"; }},
      {"li", [](SoftwareLayout& l) { l.listKind = "li"; }},
      {"ri-lh", [](SoftwareLayout& l) { l.index = true; }},
      {"utf16-names", [](SoftwareLayout& l) { l.asciiNames = false; }},
      {"inline",
       [](SoftwareLayout& l) {
         l.value = {1, 2, 3};
       }},
      {"big-data", [](SoftwareLayout& l) { l.value.resize(20000, 0x42); }},
      {"big-data-minor-3", [](SoftwareLayout& l) { l.value.resize(20000, 0x42), l.minorVersion = 3; }},
      {"large-in-one-cell", [](SoftwareLayout& l) { l.value.resize(20000, 0x42), l.bigData = false; }},
      {"dirty", [](SoftwareLayout& l) { l.secondarySequence = 7; }},
  };
  for (const auto& [name, arrange] : layouts) {
    SoftwareLayout layout;
    layout.value = ProductIdBlob(3, 164, 52, EncodeKeyField("7CFYR-2KVTG-W9QXM-H4D36-BJP8T"));
    layout.currentBuild = "19045";
    arrange(layout);
    const std::vector<std::uint8_t> file = BuildSoftwareHive(layout).file;
    std::ofstream out(std::string(argv[1]) + "/seed-hive-" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) return 1;
  }
  return 0;
}
