// The SOFTWARE hive of a made-up installation, written through hivex.
#include "hivex_hive_writer.h"

#include <hivex.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

constexpr std::size_t kBaseBlock = 4096;
constexpr std::size_t kBin = 4096;

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutText(std::vector<std::uint8_t>& bytes, std::size_t at, const char* text) {
  std::memcpy(&bytes[at], text, std::strlen(text));
}

}  // namespace

std::vector<std::uint8_t> EmptyHive() {
  std::vector<std::uint8_t> hive(kBaseBlock + kBin, 0);
  constexpr std::uint32_t kRootCell = 0x20;
  const char* rootName = "ROOT";
  const std::size_t rootName_length = std::strlen(rootName);
  // Cell sizes count their own size field and are multiples of 8.
  const std::uint32_t rootSize = static_cast<std::uint32_t>((4 + 0x4C + rootName_length + 7) & ~std::size_t{7});
  const std::uint32_t securityCell = kRootCell + rootSize;
  constexpr std::uint32_t kDescriptorSize = 20;
  const std::uint32_t securitySize = (4 + 0x14 + kDescriptorSize + 7) & ~std::uint32_t{7};
  const std::uint32_t freeCell = securityCell + securitySize;

  // Base block.
  PutText(hive, 0x000, "regf");
  Put32(hive, 0x004, 1);
  Put32(hive, 0x008, 1);
  Put32(hive, 0x014, 1);
  Put32(hive, 0x018, 3);
  Put32(hive, 0x01C, 0);
  Put32(hive, 0x020, 1);
  Put32(hive, 0x024, kRootCell);
  Put32(hive, 0x028, kBin);
  Put32(hive, 0x02C, 1);
  const char* fileName = "SOFTWARE";
  for (std::size_t i = 0; fileName[i] != 0; ++i) hive[0x030 + 2 * i] = static_cast<std::uint8_t>(fileName[i]);
  std::uint32_t checksum = 0;
  for (std::size_t at = 0; at < 0x1FC; at += 4) {
    checksum ^= static_cast<std::uint32_t>(hive[at] | hive[at + 1] << 8 | hive[at + 2] << 16 | hive[at + 3] << 24);
  }
  Put32(hive, 0x1FC, checksum);

  // The bin.
  const std::size_t bin = kBaseBlock;
  PutText(hive, bin, "hbin");
  Put32(hive, bin + 4, 0);
  Put32(hive, bin + 8, kBin);

  // Root key: negative size, the cell is in use.
  std::size_t cell = bin + kRootCell;
  Put32(hive, cell, static_cast<std::uint32_t>(-static_cast<std::int32_t>(rootSize)));
  const std::size_t nk = cell + 4;
  PutText(hive, nk + 0x00, "nk");
  Put16(hive, nk + 0x02, 0x2C);
  Put32(hive, nk + 0x10, 0xFFFFFFFF);
  Put32(hive, nk + 0x1C, 0xFFFFFFFF);
  Put32(hive, nk + 0x20, 0xFFFFFFFF);
  Put32(hive, nk + 0x28, 0xFFFFFFFF);
  Put32(hive, nk + 0x2C, securityCell);
  Put32(hive, nk + 0x30, 0xFFFFFFFF);
  Put16(hive, nk + 0x48, static_cast<std::uint16_t>(rootName_length));
  PutText(hive, nk + 0x4C, rootName);

  // Security: the only one, so both links point at itself.
  cell = bin + securityCell;
  Put32(hive, cell, static_cast<std::uint32_t>(-static_cast<std::int32_t>(securitySize)));
  const std::size_t sk = cell + 4;
  PutText(hive, sk + 0x00, "sk");
  Put32(hive, sk + 0x04, securityCell);
  Put32(hive, sk + 0x08, securityCell);
  Put32(hive, sk + 0x0C, 1);
  Put32(hive, sk + 0x10, kDescriptorSize);
  hive[sk + 0x14] = 1;             // revision
  Put16(hive, sk + 0x16, 0x8000);  // self-relative

  // The rest of the bin is one free cell.
  Put32(hive, bin + freeCell, kBin - freeCell);
  return hive;
}

std::vector<std::uint8_t> RegSz(const std::string& ascii) {
  std::vector<std::uint8_t> bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

void WriteHivexHive(const std::string& path, const HiveContents& contents) {
  {
    const std::vector<std::uint8_t> empty = EmptyHive();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(empty.data()), static_cast<std::streamsize>(empty.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
  }
  hive_h* hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  if (hive == nullptr) throw std::runtime_error("hivex cannot open the empty hive " + path);

  hive_node_h node = hivex_root(hive);
  const char* names[] = {"Microsoft", "Windows NT", "CurrentVersion"};
  const std::size_t depth = contents.currentVersion ? 3 : 2;
  for (std::size_t i = 0; i < depth && node != 0; ++i) node = hivex_node_add_child(hive, node, names[i]);

  std::vector<std::pair<std::string, HiveContents::Value>> values;
  if (contents.digitalProductId) values.emplace_back("DigitalProductId", *contents.digitalProductId);
  if (contents.currentBuild) values.emplace_back("CurrentBuild", HiveContents::Value{1, RegSz(*contents.currentBuild)});
  if (contents.currentBuildNumber) {
    values.emplace_back("CurrentBuildNumber", HiveContents::Value{1, RegSz(*contents.currentBuildNumber)});
  }
  if (contents.otherValues.empty()) {
    values.emplace_back("ProductName", HiveContents::Value{1, RegSz("Windows 10 Pro")});
  }
  for (const auto& [name, value] : contents.otherValues) values.emplace_back(name, value);
  std::vector<hive_set_value> set;
  for (auto& [name, value] : values) {
    set.push_back({name.data(), static_cast<hive_type>(value.type), value.bytes.size(),
                   reinterpret_cast<char*>(value.bytes.data())});
  }
  const bool ok = node != 0 &&
                  (!contents.currentVersion || hivex_node_set_values(hive, node, set.size(), set.data(), 0) == 0) &&
                  hivex_commit(hive, nullptr, 0) == 0;
  hivex_close(hive);
  if (!ok) throw std::runtime_error("hivex cannot fill " + path);
}
