#include "text_writer.h"

#include <cstring>

std::size_t DecimalDigits(std::uint64_t number, char (&digits)[21]) noexcept {
  char reversed[20];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  for (std::size_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
  digits[n] = 0;
  return n;
}

TextWriter& TextWriter::Append(const char* text, std::size_t size) noexcept {
  std::size_t room = capacity_ - 1 - used_;
  if (size > room) {
    // Cut before a continuation byte, never inside a character.
    while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
    size = room;
  }
  std::memcpy(text_ + used_, text, size);
  used_ += size;
  text_[used_] = 0;
  return *this;
}

TextWriter& TextWriter::operator<<(const char* text) noexcept { return Append(text, std::strlen(text)); }

TextWriter& TextWriter::operator<<(std::uint64_t number) noexcept {
  char digits[21];
  return Append(digits, DecimalDigits(number, digits));
}
