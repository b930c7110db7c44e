// The writer's two ends, its numbers, and the cut of text at whole
// characters of UTF-8.
#include "base/text_writer.h"

#include <cstring>

#include "base/checks.h"

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// How many bytes the character of UTF-8 that starts with `lead` takes.
std::size_t SequenceLength(char lead) {
  const unsigned char byte = static_cast<unsigned char>(lead);
  return byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
}

// The longest start of the `size` chars at `text` that does not end inside
// a character of UTF-8. Bytes that are not UTF-8 may be cut anywhere.
std::size_t WholeCharacters(const char* text, std::size_t size) {
  std::size_t continuations = 0;
  while (continuations < 3 && continuations < size && IsContinuation(text[size - 1 - continuations])) {
    ++continuations;
  }
  if (continuations == size) return size;
  const std::size_t lead = size - 1 - continuations;
  return SequenceLength(text[lead]) > continuations + 1 ? lead : size;
}

}  // namespace

TextWriter::TextWriter(char* into, std::size_t capacity) noexcept : text_(into), capacity_(capacity) {
  DPID2KEY_ASSERT(capacity > 0);
  text_[0] = 0;
}

TextWriter::TextWriter(TextSink sink) noexcept : text_(pending_), capacity_(sizeof pending_), sink_(sink) {}

TextWriter& TextWriter::Append(const char* text, std::size_t size) noexcept {
  if (sink_.write == nullptr) {
    if (cut_) return *this;
    const std::size_t room = capacity_ - 1 - used_;
    if (size > room) {
      size = WholeCharacters(text, room);
      cut_ = true;
    }
    std::memcpy(text_ + used_, text, size);
    used_ += size;
    text_[used_] = 0;
    return *this;
  }
  while (size > 0) {
    if (used_ == capacity_) {
      // A character not yet complete stays behind for the next piece.
      const std::size_t whole = WholeCharacters(text_, used_);
      HandOver(whole != 0 ? whole : used_);
    }
    const std::size_t take = size < capacity_ - used_ ? size : capacity_ - used_;
    std::memcpy(text_ + used_, text, take);
    used_ += take;
    text += take;
    size -= take;
  }
  return *this;
}

void TextWriter::HandOver(std::size_t size) noexcept {
  if (size == 0) return;
  if (failure_ == FileError::kNone) failure_ = sink_.write(sink_.context, text_, size);
  std::memmove(text_, text_ + size, used_ - size);
  used_ -= size;
}

void TextWriter::Flush() noexcept {
  if (sink_.write != nullptr) HandOver(used_);
}

TextWriter& TextWriter::operator<<(const char* text) noexcept { return Append(text, std::strlen(text)); }

FileError TextBuffer::Write(void* context, const char* text, std::size_t size) noexcept {
  TextBuffer& buffer = *static_cast<TextBuffer*>(context);
  // The Buffer rule keeps a zero after what was asked for, and the contents.
  buffer.bytes_.Resize(buffer.used_ + size);
  if (buffer.bytes_.Storage() == nullptr) {
    buffer.used_ = 0;
    return FileError::kNoMemory;
  }
  std::memcpy(buffer.bytes_.Storage() + buffer.used_, text, size);
  buffer.used_ += size;
  return FileError::kNone;
}

const char* ListedText(const char* texts, unsigned index, unsigned last) noexcept {
  for (unsigned i = index < last ? index : last; i > 0; --i) texts += std::strlen(texts) + 1;
  return texts;
}

void AppendShortened(TextWriter& out, const char* text, std::size_t room) noexcept {
  static const char kEllipsis[] = "\xe2\x80\xa6";
  const std::size_t size = std::strlen(text);
  if (size <= room) {
    out.Append(text, size);
    return;
  }
  const std::size_t kept = room > sizeof kEllipsis - 1 ? room - (sizeof kEllipsis - 1) : 0;
  const std::size_t head = WholeCharacters(text, kept - kept / 2);
  std::size_t tail = size - kept / 2;
  while (tail < size && IsContinuation(text[tail])) ++tail;
  out.Append(text, head).Append(kEllipsis, sizeof kEllipsis - 1).Append(text + tail, size - tail);
}

// Decimal and hexadecimal numbers through one loop, dividing by the base
// it is given.
TextWriter& TextWriter::Digits(std::uint64_t value, unsigned base, std::size_t width) noexcept {
  static const char kDigits[] = "0123456789abcdef";
  char digits[20];
  std::size_t n = sizeof digits;
  do {
    digits[--n] = kDigits[value % base];
    value /= base;
  } while (value != 0 || sizeof digits - n < width);
  return Append(digits + n, sizeof digits - n);
}

TextWriter& TextWriter::operator<<(std::uint64_t number) noexcept { return Digits(number, 10, 1); }

TextWriter& TextWriter::operator<<(Hex number) noexcept {
  return Digits(number.value, 16, number.width < 16 ? number.width : 16);
}
