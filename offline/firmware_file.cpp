#include "firmware_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "posix_error.h"

namespace {

constexpr std::size_t kMostRead = 64 * 1024;

// A file descriptor, closed when it goes out of scope.
class OpenedFile {
 public:
  explicit OpenedFile(int fd) : fd_(fd) {}
  ~OpenedFile() {
    if (fd_ >= 0) close(fd_);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The words for a table file that cannot serve.
Finding CannotServeTable(const char* path, FileError error, const char* hint = nullptr) {
  if (error == FileError::kFolder) return NoKeyFinding(FindingState::kUnreadable, path, "a folder, not a table");
  return CannotServe(path, error, hint);
}

}  // namespace

Finding ReadFirmwareFile(const char* path, bool isMachine) {
  // A FIFO's open waits for a writer, and a device's may wait for it.
  const OpenedFile file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd() < 0) {
    const FileError error = FileErrorFromErrno(errno);
    if (isMachine && error == FileError::kNoSuchFile) {
      return NoKeyFinding(FindingState::kNoKey, "this machine's firmware has no key table (MSDM)");
    }
    return CannotServeTable(path, error,
                            isMachine && error == FileError::kPermissionDenied
                                ? "only root may read it: run with sudo"
                                : nullptr);
  }
  struct stat status;
  if (fstat(file.fd(), &status) != 0) return CannotServeTable(path, FileErrorFromErrno(errno));
  if (S_ISDIR(status.st_mode)) return CannotServeTable(path, FileError::kFolder);
  // A saved table is a file. The machine's own is where the kernel shows
  // it, and is read as it is.
  if (S_ISREG(status.st_mode)) {
    // The flag goes, since FUSE hands each read's file flags on to its daemon.
    const int flags = fcntl(file.fd(), F_GETFL);
    if (flags < 0 || fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return CannotServeTable(path, FileErrorFromErrno(errno));
    }
  } else if (!isMachine) {
    return CannotServeTable(path, FileError::kNotARegularFile);
  }
  std::vector<std::uint8_t> table(kMostRead);
  std::size_t size = 0;
  while (size < table.size()) {
    const ssize_t got = read(file.fd(), table.data() + size, table.size() - size);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN too (a FIFO with a writer that has written nothing): never waited out.
    if (got < 0) return CannotServeTable(path, FileErrorFromErrno(errno));
    size += static_cast<std::size_t>(got);
  }
  return FirmwareFinding(table.data(), size);
}
