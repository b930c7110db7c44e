// The installation reader's view of a Linux file system.
#include "installation_read.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/case_fold.h"
#include "findings/installation.h"
#include "posix_error.h"
#include "posix_file.h"

namespace {

// The file system as the installation reader looks at it: names are found
// by listing each folder, since Linux matches them with their case. PATH,
// when it was opened already, is not opened again.
struct PosixFiles {
  using Path = std::string;
  using File = PosixHiveFile;
  static constexpr const char* kPermissionHint = nullptr;
  // errno says all there is.
  const char* Detail() const noexcept { return nullptr; }

  const char* given = nullptr;
  PosixFile* opened = nullptr;  // `given`, opened as a regular file

  FileError Kind(const Path& path, EntryKind& kind) noexcept {
    if (opened != nullptr && path == given) {
      kind = EntryKind::kFile;
      return FileError::kNone;
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return FileErrorFromErrno(errno);
    kind = S_ISDIR(status.st_mode) ? EntryKind::kFolder : EntryKind::kFile;
    return FileError::kNone;
  }

  // The entry of `folder` named `name` without regard to case, as Windows
  // folds it (a hive ÄRGER beside ärger.LOG1), an exact match first.
  FileError Child(const Path& folder, const char* name, Path& child) noexcept {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return FileErrorFromErrno(errno);
    std::string found;
    while (const dirent* entry = readdir(dir.get())) {
      if (!SameNameIgnoringCase(entry->d_name, name)) continue;
      found = entry->d_name;
      if (found == name) break;
    }
    if (found.empty()) return FileError::kNoSuchFile;
    child = folder + (folder.back() == '/' ? "" : "/") + found;
    return FileError::kNone;
  }

  FileError Open(const Path& path, File& file) noexcept {
    const int error = file.Open(path.c_str(), path == given ? opened : nullptr);
    return error == 0 ? FileError::kNone : FileErrorFromErrno(error);
  }

  FileError Sibling(const Path& file, const char* suffix, Path& sibling) noexcept {
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const std::string name = (slash == std::string::npos ? file : file.substr(slash + 1)) + suffix;
    Path found;
    const FileError error = Child(folder, name.c_str(), found);
    if (error != FileError::kNone) return error;
    EntryKind kind = EntryKind::kFolder;
    if (Kind(found, kind) != FileError::kNone || kind != EntryKind::kFile) return FileError::kNoSuchFile;
    sibling = slash == std::string::npos ? found.substr(2) : found;  // without the "./" of the current folder
    return FileError::kNone;
  }

  void Label(const Path& path, TextBuffer& label) noexcept { TextWriter(label.Sink()) << path.c_str(); }

  void Name(const Path& path, TextWriter& out) noexcept {
    const std::size_t slash = path.rfind('/');
    out << path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  }
};

}  // namespace

void ReadInstallation(const char* path, PosixFile* opened, bool withPrevious, Findings& findings) noexcept {
  PosixFiles files;
  files.given = path;
  files.opened = opened;
  ReadInstallation(files, std::string(path), path, withPrevious, findings);
}
