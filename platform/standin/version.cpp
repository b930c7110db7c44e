// GetVersion of the stand-in platform: Windows 6.1 with a build that tests set.
#include "platform_api.h"
#include "standin.h"

namespace {
DWORD systemBuild = 7601;
int versionQueries = 0;
}  // namespace

namespace standin {

void SetSystemBuild(DWORD build) {
  systemBuild = build;
  versionQueries = 0;
}

int VersionQueries() { return versionQueries; }

}  // namespace standin

DWORD GetVersion() {
  ++versionQueries;
  return (systemBuild & 0xFFFF) << 16 | 1 << 8 | 6;
}
