// A disk, a partition or an image file on Linux as a ByteSource: opened
// read-only (never locked, written or flushed) and read with pread.
#ifndef DPID2KEY_POSIX_DISK_H
#define DPID2KEY_POSIX_DISK_H

#include <cstdint>

#include "base/buffer.h"
#include "base/byte_source.h"

class PosixDisk {
 public:
  PosixDisk() = default;
  ~PosixDisk();
  PosixDisk(const PosixDisk&) = delete;
  PosixDisk& operator=(const PosixDisk&) = delete;

  // Opens `path` for reading only, without waiting, as OpenNeverWaiting
  // does (posix_hive_file.h). A block device's size comes from BLKGETSIZE64 and its logical
  // sector size from BLKSSZGET; a regular file's from fstat, with sectors
  // of 1. Returns 0, or the errno of the failure: ESPIPE for what is
  // neither a block device nor a regular file, EISDIR for a folder.
  int Open(const char* path);

  bool BlockDevice() const { return blockDevice_; }
  std::uint32_t SectorSize() const { return sectorSize_; }

  // The source; valid while this lives. Its alignment is 1: reads of a
  // block device are made whole sectors here (without O_DIRECT the kernel
  // takes any size, but a whole sector is what a 4Kn disk reads anyway),
  // through a buffer of at most 64 KiB.
  ByteSource Source();

  // Bytes read from the file or device so far, sector rounding included.
  std::uint64_t BytesRead() const { return bytesRead_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  bool ReadFully(std::uint64_t offset, void* into, std::uint64_t size);

  int fd_ = -1;
  bool blockDevice_ = false;
  std::uint64_t size_ = 0;
  std::uint32_t sectorSize_ = 1;
  std::uint64_t bytesRead_ = 0;
  ByteBuffer bounce_;
};

#endif
