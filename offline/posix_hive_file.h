// A hive file on Linux, opened read-only and read with pread.
#ifndef DPID2KEY_POSIX_HIVE_FILE_H
#define DPID2KEY_POSIX_HIVE_FILE_H

#include <cstdint>

#include "hive/hive_reader.h"

class PosixHiveFile {
 public:
  PosixHiveFile() = default;
  ~PosixHiveFile();
  PosixHiveFile(const PosixHiveFile&) = delete;
  PosixHiveFile& operator=(const PosixHiveFile&) = delete;

  // Opens `path` for reading only, without waiting: a FIFO or a device is
  // never waited for. Returns 0, or the errno of the failure: EISDIR for a
  // folder, and ESPIPE (what pread gives for a file that cannot be read at
  // an offset) for anything else that is not a regular file. Reads of the
  // regular file then wait for the disk as reads do. The kernel is told
  // that reads will be scattered, so that it reads ahead no more than it is
  // asked.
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
