// Findings: what each source of a key gave, gathered before anything is
// printed. A source is the installation's product id value ("installed"),
// the firmware's key table ("firmware"), or the installation upgraded from
// ("previous"). Each finding is a key with its facts, or the reason there is
// none; report.h turns them into words.
#ifndef DPID2KEY_FINDING_H
#define DPID2KEY_FINDING_H

#include <cstddef>
#include <cstdint>

#include "base/file_error.h"
#include "base/text_writer.h"
#include "findings/installation_facts.h"
#include "key/known_keys.h"
#include "key/product_id_value.h"

enum class FindingState {
  kNotAsked,    // the source was not consulted in this run
  kKey,         // it gave a key
  kNoKey,       // it was read, and holds no key
  kUnreadable,  // it could not be read at all, so whether it holds a key is unknown
};

constexpr std::size_t FINDING_REASON_SIZE = 320;
constexpr std::size_t FINDING_WARNING_SIZE = 512;
constexpr std::size_t LOG_NAME_SIZE = 64;
constexpr std::size_t RECOVERY_LOGS_MAX = 3;  // .LOG1, .LOG2 and .LOG

// The format of the logs applied to a hive.
enum class RecoveryFormat : std::uint8_t {
  kOld,  // a bitmap of dirty sectors (Windows XP to 8)
  kNew,  // entries guarded by hashes (Windows 8.1 on)
};

// What a dirty hive's logs gave: the logs applied, by their names as found,
// in the order applied, and the sequence numbers of the first and last
// entry (old format: the log's own, both).
struct RecoveryFacts {
  bool applied = false;
  RecoveryFormat format = RecoveryFormat::kNew;
  std::size_t logCount = 0;
  char logs[RECOVERY_LOGS_MAX][LOG_NAME_SIZE] = {};
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

struct Finding {
  FindingState state = FindingState::kNotAsked;

  // kKey.
  char key[KEY_TEXT_SIZE] = {};  // the 29 characters and a zero
  bool isKnown = false;          // a public key of the known table
  KnownKey known{};

  // kNoKey and kUnreadable: why, UTF-8, zero-terminated.
  char reason[FINDING_REASON_SIZE] = {};

  // kKey from a product id value (installed, previous).
  std::uint16_t productId[PRODUCT_ID_MAX + 1] = {};  // code units from outside, zero-terminated
  std::uint64_t productIdLength = 0;                 // 0: none readable

  // kKey and kNoKey from a product id value: the build that decides the N
  // rule (0: none known), and whether the value's key was blank (kNoKey).
  std::uint32_t build = 0;
  bool keyBlank = false;

  // kKey and kNoKey from an installation that was read: what it is.
  bool hasFacts = false;
  InstallationFacts facts;

  // A hive that was opened and read as one, whatever it then gave: what its
  // logs gave, and (in `warning`) its doubts.
  bool hiveRead = false;
  RecoveryFacts recovery;

  // Of a path or file named on the command line (PATH; the offline
  // program's table of --firmware or --firmware=FILE), whose failure to
  // serve the exit status tells.
  bool named = false;

  // kKey from the firmware.
  char oemId[7] = {};  // bytes from outside, zero-terminated

  // A doubt about what was read (the firmware's table, a hive's base block
  // or logs, a value that decides the key and could not be read), UTF-8;
  // empty for none.
  char warning[FINDING_WARNING_SIZE] = {};

  // An installation read from a partition of a disk: its number, as Linux
  // numbers it (/dev/sda3 is 3); 0 when it was not read from a partition.
  std::uint32_t partition = 0;

  // A partition encrypted with BitLocker: what opened it ("clear key",
  // "recovery key", "startup key", "password"; null when it was not
  // opened), and the ID of the protector that opened it, or of the
  // recovery key it needs ("" for none). Never the secret itself.
  bool encrypted = false;
  const char* unlocked = nullptr;
  char keyId[40] = {};
};

// One image of a chain that PATH was read through: its format's name
// ("VHDX", "qcow2", ...) and its file's path.
struct ChainImage {
  const char* format = "";
  const char* path = "";
};

struct Findings {
  Finding installed;
  Finding firmware;
  Finding previous;
  // The firmware read is this PC's, and the installation (a PATH) may have
  // run on another PC, whose firmware it is not.
  bool thisPcsFirmware = false;
  // More installations on the same disk, each its installed and previous
  // sources (with their partitions), shown after these by --all and --json.
  const Findings* others = nullptr;
  std::size_t otherCount = 0;
  // A disk image that is a chain (a child over its parents): each image,
  // the one PATH names first, its parent after it, and so on; none for
  // any other PATH. --json lists them.
  const ChainImage* chain = nullptr;
  std::size_t chainCount = 0;
};

// The finding of a product id value, read or not, with `build` deciding its
// N rule (as ProductIdValue::ExtractKey takes it): its key, whether that is
// a public one, its product id and the build; or why it holds no key (state
// kNoKey), with the build all the same.
Finding ValueFinding(const ProductIdValue& value, std::uint32_t build) noexcept;

// The finding of the `size` bytes of a firmware key table (MSDM): its key,
// whether it is public, the OEM id and a checksum warning; or why the table
// holds no key (state kNoKey).
Finding FirmwareFinding(const std::uint8_t* bytes, std::uint64_t size) noexcept;

// A finding without a key, in `state` (kNoKey or kUnreadable), for `reason`
// and, when `detail` is given, ": " and `detail` after it.
Finding NoKeyFinding(FindingState state, const char* reason, const char* detail = nullptr) noexcept;

// Writes the words for `error` (not kNone), such as "no such file".
// `detail`, when given and not empty, says more: for kPermissionDenied a
// hint in brackets after the words, such as "(run dpid2key as
// administrator)"; for the others after ": ", such as what did not fit in a
// damaged hive.
void DescribeFileError(FileError error, const char* detail, TextWriter& out) noexcept;

// A finding of a path or file that cannot serve (state kUnreadable): its
// reason is `label` (UTF-8, such as the path), ": " and the words for
// `error` with `detail`, as DescribeFileError gives them.
Finding CannotServe(const char* label, FileError error, const char* detail = nullptr) noexcept;

#endif
