// The three forms' printers, the JSON and terminal escaping they share,
// and the notes of the default form.
#include "report/report.h"

#include <cstdint>
#include <cstring>

#include "base/text_writer.h"
#include "base/utf8.h"

namespace {

void JsonEscapeUnit(TextWriter& out, std::uint32_t unit) { out << "\\u" << Hex{unit, 4}; }

// One code point inside a JSON string: printable ASCII as it stands, the
// rest escaped, so that the output is ASCII whatever it holds.
void JsonCodePoint(TextWriter& out, std::uint32_t codePoint) {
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

void JsonString(TextWriter& out, const char* utf8) {
  out << '"';
  for (std::size_t left = std::strlen(utf8); left > 0;) {
    std::size_t length = 1;
    JsonCodePoint(out, DecodeUtf8(utf8, left, length));
    utf8 += length;
    left -= length;
  }
  out << '"';
}

// UTF-16 code units from outside. A surrogate that is not half of a pair is
// replaced; so are pairs, unless `pairs` (a product id is ASCII, and what
// else it holds is not its text).
void JsonString(TextWriter& out, const std::uint16_t* units, std::uint64_t count, bool pairs = false) {
  out << '"';
  for (std::uint64_t i = 0; i < count; ++i) {
    bool paired = false;
    JsonCodePoint(out, DecodeUtf16(units[i], pairs && i + 1 < count ? units[i + 1] : 0, paired));
    if (paired) ++i;
  }
  out << '"';
}

// Text for a terminal: control characters, which could move the cursor or
// end the line, become "?": C0, DEL, and C1 (U+0080 to U+009F; U+009B is a
// terminal's CSI, as ESC [ is), and so does each byte that is not part of
// well-formed UTF-8. With `keepUtf8` false, so does every byte beyond ASCII
// (for bytes from outside, which are meant to be ASCII).
void PlainText(TextWriter& out, const char* text, bool keepUtf8) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    std::size_t length = 1;
    const std::uint32_t c = keepUtf8 ? DecodeUtf8(text, left, length) : static_cast<unsigned char>(*text);
    const bool wellFormed = c != REPLACEMENT_CHARACTER || length != 1;
    if ((c >= 0x20 && c < 0x7F) || (keepUtf8 && c >= 0xA0 && wellFormed)) {
      out.Append(text, length);
    } else {
      out << '?';
    }
    text += length;
    left -= length;
  }
}

enum class Source { kInstalled, kFirmware, kPrevious };

// A source, in the order --all and --json show them.
struct SourceInfo {
  Source source;
  const char* name;      // as --all and the JSON name it
  const char* whoseKey;  // for a key that is not a public one
  Finding Findings::*finding;
};

constexpr SourceInfo kSources[] = {
    {Source::kInstalled, "installed", "the installation's key", &Findings::installed},
    {Source::kFirmware, "firmware", "the firmware's key", &Findings::firmware},
    {Source::kPrevious, "previous", "the key of the installation upgraded from (Windows.old)", &Findings::previous},
};

void KnownText(TextWriter& out, const KnownKey& known) {
  out << "public " << KnownKindText(known.kind) << " key of " << known.editions << ", not a license of its own";
}

// UTF-16 text from outside, for a terminal: printable ASCII as it stands,
// every other character (a pair of surrogates is one) as "?".
void PlainText(TextWriter& out, const FactText& text) {
  const std::uint16_t* units = text.units;
  const std::uint64_t count = text.length;
  for (std::uint64_t i = 0; i < count; ++i) {
    bool paired = false;
    const std::uint32_t c = DecodeUtf16(units[i], i + 1 < count ? units[i + 1] : 0, paired);
    if (paired) ++i;
    out << (c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
}

// What the installation is, such as "Windows 11 Pro 23H2 (build
// 22631.2861)", when its product name or edition is known; false, writing
// nothing, when neither is.
bool FactsText(TextWriter& out, const Finding& finding) {
  const InstallationFacts& facts = finding.facts;
  if (!finding.hasFacts || (facts.productName.length == 0 && facts.editionId.length == 0)) return false;
  const std::uint32_t build = FactsBuild(facts, finding.build);
  if (facts.productName.length != 0) {
    const FactText name = ProductNameOnBuild(facts.productName, build);
    PlainText(out, name);
  } else {
    out << "edition ";
    PlainText(out, facts.editionId);
  }
  if (facts.version.length != 0) {
    out << ' ';
    PlainText(out, facts.version);
  }
  if (build != 0) {
    out << " (build " << build;
    if (facts.hasRevision) out << '.' << facts.revision;
    out << ')';
  }
  return true;
}

// What a hive's logs gave, and the finding's doubt, after what it says of
// its key.
void DescribeDoubts(TextWriter& out, const Finding& finding) {
  if (finding.recovery.applied) out << "; recovered from its logs";
  if (finding.warning[0] != 0) {
    // It may name a log as its file system gives the name.
    out << "; warning: ";
    PlainText(out, finding.warning, true);
  }
}

void Describe(TextWriter& out, const SourceInfo& source, const Finding& finding) {
  const bool named = source.source != Source::kFirmware && FactsText(out, finding);
  if (named) out << "; ";
  if (finding.unlocked != nullptr) out << "BitLocker, unlocked with its " << finding.unlocked << "; ";
  if (finding.state != FindingState::kKey) {
    PlainText(out, finding.reason, true);
    DescribeDoubts(out, finding);
    return;
  }
  if (finding.isKnown) {
    KnownText(out, finding.known);
  } else {
    if (!named) out << source.whoseKey << ", ";
    out << "not a known public key";
  }
  if (source.source == Source::kFirmware && finding.oemId[0] != 0) {
    out << "; OEM id ";
    PlainText(out, finding.oemId, false);
  }
  DescribeDoubts(out, finding);
}

// The JSON writer's fields, each after `before` (the separator and the
// field's name, such as ",\"warning\":"): a string, or null for none.
void JsonField(TextWriter& out, const char* before, const char* text) {
  out << before;
  if (text != nullptr) {
    JsonString(out, text);
  } else {
    out << "null";
  }
}

// UTF-16 code units, as JsonString takes them; none: null.
void JsonField(TextWriter& out, const char* before, const std::uint16_t* units, std::uint64_t count, bool pairs) {
  out << before;
  if (count != 0) {
    JsonString(out, units, count, pairs);
  } else {
    out << "null";
  }
}

void JsonField(TextWriter& out, const char* before, const FactText& text) {
  JsonField(out, before, text.units, text.length, true);
}

void JsonField(TextWriter& out, const char* before, bool known, std::uint64_t number) {
  out << before;
  if (known) {
    out << number;
  } else {
    out << "null";
  }
}

// Text that is empty when there is none, as a JSON string or null.
const char* UnlessEmpty(const char* text) { return text[0] != 0 ? text : nullptr; }

// The JSON names of the facts, in the order of InstallationFacts' FACT_*
// bits.
constexpr const char* kFactNames[] = {"productName", "editionId", "version", "revision", "installDate", "build"};

// The build and the facts of an installation source, as fields that follow
// others; and what its logs gave, when it was read from a hive.
void JsonFacts(TextWriter& out, const Finding& finding) {
  JsonField(out, ",\"build\":", finding.build != 0, finding.build);
  if (finding.hasFacts) {
    const InstallationFacts& facts = finding.facts;
    JsonField(out, ",\"productName\":", ProductNameOnBuild(facts.productName, FactsBuild(facts, finding.build)));
    JsonField(out, ",\"editionId\":", facts.editionId);
    JsonField(out, ",\"version\":", facts.version);
    JsonField(out, ",\"revision\":", facts.hasRevision, facts.revision);
    char date[21];
    if (facts.hasInstallDate) IsoDateTime(facts.installDate, date);
    JsonField(out, ",\"installDate\":", facts.hasInstallDate ? date : nullptr);
    // Only when a value was there and could not be read: the fields left
    // null for it. The build shown is the running system's, when it is
    // not the installation's own.
    const unsigned unreadable = facts.unreadable & (finding.build == 0 ? 0xFFu : ~unsigned{FACT_BUILD});
    const char* separator = ",\"unreadable\":[";
    for (std::size_t i = 0; i < sizeof kFactNames / sizeof kFactNames[0]; ++i) {
      if ((unreadable & (1u << i)) == 0) continue;
      JsonField(out, separator, kFactNames[i]);
      separator = ",";
    }
    if (unreadable != 0) out << ']';
  } else if (!finding.hiveRead) {
    return;
  }
  const RecoveryFacts& recovery = finding.recovery;
  out << ",\"recovery\":";
  if (!recovery.applied) {
    out << "null";
    return;
  }
  out << "{\"format\":" << (recovery.format == RecoveryFormat::kOld ? "\"old\"" : "\"new\"") << ",\"logs\":[";
  for (std::size_t i = 0; i < recovery.logCount; ++i) JsonField(out, i != 0 ? "," : "", recovery.logs[i]);
  out << "],\"first\":" << recovery.first << ",\"last\":" << recovery.last << '}';
}

// The partition of a disk an installation was read from, when it was; and
// of an encrypted one, how it was opened and the key's ID.
void JsonPartition(TextWriter& out, const Finding& finding) {
  if (finding.partition != 0) out << ",\"partition\":" << finding.partition;
  if (!finding.encrypted) return;
  JsonField(out, ",\"unlocked\":", finding.unlocked);
  JsonField(out, ",\"keyId\":", UnlessEmpty(finding.keyId));
}

void JsonFinding(TextWriter& out, const SourceInfo& source, const Finding& finding, std::size_t&) {
  out << ",\"" << source.name << "\":";
  if (finding.state != FindingState::kKey) {
    JsonField(out, "{\"error\":", finding.reason);
    // An installation that was read, and holds no key, still says what it
    // is, and what its logs gave.
    const bool installation = source.source != Source::kFirmware;
    if (installation && (finding.state == FindingState::kNoKey || finding.hiveRead)) JsonFacts(out, finding);
    if (installation && (finding.hasFacts || finding.hiveRead)) {
      JsonField(out, ",\"warning\":", UnlessEmpty(finding.warning));
    }
    JsonPartition(out, finding);
    out << '}';
    return;
  }
  JsonField(out, "{\"key\":", finding.key);
  if (finding.isKnown) {
    JsonField(out, ",\"known\":{\"kind\":", KnownKindName(finding.known.kind));
    JsonField(out, ",\"editions\":", finding.known.editions);
    out << '}';
  } else {
    JsonField(out, ",\"known\":", nullptr);
  }
  if (source.source == Source::kFirmware) {
    JsonField(out, ",\"oemId\":", finding.oemId);
  } else {
    JsonField(out, ",\"productId\":", finding.productId, finding.productIdLength, false);
    JsonFacts(out, finding);
  }
  JsonField(out, ",\"warning\":", UnlessEmpty(finding.warning));
  JsonPartition(out, finding);
  out << '}';
}

// A message or note on standard error: the program's name, then `words`
// (from ": ").
TextWriter& Say(TextWriter& err, const ReportStyle& style, const char* words) { return err << style.program << words; }

// The notes of the default form, after its line.
void Notes(TextWriter& err, const Findings& findings, const Finding& shown, const ReportStyle& style) {
  const bool isPublic = shown.state == FindingState::kKey && shown.isKnown;
  // A public key is no license, and a blank one is none at all: where the
  // license is, is the user's question either way.
  const bool licenseElsewhere = isPublic || shown.keyBlank;
  // A doubt about what the installation's key was read from comes first:
  // the key shown may not be the one it holds.
  if (&shown == &findings.installed && shown.warning[0] != 0) {
    PlainText(Say(err, style, ": "), shown.warning, true);
    err << '\n';
  }
  if (isPublic) {
    Say(err, style, ": this is the ");
    KnownText(err, shown.known);
    err << '\n';
  }
  if (&shown != &findings.installed) return;

  const Finding& firmware = findings.firmware;
  // This PC's firmware speaks of the installation only if it ran here.
  const bool here = findings.thisPcsFirmware;
  const bool sameKey = shown.state == FindingState::kKey && firmware.state == FindingState::kKey &&
                       std::memcmp(shown.key, firmware.key, KEY_TEXT_SIZE) == 0;
  if (firmware.state == FindingState::kKey && !sameKey) {
    Say(err, style, here ? ": this PC's firmware holds " : ": the firmware holds ")
        << (shown.state == FindingState::kKey ? "another key: " : "a key: ") << firmware.key;
    if (firmware.warning[0] != 0) err << " (" << firmware.warning << ')';
    if (here) err << ", which is this installation's license only if it ran on this PC";
    err << '\n';
    return;
  }
  // A firmware named on the command line that could not be read is said
  // whatever the key: the exit status tells of it.
  if (!licenseElsewhere && !(firmware.named && firmware.state == FindingState::kUnreadable)) return;
  switch (firmware.state) {
    case FindingState::kNoKey:
      Say(err, style,
          here ? ": this PC's firmware holds no key: if the installation ran on this PC, the"
               : ": the firmware holds no key, so the")
          << " license is most likely digital (tied to this PC's hardware): reinstalling the same edition on this PC "
             "needs no key\n";
      break;
    case FindingState::kUnreadable:
      Say(err, style, ": the firmware's key could not be read: ");
      PlainText(err, firmware.reason, true);
      err << '\n';
      break;
    case FindingState::kNotAsked:
      if (style.firmwareHint != nullptr) Say(err, style, ": ") << style.firmwareHint << '\n';
      break;
    case FindingState::kKey:
      break;
  }
}

// A key, a line of --all or the JSON, or the usage or version (`what`),
// that did not reach standard output: said on standard error, and the
// status says so too.
int CannotWrite(TextWriter& out, TextWriter& err, const ReportStyle& style, const char* what = "key") {
  out.Flush();
  if (out.Failure() == FileError::kNone) return EXIT_KEY;
  Say(err, style, ": cannot write the ") << what << ": ";
  DescribeFileError(out.Failure(), nullptr, err);
  err << '\n';
  return EXIT_CANNOT_READ;
}

// Whether `finding` gave a key that can be the license: a public key only
// selects an edition, and is no license of its own.
bool CanBeTheLicense(const Finding& finding) { return finding.state == FindingState::kKey && !finding.isKnown; }

// The one rule of the exit status (report.h), given whether the report
// printed a key that can be the license.
int Status(const Findings& findings, bool licenseKeyPrinted) {
  for (const SourceInfo& source : kSources) {
    const Finding& finding = findings.*source.finding;
    if (finding.named && finding.state == FindingState::kUnreadable) return EXIT_CANNOT_READ;
  }
  return licenseKeyPrinted ? EXIT_KEY : EXIT_NO_KEY;
}

int WriteLine(const Findings& findings, const ReportStyle& style, TextWriter& out, TextWriter& err) {
  const Finding& shown = findings.installed.state != FindingState::kNotAsked ? findings.installed : findings.firmware;
  if (shown.state == FindingState::kKey) {
    out << shown.key << '\n';
  } else {
    // Scripts read the line of a source that holds no key as empty; a path
    // that cannot serve prints nothing there at all.
    if (shown.state == FindingState::kNoKey) out << '\n';
    const bool unreadable = shown.state == FindingState::kUnreadable;
    PlainText(Say(err, style, unreadable ? ": " : ": no product key: "), shown.reason, true);
    err << '\n';
  }
  if (CannotWrite(out, err, style) != EXIT_KEY) return EXIT_CANNOT_READ;
  Notes(err, findings, shown, style);
  // The line's key, or beside the installation's the firmware's, which a
  // note names whenever it differs.
  const bool firmwareNoted = &shown == &findings.installed && CanBeTheLicense(findings.firmware);
  return Status(findings, CanBeTheLicense(shown) || firmwareNoted);
}

// Writes each source that was consulted with `write`, one loop for --all
// and --json, and returns whether one of them gave a key that can be the
// license. `width` is --all's name column.
using SourceWriter = void (*)(TextWriter& out, const SourceInfo& source, const Finding& finding, std::size_t& width);

bool EachSource(const Findings& findings, TextWriter& out, SourceWriter write, std::size_t& width) {
  bool license = false;
  for (const SourceInfo& source : kSources) {
    const Finding& finding = findings.*source.finding;
    if (finding.state == FindingState::kNotAsked) continue;
    license = license || CanBeTheLicense(finding);
    write(out, source, finding, width);
  }
  return license;
}

// Each source of every installation with `write`: those of `findings`,
// then those of the other installations of its disk, in --all's lines or
// as JSON's "otherInstallations", each object starting with its partition.
// Returns the exit status of what was written.
int EachInstallation(const Findings& findings, TextWriter& out, SourceWriter write, std::size_t& width, bool json) {
  bool license = EachSource(findings, out, write, width);
  if (json && findings.otherCount != 0) out << ",\"otherInstallations\":[";
  for (std::size_t i = 0; i < findings.otherCount; ++i) {
    const Findings& other = findings.others[i];
    if (json) {
      if (i != 0) out << ',';
      out << "{\"partition\":" << other.installed.partition;
    }
    license = EachSource(other, out, write, width) || license;
    if (json) out << '}';
  }
  if (json && findings.otherCount != 0) out << ']';
  return Status(findings, license);
}

// --all's columns: the source's name, padded to the longest, and the key or
// a dash in its place, each followed by two spaces.
constexpr std::size_t kNameColumn = sizeof "installed" - 1;

void Column(TextWriter& out, const char* text, std::size_t width) {
  out << text;
  for (std::size_t i = std::strlen(text); i < width + 2; ++i) out << ' ';
}

// A source's name in --all, with its partition when it has one: "installed
// (partition 3)".
void SourceName(TextWriter& out, const SourceInfo& source, const Finding& finding) {
  out << source.name;
  if (finding.partition != 0) out << " (partition " << finding.partition << ')';
}

void AllLine(TextWriter& out, const SourceInfo& source, const Finding& finding, std::size_t& width) {
  char name[48];
  {
    TextWriter named(name, sizeof name);
    SourceName(named, source, finding);
  }
  Column(out, name, width);
  Column(out, finding.state == FindingState::kKey ? finding.key : "-", KEY_TEXT_SIZE - 1);
  Describe(out, source, finding);
  out << '\n';
}

// The width of --all's name column: "installed", or the longest name with
// its partition.
void NameWidth(TextWriter&, const SourceInfo& source, const Finding& finding, std::size_t& width) {
  char name[48];
  TextWriter named(name, sizeof name);
  SourceName(named, source, finding);
  if (std::strlen(name) > width) width = std::strlen(name);
}

int WriteJson(const Findings& findings, const ReportStyle& style, TextWriter& out) {
  JsonField(out, "{\"program\":", style.program);
  JsonField(out, ",\"version\":", DPID2KEY_VERSION);
  if (findings.chainCount != 0) {
    out << ",\"chain\":[";
    for (std::size_t i = 0; i < findings.chainCount; ++i) {
      JsonField(out, i != 0 ? ",{\"format\":" : "{\"format\":", findings.chain[i].format);
      JsonField(out, ",\"path\":", findings.chain[i].path);
      out << '}';
    }
    out << ']';
  }
  std::size_t unused = 0;
  const int status = EachInstallation(findings, out, JsonFinding, unused, true);
  out << "}\n";
  return status;
}

}  // namespace

int WriteReport(const Findings& findings, OutputForm form, const ReportStyle& style, TextSink out,
                TextSink err) noexcept {
  TextWriter output(out);
  TextWriter errors(err);
  if (form == OutputForm::kLine) return WriteLine(findings, style, output, errors);
  int status = EXIT_NO_KEY;
  if (form == OutputForm::kAll) {
    std::size_t width = kNameColumn;
    static_cast<void>(EachInstallation(findings, output, NameWidth, width, false));  // the widths alone
    status = EachInstallation(findings, output, AllLine, width, false);
  } else {
    status = WriteJson(findings, style, output);
  }
  return CannotWrite(output, errors, style) != EXIT_KEY ? EXIT_CANNOT_READ : status;
}

int WriteText(const char* text, const char* what, const ReportStyle& style, TextSink out, TextSink err) noexcept {
  TextWriter output(out);
  TextWriter errors(err);
  output << text;
  return CannotWrite(output, errors, style, what);
}

int WriteUsageError(const char* synopsis, const ReportStyle& style, TextSink err) noexcept {
  TextWriter errors(err);
  errors << "usage: " << synopsis << "\ntry " << style.program << " --help\n";
  return EXIT_CANNOT_READ;
}
