// The registry calls answered from a hive file, through hivex. Corruption
// that hivex meets while reading shows as ERROR_BADDB.
#include "hive_registry.h"

#include <hivex.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform_api.h"

struct RegistryKeyObject {
  hive_node_h node;
};

namespace {

RegistryKeyObject localMachine{0};
hive_h* hive = nullptr;

// UTF-16 to UTF-8, as hivex takes names. Unpaired surrogates become U+FFFD.
std::string Utf8(const WideChar* text) {
  std::string out;
  for (const WideChar* p = text; *p != 0; ++p) {
    std::uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// hivex answers 0 both for "not there" and for an error; errno tells them apart.
LSTATUS Missing() { return errno == 0 ? ERROR_FILE_NOT_FOUND : ERROR_BADDB; }

bool StartsAsAHive(int fd) {
  char magic[4];
  return pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
         std::memcmp(magic, "regf", sizeof magic) == 0;
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &localMachine;

namespace hive_registry {

MountResult Mount(const char* path) {
  Unmount();
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? MountResult::kPermissionDenied : MountResult::kNoSuchFile;
  const bool startsAsAHive = StartsAsAHive(fd);
  close(fd);
  if (!startsAsAHive) return MountResult::kNotAHive;
  hive = hivex_open(path, 0);
  if (hive == nullptr) return errno == EACCES ? MountResult::kPermissionDenied : MountResult::kDamaged;
  localMachine.node = hivex_root(hive);
  if (localMachine.node == 0) {
    Unmount();
    return MountResult::kDamaged;
  }
  return MountResult::kMounted;
}

void Unmount() {
  if (hive != nullptr) hivex_close(hive);
  hive = nullptr;
  localMachine.node = 0;
}

}  // namespace hive_registry

LSTATUS RegOpenKeyExW(HKEY key, const WideChar* subKey, DWORD, REGSAM, HKEY* result) {
  if (key == nullptr || result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  if (hive == nullptr) return ERROR_FILE_NOT_FOUND;

  // The hive is HKEY_LOCAL_MACHINE\SOFTWARE: below the machine's root the
  // path must start there.
  const std::string path = Utf8(subKey);
  std::size_t start = 0;
  hive_node_h node = key->node;
  bool atMachineRoot = key == HKEY_LOCAL_MACHINE;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (atMachineRoot) {
      if (!SameName(name, "SOFTWARE")) return ERROR_FILE_NOT_FOUND;
      atMachineRoot = false;
      continue;
    }
    errno = 0;
    node = hivex_node_get_child(hive, node, name.c_str());
    if (node == 0) return Missing();
  }
  if (atMachineRoot) return ERROR_FILE_NOT_FOUND;  // only SOFTWARE is here

  RegistryKeyObject* opened = new (std::nothrow) RegistryKeyObject{node};
  if (opened == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *result = opened;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, const WideChar* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize) {
  if (hive == nullptr || key == nullptr || key == HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  if (reserved != nullptr || valueName == nullptr || (data != nullptr && dataSize == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  errno = 0;
  const hive_value_h value = hivex_node_get_value(hive, key->node, Utf8(valueName).c_str());
  if (value == 0) return Missing();
  hive_type valueType;
  std::size_t length = 0;
  if (hivex_value_type(hive, value, &valueType, &length) != 0) return ERROR_BADDB;
  if (length > 0xFFFFFFFF) return ERROR_BADDB;
  if (type != nullptr) *type = static_cast<DWORD>(valueType);
  if (data == nullptr) {
    if (dataSize != nullptr) *dataSize = static_cast<DWORD>(length);
    return ERROR_SUCCESS;
  }
  if (*dataSize < length) {
    *dataSize = static_cast<DWORD>(length);
    return ERROR_MORE_DATA;
  }
  std::size_t fetched = 0;
  char* bytes = hivex_value_value(hive, value, &valueType, &fetched);
  if (bytes == nullptr) return ERROR_BADDB;
  if (fetched > *dataSize) {
    std::free(bytes);
    *dataSize = static_cast<DWORD>(fetched > 0xFFFFFFFF ? 0xFFFFFFFF : fetched);
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes, fetched);
  std::free(bytes);
  *dataSize = static_cast<DWORD>(fetched);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == nullptr || key == HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

// Offline there is no running Windows to ask: the offline program always
// gives the installation's own build, so this is not called. It answers build 0.
DWORD GetVersion() { return 0; }
