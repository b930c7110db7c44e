#include "hive_finding.h"

#include <cstring>

#include "byte_reader.h"

namespace {

Finding FromReader(const HiveReader& reader, HiveResult result, const char* label) {
  switch (result) {
    case HiveResult::kNotAHive:
      return CannotServe(label, FileError::kNotAHive, reader.Reason());
    case HiveResult::kDamaged:
      return CannotServe(label, FileError::kDamaged, reader.Reason());
    case HiveResult::kReadError:
      return CannotServe(label, FileError::kReadError);
    case HiveResult::kNoMemory:
      return CannotServe(label, FileError::kNoMemory);
    case HiveResult::kKeyMissing:
      return NoKeyFinding(FindingState::kNoKey,
                          "the hive has no key Microsoft\\Windows NT\\CurrentVersion: is it the SOFTWARE hive?");
    case HiveResult::kFound:
    case HiveResult::kValueMissing:
      break;
  }
  return Finding();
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

const char* Warning(const HiveReader& reader) {
  if (reader.Dirty() && reader.ChecksumWrong()) {
    return "the hive is dirty, and its base block's checksum is wrong: its newest changes may be in the .LOG1 and "
           ".LOG2 files beside it";
  }
  if (reader.Dirty()) return "the hive is dirty: its newest changes may be in the .LOG1 and .LOG2 files beside it";
  if (reader.ChecksumWrong()) return "the hive's base block checksum is wrong";
  return nullptr;
}

}  // namespace

Finding HiveFinding(const HiveFile& file, const char* label) noexcept {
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
  if (finding.state == FindingState::kKey) finding.warning = Warning(reader);
  return finding;
}
