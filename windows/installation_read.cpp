// The installation reader's view of the Windows file system: hive files
// opened through CreateFileW, and paths made whole as Windows makes them.
#include "installation_read.h"

#include <cstring>
#include <utility>

#include "base/buffer.h"
#include "base/text_writer.h"
#include "disk/disk_format.h"
#include "findings/installation.h"
#include "win32_error.h"

namespace {

// A hive file opened for reading, closed when it goes out of scope, and read
// through the hive reader's seam.
class HiveFileHandle {
 public:
  HiveFileHandle() noexcept = default;
  ~HiveFileHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  HiveFileHandle(const HiveFileHandle&) = delete;
  HiveFileHandle& operator=(const HiveFileHandle&) = delete;

  // Opens `path` for reading, sharing read, write and delete as the hive
  // is shared by a Windows that has it loaded. A device or a pipe (NUL, a
  // console, \\.\pipe\...) is no hive, and is never read: a read of one
  // can wait for ever. Returns 0 or why not.
  FileError Open(const WideChar* path) noexcept {
    const HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FileErrorFromWin32(GetLastError());
    handle_ = handle;
    if (GetFileType(handle_) != FILE_TYPE_DISK) return FileError::kNotARegularFile;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle_, &size) == 0 || size.QuadPart < 0) return FileErrorFromWin32(GetLastError());
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    return FileError::kNone;
  }

  ByteSource Seam() noexcept { return ByteSource{Read, this, size_}; }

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

  HANDLE handle_ = nullptr;  // until opened
  std::uint64_t size_ = 0;
};

// WoW64's file system redirection, turned off for the calling thread while
// this lives, and turned back on as it was when it goes. A 32-bit program
// on 64-bit Windows is shown <Windows>\SysWOW64 where it names
// <Windows>\System32, so that "C:\", or the path of the running system's
// own hive, would reach another folder's files. The calls are looked up,
// not imported: the oldest 32-bit Windows have none, and the others fail
// them (ERROR_INVALID_FUNCTION), having nothing to turn off; either way the
// path means what it says, and the reads go on. Only what was turned off
// is turned back on. The x64 program is never redirected, and builds none
// of this.
class RedirectionOff {
 public:
  RedirectionOff() noexcept {
    if constexpr (kFileSystemMayBeRedirected) {
      const HMODULE kernel = GetModuleHandleW(WIDE("kernel32.dll"));
      if (kernel == nullptr) return;
      const auto disable = Find<decltype(&Wow64DisableWow64FsRedirection)>(kernel, "Wow64DisableWow64FsRedirection");
      const auto revert = Find<Revert>(kernel, "Wow64RevertWow64FsRedirection");
      if (disable != nullptr && revert != nullptr && disable(&previous_) != 0) revert_ = revert;
    }
  }
  ~RedirectionOff() {
    // A revert that fails leaves the thread as the reads needed it, and
    // nothing after them opens a file.
    if (revert_ != nullptr) (void)revert_(previous_);
  }
  RedirectionOff(const RedirectionOff&) = delete;
  RedirectionOff& operator=(const RedirectionOff&) = delete;

 private:
  using Revert = decltype(&Wow64RevertWow64FsRedirection);

  template <typename Function>
  static Function Find(HMODULE module, const char* name) noexcept {
    // Through the one function type that converts to any other without a
    // word from the compiler.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  }

  Revert revert_ = nullptr;
  void* previous_ = nullptr;
};

std::uint64_t Length(const WideChar* text) {
  std::uint64_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// `head`'s first `length` characters, then `wide` and `ascii` (either may
// be empty), as a path: the one place that builds one.
FileError Joined(const WideChar* head, std::uint64_t length, const WideChar* wide, const char* ascii,
                 WideBuffer& path) {
  path.Resize(length + Length(wide) + std::strlen(ascii) + 1);
  WideChar* at = path.Storage();
  if (at == nullptr) return FileError::kNoMemory;
  for (std::uint64_t i = 0; i < length; ++i) *at++ = head[i];
  while (*wide != 0) *at++ = *wide++;
  while (*ascii != 0) *at++ = static_cast<WideChar>(*ascii++);
  return FileError::kNone;  // the Buffer's spare elements end it with a zero
}

// Whether `a` and `b` are one path as Windows compares them, without regard
// to the case of ASCII letters.
bool SamePath(const WideChar* a, const WideChar* b) {
  auto folded = [](WideChar c) { return c >= 'a' && c <= 'z' ? static_cast<WideChar>(c - 'a' + 'A') : c; };
  for (;; ++a, ++b) {
    if (folded(*a) != folded(*b)) return false;
    if (*a == 0) return true;
  }
}

// `text` in UTF-8, as AppendUtf16 gives it.
void Utf8(const WideChar* text, TextWriter& out) { AppendUtf16(out, text, static_cast<std::size_t>(Length(text))); }

// `text` in UTF-8, as Utf8 gives it, into `label`.
void Utf8Label(const WideChar* text, TextBuffer& label) {
  TextWriter out(label.Sink());
  Utf8(text, out);
}

// The file system as the installation reader looks at it. Windows matches
// names without regard to case itself, so the entry of a folder is the
// folder's path and the name, joined.
struct WindowsFiles {
  using Path = WideBuffer;  // zero-terminated
  using File = HiveFileHandle;
  static constexpr const char* kPermissionHint = "run dpid2key as administrator";
  // The system's codes say all there is.
  const char* Detail() const noexcept { return nullptr; }

  // The running Windows' own SOFTWARE hive, which it holds open; empty
  // when the system does not say where it is.
  WideBuffer systemHive;

  FileError Kind(const Path& path, EntryKind& kind) noexcept {
    DWORD attributes = GetFileAttributesW(path.Storage());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // A device may have no attributes to give (Wine gives none for
      // \\.\NUL or a Unix device): it is taken for a file, and opening it
      // tells what it is.
      const FileError error = FileErrorFromWin32(GetLastError());
      if (error != FileError::kReadError) return error;
      attributes = 0;
    }
    kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::kFolder : EntryKind::kFile;
    return FileError::kNone;
  }

  FileError Child(const Path& folder, const char* name, Path& child) noexcept {
    const WideChar* text = folder.Storage();
    std::uint64_t length = Length(text);
    while (length > 0 && (text[length - 1] == '\\' || text[length - 1] == '/')) --length;
    Path joined;  // `child` may be `folder`, which is read until the join is done
    const FileError error = Joined(text, length, WIDE("\\"), name, joined);
    child = std::move(joined);
    return error;
  }

  // Any program may hold a hive open without sharing it; that the running
  // Windows does so for its own is only said of its own.
  FileError Open(const Path& path, File& file) noexcept {
    const FileError reason = file.Open(path.Storage());
    if (reason == FileError::kNone) return reason;
    const bool system = systemHive.Storage() != nullptr && SamePath(path.Storage(), systemHive.Storage());
    return reason == FileError::kInUse && system ? FileError::kInUseByWindows : reason;
  }

  // Named as the file system keeps the name (FindFirstFileW), in whatever
  // case that is.
  FileError Sibling(const Path& file, const char* suffix, Path& sibling) noexcept {
    const WideChar* text = file.Storage();
    Path asked;
    FileError error = Joined(text, Length(text), WIDE(""), suffix, asked);
    if (error != FileError::kNone) return error;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(asked.Storage(), &found);
    if (search == INVALID_HANDLE_VALUE) return FileErrorFromWin32(GetLastError());
    FindClose(search);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileError::kNoSuchFile;
    std::uint64_t folder = Length(text);
    while (folder > 0 && text[folder - 1] != '\\' && text[folder - 1] != '/') --folder;
    return Joined(text, folder, found.cFileName, "", sibling);
  }

  void Label(const Path& path, TextBuffer& label) noexcept { Utf8Label(path.Storage(), label); }

  void Name(const Path& path, TextWriter& out) noexcept {
    const WideChar* name = path.Storage();
    for (const WideChar* c = name; *c != 0; ++c) {
      if (*c == '\\' || *c == '/') name = c + 1;
    }
    Utf8(name, out);
  }
};

// `path` made whole as Windows makes it (GetFullPathNameW): "C:" is the
// current folder on C:, "." and ".." are resolved, trailing dots and spaces
// go.
FileError FullPath(const WideChar* path, WideBuffer& full) {
  const DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (needed == 0) return FileErrorFromWin32(GetLastError());
  full.Resize(needed);
  if (full.Storage() == nullptr) return FileError::kNoMemory;
  const DWORD length = GetFullPathNameW(path, needed, full.Storage(), nullptr);
  if (length == 0 || length >= needed) return FileErrorFromWin32(GetLastError());
  return FileError::kNone;
}

// Whether `text` starts with `prefix`, without regard to the case of ASCII
// letters; `prefix` in capitals.
bool StartsWith(const WideChar* text, const WideChar* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    const WideChar c = *text >= 'a' && *text <= 'z' ? static_cast<WideChar>(*text - 'a' + 'A') : *text;
    if (c != *prefix) return false;
  }
  return true;
}

// Whether `typed` names a device of the whole disk or of a volume, which
// Windows reads only as raw sectors: \\.\PhysicalDriveN, or \\?\ before it
// (the same device, by the other prefix), and \\.\C: (a volume's device,
// not its root folder, which is C:\).
bool RawDevice(const WideChar* typed, bool& volume) {
  const bool local = StartsWith(typed, WIDE("\\\\.\\")) || StartsWith(typed, WIDE("\\\\?\\"));
  if (!local) return false;
  const WideChar* name = typed + 4;
  const WideChar letter = *name >= 'a' && *name <= 'z' ? static_cast<WideChar>(*name - 'a' + 'A') : *name;
  volume = letter >= 'A' && letter <= 'Z' && name[1] == ':' && name[2] == 0;
  return volume || StartsWith(name, WIDE("PHYSICALDRIVE"));
}

// Whether `typed` names a whole disk or a volume's device (RawDevice), or a
// file whose first and last bytes are a disk image's; if so, `finding`
// says what it is and how to attach it. Nothing of it is read beyond those.
bool DiskFinding(const WideChar* typed, const WideChar* path, const char* label, Finding& finding) {
  bool volume = false;
  const bool whole = RawDevice(typed, volume);
  DiskFormat format = DiskFormat::kRaw;
  if (!whole) {
    HiveFileHandle file;
    if (file.Open(path) != FileError::kNone) return false;
    const ByteSource seam = file.Seam();
    std::uint8_t head[512];
    std::uint8_t tail[512];
    // A file shorter than a sector is no disk.
    if (seam.size < sizeof head || seam.read(seam.context, 0, head, sizeof head) != std::int64_t{sizeof head} ||
        seam.read(seam.context, seam.size - sizeof tail, tail, sizeof tail) != std::int64_t{sizeof tail}) {
      return false;
    }
    format = RecogniseDiskFormat(head, sizeof head, tail, sizeof tail);
    if (format == DiskFormat::kRaw && (std::memcmp(head, "regf", 4) == 0 || !LooksLikeBootSector(head))) return false;
  }
  char words[256];
  TextWriter out(words, sizeof words);
  if (whole) {
    out << (volume ? "a volume's device" : "a whole disk")
        << ": dpid2key reads an installation by its drive letter: give its Windows partition one (Disk "
           "Management), then run dpid2key on that";
  } else {
    // Windows attaches a VHD or a VHDX itself (a checkpoint's .avhdx with
    // its parents); the offline program reads the others as they are, and
    // qemu-img converts all but an E01.
    out << DiskFormatWords(format);
    if (format == DiskFormat::kVhd || format == DiskFormat::kVhdx) {
      out << ": attach it read-only first (Mount-VHD -ReadOnly in PowerShell, or Disk Management, Action, Attach "
             "VHD), then run dpid2key on the drive letter it gets";
    } else {
      out << ", which Windows does not attach: read it on Linux with dpid2key-offline, which reads it as it is";
      if (format != DiskFormat::kE01)
        out << ", or convert it to VHDX first, for example with qemu-img, and attach that";
    }
  }
  finding = NoKeyFinding(FindingState::kUnreadable, label, words);
  return true;
}

}  // namespace

void ReadInstallation(const WideChar* path, bool withPrevious, Findings& findings) noexcept {
  if (*path == 0) {
    findings.installed = NoKeyFinding(FindingState::kUnreadable, "an empty path");
    return;
  }
  const RedirectionOff redirectionOff;  // before the first look at a file, after the last
  TextBuffer typed;
  Utf8Label(path, typed);
  // A label that could not be written (no memory) still names the thing.
  const char* label = typed.Text()[0] != 0 ? typed.Text() : "the path";
  WideBuffer root;
  const FileError error = FullPath(path, root);
  if (error != FileError::kNone) {
    findings.installed = CannotServe(label, error);
    return;
  }
  if (DiskFinding(path, root.Storage(), label, findings.installed)) return;
  WindowsFiles files;
  WideChar windows[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  // Without it, the running Windows' hive would be taken for one that
  // another program holds open.
  if (length != 0 && length < MAX_PATH &&
      Joined(windows, length, WIDE(""), "\\System32\\config\\SOFTWARE", files.systemHive) != FileError::kNone) {
    findings.installed = CannotServe(label, FileError::kNoMemory);
    return;
  }
  ReadInstallation(files, root, label, withPrevious, findings);
}
