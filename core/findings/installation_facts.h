// What a reinstall needs besides the key: what the installation is (its
// product name, edition and version), its build's revision, and when it was
// installed. Windows keeps them beside DigitalProductId, in
// Microsoft\Windows NT\CurrentVersion; each source reads them there, by the
// names and rules here, through a ValueSource.
#ifndef DPID2KEY_INSTALLATION_FACTS_H
#define DPID2KEY_INSTALLATION_FACTS_H

#include <cstdint>

// The longest text a fact takes, in UTF-16 code units; a longer one is left
// out. No product name or version Windows writes comes near it.
constexpr std::uint64_t FACT_MOST_UNITS = 255;

// A text from outside: UTF-16 code units, zero-terminated; empty when not
// known.
struct FactText {
  std::uint16_t units[FACT_MOST_UNITS + 1] = {};
  std::uint64_t length = 0;
};

// The facts, as bits of InstallationFacts::unreadable.
enum FactBit : std::uint8_t {
  FACT_PRODUCT_NAME = 1,
  FACT_EDITION_ID = 2,
  FACT_VERSION = 4,
  FACT_REVISION = 8,
  FACT_INSTALL_DATE = 16,
  FACT_BUILD = 32,
};

struct InstallationFacts {
  FactText productName;  // ProductName, as stored
  FactText editionId;    // EditionID, such as "Professional"
  FactText version;      // DisplayVersion ("23H2"), else ReleaseId ("1909"), else CSDVersion ("Service Pack 1")
  bool hasRevision = false;
  std::uint32_t revision = 0;  // UBR: the build's revision
  bool hasInstallDate = false;
  std::uint32_t installDate = 0;  // InstallDate: seconds since 1970, UTC
  // CurrentBuild, else CurrentBuildNumber; 0 when neither holds a number.
  std::uint32_t build = 0;
  // The facts left out because a value they are read from is there but
  // could not be read (FACT_* bits): damage, not absence.
  std::uint8_t unreadable = 0;
};

// How the read of a value ended.
enum class [[nodiscard]] ValueRead;
enum class ValueRead {
  kRead,        // its type and size are known, and its bytes when they fit
  kMissing,     // there is no such value
  kUnreadable,  // it is there but could not be read: damage, or the registry failed
};

// Where the values come from: the registry, or a hive.
struct ValueSource {
  // Reads the value `name` (ASCII) of CurrentVersion: its type and size,
  // and its bytes into the `room` bytes at `into` when `size` is at most
  // `room` (a larger value's bytes are not copied).
  ValueRead (*read)(void* context, const char* name, std::uint32_t& type, std::uint8_t* into, std::uint64_t room,
                    std::uint64_t& size);
  void* context;
};

// Reads every fact from `source`. A missing value, one of the wrong type
// (REG_SZ for the texts, REG_DWORD for the numbers), or a text that is not
// one (an odd number of bytes, no terminating zero, more than
// FACT_MOST_UNITS units) leaves that fact out, and nothing else. A fact
// that no value gave, and one of whose values could not be read, is marked
// in `unreadable`.
InstallationFacts ReadInstallationFacts(const ValueSource& source) noexcept;

// The build that a REG_SZ value of `size` bytes at `text` (UTF-16LE, up to a
// zero or its end) holds: a decimal number of 1 to 65535. 0 for anything else.
std::uint32_t BuildFromText(const std::uint8_t* text, std::uint64_t size) noexcept;

// The text of a REG_SZ value's `size` bytes at `bytes`, up to its first zero
// unit; false, with `fact` empty, when they are not text as above.
[[nodiscard]] bool FactFromText(const std::uint8_t* bytes, std::uint64_t size, FactText& fact) noexcept;

// Windows 11 keeps the ProductName of Windows 10 ("Windows 10 Pro"): the
// value was never changed when the product was renamed, so a name taken as
// it stands would send a user to download the wrong Windows. From this build
// on, an installation is Windows 11.
constexpr std::uint32_t WINDOWS_11_BUILD = 22000;

// The build an installation's facts show: its own, else `other` (the one
// the running system reports).
inline std::uint32_t FactsBuild(const InstallationFacts& facts, std::uint32_t other) noexcept {
  return facts.build != 0 ? facts.build : other;
}

// `name` as the product is called on `build`: with "Windows 11" in place of
// a leading "Windows 10", as a whole word, from WINDOWS_11_BUILD on, else as
// it stands.
FactText ProductNameOnBuild(const FactText& name, std::uint32_t build) noexcept;

// `seconds` since 1970 in UTC as ISO 8601, "2023-10-01T12:00:00Z", and a
// zero, in `text`.
void IsoDateTime(std::uint32_t seconds, char (&text)[21]) noexcept;

#endif
