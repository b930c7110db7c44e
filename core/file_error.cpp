#include "file_error.h"

#include "text_writer.h"

namespace {

const char* Words(FileError error) {
  switch (error) {
    case FileError::kNone:
      break;
    case FileError::kNoSuchFile:
      return "no such file";
    case FileError::kSymlinkLoop:
      return "too many levels of symbolic links";
    case FileError::kNameTooLong:
      return "the name is too long";
    case FileError::kPermissionDenied:
      return "permission denied";
    case FileError::kInUse:
      return "the file is open in another program: close it and try again";
    case FileError::kInUseByWindows:
      return "the hive is in use by the running Windows: run dpid2key without a PATH for this installation's key";
    case FileError::kNotAnInstallation:
      return "no Windows installation in this folder";
    case FileError::kFolder:
      return "a folder, not a file";
    case FileError::kNotARegularFile:
      return "not a regular file";
    case FileError::kNotAHive:
      return "not a registry hive";
    case FileError::kNotAKeyTable:
      return "not a key table (MSDM)";
    case FileError::kDamaged:
      return "damaged hive";
    case FileError::kReadError:
      return "the file cannot be read";
    case FileError::kNoMemory:
      return "no memory";
    case FileError::kNotSupported:
      return "the system does not support it";
    case FileError::kNoSpace:
      return "no space left on the device";
    case FileError::kClosed:
      return "standard output is closed";
    case FileError::kBrokenPipe:
      return "the program reading it has ended";
    case FileError::kIoError:
      return "input/output error";
  }
  return "";
}

}  // namespace

void DescribeFileError(FileError error, const char* detail, TextWriter& out) noexcept {
  out << Words(error);
  if (detail == nullptr || *detail == 0) return;
  if (error == FileError::kPermissionDenied) {
    out << " (" << detail << ')';
  } else {
    out << ": " << detail;
  }
}
