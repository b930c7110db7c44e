#include "installation_read.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "installation.h"
#include "posix_error.h"
#include "posix_hive_file.h"

namespace {

// The file system as the installation reader looks at it: names are found
// by listing each folder, since Linux matches them with their case.
struct PosixFiles {
  using Path = std::string;
  using File = PosixHiveFile;
  static constexpr const char* kPermissionHint = nullptr;

  FileError Kind(const Path& path, EntryKind& kind) noexcept {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return FileErrorFromErrno(errno);
    kind = S_ISDIR(status.st_mode) ? EntryKind::kFolder : EntryKind::kFile;
    return FileError::kNone;
  }

  // The entry of `folder` named `name` without regard to case, an exact
  // match first.
  FileError Child(const Path& folder, const char* name, Path& child) noexcept {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return FileErrorFromErrno(errno);
    std::string found;
    while (const dirent* entry = readdir(dir.get())) {
      if (strcasecmp(entry->d_name, name) != 0) continue;
      found = entry->d_name;
      if (found == name) break;
    }
    if (found.empty()) return FileError::kNoSuchFile;
    child = folder + (folder.back() == '/' ? "" : "/") + found;
    return FileError::kNone;
  }

  FileError Open(const Path& path, File& file) noexcept {
    const int error = file.Open(path.c_str());
    return error == 0 ? FileError::kNone : FileErrorFromErrno(error);
  }

  void Label(const Path& path, TextWriter& out) noexcept { out << path.c_str(); }
};

}  // namespace

void ReadInstallation(const char* path, Findings& findings) noexcept {
  PosixFiles files;
  ReadInstallation(files, std::string(path), findings);
}
