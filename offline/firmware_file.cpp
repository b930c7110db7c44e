#include "firmware_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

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

bool Denied(int error) { return error == EACCES || error == EPERM; }

}  // namespace

Finding ReadFirmwareFile(const char* path, bool isMachine) {
  const OpenedFile file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) {
    const int error = errno;
    if (isMachine && error == ENOENT) {
      return NoKeyFinding(FindingState::kNoKey, "this machine's firmware has no key table (MSDM)");
    }
    if (isMachine && Denied(error)) {
      return NoKeyFinding(FindingState::kUnreadable, path, "permission denied (only root may read it: run with sudo)");
    }
    return NoKeyFinding(FindingState::kUnreadable, path,
                        Denied(error) ? "permission denied" : error == ENOENT || error == ENOTDIR ? "no such file"
                                                                                                  : "cannot be opened");
  }
  std::vector<std::uint8_t> table(kMostRead);
  std::size_t size = 0;
  while (size < table.size()) {
    const ssize_t got = read(file.fd(), table.data() + size, table.size() - size);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return NoKeyFinding(FindingState::kUnreadable, path, errno == EISDIR ? "a folder, not a table" : "cannot be read");
    }
    size += static_cast<std::size_t>(got);
  }
  return FirmwareFinding(table.data(), size);
}
