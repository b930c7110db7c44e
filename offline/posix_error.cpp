#include "posix_error.h"

#include <cerrno>

FileError FileErrorFromErrno(int error) noexcept {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return FileError::kNoSuchFile;
    case EACCES:
    case EPERM:
      return FileError::kPermissionDenied;
    case EISDIR:
      return FileError::kFolder;
    case ENOMEM:
      return FileError::kNoMemory;
    default:
      return FileError::kReadError;
  }
}
