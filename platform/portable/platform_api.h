// The Windows interfaces dpid2key.exe calls, declared for builds that are
// not for Windows: the registry, the version query, the firmware's tables,
// files and folders, modules, WoW64's redirection, the runtime's wide print
// and the console. Only the names, types and constants the program uses are
// here, with the meaning the program relies on. The one implementation
// behind the functions is the stand-in (platform/standin), which the native
// tests link and set up. core/ takes the types and codes alone (a value's
// type, a registry status), so the offline program, built on core, calls
// none of the functions.
#ifndef DPID2KEY_PLATFORM_API_H
#define DPID2KEY_PLATFORM_API_H

#include <cstdint>
#include <cstdio>

// A 16-bit character, as the Windows wide interfaces take it.
using WideChar = char16_t;

// A literal of WideChar text: WIDE("abc").
#define WIDE(text) u##text

using BYTE = std::uint8_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using LSTATUS = LONG;
using REGSAM = DWORD;
using UINT = unsigned int;
using BOOL = int;

// An open file, or INVALID_HANDLE_VALUE.
struct FileObject;
using HANDLE = FileObject*;
extern const HANDLE INVALID_HANDLE_VALUE;

// A 64-bit number, as the file calls take it.
struct LARGE_INTEGER {
  std::int64_t QuadPart;
};

// Where a read on a file opened for synchronous use starts. Only the fields
// the program sets are here.
struct OVERLAPPED {
  DWORD Offset;      // low 32 bits of the file offset
  DWORD OffsetHigh;  // high 32 bits
  HANDLE hEvent;     // none: null
};

struct RegistryKeyObject;
using HKEY = RegistryKeyObject*;

// The predefined root key the program reads below. It is never opened or
// closed.
extern const HKEY HKEY_LOCAL_MACHINE;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// System error codes, as the registry calls return them.
constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_INVALID_FUNCTION = 1;  // also: the system offers no such service
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_PATH_NOT_FOUND = 3;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LSTATUS ERROR_SHARING_VIOLATION = 32;  // another process holds the file open without sharing
constexpr LSTATUS ERROR_LOCK_VIOLATION = 33;
constexpr LSTATUS ERROR_HANDLE_EOF = 38;
constexpr LSTATUS ERROR_HANDLE_DISK_FULL = 39;
constexpr LSTATUS ERROR_BROKEN_PIPE = 109;  // the other end of the pipe has gone
constexpr LSTATUS ERROR_DISK_FULL = 112;
constexpr LSTATUS ERROR_MOD_NOT_FOUND = 126;   // no such module loaded
constexpr LSTATUS ERROR_PROC_NOT_FOUND = 127;  // no such function in the module
constexpr LSTATUS ERROR_NO_DATA = 232;         // the pipe is being closed
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_INVALID_NAME = 123;          // the file name, folder name or volume label is not valid
constexpr LSTATUS ERROR_FILENAME_EXCED_RANGE = 206;  // the path, or a name in it, is too long
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_BADDB = 1009;  // the registry's data is damaged
constexpr LSTATUS ERROR_NOT_FOUND = 1168;
constexpr LSTATUS ERROR_CANT_RESOLVE_FILENAME = 1921;  // too many symbolic links to follow

// Opens `subKey` below `key` (backslash-separated, no leading backslash).
// On success stores a handle that RegCloseKey must release and returns 0;
// otherwise returns an error code and leaves `result` unchanged.
LSTATUS RegOpenKeyExW(HKEY key, const WideChar* subKey, DWORD options, REGSAM desired, HKEY* result);

// Queries value `valueName` of an open key. `reserved` must be null. When
// `type` is given, the value's type is stored there. With `data` null, only
// the value's size in bytes is stored in `*dataSize`. With `data` given,
// `*dataSize` is the room offered: a value that fits is copied and its size
// stored, one that does not gives ERROR_MORE_DATA with the size it needs.
LSTATUS RegQueryValueExW(HKEY key, const WideChar* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize);

// Releases a handle from RegOpenKeyExW.
LSTATUS RegCloseKey(HKEY key);

// The running system's version: the build number in the high 16 bits.
DWORD GetVersion();

// Copies the firmware table `id` of the firmware table provider `provider`
// (such as 'ACPI') into `buffer`, which has room for `size` bytes, and
// returns the table's size. When the table is larger than `size` (or
// `buffer` is null) nothing is copied, and the size it needs is returned.
// Returns 0 on failure, with the reason in GetLastError.
UINT GetSystemFirmwareTable(DWORD provider, DWORD id, void* buffer, DWORD size);

// The error code of the calling thread's last failed system call.
DWORD GetLastError();

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Opens the file `name` (the program passes GENERIC_READ, OPEN_EXISTING and
// no security or template). Returns its handle, or INVALID_HANDLE_VALUE with
// the reason in GetLastError: the file is missing, access is denied, or
// another process holds it open without the sharing asked for.
HANDLE CreateFileW(const WideChar* name, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                   HANDLE templateFile);

// Reads up to `size` bytes at the offset that `overlapped` gives into
// `buffer`, storing how many were read in `*read`: fewer at the end of the
// file. Returns nonzero on success; 0 with the reason in GetLastError
// (ERROR_HANDLE_EOF when the offset lies at or past the end).
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped);

// Stores the file's size in `*size`; nonzero on success.
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);

// What a handle from CreateFileW is: a file on a disk, or a device (such
// as NUL or a console) or a pipe, whose reads may wait for ever.
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;
DWORD GetFileType(HANDLE file);

// Closes a handle from CreateFileW.
BOOL CloseHandle(HANDLE handle);

// What FindFirstFileW finds of a file; only the fields the program reads.
constexpr DWORD MAX_PATH = 260;
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  WideChar cFileName[MAX_PATH];  // its name, without its folders, as the file system keeps it
};

// The first file that `name` names (the program names one file, without
// wildcards), with its name as stored, in the case it was given when it was
// made. Returns a search handle that FindClose releases, or
// INVALID_HANDLE_VALUE with the reason in GetLastError.
HANDLE FindFirstFileW(const WideChar* name, WIN32_FIND_DATAW* found);
BOOL FindClose(HANDLE search);

// The path `name` made whole as Windows makes it: a drive-relative "C:x" or
// a relative "x" taken from the current folder (of that drive), "." and
// ".." resolved, "/" as a backslash, trailing dots and spaces of the last
// name dropped; a path that starts "\\?\" as it stands. With room for it and its zero
// in `buffer` (`size` characters), writes it and returns its length;
// otherwise returns the size it needs, zero included. `filePart` is not
// used (null). 0 on failure, with the reason in GetLastError.
DWORD GetFullPathNameW(const WideChar* name, DWORD size, WideChar* buffer, WideChar** filePart);

// The running system's Windows folder, such as C:\Windows, in `buffer`
// of `size` characters; returns its length, or the size it needs when
// that is more than `size`, or 0 on failure.
UINT GetWindowsDirectoryW(WideChar* buffer, UINT size);

// The attributes of the file or folder `name` (FILE_ATTRIBUTE_DIRECTORY for
// a folder), or INVALID_FILE_ATTRIBUTES with the reason in GetLastError.
DWORD GetFileAttributesW(const WideChar* name);

// WoW64's file system redirection: a 32-bit program on 64-bit Windows is
// shown <Windows>\SysWOW64 where it names <Windows>\System32, unless it
// turns that off for its thread. The stand-in plays such a program, and
// other systems besides (standin::SetRedirection).
constexpr bool kFileSystemMayBeRedirected = true;

// A loaded module, such as KERNEL32.DLL, and a function found in it.
struct ModuleObject;
using HMODULE = ModuleObject*;
using FARPROC = void (*)();

// The module `name` (such as u"kernel32.dll", in any case) if the process
// has it loaded, else null. It is not to be freed.
HMODULE GetModuleHandleW(const WideChar* name);

// The function `name` exported by `module`, or null when the module has
// none of that name, with the reason in GetLastError.
FARPROC GetProcAddress(HMODULE module, const char* name);

// Turns the calling thread's file system redirection off and stores in
// `*oldValue` what Wow64RevertWow64FsRedirection needs to bring it back;
// nonzero on success. Where the system has no redirection to turn off (32-bit
// Windows), fails with ERROR_INVALID_FUNCTION. On the oldest 32-bit Windows
// the functions do not exist: look them up, never import them.
BOOL Wow64DisableWow64FsRedirection(void** oldValue);
// Brings the redirection back as it was before the call that gave
// `oldValue`; nonzero on success.
BOOL Wow64RevertWow64FsRedirection(void* oldValue);

// The runtime library's wide formatted print, as the program uses it: "%s"
// stands for a zero-terminated WideChar string, "%%" for "%", and the rest of
// the format is written as it stands.
int wprintf(const WideChar* format, ...);
int fwprintf(std::FILE* stream, const WideChar* format, ...);

// The runtime's standard output and error streams.
inline std::FILE* StandardOutput() { return stdout; }
inline std::FILE* StandardError() { return stderr; }

// The console. GetStdHandle gives the handle of standard input or output;
// GetConsoleMode succeeds only for a handle that is a console, not a file or
// pipe. GetConsoleProcessList stores up to `count` ids of the processes
// attached to the program's console and returns how many there are: 1 when
// the console was opened for this program alone (started from Explorer), 0
// when there is none.
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
HANDLE GetStdHandle(DWORD which);
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
DWORD GetConsoleProcessList(DWORD* processes, DWORD count);

// The runtime's wait for one key press on the console; returns its character.
unsigned short _getwch();

// The program's entry, which the runtime's console start-up calls with the
// command line and the environment.
int wmain(int argc, WideChar** argv, WideChar** envp);

#endif
