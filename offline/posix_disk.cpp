// The open that never waits, and a block device's reads made whole sectors
// through a buffer of its own.
#include "posix_disk.h"

#include "posix_hive_file.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr std::uint64_t kBounce = 64 * 1024;
}

PosixDisk::~PosixDisk() {
  if (fd_ >= 0) close(fd_);
}

int PosixDisk::Open(const char* path) {
  struct stat status;
  const int error = OpenNeverWaiting(path, true, fd_, status);
  if (error != 0) return error;
  blockDevice_ = S_ISBLK(status.st_mode);
  if (blockDevice_) {
    std::uint64_t bytes = 0;
    int sector = 0;
    if (ioctl(fd_, BLKGETSIZE64, &bytes) != 0 || ioctl(fd_, BLKSSZGET, &sector) != 0) return errno;
    // A logical sector size that is not a power of two is no disk's; the
    // partition table refuses any but 512 and 4096.
    if (sector <= 0 || (sector & (sector - 1)) != 0 || sector > 65536) return EINVAL;
    size_ = bytes;
    sectorSize_ = static_cast<std::uint32_t>(sector);
    bounce_.Resize(kBounce + sectorSize_);
    if (bounce_.Storage() == nullptr) return ENOMEM;
  } else {
    size_ = static_cast<std::uint64_t>(status.st_size);
  }
  return 0;
}

ByteSource PosixDisk::Source() { return ByteSource{Read, this, size_, 1}; }

bool PosixDisk::ReadFully(std::uint64_t offset, void* into, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd_, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::uint64_t>(got);
  }
  bytesRead_ += done;
  return true;
}

std::int64_t PosixDisk::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  PosixDisk& disk = *static_cast<PosixDisk*>(context);
  if (offset >= disk.size_) return 0;
  if (size > disk.size_ - offset) size = disk.size_ - offset;
  const std::uint64_t sector = disk.sectorSize_;
  if (offset % sector == 0 && size % sector == 0) {
    return disk.ReadFully(offset, into, size) ? static_cast<std::int64_t>(size) : -1;
  }
  // Whole sectors around what was asked, a piece at a time. The device's
  // size is a number of its sectors, so the rounding never passes its end.
  std::uint8_t* out = static_cast<std::uint8_t*>(into);
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    const std::uint64_t start = at - at % sector;
    std::uint64_t want = size - done;
    if (want > kBounce - (at - start)) want = kBounce - (at - start);
    std::uint64_t end = at + want;
    end = (end + sector - 1) / sector * sector;
    if (end > disk.size_) end = disk.size_;
    if (!disk.ReadFully(start, disk.bounce_.Storage(), end - start)) return -1;
    std::memcpy(out + done, disk.bounce_.Storage() + (at - start), want);
    done += want;
  }
  return static_cast<std::int64_t>(done);
}
