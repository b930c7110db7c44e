// A hive file on Linux, opened read-only and read with pread.
#ifndef DPID2KEY_POSIX_HIVE_FILE_H
#define DPID2KEY_POSIX_HIVE_FILE_H

#include <cstdint>

#include "hive_reader.h"

class PosixHiveFile {
 public:
  PosixHiveFile() = default;
  ~PosixHiveFile();
  PosixHiveFile(const PosixHiveFile&) = delete;
  PosixHiveFile& operator=(const PosixHiveFile&) = delete;

  // Opens `path` for reading only. Returns 0, or the errno of the failure.
  // The kernel is told that reads will be scattered, so that it reads ahead
  // no more than it is asked.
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
