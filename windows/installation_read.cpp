#include "installation_read.h"

#include "buffer.h"
#include "hive_finding.h"
#include "text_writer.h"
#include "utf8.h"

namespace {

// A hive file opened for reading, closed when it goes out of scope, and read
// through the hive reader's seam.
class HiveFileHandle {
 public:
  explicit HiveFileHandle(const WideChar* path) noexcept
      : handle_(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    LARGE_INTEGER size{};
    if (handle_ == INVALID_HANDLE_VALUE) {
      error_ = GetLastError();
    } else if (GetFileSizeEx(handle_, &size) == 0 || size.QuadPart < 0) {
      error_ = GetLastError();
    } else {
      size_ = static_cast<std::uint64_t>(size.QuadPart);
    }
  }
  ~HiveFileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HiveFileHandle(const HiveFileHandle&) = delete;
  HiveFileHandle& operator=(const HiveFileHandle&) = delete;

  // 0 when the file is open, else why not.
  DWORD Error() const noexcept { return error_; }

  HiveFile Seam() noexcept { return HiveFile{Read, this, size_}; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    const HiveFileHandle& file = *static_cast<HiveFileHandle*>(context);
    std::uint64_t done = 0;
    while (done < size) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset + done);
      at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
      const std::uint64_t left = size - done;
      DWORD got = 0;
      if (ReadFile(file.handle_, static_cast<std::uint8_t*>(into) + done,
                   left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left), &got, &at) == 0) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return -1;
      }
      if (got == 0) break;
      done += got;
    }
    return static_cast<std::int64_t>(done);
  }

  HANDLE handle_;
  DWORD error_ = 0;
  std::uint64_t size_ = 0;
};

// `path` in UTF-8, for reasons; what does not fit is cut off.
void Utf8(const WideChar* path, char (&text)[FINDING_REASON_SIZE]) {
  TextWriter out(text, sizeof text);
  for (const WideChar* c = path; *c != 0; ++c) {
    std::uint32_t unit = static_cast<std::uint16_t>(*c);
    const std::uint32_t next = static_cast<std::uint16_t>(c[1]);
    if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
      ++c;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    char bytes[4];
    const std::size_t n = EncodeUtf8(unit, bytes);
    out.Append(bytes, n);
  }
}

const char* WhyNot(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file";
    case ERROR_ACCESS_DENIED:
      return "permission denied (run dpid2key as administrator)";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "the hive is in use by the running Windows: run dpid2key without a PATH for this installation's key";
    default:
      return "the file cannot be read";
  }
}

// `folder` and then `tail`, with one backslash between them.
WideBuffer Joined(const WideChar* folder, const WideChar* tail) {
  std::uint64_t folderLength = 0;
  while (folder[folderLength] != 0) ++folderLength;
  while (folderLength > 0 && (folder[folderLength - 1] == '\\' || folder[folderLength - 1] == '/')) --folderLength;
  std::uint64_t tailLength = 0;
  while (tail[tailLength] != 0) ++tailLength;
  WideBuffer joined;
  joined.Resize(folderLength + 1 + tailLength);
  if (joined.Storage() == nullptr) return joined;
  WideChar* out = joined.Storage();
  for (std::uint64_t i = 0; i < folderLength; ++i) *out++ = folder[i];
  *out++ = '\\';
  for (std::uint64_t i = 0; i < tailLength; ++i) *out++ = tail[i];
  return joined;  // the Buffer's spare elements end it with a zero
}

Finding HiveFileFinding(const WideChar* hive, const char* label) {
  HiveFileHandle file(hive);
  if (file.Error() != 0) return NoKeyFinding(FindingState::kUnreadable, label, WhyNot(file.Error()));
  return HiveFinding(file.Seam(), label);
}

bool IsFile(const WideChar* path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

void ReadInstallation(const WideChar* path, Findings& findings) noexcept {
  char label[FINDING_REASON_SIZE];
  Utf8(path, label);
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    findings.installed = NoKeyFinding(FindingState::kUnreadable, label, WhyNot(GetLastError()));
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    findings.installed = HiveFileFinding(path, label);
    return;
  }

  const WideBuffer hive = Joined(path, WIDE("Windows\\System32\\config\\SOFTWARE"));
  const WideBuffer previous = Joined(path, WIDE("Windows.old\\Windows\\System32\\config\\SOFTWARE"));
  if (hive.Storage() == nullptr || previous.Storage() == nullptr) {
    findings.installed = NoKeyFinding(FindingState::kUnreadable, label, "no memory");
    return;
  }
  if (GetFileAttributesW(hive.Storage()) == INVALID_FILE_ATTRIBUTES) {
    findings.installed = NoKeyFinding(FindingState::kUnreadable, label, "no Windows installation in this folder");
  } else {
    findings.installed = HiveFileFinding(hive.Storage(), label);
  }
  if (IsFile(previous.Storage())) {
    char previousLabel[FINDING_REASON_SIZE];
    Utf8(previous.Storage(), previousLabel);
    findings.previous = HiveFileFinding(previous.Storage(), previousLabel);
  }
}
