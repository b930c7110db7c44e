// TextWriter: writes text piece by piece (texts, characters, numbers) to one
// of two ends: a caller's fixed array, or a TextSink that takes the text on.
// The array's end cuts what does not fit at a whole character of UTF-8; the
// sink is handed whole characters, but where the text is not UTF-8 and in
// what Flush hands over last. Beside it: TextBuffer, a sink that grows;
// ListedText, for words kept in a list; AppendShortened, for a path too
// long for its line.
#ifndef DPID2KEY_TEXT_WRITER_H
#define DPID2KEY_TEXT_WRITER_H

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "base/file_error.h"
#include "base/utf8.h"

// Where text goes: `write` is given the text piece by piece, `size` chars at
// a time, never a character of UTF-8 cut in two, and says whether it could
// write them all: kNone, or why not.
struct TextSink {
  FileError (*write)(void* context, const char* text, std::size_t size);
  void* context;
};

// A number written in hexadecimal, lower case, without "0x", in at least
// `width` digits (at most 16): out << Hex{n} or out << Hex{n, 4}.
struct Hex {
  std::uint64_t value;
  std::size_t width = 1;
};

class TextWriter {
 public:
  // Writes into the `capacity` chars at `into` (capacity > 0), starting
  // empty; the text is always zero-terminated. What does not fit is cut off
  // at a whole character, and nothing written after the cut is kept.
  TextWriter(char* into, std::size_t capacity) noexcept;

  // Hands the text on to `sink`, in pieces, at the latest when Flush() is
  // called or the writer goes out of scope.
  explicit TextWriter(TextSink sink) noexcept;

  ~TextWriter() { Flush(); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  TextWriter& operator<<(const char* text) noexcept;
  TextWriter& operator<<(char c) noexcept { return Append(&c, 1); }
  TextWriter& operator<<(std::uint64_t number) noexcept;
  TextWriter& operator<<(std::uint32_t number) noexcept { return *this << std::uint64_t{number}; }
  TextWriter& operator<<(Hex number) noexcept;

  // `size` chars of `text`, which need not be terminated.
  TextWriter& Append(const char* text, std::size_t size) noexcept;

  // A sink's end: hands over all the text written so far. An array's end:
  // nothing to do.
  void Flush() noexcept;

  // A sink's end: why the sink could not take some of the text (nothing is
  // handed to it after that), or kNone.
  FileError Failure() const noexcept { return failure_; }

 private:
  void HandOver(std::size_t size) noexcept;
  // `value` in `base` (10 or 16), in at least `width` digits (at most 20).
  TextWriter& Digits(std::uint64_t value, unsigned base, std::size_t width) noexcept;

  char* text_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool cut_ = false;                 // the array's end: it is full
  TextSink sink_{nullptr, nullptr};  // the sink's end, when write is set
  FileError failure_ = FileError::kNone;
  char pending_[256];  // the sink's end: text not handed over yet
};

// Text of any length, in memory that grows as it is written: through
// TextWriter(buffer.Sink()). When memory runs out, it is left empty (Text()
// is "") and its writer fails with kNoMemory.
class TextBuffer {
 public:
  TextSink Sink() noexcept { return TextSink{Write, this}; }

  // The text written so far, zero-terminated.
  const char* Text() const noexcept {
    return bytes_.Storage() != nullptr ? reinterpret_cast<const char*>(bytes_.Storage()) : "";
  }

 private:
  static FileError Write(void* context, const char* text, std::size_t size) noexcept;

  ByteBuffer bytes_;
  std::uint64_t used_ = 0;
};

// The `index`th of the texts at `texts`, each ended by a zero, counted from
// 0; for an index beyond `last`, the `last`th. A result's words are kept in
// such a list, in its enum's order; beside each list a static_assert holds
// its TextCount to the enum's.
const char* ListedText(const char* texts, unsigned index, unsigned last) noexcept;

// How many texts a list for ListedText holds: its zeros, counting the one
// that ends the literal.
template <std::size_t size>
constexpr unsigned TextCount(const char (&texts)[size]) noexcept {
  unsigned count = 0;
  for (std::size_t i = 0; i < size; ++i) count += texts[i] == 0 ? 1 : 0;
  return count;
}

// Appends `text` to `out`; when it is longer than `room` bytes, only its
// start and its end, around "…" (U+2026), in `room` bytes at the most, cut
// at whole characters: for a path too long to leave room for its reason.
void AppendShortened(TextWriter& out, const char* text, std::size_t room) noexcept;

// Appends the `count` UTF-16 code units at `units` (a name from outside,
// such as a Windows path or a file name on a volume) as UTF-8; a surrogate
// that is not half of a pair becomes U+FFFD.
template <typename Unit>
void AppendUtf16(TextWriter& out, const Unit* units, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    bool paired = false;
    const std::uint32_t codePoint = DecodeUtf16(static_cast<std::uint16_t>(units[i]),
                                                i + 1 < count ? static_cast<std::uint16_t>(units[i + 1]) : 0, paired);
    if (paired) ++i;
    char bytes[4];
    out.Append(bytes, EncodeUtf8(codePoint, bytes));
  }
}

#endif
