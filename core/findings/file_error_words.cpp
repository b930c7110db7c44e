// The words of each FileError.
#include "base/text_writer.h"
#include "findings/finding.h"

namespace {

// The words of every error in their order, each ended by a zero.
constexpr char kWords[] =
    "\0"                                                             // kNone
    "no such file\0"                                                 // kNoSuchFile
    "too many levels of symbolic links\0"                            // kSymlinkLoop
    "the name is too long\0"                                         // kNameTooLong
    "permission denied\0"                                            // kPermissionDenied
    "the file is open in another program: close it and try again\0"  // kInUse
    // kInUseByWindows
    "the hive is in use by the running Windows: run dpid2key without a PATH for this installation's key\0"
    "no Windows installation in this folder\0"  // kNotAnInstallation
    "a folder, not a file\0"                    // kFolder
    "not a regular file\0"                      // kNotARegularFile
    "not a registry hive\0"                     // kNotAHive
    "not a key table (MSDM)\0"                  // kNotAKeyTable
    "damaged hive\0"                            // kDamaged
    // kLockedByBitLocker: only Windows says it, and unlocks the drive there.
    "the drive is locked by BitLocker: unlock it first (in Explorer, double-click it and enter its recovery key; "
    "or, as administrator, manage-bde -unlock D: -RecoveryPassword and its 48 digits, with its own letter for D:), "
    "then run dpid2key again\0"
    "the file cannot be read\0"                 // kReadError
    "no memory\0"                               // kNoMemory
    "the system does not support it\0"          // kNotSupported
    "no space left on the device\0"             // kNoSpace
    "standard output is closed\0"               // kClosed
    "the program reading it has ended\0"        // kBrokenPipe
    "input/output error";                       // kIoError
static_assert(TextCount(kWords) == static_cast<unsigned>(FileError::kIoError) + 1,
              "one text for each FileError, in its order, kIoError the last");

const char* Words(FileError error) {
  return ListedText(kWords, static_cast<unsigned>(error), static_cast<unsigned>(FileError::kIoError));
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
