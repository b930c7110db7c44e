#include "hive_finding.h"

#include <cstring>

#include "byte_reader.h"

namespace {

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

  static bool Read(void* context, const char* name, std::uint32_t& type, std::uint8_t* into, std::uint64_t room,
                   std::uint64_t& size) {
    KeyValues& values = *static_cast<KeyValues*>(context);
    ByteBuffer data;
    if (values.reader.ReadValue(values.key, name, type, data, size) != HiveResult::kFound || size > room) return false;
    if (size != 0) std::memcpy(into, data.Storage(), static_cast<std::size_t>(size));
    return true;
  }
};

// The doubt about a hive read as it stands: why its logs were not applied,
// when they were tried, else what its base block says.
void Warn(const HiveReader& reader, const HiveRecoveryReport* recovery, TextWriter& out) {
  if (recovery != nullptr && recovery->state == HiveRecoveryState::kUnrecovered) {
    DescribeUnusedLogs(*recovery, out);
  } else if (reader.Dirty()) {
    // Said in pieces, so that the words shared are held once.
    out << "the hive is dirty";
    if (reader.ChecksumWrong()) out << ", and its base block's checksum is wrong";
    out << ": its newest changes may be in the .LOG1 and .LOG2 files beside it";
  } else if (reader.ChecksumWrong()) {
    out << "the hive's base block checksum is wrong";
  }
}

// What the logs gave, for the finding: the logs applied, in the order of
// their first entries.
RecoveryFacts Recovered(const HiveRecoveryReport& report) {
  RecoveryFacts facts;
  if (report.state != HiveRecoveryState::kRecovered) return facts;
  facts.applied = true;
  facts.format = report.format;
  facts.first = report.firstSequence;
  facts.last = report.lastSequence;
  const HiveLogReport* applied[HIVE_LOG_KINDS] = {};
  for (const HiveLogReport& log : report.logs) {
    if (log.outcome != HiveLogOutcome::kApplied || log.name == nullptr) continue;
    // Serially after the first entry applied: the later, the larger.
    std::size_t at = facts.logCount++;
    while (at > 0 && log.firstApplied - report.firstSequence < applied[at - 1]->firstApplied - report.firstSequence) {
      applied[at] = applied[at - 1];
      --at;
    }
    applied[at] = &log;
  }
  for (std::size_t i = 0; i < facts.logCount; ++i) {
    TextWriter(facts.logs[i], sizeof facts.logs[i]) << applied[i]->name;
  }
  return facts;
}

}  // namespace

Finding HiveFinding(const HiveFile& file, const char* label, const HiveRecoveryReport* recovery) noexcept {
  HiveReader reader(file);
  HiveResult result = reader.Open();
  if (result != HiveResult::kFound) return FromReader(reader, result, label);
  HiveKey key;
  result = reader.FindKey(HIVE_CURRENT_VERSION, key);
  if (result != HiveResult::kFound) return FromReader(reader, result, label);

  // The value as the registry read would leave it, for the same findings.
  ProductIdValue value;
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  result = reader.ReadValue(key, "DigitalProductId", type, value.data, size);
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

  // The installation's own build decides the N rule; without one, the
  // key's flag alone.
  KeyValues values{reader, key};
  const InstallationFacts facts = ReadInstallationFacts(ValueSource{KeyValues::Read, &values});
  value.build = facts.build;
  Finding finding = ValueFinding(value, value.build);
  finding.facts = facts;
  finding.hasFacts = true;
  if (recovery != nullptr) finding.recovery = Recovered(*recovery);
  if (finding.state == FindingState::kKey) {
    TextWriter warning(finding.warning, sizeof finding.warning);
    Warn(reader, recovery, warning);
  }
  return finding;
}
