// Test helper that lays out a firmware key table (the ACPI table MSDM).
#ifndef DPID2KEY_TESTS_MSDM_TABLE_H
#define DPID2KEY_TESTS_MSDM_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

// An MSDM table holding `key` as its data, with `oemId` (padded with spaces
// to 6), `extra` bytes after the key, the length field saying how long it
// is, and a checksum that adds up.
std::vector<std::uint8_t> MsdmTable(const std::string& key, const std::string& oemId = "DELL  ", std::size_t extra = 0);

// Sets the 32-bit little-endian field at `at`.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value);

// Sets byte 9 so that the table's bytes add up to 0 mod 256 again.
void FixChecksum(std::vector<std::uint8_t>& table);

#endif
