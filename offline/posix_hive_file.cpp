// The open that never waits, and the pread loop of a hive file.
#include "posix_hive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

PosixHiveFile::~PosixHiveFile() {
  if (fd_ >= 0) close(fd_);
}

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

int PosixHiveFile::Open(const char* path) {
  struct stat status;
  const int error = OpenNeverWaiting(path, false, fd_, status);
  if (error != 0) return error;
  size_ = static_cast<std::uint64_t>(status.st_size);
  return 0;
}

HiveFile PosixHiveFile::Seam() { return HiveFile{Read, this, size_}; }

std::int64_t PosixHiveFile::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  PosixHiveFile& file = *static_cast<PosixHiveFile*>(context);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(file.fd_, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;  // EAGAIN too: a regular file never gives it, and it is not waited out
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  file.bytesRead_ += done;
  return static_cast<std::int64_t>(done);
}
