// Test helpers that lay out product id values: the key field for a given
// key text, and a whole value around it.
#ifndef DPID2KEY_TESTS_KEY_FIELD_H
#define DPID2KEY_TESTS_KEY_FIELD_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using KeyField = std::array<std::uint8_t, 15>;

// The key field that holds `key` ("XXXXX-XXXXX-XXXXX-XXXXX-XXXXX"). A key
// with an "N" gets its position as the leading digit and the N flag set.
KeyField EncodeKeyField(const std::string& key);

// A product id value of `size` bytes: version word `version` at byte 4, a
// non-zero word at bytes 8 to 11, and `field` at `keyOffset` (as far as it
// fits). Other bytes are a fixed filler pattern.
std::vector<std::uint8_t> ProductIdBlob(std::uint16_t version, std::size_t size, std::uint64_t keyOffset,
                                        const KeyField& field);

// Writes `id` as the value's product id from byte 8, as its layout (the
// version word) holds it: ASCII and a zero byte for version 3, UTF-16LE and a
// zero character for any other.
void PutProductId(std::vector<std::uint8_t>& value, const std::string& id);

#endif
