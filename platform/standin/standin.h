// Controls of the stand-in platform that native tests link in place of
// Windows: an in-memory registry that can be told to fail, what GetVersion
// answers, and a console that keeps what the program prints.
#ifndef DPID2KEY_STANDIN_H
#define DPID2KEY_STANDIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform_api.h"

namespace standin {

// Makes GetVersion report `build` as the running system's build number.
void SetSystemBuild(DWORD build);

// How many times GetVersion has been called since the last SetSystemBuild.
int VersionQueries();

// Empties the registry, clears every failure and the call record.
void ResetRegistry();

// Creates the key `path` (and those above it) below `root`.
void AddKey(HKEY root, const std::u16string& path);

// Sets value `name` of key `path` below `root`, creating the key.
void SetValue(HKEY root, const std::u16string& path, const std::u16string& name, DWORD type,
              const std::vector<std::uint8_t>& bytes);

// Failures to come: RegOpenKeyExW fails with `code`; the size query (a
// RegQueryValueExW without data) fails with `code`; the value grows by
// `extraBytes` right after the next size query.
void FailOpen(LSTATUS code);
void FailSizeQuery(LSTATUS code);
void GrowAfterSizeQuery(DWORD extraBytes);
// Every RegQueryValueExW of the value `name` (any key) fails with `code`, as
// for a registry damaged there.
void FailValue(const std::u16string& name, LSTATUS code);

// What the registry saw.
struct RegistryRecord {
  int opens = 0;        // RegOpenKeyExW calls that succeeded
  int closes = 0;       // RegCloseKey calls on opened keys
  DWORD options = 0;    // of the last RegOpenKeyExW
  REGSAM access = 0;    // of the last RegOpenKeyExW
  int dataQueries = 0;  // RegQueryValueExW calls with data
};
const RegistryRecord& Record();

// Keys opened and not yet closed.
int OpenKeys();

// The firmware: a table of `provider` with `id` and these bytes, which
// GetSystemFirmwareTable gives; or none, the call failing with `error`.
void SetFirmwareTable(DWORD provider, DWORD id, const std::vector<std::uint8_t>& table);
void FailFirmware(DWORD error);

// The table grows by `change` bytes (shrinks, when negative) right after
// each of the next `times` calls that copy nothing: those that ask for its
// size, or offer too little room.
void ResizeFirmwareTable(long change, int times = 1);

// What GetSystemFirmwareTable saw since the last SetFirmwareTable or
// FailFirmware.
struct FirmwareRecord {
  int calls = 0;
  DWORD provider = 0;  // of the last call
  DWORD id = 0;
};
const FirmwareRecord& FirmwareCalls();

// Files and folders: a file at `path` (backslashes, any case) holding
// `bytes`; its folders exist with it. A locked file cannot be opened: its
// CreateFileW fails with `error`, as Windows fails for a hive in use.
void ResetFiles();
void AddFile(const std::u16string& path, const std::vector<std::uint8_t>& bytes);
void LockFile(const std::u16string& path, DWORD error);
// The file at `path` (added with AddFile) opens as a device or a pipe:
// GetFileType gives `type`, such as FILE_TYPE_CHAR for NUL or a console.
void MakeDevice(const std::u16string& path, DWORD type);

// A folder that may not be looked into: the attributes and the opening of
// anything below it fail with ERROR_ACCESS_DENIED, as when its permissions
// deny the user; the folder itself can still be seen.
void DenyFolder(const std::u16string& path);

// Where GetFullPathNameW takes relative paths from: the current folder
// (its drive becomes the current drive; each drive keeps its own), and what
// GetWindowsDirectoryW says. ResetFolders: C:\ and C:\Windows.
void SetCurrentFolder(const std::u16string& folder);
void SetWindowsFolder(const std::u16string& folder);
void ResetFolders();

// What the program runs on, as WoW64's file system redirection goes
// (ResetFiles: kNone).
enum class Redirection {
  kNone,         // no such thing: GetProcAddress finds neither call, as on the oldest 32-bit Windows
  kUnsupported,  // the calls exist and fail with ERROR_INVALID_FUNCTION, as on 32-bit Windows
  kWow64,        // a 32-bit program on 64-bit Windows: while its redirection is on, the file calls
                 // take a path below <Windows>\System32 from <Windows>\SysWOW64
};
void SetRedirection(Redirection system);

// What the redirection calls saw since ResetFiles.
struct RedirectionRecord {
  int disables = 0;  // Wow64DisableWow64FsRedirection calls that turned it off
  int reverts = 0;   // Wow64RevertWow64FsRedirection calls given what a disable gave
  bool off = false;  // whether it is off now
};
const RedirectionRecord& RedirectionCalls();

// What the file calls saw since ResetFiles.
struct FileRecord {
  int opens = 0;     // CreateFileW calls that succeeded
  int closes = 0;    // CloseHandle calls on opened files
  DWORD access = 0;  // of the last CreateFileW
  DWORD share = 0;
  DWORD creation = 0;
  std::uint64_t bytesRead = 0;
};
const FileRecord& FileCalls();

// The error GetLastError reports next; for the stand-in's own calls.
void SetLastError(DWORD error);

// The console the program runs on: `processes` attached to it (0: none, as
// with its input and output redirected under Wine; 1: this program alone, as
// when started from Explorer, or from a terminal under Wine), whether
// standard input and output are that console or redirected, and whether the
// system is Wine (its ntdll exports wine_get_version).
void SetConsole(DWORD processes, bool inputIsConsole, bool outputIsConsole, bool wine = false);

// Whether SetConsole made the system Wine.
bool IsWine();

// Standard output fails with `error` from now on (ERROR_SUCCESS: not),
// as a full disk or a closed pipe fails it; SetConsole clears it.
void FailOutput(DWORD error);

// How many times the program waited for a key since the last SetConsole.
int KeyWaits();

// What the program printed on standard output and standard error.
const std::u16string& Output();
const std::u16string& Errors();
void ClearConsole();

}  // namespace standin

#endif
