#include "win32_error.h"

FileError FileErrorFromWin32(DWORD error) noexcept {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_NOT_FOUND:
      return FileError::kNoSuchFile;
    case ERROR_CANT_RESOLVE_FILENAME:  // symbolic links or junctions that lead to each other
      return FileError::kSymlinkLoop;
    case ERROR_FILENAME_EXCED_RANGE:
      return FileError::kNameTooLong;
    case ERROR_ACCESS_DENIED:
      return FileError::kPermissionDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return FileError::kInUse;
    case ERROR_NOT_ENOUGH_MEMORY:
      return FileError::kNoMemory;
    case ERROR_INVALID_FUNCTION:
      return FileError::kNotSupported;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FileError::kNoSpace;
    case ERROR_INVALID_HANDLE:
      return FileError::kClosed;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return FileError::kBrokenPipe;
    default:
      return FileError::kReadError;
  }
}
