// FileError: why a path or a file cannot serve, in the project's own words.
// Both programs speak of their files in it, so that the same failure reads
// the same in both: each platform maps its own codes into it in exactly one
// place (FileErrorFromWin32 in windows/, FileErrorFromErrno in offline/),
// and DescribeFileError (findings/finding.h) is the one place that puts it
// into words.
#ifndef DPID2KEY_FILE_ERROR_H
#define DPID2KEY_FILE_ERROR_H

// [[nodiscard]] stands on a declaration of its own: clang-format 14
// misformats the values that follow the attribute.
enum class [[nodiscard]] FileError;
enum class FileError {
  kNone,
  kNoSuchFile,
  kSymlinkLoop,  // symbolic links that lead to each other, or too many of them
  kNameTooLong,  // the path, or a name in it, is longer than the system takes
  kPermissionDenied,
  kInUse,              // another program holds the file open without sharing it
  kInUseByWindows,     // the running Windows holds its own hive open
  kNotAnInstallation,  // a folder that holds no Windows installation
  kFolder,             // a folder where a file was wanted
  kNotARegularFile,    // a FIFO, a device or a socket where a file was wanted
  kNotAHive,           // a file that is not a registry hive
  kNotAKeyTable,       // a file that is not a firmware key table (MSDM)
  kDamaged,            // a hive whose records on the path do not fit
  kLockedByBitLocker,  // a drive that BitLocker keeps locked until its key is given
  kReadError,          // the system could not read it, for another reason
  kNoMemory,
  kNotSupported,  // the system offers no such service
  kNoSpace,       // writing: no space left on the device
  kClosed,        // writing: the stream is closed
  kBrokenPipe,    // writing: the program reading the pipe has ended
  kIoError,       // the device failed
};

#endif
