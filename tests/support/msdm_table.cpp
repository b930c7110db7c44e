// The table's layout and its checksum.
#include "msdm_table.h"

#include <cstring>

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void FixChecksum(std::vector<std::uint8_t>& table) {
  table[9] = 0;
  std::uint8_t sum = 0;
  for (std::uint8_t byte : table) sum = static_cast<std::uint8_t>(sum + byte);
  table[9] = static_cast<std::uint8_t>(0x100 - sum);
}

std::vector<std::uint8_t> MsdmTable(const std::string& key, const std::string& oemId, std::size_t extra) {
  std::vector<std::uint8_t> table(56 + key.size() + extra, 0);
  std::memcpy(&table[0], "MSDM", 4);
  Put32(table, 4, static_cast<std::uint32_t>(table.size()));
  table[8] = 3;  // revision
  std::string paddedId = oemId;
  paddedId.resize(6, ' ');
  std::memcpy(&table[10], paddedId.data(), 6);
  std::memcpy(&table[16], "SLIC-MPC", 8);
  Put32(table, 24, 1);
  std::memcpy(&table[28], "ACPI", 4);
  Put32(table, 32, 0x00040000);
  Put32(table, 36, 1);  // version
  Put32(table, 44, 1);  // data type: a product key
  Put32(table, 52, static_cast<std::uint32_t>(key.size()));
  std::memcpy(&table[56], key.data(), key.size());
  FixChecksum(table);
  return table;
}
