// PosixFile and PosixHiveFile (posix_file.h): the open that never waits
// (OpenNeverWaiting), a block device's size and logical sector size from
// its ioctls, the one pread loop that counts the reads and bytes it makes,
// and a hive file's block cache over it.
#include "posix_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

int OpenNeverWaiting(const char* path, bool blockDevices, int& fd, struct stat& status) {
  fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  if (fstat(fd, &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode) && !(blockDevices && S_ISBLK(status.st_mode))) return ESPIPE;
  // A regular file's reads never wait for a writer; the flag goes all the
  // same, since FUSE hands each read's file flags on to its daemon (ntfs-3g).
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return 0;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) close(fd_);
}

int PosixFile::Open(const char* path, bool blockDevices) {
  const int error = OpenNeverWaiting(path, blockDevices, fd_, status_);
  if (error != 0) return error;
  blockDevice_ = S_ISBLK(status_.st_mode);
  if (!blockDevice_) {
    size_ = static_cast<std::uint64_t>(status_.st_size);
    return 0;
  }
  std::uint64_t bytes = 0;
  int sector = 0;
  if (ioctl(fd_, BLKGETSIZE64, &bytes) != 0 || ioctl(fd_, BLKSSZGET, &sector) != 0) return errno;
  // A logical sector size that is not a power of two is no disk's; the
  // partition table refuses any but 512 and 4096.
  if (sector <= 0 || (sector & (sector - 1)) != 0 || sector > 65536) return EINVAL;
  size_ = bytes;
  sectorSize_ = static_cast<std::uint32_t>(sector);
  return 0;
}

ByteSource PosixFile::Source() { return ByteSource{Read, this, size_, 0, sectorSize_}; }

std::int64_t PosixFile::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  PosixFile& file = *static_cast<PosixFile*>(context);
  if (offset >= file.size_) return 0;
  if (size > file.size_ - offset) size = file.size_ - offset;
  ++file.reads_;
  file.bytesRead_ += size;
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(file.fd_, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;  // EAGAIN too: a regular file never gives it, and it is not waited out
    if (got == 0) break;     // a file cut short since it was opened
    done += static_cast<std::uint64_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

int PosixHiveFile::Open(const char* path, PosixFile* opened) {
  PosixFile* file = opened;
  if (file == nullptr) {
    const int error = own_.Open(path, false);
    if (error != 0) return error;
    file = &own_;
  }
  // Blocks of a hive bin's granularity.
  return blocks_.Open(file->Source(), 4096) ? 0 : ENOMEM;
}
