// Finding the SOFTWARE hives of a Windows installation that is not running.
#ifndef DPID2KEY_INSTALLATION_H
#define DPID2KEY_INSTALLATION_H

#include <string>

enum class FindResult { kFound, kNoSuchFile, kPermissionDenied, kNoInstallation };

struct FoundHive {
  FindResult result;
  std::string path;  // the hive file, when found
};

// `path` is the root folder of an installation (a mounted partition, say),
// in which the hive is Windows/System32/config/SOFTWARE, each name matched
// without regard to case; or it is a hive file itself. Nothing is opened
// for writing.
FoundHive FindSoftwareHive(const std::string& path);

// The hive of the installation that the one at `path` was upgraded from:
// Windows.old/Windows/System32/config/SOFTWARE below the root folder `path`,
// each name matched without regard to case. kNoInstallation when `path` is
// not a folder or holds none.
FoundHive FindPreviousHive(const std::string& path);

#endif
