// The registry's opening and two queries of the value, and of the facts
// beside it.
#include "registry_read.h"

namespace {

// An opened registry key, closed when it goes out of scope.
class OpenedKey {
 public:
  explicit OpenedKey(HKEY key) noexcept : key_(key) {}
  ~OpenedKey() { RegCloseKey(key_); }
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;

 private:
  HKEY key_;
};

// The registry's code for a failed step, in the project's terms.
ReadOutcome Failed(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND ? ReadOutcome::kMissing : ReadOutcome::kSystemError;
}

// Reads the value of the opened key `key` into the `room` bytes at `into`.
// A value larger than `room` is read as its size alone; any failure but a
// missing value is one to say, not an absence.
ValueRead QueryFact(void* context, const char* name, std::uint32_t& type, std::uint8_t* into, std::uint64_t room,
                    std::uint64_t& size) {
  WideChar wide[32];
  std::uint64_t length = 0;
  for (; name[length] != 0; ++length) {
    if (length + 1 == sizeof wide / sizeof wide[0]) return ValueRead::kUnreadable;
    wide[length] = static_cast<WideChar>(name[length]);
  }
  wide[length] = 0;
  DWORD valueType = REG_NONE;
  DWORD valueSize = static_cast<DWORD>(room);
  const LSTATUS status = RegQueryValueExW(*static_cast<HKEY*>(context), wide, nullptr, &valueType, into, &valueSize);
  if (status == ERROR_FILE_NOT_FOUND) return ValueRead::kMissing;
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return ValueRead::kUnreadable;
  type = valueType;
  size = status == ERROR_MORE_DATA && valueSize <= room ? room + 1 : valueSize;
  return ValueRead::kRead;
}

// The two queries of the value in the opened key `key`.
bool Query(ProductIdValue& value, HKEY key) {
  DWORD type = REG_NONE;
  value.status = RegQueryValueExW(key, value.valueName, nullptr, &type, nullptr, &value.dataSize);
  if (value.status != ERROR_SUCCESS) {
    value.outcome = Failed(value.status);
    return false;
  }
  if (type != REG_BINARY) {
    value.outcome = ReadOutcome::kNotBinary;
    return false;
  }

  // The storage is rounded up past dataSize, so a zero byte always follows
  // the value's bytes; the query is offered dataSize bytes, never more.
  value.data.Resize(value.dataSize);
  if (value.data.Storage() == nullptr) {
    value.status = ERROR_NOT_ENOUGH_MEMORY;
    value.outcome = value.dataSize == 0 ? ReadOutcome::kEmpty : ReadOutcome::kNoMemory;
    return false;
  }
  value.status = RegQueryValueExW(key, value.valueName, nullptr, &type, value.data.Storage(), &value.dataSize);
  value.outcome = value.status == ERROR_SUCCESS ? ReadOutcome::kOk : Failed(value.status);
  return value.status == ERROR_SUCCESS;
}

}  // namespace

bool Read(ProductIdValue& value, HKEY root, InstallationFacts* facts) noexcept {
  HKEY key = nullptr;
  value.status = RegOpenKeyExW(root, value.subKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (value.status != ERROR_SUCCESS) {
    value.outcome = Failed(value.status);
    return false;
  }
  const OpenedKey opened(key);
  const bool read = Query(value, key);
  if (facts != nullptr) *facts = ReadInstallationFacts(ValueSource{QueryFact, &key});
  return read;
}

ProductIdValue ReadProductIdValue(HKEY root, InstallationFacts* facts) noexcept {
  ProductIdValue value;
  value.readOk = Read(value, root, facts);
  return value;
}

bool InRecoveryEnvironment() noexcept {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, WIDE("SYSTEM\\CurrentControlSet\\Control\\MiniNT"), 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return false;
  }
  const OpenedKey opened(key);
  return true;
}
