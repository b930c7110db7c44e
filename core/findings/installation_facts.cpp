// The facts read through a ValueSource, and the texts, numbers and dates
// they are made of.
#include "findings/installation_facts.h"

#include <cstring>

#include "base/byte_reader.h"
#include "platform_api.h"

namespace {

constexpr const char* kVersionNames[] = {"DisplayVersion", "ReleaseId", "CSDVersion"};
constexpr const char* kBuildNames[] = {"CurrentBuild", "CurrentBuildNumber"};
constexpr std::uint32_t kNoBuild = 0;

// How a fact's read ended: given, not given, or not given because a value
// could not be read.
enum class [[nodiscard]] Got;
enum class Got { kGot, kNone, kUnreadable };

// Reads `name` of `wantedType` into `room` bytes at `into`; kGot when it was
// read and fits.
Got ReadBytes(const ValueSource& source, const char* name, std::uint32_t wantedType, std::uint8_t* into,
              std::uint64_t room, std::uint64_t& size) {
  std::uint32_t type = 0;
  const ValueRead read = source.read(source.context, name, type, into, room, size);
  if (read == ValueRead::kUnreadable) return Got::kUnreadable;
  return read == ValueRead::kRead && type == wantedType && size <= room ? Got::kGot : Got::kNone;
}

Got ReadText(const ValueSource& source, const char* name, FactText& fact) {
  std::uint8_t bytes[(FACT_MOST_UNITS + 1) * 2];
  std::uint64_t size = 0;
  const Got got = ReadBytes(source, name, REG_SZ, bytes, sizeof bytes, size);
  if (got != Got::kGot) return got;
  return FactFromText(bytes, size, fact) ? Got::kGot : Got::kNone;
}

Got ReadNumber(const ValueSource& source, const char* name, std::uint32_t& number) {
  std::uint8_t bytes[4];
  std::uint64_t size = 0;
  const Got got = ReadBytes(source, name, REG_DWORD, bytes, sizeof bytes, size);
  if (got != Got::kGot) return got;
  if (size != 4) return Got::kNone;
  number = FieldCursor(ByteReader(bytes, sizeof bytes)).U32(0);
  return Got::kGot;
}

Got ReadBuild(const ValueSource& source, const char* name, std::uint32_t& build) {
  std::uint8_t bytes[(FACT_MOST_UNITS + 1) * 2];
  std::uint64_t size = 0;
  const Got got = ReadBytes(source, name, REG_SZ, bytes, sizeof bytes, size);
  if (got != Got::kGot) return got;
  build = BuildFromText(bytes, size);
  return build != kNoBuild ? Got::kGot : Got::kNone;
}

// In the years a 32-bit count of seconds from 1970 reaches (to 2106), 2100
// is the one year divisible by 4 that is not a leap year (2000 is one).
bool IsLeapYear(std::uint32_t year) { return year % 4 == 0 && year != 2100; }

}  // namespace

std::uint32_t BuildFromText(const std::uint8_t* text, std::uint64_t size) noexcept {
  const ByteReader units(text, size);
  std::uint32_t build = 0;
  std::uint64_t digits = 0;
  for (std::uint64_t at = 0;; at += 2) {
    std::uint16_t unit = 0;
    if (!units.U16(at, unit) || unit == 0) break;
    if (unit < '0' || unit > '9') return kNoBuild;
    build = build * 10 + static_cast<std::uint32_t>(unit - '0');
    if (build > 0xFFFF) return kNoBuild;  // no Windows build is this large
    ++digits;
  }
  return digits == 0 ? kNoBuild : build;
}

bool FactFromText(const std::uint8_t* bytes, std::uint64_t size, FactText& fact) noexcept {
  fact = FactText();
  if (size % 2 != 0) return false;
  const ByteReader text(bytes, size);
  for (std::uint64_t n = 0; n <= FACT_MOST_UNITS; ++n) {
    std::uint16_t unit = 0;
    if (!text.U16(2 * n, unit)) break;
    if (unit == 0) {
      fact.length = n;
      return true;
    }
    if (n == FACT_MOST_UNITS) break;
    fact.units[n] = unit;
  }
  fact = FactText();
  return false;
}

InstallationFacts ReadInstallationFacts(const ValueSource& source) noexcept {
  InstallationFacts facts;
  const auto mark = [&facts](std::uint8_t fact, Got got) {
    if (got == Got::kUnreadable) facts.unreadable = static_cast<std::uint8_t>(facts.unreadable | fact);
  };
  mark(FACT_PRODUCT_NAME, ReadText(source, "ProductName", facts.productName));
  mark(FACT_EDITION_ID, ReadText(source, "EditionID", facts.editionId));
  // Of values read in turn, the fact is unreadable when none gave it and
  // one could not be read.
  Got version = Got::kNone;
  for (const char* name : kVersionNames) {
    const Got got = ReadText(source, name, facts.version);
    if (got == Got::kGot && facts.version.length != 0) {
      version = Got::kGot;
      break;
    }
    if (got == Got::kUnreadable) version = got;
  }
  mark(FACT_VERSION, version);
  const Got revision = ReadNumber(source, "UBR", facts.revision);
  facts.hasRevision = revision == Got::kGot;
  mark(FACT_REVISION, revision);
  const Got date = ReadNumber(source, "InstallDate", facts.installDate);
  facts.hasInstallDate = date == Got::kGot;
  mark(FACT_INSTALL_DATE, date);
  Got build = Got::kNone;
  for (const char* name : kBuildNames) {
    const Got got = ReadBuild(source, name, facts.build);
    if (got == Got::kGot) {
      build = got;
      break;
    }
    if (got == Got::kUnreadable) build = got;
  }
  mark(FACT_BUILD, build);
  return facts;
}

FactText ProductNameOnBuild(const FactText& name, std::uint32_t build) noexcept {
  static const char kTen[] = "Windows 10";
  FactText renamed = name;
  const std::uint64_t prefix = sizeof kTen - 1;
  if (build < WINDOWS_11_BUILD || name.length < prefix) return renamed;
  for (std::uint64_t i = 0; i < prefix; ++i) {
    if (name.units[i] != static_cast<unsigned char>(kTen[i])) return renamed;
  }
  // "Windows 10" as a whole word only: "Windows 100 Pro" is no Windows 10.
  const std::uint16_t next = name.length > prefix ? name.units[prefix] : 0;
  const bool wordGoesOn = (next >= '0' && next <= '9') || ((next | 0x20) >= 'a' && (next | 0x20) <= 'z');
  if (wordGoesOn) return renamed;
  renamed.units[prefix - 1] = '1';
  return renamed;
}

void IsoDateTime(std::uint32_t seconds, char (&text)[21]) noexcept {
  // Counted a year, then a month, at a time: at most 137 years from 1970 to
  // 2106.
  static const std::uint8_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint32_t day = seconds / 86400;
  std::uint32_t year = 1970;
  for (;; ++year) {
    const std::uint32_t length = IsLeapYear(year) ? 366 : 365;
    if (day < length) break;
    day -= length;
  }
  const bool leap = IsLeapYear(year);
  std::uint32_t month = 0;
  for (;; ++month) {
    const std::uint32_t length = kMonthDays[month] + (month == 1 && leap ? 1 : 0);
    if (day < length) break;
    day -= length;
  }
  const std::uint32_t inDay = seconds % 86400;
  // The fields from the last: the digits are written from the text's end,
  // each field at the zeros before the next character that is not one.
  std::uint32_t fields[] = {inDay % 60, inDay / 60 % 60, inDay / 3600, day + 1, month + 1, year};
  std::memcpy(text, "0000-00-00T00:00:00Z", sizeof text);
  std::size_t field = 0;
  for (std::size_t at = sizeof text - 2; at-- > 0;) {
    if (text[at] != '0') {
      ++field;
    } else {
      text[at] = static_cast<char>('0' + fields[field] % 10);
      fields[field] /= 10;
    }
  }
}
