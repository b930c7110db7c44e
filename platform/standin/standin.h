// Controls of the stand-in platform that native tests link in place of
// Windows: what GetVersion answers and how often it was asked.
#ifndef DPID2KEY_STANDIN_H
#define DPID2KEY_STANDIN_H

#include "platform_api.h"

namespace standin {

// Makes GetVersion report `build` as the running system's build number.
void SetSystemBuild(DWORD build);

// How many times GetVersion has been called since the last SetSystemBuild.
int VersionQueries();

}  // namespace standin

#endif
