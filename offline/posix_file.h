// PosixFile: the offline program's one reader of what it is given, a file
// or a block device on Linux, as a ByteSource: opened read-only, without
// waiting, and never locked, written or flushed; read with pread.
#ifndef DPID2KEY_POSIX_FILE_H
#define DPID2KEY_POSIX_FILE_H

#include <sys/stat.h>

#include <cstdint>

#include "base/block_cache.h"
#include "base/byte_source.h"

// Opens `path` for reading only, without waiting: a FIFO's open waits for a
// writer, and a device's may wait for it, so neither is waited for. Into
// `fd` (closed by the caller, also on a failure) and `status`. Returns 0, or
// the errno of the failure: EISDIR for a folder, and ESPIPE (what pread
// gives for a file that cannot be read at an offset) for what is neither a
// regular file nor, when `blockDevices`, a block device. Reads then wait
// for the disk as reads do; the kernel is told that they will be
// scattered, so that it reads ahead no more than it is asked.
int OpenNeverWaiting(const char* path, bool blockDevices, int& fd, struct stat& status);

class PosixFile {
 public:
  PosixFile() = default;
  ~PosixFile();
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Opens `path` as OpenNeverWaiting does: a regular file, or, when
  // `blockDevices`, a block device too. A block device's size comes from
  // BLKGETSIZE64 and its logical sector size from BLKSSZGET (a power of
  // two up to 65,536, or EINVAL); a regular file's size from fstat.
  // Returns 0, or the errno of the failure.
  int Open(const char* path, bool blockDevices);

  bool BlockDevice() const { return blockDevice_; }
  // A block device's logical sector size; 0 for a regular file.
  std::uint32_t SectorSize() const { return sectorSize_; }
  // The file's device and inode, as fstat gave them, and the device a block
  // device stands for.
  const struct stat& Status() const { return status_; }

  // The source; valid while this lives. A block device's reads must be
  // whole logical sectors (its alignment): the kernel would take any size,
  // but a whole sector is what a 4Kn disk reads anyway, and a BlockCache
  // above it rounds them. A regular file takes any read.
  ByteSource Source();

  // Reads made so far, and the bytes they asked for.
  std::uint64_t Reads() const { return reads_; }
  std::uint64_t BytesRead() const { return bytesRead_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);

  int fd_ = -1;
  bool blockDevice_ = false;
  std::uint64_t size_ = 0;
  std::uint32_t sectorSize_ = 0;
  struct stat status_ = {};
  std::uint64_t reads_ = 0;
  std::uint64_t bytesRead_ = 0;
};

// A hive file or one of its logs, read through a cache of its blocks, so
// that the hive reader's many small reads of a cell's fields cost one read
// of the file each.
class PosixHiveFile {
 public:
  // Opens the regular file `path`, or takes `opened` (`path` opened
  // already, which must outlive this) when given. Returns 0, or the errno
  // of the failure.
  int Open(const char* path, PosixFile* opened = nullptr);

  // The seam for the hive reader; valid while this file is open.
  ByteSource Seam() { return blocks_.Source(); }

  // Reads of the file so far, and the bytes they asked for.
  std::uint64_t Reads() const { return blocks_.Reads(); }
  std::uint64_t BytesRead() const { return blocks_.BytesRead(); }

 private:
  PosixFile own_;
  BlockCache blocks_;
};

#endif
