// Reading a Windows installation that is not running, from the offline
// program: its SOFTWARE hive file, found below the installation's root
// folder (a mounted partition, say) or given itself.
#ifndef DPID2KEY_OFFLINE_INSTALLATION_READ_H
#define DPID2KEY_OFFLINE_INSTALLATION_READ_H

#include "findings/finding.h"
#include "posix_file.h"

// The findings of the installation at `path`, as installation.h reads one:
// `installed`, and `previous` from Windows.old when `withPrevious`. Each
// name below the root is matched without regard to case, as Windows
// matches it. `opened`, when given, is `path` itself opened already as a
// regular file: it is read as the hive, and not opened again. Nothing is
// opened for writing. Reasons name the paths as the user gave them.
void ReadInstallation(const char* path, PosixFile* opened, bool withPrevious, Findings& findings) noexcept;

#endif
