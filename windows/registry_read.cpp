// Reading the product id value from the registry.
#include "platform_api.h"
#include "product_id_value.h"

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

}  // namespace

ProductIdValue::ProductIdValue(HKEY root) noexcept { readOk = Read(root); }

bool ProductIdValue::Read(HKEY root) noexcept {
  HKEY key = nullptr;
  status = RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (status != ERROR_SUCCESS) return false;
  const OpenedKey opened(key);

  DWORD type = REG_NONE;
  status = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &dataSize);
  if (status != ERROR_SUCCESS || type != REG_BINARY) return false;

  // The storage is rounded up past dataSize, so a zero byte always follows
  // the value's bytes; the query is offered dataSize bytes, never more.
  data.Resize(dataSize);
  if (data.Storage() == nullptr) {
    status = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  status = RegQueryValueExW(key, valueName, nullptr, &type, data.Storage(), &dataSize);
  return status == ERROR_SUCCESS;
}
