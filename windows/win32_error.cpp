// The mapping of win32_error.h, as a table of the codes a user meets.
#include "win32_error.h"

#include <cstdint>

namespace {

// A system code and its reason, in four bytes.
struct Win32Reason {
  constexpr Win32Reason(DWORD win32, FileError reason)
      : code(static_cast<std::uint16_t>(win32)), error(static_cast<std::uint8_t>(reason)) {}
  std::uint16_t code;  // every code here is below 0x10000
  std::uint8_t error;  // a FileError
};

constexpr Win32Reason kReasons[] = {
    {ERROR_FILE_NOT_FOUND, FileError::kNoSuchFile},
    {ERROR_PATH_NOT_FOUND, FileError::kNoSuchFile},
    {ERROR_INVALID_NAME, FileError::kNoSuchFile},
    {ERROR_NOT_FOUND, FileError::kNoSuchFile},
    {ERROR_CANT_RESOLVE_FILENAME, FileError::kSymlinkLoop},  // symbolic links or junctions that lead to each other
    {ERROR_FILENAME_EXCED_RANGE, FileError::kNameTooLong},
    {ERROR_ACCESS_DENIED, FileError::kPermissionDenied},
    {ERROR_SHARING_VIOLATION, FileError::kInUse},
    {ERROR_LOCK_VIOLATION, FileError::kInUse},
    {ERROR_NOT_ENOUGH_MEMORY, FileError::kNoMemory},
    {ERROR_INVALID_FUNCTION, FileError::kNotSupported},
    {ERROR_DISK_FULL, FileError::kNoSpace},
    {ERROR_HANDLE_DISK_FULL, FileError::kNoSpace},
    {ERROR_INVALID_HANDLE, FileError::kClosed},
    {ERROR_BROKEN_PIPE, FileError::kBrokenPipe},
    {ERROR_NO_DATA, FileError::kBrokenPipe},
};

}  // namespace

// What Windows gives for any file of a drive that BitLocker keeps locked
// (FVE_E_LOCKED_VOLUME, "This drive is locked by BitLocker Drive
// Encryption"), beyond the table's 16 bits.
constexpr DWORD kLockedByBitLocker = 0x80310000;

FileError FileErrorFromWin32(DWORD error) noexcept {
  if (error == kLockedByBitLocker) return FileError::kLockedByBitLocker;
  for (const Win32Reason& reason : kReasons) {
    if (reason.code == error) return static_cast<FileError>(reason.error);
  }
  return FileError::kReadError;
}
