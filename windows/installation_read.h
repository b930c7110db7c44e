// Reading a Windows installation that is not running, from the Windows
// program: its SOFTWARE hive file, found below the installation's root
// folder (such as D:\) or given itself.
#ifndef DPID2KEY_INSTALLATION_READ_H
#define DPID2KEY_INSTALLATION_READ_H

#include "findings/finding.h"
#include "platform_api.h"

// The findings of the installation at `path`: `installed` from its SOFTWARE
// hive (Windows\System32\config\SOFTWARE below a folder, else `path`
// itself), and `previous` from Windows.old\Windows\System32\config\SOFTWARE
// when the folder holds one. The hive files are opened for reading
// only, sharing read, write and delete, and never written; a 32-bit
// program on 64-bit Windows reads them with WoW64's file system redirection
// off, so that System32 means System32. Reasons name `path` as the user
// gave it.
void ReadInstallation(const WideChar* path, bool withPrevious, Findings& findings) noexcept;

#endif
