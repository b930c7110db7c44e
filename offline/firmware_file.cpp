// Reading a table file, never more than a table can hold, and the words
// for a saved file that holds no table (acpidump's text form among them).
#include "firmware_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/byte_reader.h"
#include "base/text_writer.h"
#include "posix_error.h"

namespace {

constexpr std::size_t kMostRead = 64 * 1024;
// An ACPI table's header, which holds its signature and length.
constexpr std::uint64_t kHeaderSize = 36;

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

// The byte at `at`, or -1 past the end.
int ByteAt(const ByteReader& text, std::uint64_t at) {
  const std::uint8_t* byte = text.Bytes(at, 1);
  return byte != nullptr ? *byte : -1;
}

bool IsHexDigit(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Whether `text` begins as acpidump prints a table without -b: a line
// "MSDM @ 0x000000007FFB3000", the table's signature and address, then
// lines of its bytes in hex, "  0000: 4D 53 44 4D 55 00 ...".
bool IsAcpidumpText(const ByteReader& text) {
  std::uint64_t at = 0;
  for (; at < 4; ++at) {
    const int c = ByteAt(text, at);
    if (c <= ' ' || c >= 0x7F) return false;
  }
  const std::uint8_t* address = text.Bytes(at, 5);
  if (address == nullptr || std::memcmp(address, " @ 0x", 5) != 0) return false;
  for (at += 5; IsHexDigit(ByteAt(text, at)); ++at) {
  }
  if (ByteAt(text, at) == '\r') ++at;
  if (ByteAt(text, at++) != '\n') return false;
  while (ByteAt(text, at) == ' ' || ByteAt(text, at) == '\t') ++at;
  const std::uint64_t offset = at;
  while (IsHexDigit(ByteAt(text, at))) ++at;
  return at - offset >= 4 && ByteAt(text, at) == ':' && ByteAt(text, at + 1) == ' ' &&
         IsHexDigit(ByteAt(text, at + 2)) && IsHexDigit(ByteAt(text, at + 3));
}

// Whether the `size` bytes read of a saved file hold no whole key table:
// then `why` says more, or is left empty. A whole table that holds no key
// is a table all the same.
bool NotAKeyTable(const std::uint8_t* bytes, std::uint64_t size, char (&why)[160]) {
  TextWriter out(why, sizeof why);
  const ByteReader table(bytes, size);
  if (IsAcpidumpText(table)) {
    out << "it is acpidump's text form, not the table itself: save that with acpidump -b -n MSDM, which writes "
           "msdm.dat";
    return true;
  }
  const std::uint8_t* signature = table.Bytes(0, 4);
  if (signature == nullptr) {
    out << "it holds " << size << (size == 1 ? " byte" : " bytes");
    return true;
  }
  if (std::memcmp(signature, "MSDM", 4) != 0) return true;
  std::uint32_t length = 0;
  if (!table.Holds(0, kHeaderSize) || !table.U32(4, length)) {
    out << "it ends after " << size << " bytes, inside the table's " << kHeaderSize << "-byte header";
    return true;
  }
  if (length <= size) return false;
  if (size < kMostRead) {
    out << "it ends after " << size << " bytes, inside its " << length << "-byte table";
  } else {
    out << "its length field claims " << length << " bytes, more than any key table holds";
  }
  return true;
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
                            isMachine && error == FileError::kPermissionDenied ? "only root may read it: run with sudo"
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
  // The machine's own table is what the firmware holds, whatever it holds;
  // a saved file that holds no whole table cannot serve, like a hive file
  // that is not a hive.
  char why[160];
  if (!isMachine && NotAKeyTable(table.data(), size, why)) return CannotServe(path, FileError::kNotAKeyTable, why);
  return FirmwareFinding(table.data(), size);
}
