// The key field's encoding, and the layout of a whole value around it.
#include "key_field.h"

#include <stdexcept>

namespace {

const std::string kSymbols = "BCDFGHJKMPQRTVWXY2346789";

// field = field * 24 + digit, over the little-endian 15-byte number.
void MultiplyAdd(KeyField& field, unsigned digit) {
  unsigned carry = digit;
  for (std::uint8_t& byte : field) {
    const unsigned v = byte * 24u + carry;
    byte = static_cast<std::uint8_t>(v & 0xFF);
    carry = v >> 8;
  }
  if (carry != 0) throw std::logic_error("key does not fit the field");
}

}  // namespace

KeyField EncodeKeyField(const std::string& key) {
  std::vector<unsigned> digits;
  int nPosition = -1;
  for (char c : key) {
    if (c == '-') continue;
    if (c == 'N') {
      nPosition = static_cast<int>(digits.size());
      continue;
    }
    const std::size_t digit = kSymbols.find(c);
    if (digit == std::string::npos) throw std::invalid_argument("not a key symbol: " + key);
    digits.push_back(static_cast<unsigned>(digit));
  }
  if (nPosition >= 0) digits.insert(digits.begin(), static_cast<unsigned>(nPosition));
  if (digits.size() != 25) throw std::invalid_argument("not 25 symbols: " + key);

  KeyField field{};
  for (unsigned digit : digits) MultiplyAdd(field, digit);
  if (nPosition >= 0) field[14] |= 0x08;
  return field;
}

std::vector<std::uint8_t> ProductIdBlob(std::uint16_t version, std::size_t size, std::uint64_t keyOffset,
                                        const KeyField& field) {
  std::vector<std::uint8_t> blob(size);
  for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<std::uint8_t>(0x5A ^ (i * 7));
  const std::uint8_t header[12] = {
      0xA4, 0,    0,    0,   static_cast<std::uint8_t>(version & 0xFF), static_cast<std::uint8_t>(version >> 8), 0, 0,
      0x30, 0x35, 0x34, 0x37};
  for (std::size_t i = 0; i < sizeof header && i < size; ++i) blob[i] = header[i];
  for (std::size_t i = 0; i < field.size() && keyOffset + i < size; ++i) blob[keyOffset + i] = field[i];
  return blob;
}

void PutProductId(std::vector<std::uint8_t>& value, const std::string& id) {
  const bool ascii = value.size() > 5 && value[4] == 3 && value[5] == 0;
  std::size_t at = 8;
  for (std::size_t i = 0; i <= id.size(); ++i) {
    const std::uint8_t c = i < id.size() ? static_cast<std::uint8_t>(id[i]) : 0;
    value.at(at++) = c;
    if (!ascii) value.at(at++) = 0;
  }
}
