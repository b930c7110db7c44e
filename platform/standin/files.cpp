// The file calls of the stand-in platform, over an in-memory set of files,
// and WoW64's redirection of them. Paths are matched without regard to
// ASCII case and to a trailing backslash, as Windows matches them; "/"
// counts as "\".
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform_api.h"
#include "standin.h"

struct FileObject {
  const std::vector<std::uint8_t>* bytes;
  DWORD type;
};

struct ModuleObject {};

namespace {

struct File {
  std::vector<std::uint8_t> bytes;
  DWORD lockedWith = ERROR_SUCCESS;
  DWORD type = FILE_TYPE_DISK;
  std::u16string name;  // its last name, in the case it was added with
};
std::map<std::u16string, File> files;
std::vector<std::u16string> deniedFolders;
std::vector<std::unique_ptr<FileObject>> handles;
standin::FileRecord record;
DWORD lastError = ERROR_SUCCESS;
FileObject invalid{nullptr, 0};

std::u16string Normal(const WideChar* name) {
  std::u16string path;
  for (const WideChar* c = name; *c != 0; ++c) {
    char16_t unit = static_cast<char16_t>(*c);
    if (unit == u'/') unit = u'\\';
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    path += unit;
  }
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  return path;
}

bool Below(const std::u16string& path, const std::u16string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == u'\\';
}

standin::Redirection redirection = standin::Redirection::kNone;
standin::RedirectionRecord redirectionRecord;
// What Wow64DisableWow64FsRedirection stores for its revert: the state it
// found.
int wasOn = 1;
int wasOff = 0;

std::u16string WindowsFolder();

// `path` (normal) as the file calls take it: a 32-bit program's System32
// is SysWOW64 while its redirection is on.
std::u16string Seen(const std::u16string& path) {
  if (redirection != standin::Redirection::kWow64 || redirectionRecord.off) return path;
  const std::u16string windows = Normal(WindowsFolder().c_str());
  const std::u16string system = windows + u"\\SYSTEM32";
  if (path != system && !Below(path, system)) return path;
  return windows + u"\\SYSWOW64" + path.substr(system.size());
}

std::u16string Seen(const WideChar* name) { return Seen(Normal(name)); }

// Whether `path` lies in a folder that may not be looked into.
bool Denied(const std::u16string& path) {
  for (const std::u16string& folder : deniedFolders) {
    if (Below(path, folder)) return true;
  }
  return false;
}

bool IsFolder(const std::u16string& path) {
  for (const auto& [name, file] : files) {
    if (name.size() > path.size() && name.compare(0, path.size(), path) == 0 && name[path.size()] == u'\\') {
      return true;
    }
  }
  return false;
}

}  // namespace

const HANDLE INVALID_HANDLE_VALUE = &invalid;

namespace standin {

void ResetFiles() {
  files.clear();
  deniedFolders.clear();
  record = FileRecord();
  redirection = Redirection::kNone;
  redirectionRecord = RedirectionRecord();
}

void SetRedirection(Redirection system) { redirection = system; }

const RedirectionRecord& RedirectionCalls() { return redirectionRecord; }

void AddFile(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
  File& file = files[Normal(path.c_str())];
  file.bytes = bytes;
  const std::size_t slash = path.find_last_of(u"\\/");
  file.name = slash == std::u16string::npos ? path : path.substr(slash + 1);
}

void LockFile(const std::u16string& path, DWORD error) { files[Normal(path.c_str())].lockedWith = error; }

void MakeDevice(const std::u16string& path, DWORD type) { files[Normal(path.c_str())].type = type; }

void DenyFolder(const std::u16string& path) { deniedFolders.push_back(Normal(path.c_str())); }

const FileRecord& FileCalls() { return record; }

void SetLastError(DWORD error) { lastError = error; }

}  // namespace standin

DWORD GetLastError() { return lastError; }

HANDLE CreateFileW(const WideChar* name, DWORD access, DWORD share, void*, DWORD creation, DWORD, HANDLE) {
  record.access = access;
  record.share = share;
  record.creation = creation;
  const std::u16string path = Seen(name);
  if (Denied(path)) {
    lastError = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  const auto found = files.find(path);
  if (found == files.end()) {
    lastError = IsFolder(path) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  if (found->second.lockedWith != ERROR_SUCCESS) {
    lastError = found->second.lockedWith;
    return INVALID_HANDLE_VALUE;
  }
  handles.push_back(std::make_unique<FileObject>(FileObject{&found->second.bytes, found->second.type}));
  ++record.opens;
  return handles.back().get();
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || read == nullptr || overlapped == nullptr) {
    lastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const std::vector<std::uint8_t>& bytes = *file->bytes;
  const std::uint64_t offset = overlapped->Offset | std::uint64_t{overlapped->OffsetHigh} << 32;
  *read = 0;
  if (offset >= bytes.size()) {
    lastError = ERROR_HANDLE_EOF;
    return 0;
  }
  const std::uint64_t got = std::min<std::uint64_t>(size, bytes.size() - offset);
  std::memcpy(buffer, bytes.data() + offset, static_cast<std::size_t>(got));
  *read = static_cast<DWORD>(got);
  record.bytesRead += got;
  return 1;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || size == nullptr) return 0;
  size->QuadPart = static_cast<std::int64_t>(file->bytes->size());
  return 1;
}

DWORD GetFileType(HANDLE file) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) {
    lastError = ERROR_INVALID_HANDLE;
    return 0;
  }
  return file->type;
}

BOOL CloseHandle(HANDLE handle) {
  for (auto it = handles.begin(); it != handles.end(); ++it) {
    if (it->get() == handle) {
      handles.erase(it);
      ++record.closes;
      return 1;
    }
  }
  return 0;
}

DWORD GetFileAttributesW(const WideChar* name) {
  const std::u16string path = Seen(name);
  if (Denied(path)) {
    lastError = ERROR_ACCESS_DENIED;
    return INVALID_FILE_ATTRIBUTES;
  }
  if (files.count(path) != 0) return FILE_ATTRIBUTE_NORMAL;
  if (IsFolder(path)) return FILE_ATTRIBUTE_DIRECTORY;
  lastError = ERROR_FILE_NOT_FOUND;
  return INVALID_FILE_ATTRIBUTES;
}

HANDLE FindFirstFileW(const WideChar* name, WIN32_FIND_DATAW* found) {
  const std::u16string path = Seen(name);
  const auto file = files.find(path);
  if (Denied(path) || file == files.end() || found == nullptr || file->second.name.size() >= MAX_PATH) {
    lastError = Denied(path) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  found->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  std::copy(file->second.name.begin(), file->second.name.end(), found->cFileName);
  found->cFileName[file->second.name.size()] = 0;
  handles.push_back(std::make_unique<FileObject>(FileObject{nullptr, 0}));
  ++record.opens;
  return handles.back().get();
}

BOOL FindClose(HANDLE search) { return CloseHandle(search); }

namespace {

// The current folder of each drive, by its letter in upper case; the first
// is the current drive's.
std::map<char16_t, std::u16string> currentFolders = {{u'C', u"C:\\"}};
char16_t currentDrive = u'C';
std::u16string windowsFolder = u"C:\\Windows";

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

std::u16string FolderOf(char16_t drive) {
  const auto found = currentFolders.find(Upper(drive));
  return found != currentFolders.end() ? found->second : std::u16string{Upper(drive), u':', u'\\'};
}

std::u16string WindowsFolder() { return windowsFolder; }

}  // namespace

namespace standin {

void SetCurrentFolder(const std::u16string& folder) {
  currentDrive = Upper(folder[0]);
  currentFolders[currentDrive] = folder;
}

void SetWindowsFolder(const std::u16string& folder) { windowsFolder = folder; }

void ResetFolders() {
  currentFolders = {{u'C', u"C:\\"}};
  currentDrive = u'C';
  windowsFolder = u"C:\\Windows";
}

}  // namespace standin

DWORD GetFullPathNameW(const WideChar* name, DWORD size, WideChar* buffer, WideChar** filePart) {
  if (filePart != nullptr) *filePart = nullptr;
  std::u16string path;
  for (const WideChar* c = name; *c != 0; ++c) path += *c == u'/' ? u'\\' : static_cast<char16_t>(*c);
  if (path.empty()) {
    lastError = ERROR_INVALID_NAME;
    return 0;
  }
  std::u16string full;
  if (path.rfind(u"\\\\?\\", 0) == 0) {
    full = path;
  } else {
    // The root the path starts from, and the rest, relative to it.
    std::u16string root;
    std::u16string rest;
    if (path.size() >= 2 && path[1] == u':') {
      const bool absolute = path.size() > 2 && path[2] == u'\\';
      root = std::u16string{Upper(path[0]), u':'};
      rest = absolute ? path.substr(2) : FolderOf(path[0]).substr(2) + u"\\" + path.substr(2);
    } else if (path[0] == u'\\') {
      root = std::u16string{currentDrive, u':'};
      rest = path;
    } else {
      root = std::u16string{currentDrive, u':'};
      rest = FolderOf(currentDrive).substr(2) + u"\\" + path;
    }
    std::vector<std::u16string> names;
    std::size_t start = 0;
    while (start <= rest.size()) {
      std::size_t end = rest.find(u'\\', start);
      if (end == std::u16string::npos) end = rest.size();
      const std::u16string segment = rest.substr(start, end - start);
      if (segment == u"..") {
        if (!names.empty()) names.pop_back();
      } else if (!segment.empty() && segment != u".") {
        names.push_back(segment);
      }
      start = end + 1;
    }
    const bool trailingSeparator = path.back() == u'\\';
    if (!trailingSeparator && !names.empty()) {
      std::u16string& last = names.back();
      while (!last.empty() && (last.back() == u'.' || last.back() == u' ')) last.pop_back();
      if (last.empty()) names.pop_back();
    }
    full = root;
    for (const std::u16string& segment : names) full += u"\\" + segment;
    if (names.empty() || trailingSeparator) full += u"\\";
  }
  if (size <= full.size() || buffer == nullptr) return static_cast<DWORD>(full.size() + 1);
  std::copy(full.begin(), full.end(), buffer);
  buffer[full.size()] = 0;
  return static_cast<DWORD>(full.size());
}

UINT GetWindowsDirectoryW(WideChar* buffer, UINT size) {
  if (size <= windowsFolder.size()) return static_cast<UINT>(windowsFolder.size() + 1);
  std::copy(windowsFolder.begin(), windowsFolder.end(), buffer);
  buffer[windowsFolder.size()] = 0;
  return static_cast<UINT>(windowsFolder.size());
}

namespace {

ModuleObject kernel32;
ModuleObject ntdll;

// Wine's own export, which only tells that the system is Wine.
const char* WineVersion() { return "8.0"; }

BOOL Disable(void** oldValue) {
  if (redirection != standin::Redirection::kWow64) {
    lastError = ERROR_INVALID_FUNCTION;
    return 0;
  }
  *oldValue = redirectionRecord.off ? &wasOff : &wasOn;
  redirectionRecord.off = true;
  ++redirectionRecord.disables;
  return 1;
}

BOOL Revert(void* oldValue) {
  if (redirection != standin::Redirection::kWow64) {
    lastError = ERROR_INVALID_FUNCTION;
    return 0;
  }
  if (oldValue != &wasOn && oldValue != &wasOff) {
    lastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  redirectionRecord.off = oldValue == &wasOff;
  ++redirectionRecord.reverts;
  return 1;
}

}  // namespace

HMODULE GetModuleHandleW(const WideChar* name) {
  if (Normal(name) == u"KERNEL32.DLL") return &kernel32;
  if (Normal(name) == u"NTDLL.DLL") return &ntdll;
  lastError = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  const bool known = module == &kernel32 && redirection != standin::Redirection::kNone;
  if (known && std::strcmp(name, "Wow64DisableWow64FsRedirection") == 0) return reinterpret_cast<FARPROC>(Disable);
  if (known && std::strcmp(name, "Wow64RevertWow64FsRedirection") == 0) return reinterpret_cast<FARPROC>(Revert);
  if (module == &ntdll && standin::IsWine() && std::strcmp(name, "wine_get_version") == 0) {
    return reinterpret_cast<FARPROC>(WineVersion);
  }
  lastError = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

BOOL Wow64DisableWow64FsRedirection(void** oldValue) { return Disable(oldValue); }

BOOL Wow64RevertWow64FsRedirection(void* oldValue) { return Revert(oldValue); }
