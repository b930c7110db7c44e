// The registry calls of the stand-in platform, over an in-memory tree.
// Names are matched without regard to ASCII case, as Windows matches them.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform_api.h"
#include "standin.h"

struct RegistryKeyObject {
  struct Value {
    DWORD type;
    std::vector<std::uint8_t> bytes;
  };
  std::map<std::u16string, std::unique_ptr<RegistryKeyObject>> subKeys;
  std::map<std::u16string, Value> values;
  RegistryKeyObject* target = nullptr;  // what a handle from RegOpenKeyExW stands for
};

namespace {

RegistryKeyObject localMachine;

struct Failures {
  LSTATUS open = ERROR_SUCCESS;
  LSTATUS sizeQuery = ERROR_SUCCESS;
  DWORD growth = 0;
  std::map<std::u16string, LSTATUS> values;  // by folded name
};
Failures failures;
standin::RegistryRecord record;
std::vector<std::unique_ptr<RegistryKeyObject>> handles;

std::u16string Folded(std::u16string name) {
  for (char16_t& c : name) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return name;
}

// The key itself behind a root or an opened handle.
RegistryKeyObject* Resolve(HKEY key) {
  if (key == nullptr) return nullptr;
  if (key == HKEY_LOCAL_MACHINE) return key;
  for (const auto& handle : handles) {
    if (handle.get() == key) return handle->target;
  }
  return nullptr;
}

RegistryKeyObject* Walk(RegistryKeyObject* key, const std::u16string& path, bool create) {
  std::size_t start = 0;
  while (key != nullptr && start < path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string name = Folded(path.substr(start, end - start));
    auto found = key->subKeys.find(name);
    if (found == key->subKeys.end()) {
      if (!create) return nullptr;
      found = key->subKeys.emplace(name, std::make_unique<RegistryKeyObject>()).first;
    }
    key = found->second.get();
    start = end + 1;
  }
  return key;
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &localMachine;

namespace standin {

void ResetRegistry() {
  localMachine.subKeys.clear();
  localMachine.values.clear();
  failures = Failures();
  record = RegistryRecord();
}

void AddKey(HKEY root, const std::u16string& path) { Walk(root, path, true); }

void SetValue(HKEY root, const std::u16string& path, const std::u16string& name, DWORD type,
              const std::vector<std::uint8_t>& bytes) {
  Walk(root, path, true)->values[Folded(name)] = {type, bytes};
}

void FailOpen(LSTATUS code) { failures.open = code; }
void FailSizeQuery(LSTATUS code) { failures.sizeQuery = code; }
void GrowAfterSizeQuery(DWORD extraBytes) { failures.growth = extraBytes; }
void FailValue(const std::u16string& name, LSTATUS code) { failures.values[Folded(name)] = code; }

const RegistryRecord& Record() { return record; }

int OpenKeys() { return static_cast<int>(handles.size()); }

}  // namespace standin

LSTATUS RegOpenKeyExW(HKEY key, const WideChar* subKey, DWORD options, REGSAM desired, HKEY* result) {
  record.options = options;
  record.access = desired;
  if (failures.open != ERROR_SUCCESS) return failures.open;
  RegistryKeyObject* parent = Resolve(key);
  if (parent == nullptr) return ERROR_INVALID_HANDLE;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  RegistryKeyObject* target = Walk(parent, subKey != nullptr ? subKey : u"", false);
  if (target == nullptr) return ERROR_FILE_NOT_FOUND;
  auto handle = std::make_unique<RegistryKeyObject>();
  handle->target = target;
  *result = handle.get();
  handles.push_back(std::move(handle));
  ++record.opens;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, const WideChar* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize) {
  RegistryKeyObject* target = Resolve(key);
  if (target == nullptr) return ERROR_INVALID_HANDLE;
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
  if (data != nullptr) ++record.dataQueries;
  if (data == nullptr && failures.sizeQuery != ERROR_SUCCESS) return failures.sizeQuery;
  const auto failing = failures.values.find(Folded(valueName != nullptr ? valueName : u""));
  if (failing != failures.values.end()) return failing->second;

  const auto found = target->values.find(Folded(valueName != nullptr ? valueName : u""));
  if (found == target->values.end()) return ERROR_FILE_NOT_FOUND;
  RegistryKeyObject::Value& value = found->second;
  const DWORD size = static_cast<DWORD>(value.bytes.size());
  if (type != nullptr) *type = value.type;

  if (data == nullptr) {
    if (dataSize != nullptr) *dataSize = size;
    if (failures.growth != 0) {
      value.bytes.resize(value.bytes.size() + failures.growth, 0xEE);
      failures.growth = 0;
    }
    return ERROR_SUCCESS;
  }
  if (*dataSize < size) {
    *dataSize = size;
    return ERROR_MORE_DATA;
  }
  if (size != 0) std::memcpy(data, value.bytes.data(), size);
  *dataSize = size;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  for (auto it = handles.begin(); it != handles.end(); ++it) {
    if (it->get() == key) {
      handles.erase(it);
      ++record.closes;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_HANDLE;
}
