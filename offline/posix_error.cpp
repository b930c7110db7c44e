// The mapping of posix_error.h, one errno at a time.
#include "posix_error.h"

#include <cerrno>

FileError FileErrorFromErrno(int error) noexcept {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return FileError::kNoSuchFile;
    case ELOOP:
      return FileError::kSymlinkLoop;
    case ENAMETOOLONG:
      return FileError::kNameTooLong;
    case EACCES:
    case EPERM:
      return FileError::kPermissionDenied;
    case EISDIR:
      return FileError::kFolder;
    case ESPIPE:  // what cannot be read at an offset: a FIFO, a socket
    case ENXIO:   // a socket, or a device with nothing behind it
    case ENODEV:
      return FileError::kNotARegularFile;
    case ENOMEM:
      return FileError::kNoMemory;
    case ENOSPC:
    case EDQUOT:
      return FileError::kNoSpace;
    case EBADF:
      return FileError::kClosed;
    case EPIPE:
      return FileError::kBrokenPipe;
    case EIO:
      return FileError::kIoError;
    default:
      return FileError::kReadError;
  }
}
