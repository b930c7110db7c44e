#include "report.h"

#include <cstdint>
#include <cstring>

#include "byte_reader.h"
#include "text_writer.h"
#include "utf8.h"

namespace {

// Text on its way to a sink, handed over in pieces of up to 255 chars, each
// of whole characters.
class SinkWriter {
 public:
  explicit SinkWriter(TextSink sink) noexcept : sink_(sink) {}
  ~SinkWriter() { Flush(); }
  SinkWriter(const SinkWriter&) = delete;
  SinkWriter& operator=(const SinkWriter&) = delete;

  SinkWriter& operator<<(const char* text) noexcept { return Append(text, std::strlen(text)); }
  SinkWriter& operator<<(char c) noexcept { return Append(&c, 1); }
  SinkWriter& operator<<(std::uint64_t number) noexcept {
    char digits[21];
    return Append(digits, DecimalDigits(number, digits));
  }

  SinkWriter& Append(const char* text, std::size_t size) noexcept {
    while (size > 0) {
      if (used_ == sizeof buffer_ - 1) Flush(false);
      std::size_t take = sizeof buffer_ - 1 - used_;
      if (take > size) take = size;
      std::memcpy(buffer_ + used_, text, take);
      used_ += take;
      text += take;
      size -= take;
    }
    return *this;
  }

  // Hands the text over. Unless `all`, a character of UTF-8 that is not
  // complete yet stays behind for the next piece.
  void Flush(bool all = true) noexcept {
    std::size_t ready = used_;
    if (!all) {
      std::size_t lead = used_;
      while (lead > 0 && used_ - lead < 3 && IsContinuation(buffer_[lead - 1])) --lead;
      if (lead > 0 && SequenceLength(buffer_[lead - 1]) > used_ - lead + 1) ready = lead - 1;
      if (ready == 0) ready = used_;  // not UTF-8: cut anywhere
    }
    if (ready == 0) return;
    const char kept = buffer_[ready];
    buffer_[ready] = 0;
    sink_.write(sink_.context, buffer_, ready);
    buffer_[ready] = kept;
    for (std::size_t i = ready; i < used_; ++i) buffer_[i - ready] = buffer_[i];
    used_ -= ready;
  }

 private:
  static bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
  static std::size_t SequenceLength(char lead) {
    const unsigned char byte = static_cast<unsigned char>(lead);
    return byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  }

  TextSink sink_;
  char buffer_[256];
  std::size_t used_ = 0;
};

void JsonEscapeUnit(SinkWriter& out, std::uint32_t unit) {
  static const char kHex[] = "0123456789abcdef";
  char escape[7] = {'\\', 'u', kHex[unit >> 12 & 0xF], kHex[unit >> 8 & 0xF], kHex[unit >> 4 & 0xF],
                    kHex[unit & 0xF], 0};
  out << escape;
}

// One code point inside a JSON string: printable ASCII as it stands, the
// rest escaped, so that the output is ASCII whatever it holds.
void JsonCodePoint(SinkWriter& out, std::uint32_t codePoint) {
  if (codePoint == '"' || codePoint == '\\') {
    out << '\\' << static_cast<char>(codePoint);
  } else if (codePoint >= 0x20 && codePoint < 0x7F) {
    out << static_cast<char>(codePoint);
  } else if (codePoint < 0x10000) {
    JsonEscapeUnit(out, codePoint);
  } else {
    JsonEscapeUnit(out, 0xD800 + ((codePoint - 0x10000) >> 10));
    JsonEscapeUnit(out, 0xDC00 + ((codePoint - 0x10000) & 0x3FF));
  }
}

void JsonString(SinkWriter& out, const char* utf8) {
  out << '"';
  for (std::size_t left = std::strlen(utf8); left > 0;) {
    std::size_t length = 1;
    JsonCodePoint(out, DecodeUtf8(utf8, left, length));
    utf8 += length;
    left -= length;
  }
  out << '"';
}

// UTF-16 code units from outside; a surrogate, paired or not, is replaced.
void JsonString(SinkWriter& out, const std::uint16_t* units, std::uint64_t count) {
  out << '"';
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t unit = units[i];
    JsonCodePoint(out, unit >= 0xD800 && unit <= 0xDFFF ? REPLACEMENT_CHARACTER : unit);
  }
  out << '"';
}

// Text for a terminal: control characters, which could move the cursor or
// end the line, become "?". With `keepUtf8` false, so does every byte beyond
// ASCII (for bytes from outside, which are meant to be ASCII).
void PlainText(SinkWriter& out, const char* text, bool keepUtf8) {
  for (const char* c = text; *c != 0; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    const bool shown = (byte >= 0x20 && byte < 0x7F) || (keepUtf8 && byte >= 0x80);
    out << (shown ? *c : '?');
  }
}

enum class Source { kInstalled, kFirmware, kPrevious };

struct Entry {
  Source source;
  const char* name;
  const Finding& finding;
};

void KnownText(SinkWriter& out, const KnownKey& known) {
  out << "public " << KnownKindText(known.kind) << " key of " << known.editions << ", not a license of its own";
}

void Describe(SinkWriter& out, const Entry& entry) {
  const Finding& finding = entry.finding;
  if (finding.state != FindingState::kKey) {
    PlainText(out, finding.reason, true);
    return;
  }
  if (finding.isKnown) {
    KnownText(out, finding.known);
  } else if (entry.source == Source::kInstalled) {
    out << "the installation's key, not a known public key";
  } else if (entry.source == Source::kFirmware) {
    out << "the firmware's key, not a known public key";
  } else {
    out << "the key of the installation upgraded from (Windows.old), not a known public key";
  }
  if (entry.source == Source::kFirmware && finding.oemId[0] != 0) {
    out << "; OEM id ";
    PlainText(out, finding.oemId, false);
  }
  if (finding.warning != nullptr) out << "; warning: " << finding.warning;
}

void JsonFinding(SinkWriter& out, const Entry& entry) {
  const Finding& finding = entry.finding;
  if (finding.state != FindingState::kKey) {
    out << "{\"error\":";
    JsonString(out, finding.reason);
    out << '}';
    return;
  }
  out << "{\"key\":";
  JsonString(out, finding.key);
  out << ",\"known\":";
  if (finding.isKnown) {
    out << "{\"kind\":";
    JsonString(out, KnownKindName(finding.known.kind));
    out << ",\"editions\":";
    JsonString(out, finding.known.editions);
    out << '}';
  } else {
    out << "null";
  }
  if (entry.source == Source::kFirmware) {
    out << ",\"oemId\":";
    JsonString(out, finding.oemId);
  } else {
    out << ",\"productId\":";
    if (finding.productIdLength != 0) {
      JsonString(out, finding.productId, finding.productIdLength);
    } else {
      out << "null";
    }
    out << ",\"build\":";
    if (finding.build != 0) {
      out << std::uint64_t{finding.build};
    } else {
      out << "null";
    }
  }
  out << ",\"warning\":";
  if (finding.warning != nullptr) {
    JsonString(out, finding.warning);
  } else {
    out << "null";
  }
  out << '}';
}

// The notes of the default form, after its line.
void Notes(SinkWriter& err, const Findings& findings, const Finding& shown, const ReportStyle& style) {
  const bool isPublic = shown.state == FindingState::kKey && shown.isKnown;
  if (isPublic) {
    err << style.program << ": this is the ";
    KnownText(err, shown.known);
    err << '\n';
  }
  if (&shown != &findings.installed) return;

  const Finding& firmware = findings.firmware;
  const bool sameKey = shown.state == FindingState::kKey && firmware.state == FindingState::kKey &&
                       SameBytes(shown.key, firmware.key, KEY_TEXT_SIZE);
  if (firmware.state == FindingState::kKey && !sameKey) {
    err << style.program
        << (shown.state == FindingState::kKey ? ": the firmware holds another key: " : ": the firmware holds a key: ")
        << firmware.key;
    if (firmware.warning != nullptr) err << " (" << firmware.warning << ')';
    err << '\n';
    return;
  }
  if (!isPublic) return;
  switch (firmware.state) {
    case FindingState::kNoKey:
      err << style.program
          << ": the firmware holds no key, so the license is most likely digital (tied to this PC's hardware):"
             " reinstalling the same edition on this PC needs no key\n";
      break;
    case FindingState::kUnreadable:
      err << style.program << ": the firmware's key could not be read: ";
      PlainText(err, firmware.reason, true);
      err << '\n';
      break;
    case FindingState::kNotAsked:
      if (style.firmwareHint != nullptr) err << style.program << ": " << style.firmwareHint << '\n';
      break;
    case FindingState::kKey:
      break;
  }
}

int WriteLine(const Findings& findings, const ReportStyle& style, SinkWriter& out, SinkWriter& err) {
  const Finding& shown = findings.installed.state != FindingState::kNotAsked ? findings.installed : findings.firmware;
  int status = EXIT_KEY;
  if (shown.state == FindingState::kKey) {
    out << shown.key << '\n';
  } else {
    if (style.lineWithoutKey) out << '\n';
    if (shown.state == FindingState::kUnreadable) {
      err << style.program << ": ";
      status = EXIT_CANNOT_READ;
    } else {
      err << style.program << ": no product key: ";
      status = EXIT_NO_KEY;
    }
    PlainText(err, shown.reason, true);
    err << '\n';
  }
  out.Flush();
  Notes(err, findings, shown, style);
  return status;
}

}  // namespace

int WriteReport(const Findings& findings, OutputForm form, const ReportStyle& style, TextSink out,
                TextSink err) noexcept {
  SinkWriter output(out);
  SinkWriter errors(err);
  if (form == OutputForm::kLine) return WriteLine(findings, style, output, errors);

  const Entry entries[] = {{Source::kInstalled, "installed", findings.installed},
                           {Source::kFirmware, "firmware", findings.firmware},
                           {Source::kPrevious, "previous", findings.previous}};
  bool anyKey = false;
  if (form == OutputForm::kJson) {
    output << "{\"program\":";
    JsonString(output, style.program);
    output << ",\"version\":";
    JsonString(output, DPID2KEY_VERSION);
  }
  for (const Entry& entry : entries) {
    const FindingState state = entry.finding.state;
    if (state == FindingState::kNotAsked) continue;
    anyKey = anyKey || state == FindingState::kKey;
    if (form == OutputForm::kJson) {
      output << ",\"" << entry.name << "\":";
      JsonFinding(output, entry);
      continue;
    }
    const std::size_t nameLength = std::strlen(entry.name);
    output << entry.name;
    for (std::size_t i = nameLength; i < 9; ++i) output << ' ';
    output << "  " << (state == FindingState::kKey ? entry.finding.key : "-                            ") << "  ";
    Describe(output, entry);
    output << '\n';
  }
  if (form == OutputForm::kJson) output << "}\n";
  return anyKey ? EXIT_KEY : EXIT_NO_KEY;
}
