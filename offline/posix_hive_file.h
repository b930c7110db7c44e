// A hive file on Linux, opened read-only and read with pread.
#ifndef DPID2KEY_POSIX_HIVE_FILE_H
#define DPID2KEY_POSIX_HIVE_FILE_H

#include <sys/stat.h>

#include <cstdint>

#include "hive/hive_reader.h"

// Opens `path` for reading only, without waiting: a FIFO's open waits for a
// writer, and a device's may wait for it, so neither is waited for. Into
// `fd` (closed by the caller, also on a failure) and `status`. Returns 0, or
// the errno of the failure: EISDIR for a folder, and ESPIPE (what pread
// gives for a file that cannot be read at an offset) for what is neither a
// regular file nor, when `blockDevices`, a block device. Reads then wait
// for the disk as reads do; the kernel is told that they will be
// scattered, so that it reads ahead no more than it is asked.
int OpenNeverWaiting(const char* path, bool blockDevices, int& fd, struct stat& status);

class PosixHiveFile {
 public:
  PosixHiveFile() = default;
  ~PosixHiveFile();
  PosixHiveFile(const PosixHiveFile&) = delete;
  PosixHiveFile& operator=(const PosixHiveFile&) = delete;

  // Opens the regular file at `path` as OpenNeverWaiting does. Returns 0,
  // or the errno of the failure.
  int Open(const char* path);

  // The seam for HiveReader; valid while this file is open.
  HiveFile Seam();

  // Bytes read through the seam so far.
  std::uint64_t BytesRead() const { return bytesRead_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t bytesRead_ = 0;
};

#endif
