#include "installation.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <memory>

namespace {

bool Denied(int error) { return error == EACCES || error == EPERM; }

// The entry of `folder` named `name` without regard to case, an exact match
// first. Empty when there is none.
std::string FindEntry(const std::string& folder, const char* name, FindResult& failure) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) {
    failure = Denied(errno) ? FindResult::kPermissionDenied : FindResult::kNoInstallation;
    return "";
  }
  std::string found;
  while (const dirent* entry = readdir(dir.get())) {
    if (strcasecmp(entry->d_name, name) != 0) continue;
    found = entry->d_name;
    if (found == name) break;
  }
  if (found.empty()) failure = FindResult::kNoInstallation;
  return found;
}

// The file below the folder `root` that `names` lead to, one folder at a time.
FoundHive Below(const std::string& root, std::initializer_list<const char*> names) {
  std::string current = root;
  for (const char* name : names) {
    FindResult failure = FindResult::kNoInstallation;
    const std::string entry = FindEntry(current, name, failure);
    if (entry.empty()) return {failure, ""};
    current += (current.back() == '/' ? "" : "/") + entry;
  }
  struct stat status;
  if (stat(current.c_str(), &status) != 0) {
    return {Denied(errno) ? FindResult::kPermissionDenied : FindResult::kNoInstallation, ""};
  }
  if (!S_ISREG(status.st_mode)) return {FindResult::kNoInstallation, ""};
  return {FindResult::kFound, current};
}

}  // namespace

FoundHive FindSoftwareHive(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    return {Denied(errno) ? FindResult::kPermissionDenied : FindResult::kNoSuchFile, ""};
  }
  if (!S_ISDIR(status.st_mode)) return {FindResult::kFound, path};
  return Below(path, {"Windows", "System32", "config", "SOFTWARE"});
}

FoundHive FindPreviousHive(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {FindResult::kNoInstallation, ""};
  return Below(path, {"Windows.old", "Windows", "System32", "config", "SOFTWARE"});
}
