#include "installation_read.h"

#include "buffer.h"
#include "installation.h"
#include "text_writer.h"
#include "utf8.h"
#include "win32_error.h"

namespace {

// A hive file opened for reading, closed when it goes out of scope, and read
// through the hive reader's seam.
class HiveFileHandle {
 public:
  HiveFileHandle() noexcept = default;
  ~HiveFileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HiveFileHandle(const HiveFileHandle&) = delete;
  HiveFileHandle& operator=(const HiveFileHandle&) = delete;

  // Opens `path` for reading, sharing read, write and delete as the hive
  // is shared by a Windows that has it loaded. Returns 0 or why not.
  DWORD Open(const WideChar* path) noexcept {
    handle_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return GetLastError();
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle_, &size) == 0 || size.QuadPart < 0) return GetLastError();
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    return 0;
  }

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

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::uint64_t size_ = 0;
};

std::uint64_t Length(const WideChar* text) {
  std::uint64_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// The file system as the installation reader looks at it. Windows matches
// names without regard to case itself, so the entry of a folder is the
// folder's path and the name, joined.
struct WindowsFiles {
  using Path = WideBuffer;  // zero-terminated
  using File = HiveFileHandle;
  static constexpr const char* kPermissionHint = "run dpid2key as administrator";

  FileError Kind(const Path& path, EntryKind& kind) noexcept {
    const DWORD attributes = GetFileAttributesW(path.Storage());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FileErrorFromWin32(GetLastError());
    kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::kFolder : EntryKind::kFile;
    return FileError::kNone;
  }

  FileError Child(const Path& folder, const char* name, Path& child) noexcept {
    std::uint64_t folderLength = Length(folder.Storage());
    const WideChar* text = folder.Storage();
    while (folderLength > 0 && (text[folderLength - 1] == '\\' || text[folderLength - 1] == '/')) --folderLength;
    std::uint64_t nameLength = 0;
    while (name[nameLength] != 0) ++nameLength;
    child.Resize(folderLength + 1 + nameLength);
    if (child.Storage() == nullptr) return FileError::kNoMemory;
    WideChar* out = child.Storage();
    for (std::uint64_t i = 0; i < folderLength; ++i) *out++ = text[i];
    *out++ = '\\';
    for (std::uint64_t i = 0; i < nameLength; ++i) *out++ = static_cast<WideChar>(name[i]);
    return FileError::kNone;  // the Buffer's spare elements end it with a zero
  }

  FileError Open(const Path& path, File& file) noexcept {
    const DWORD error = file.Open(path.Storage());
    return error == 0 ? FileError::kNone : FileErrorFromWin32(error);
  }

  // Named as the file system keeps the name (FindFirstFileW), in whatever
  // case that is.
  FileError Sibling(const Path& file, const char* suffix, Path& sibling) noexcept {
    const std::uint64_t length = Length(file.Storage());
    std::uint64_t suffixLength = 0;
    while (suffix[suffixLength] != 0) ++suffixLength;
    Path asked;
    asked.Resize(length + suffixLength + 1);
    if (asked.Storage() == nullptr) return FileError::kNoMemory;
    for (std::uint64_t i = 0; i < length; ++i) asked.Storage()[i] = file.Storage()[i];
    for (std::uint64_t i = 0; i < suffixLength; ++i) asked.Storage()[length + i] = static_cast<WideChar>(suffix[i]);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(asked.Storage(), &found);
    if (search == INVALID_HANDLE_VALUE) return FileErrorFromWin32(GetLastError());
    FindClose(search);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileError::kNoSuchFile;
    std::uint64_t folder = length;
    while (folder > 0 && file.Storage()[folder - 1] != '\\' && file.Storage()[folder - 1] != '/') --folder;
    const std::uint64_t nameLength = Length(found.cFileName);
    sibling.Resize(folder + nameLength + 1);
    if (sibling.Storage() == nullptr) return FileError::kNoMemory;
    for (std::uint64_t i = 0; i < folder; ++i) sibling.Storage()[i] = file.Storage()[i];
    for (std::uint64_t i = 0; i < nameLength; ++i) sibling.Storage()[folder + i] = found.cFileName[i];
    return FileError::kNone;
  }

  void Label(const Path& path, TextWriter& out) noexcept { Utf8(path.Storage(), out); }

  void Name(const Path& path, TextWriter& out) noexcept {
    const WideChar* name = path.Storage();
    for (const WideChar* c = name; *c != 0; ++c) {
      if (*c == '\\' || *c == '/') name = c + 1;
    }
    Utf8(name, out);
  }

  // `text` in UTF-8; a surrogate that is not half of a pair becomes U+FFFD.
  static void Utf8(const WideChar* text, TextWriter& out) noexcept {
    for (const WideChar* c = text; *c != 0; ++c) {
      std::uint32_t unit = static_cast<std::uint16_t>(*c);
      const std::uint32_t next = static_cast<std::uint16_t>(c[1]);
      if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        ++c;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        unit = REPLACEMENT_CHARACTER;
      }
      char bytes[4];
      out.Append(bytes, EncodeUtf8(unit, bytes));
    }
  }
};

}  // namespace

void ReadInstallation(const WideChar* path, Findings& findings) noexcept {
  WideBuffer root;
  root.Resize(Length(path) + 1);
  if (root.Storage() == nullptr) {
    findings.installed = CannotServe("PATH", FileError::kNoMemory);
    return;
  }
  for (std::uint64_t i = 0; path[i] != 0; ++i) root.Storage()[i] = path[i];
  WindowsFiles files;
  ReadInstallation(files, root, findings);
}
