// The finding of a SOFTWARE hive file: the reader's failures in words, the
// installation's facts, and what its logs gave or why a doubt remains.
#include "findings/hive_finding.h"

#include <cstring>

#include "base/byte_reader.h"

namespace {

static_assert(HIVE_LOG_KINDS <= RECOVERY_LOGS_MAX, "a finding has room for the name of every log");

// The finding of a read that failed: `result` is neither kFound nor
// kValueMissing, which no caller passes on.
Finding FromReader(const HiveReader& reader, HiveResult result, const char* label) {
  if (result == HiveResult::kKeyMissing) {
    return NoKeyFinding(FindingState::kNoKey,
                        "the hive has no key Microsoft\\Windows NT\\CurrentVersion: is it the SOFTWARE hive?");
  }
  // Only a file that is no hive, or a damaged one, has a reason to add.
  if (result == HiveResult::kNotAHive) return CannotServe(label, FileError::kNotAHive, reader.Reason());
  if (result == HiveResult::kDamaged) return CannotServe(label, FileError::kDamaged, reader.Reason());
  return CannotServe(label, result == HiveResult::kReadError ? FileError::kReadError : FileError::kNoMemory);
}

// The values of the CurrentVersion key, for the installation's facts.
struct KeyValues {
  HiveReader& reader;
  HiveKey key;

  static ValueRead Read(void* context, const char* name, std::uint32_t& type, std::uint8_t* into, std::uint64_t room,
                        std::uint64_t& size) {
    KeyValues& values = *static_cast<KeyValues*>(context);
    ByteBuffer data;
    const HiveResult result = values.reader.ReadValue(values.key, name, type, data, size);
    // Damage where the value is, or a read that failed, leaves it unknown:
    // it is not the same as a hive without it.
    if (result == HiveResult::kValueMissing) return ValueRead::kMissing;
    if (result != HiveResult::kFound) return ValueRead::kUnreadable;
    if (size != 0 && size <= room) std::memcpy(into, data.Storage(), static_cast<std::size_t>(size));
    return ValueRead::kRead;
  }
};

// The doubt about a hive: of one recovered, the logs it may need that
// could not be opened or read; of one read as it stands, why its logs were
// not applied, when they were tried, else what its base block says.
void Warn(const HiveReader& reader, const HiveRecoveryReport* recovery, TextWriter& out) {
  if (recovery != nullptr && recovery->state == HiveRecoveryState::kRecovered) {
    if (!HiveLogsMissing(*recovery)) return;
    const char* separator = "";
    for (const HiveLogReport& log : recovery->logs) {
      if (log.name == nullptr ||
          (log.outcome != HiveLogOutcome::kUnopened && log.outcome != HiveLogOutcome::kUnreadable)) {
        continue;
      }
      out << separator << log.name << ": ";
      if (log.error != FileError::kNone) {
        DescribeFileError(log.error, nullptr, out);
      } else {
        out << HiveLogOutcomeWords(log.outcome);
      }
      separator = "; ";
    }
    out << ": newer changes to the registry may be missing, and the key shown may be out of date";
  } else if (recovery != nullptr && recovery->state == HiveRecoveryState::kUnrecovered) {
    DescribeUnusedLogs(*recovery, out, DescribeFileError);
  } else if (reader.Dirty()) {
    // Said in pieces, so that the words shared are held once.
    out << "the hive is dirty";
    if (reader.ChecksumWrong()) out << ", and its base block's checksum is wrong";
    out << ": its newest changes may be in the .LOG1 and .LOG2 files beside it";
  } else if (reader.ChecksumWrong()) {
    out << "the hive's base block checksum is wrong";
  }
}

// What the logs gave, into the finding's `facts` (as a Finding starts
// them): the logs applied, in the order of their first entries, serially
// after the first entry applied; of two that start together, the one of
// the earlier kind first.
void Recovered(const HiveRecoveryReport& report, RecoveryFacts& facts) {
  if (report.state != HiveRecoveryState::kRecovered) return;
  facts.applied = true;
  facts.format = report.format == HiveLogFormat::kOld ? RecoveryFormat::kOld : RecoveryFormat::kNew;
  facts.first = report.firstSequence;
  facts.last = report.lastSequence;
  const HiveLogReport* applied[HIVE_LOG_KINDS] = {};
  std::size_t count = 0;
  const auto since = [&report](const HiveLogReport* log) { return log->firstApplied - report.firstSequence; };
  for (const HiveLogReport& log : report.logs) {
    if (log.outcome != HiveLogOutcome::kApplied || log.name == nullptr) continue;
    // An insertion sort of at most three, stable: a later kind goes after
    // an earlier one that starts with it.
    std::size_t at = count++;
    for (; at > 0 && since(applied[at - 1]) > since(&log); --at) applied[at] = applied[at - 1];
    applied[at] = &log;
  }
  facts.logCount = count;
  for (std::size_t i = 0; i < count; ++i) TextWriter(facts.logs[i], sizeof facts.logs[i]) << applied[i]->name;
}

// When the build that decides the N rule could not be read, the key is
// shown as for a hive without one (the key's flag decides); when a build
// above N_RULE_BUILD would give it another text, `out` says so and gives
// that text, so that the user can try both.
void BuildUnreadable(const ProductIdValue& value, const Finding& finding, TextWriter& out) {
  if (finding.state != FindingState::kKey || (finding.facts.unreadable & FACT_BUILD) == 0) return;
  const KeyExtraction other = value.ExtractKey(N_RULE_BUILD + 1);
  if (other.outcome != KeyOutcome::kKey || std::memcmp(other.text, finding.key, KEY_TEXT_SIZE) == 0) return;
  out << "the installation's build could not be read: the key is shown as Windows 7 and earlier read it; Windows 8 "
         "and later read it as "
      << other.text;
}

// The finding of the hive's CurrentVersion key `key`, whose product id
// value reads as `value`.
Finding KeyFinding(HiveReader& reader, HiveKey key, ProductIdValue& value) {
  // The installation's own build decides the N rule; without one, the
  // key's flag alone.
  KeyValues values{reader, key};
  const InstallationFacts facts = ReadInstallationFacts(ValueSource{KeyValues::Read, &values});
  value.build = facts.build;
  Finding finding = ValueFinding(value, value.build);
  finding.facts = facts;
  finding.hasFacts = true;
  return finding;
}

// The finding of the opened hive in `reader`.
Finding OpenedHiveFinding(HiveReader& reader, const char* label) {
  HiveKey key;
  // The value as the registry read would leave it, for the same findings.
  ProductIdValue value;
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  HiveResult result = reader.FindKey(HIVE_CURRENT_VERSION, key);
  if (result == HiveResult::kFound) result = reader.ReadValue(key, "DigitalProductId", type, value.data, size);
  if (result == HiveResult::kValueMissing) {
    value.outcome = ReadOutcome::kMissing;
  } else if (result != HiveResult::kFound) {
    return FromReader(reader, result, label);
  } else if (type != REG_BINARY) {
    value.outcome = ReadOutcome::kNotBinary;
    value.dataSize = static_cast<DWORD>(size);
    value.data.Resize(0);
  } else if (size == 0) {
    value.outcome = ReadOutcome::kEmpty;
  } else {
    value.outcome = ReadOutcome::kOk;
    value.dataSize = static_cast<DWORD>(size);
    value.readOk = true;
  }
  Finding finding = KeyFinding(reader, key, value);
  TextWriter warning(finding.warning, sizeof finding.warning);
  BuildUnreadable(value, finding, warning);
  return finding;
}

}  // namespace

Finding HiveFinding(const ByteSource& file, const char* label, const HiveRecoveryReport* recovery) noexcept {
  HiveReader reader(file);
  const HiveResult opened = reader.Open();
  if (opened != HiveResult::kFound) return FromReader(reader, opened, label);

  // A hive that was read says what its logs gave, and its doubts, whatever
  // it then holds.
  Finding finding = OpenedHiveFinding(reader, label);
  finding.hiveRead = true;
  if (recovery != nullptr) Recovered(*recovery, finding.recovery);
  char doubt[FINDING_WARNING_SIZE];
  {
    TextWriter out(doubt, sizeof doubt);
    Warn(reader, recovery, out);
  }
  if (doubt[0] != 0) {
    char before[FINDING_WARNING_SIZE];
    std::memcpy(before, finding.warning, sizeof before);
    TextWriter out(finding.warning, sizeof finding.warning);
    if (before[0] != 0) out << before << "; ";
    out << doubt;
  }
  return finding;
}
