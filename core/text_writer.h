// TextWriter: builds zero-terminated text in a caller's fixed array, piece
// by piece. What does not fit is cut off, always at a whole character of
// UTF-8, and the text stays terminated.
#ifndef DPID2KEY_TEXT_WRITER_H
#define DPID2KEY_TEXT_WRITER_H

#include <cstddef>
#include <cstdint>

class TextWriter {
 public:
  // Writes into the `capacity` chars at `into` (capacity > 0), starting empty.
  TextWriter(char* into, std::size_t capacity) noexcept : text_(into), capacity_(capacity) { text_[0] = 0; }

  TextWriter& operator<<(const char* text) noexcept;
  TextWriter& operator<<(std::uint64_t number) noexcept;

  // `size` chars of `text`, which need not be terminated.
  TextWriter& Append(const char* text, std::size_t size) noexcept;

 private:
  char* text_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

// The decimal digits of `number` and a zero, in `digits`; returns their count.
std::size_t DecimalDigits(std::uint64_t number, char (&digits)[21]) noexcept;

#endif
