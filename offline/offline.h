// dpid2key-offline: the product key of a Windows installation that is not
// running, read from its SOFTWARE hive on Linux.
#ifndef DPID2KEY_OFFLINE_H
#define DPID2KEY_OFFLINE_H

#include <cstdio>

// Exit statuses.
constexpr int OFFLINE_KEY_PRINTED = 0;
constexpr int OFFLINE_NO_KEY = 1;        // the installation is readable but holds no key
constexpr int OFFLINE_CANNOT_SERVE = 2;  // a path or file that cannot serve, or a wrong argument

// Runs the program: one argument, the installation's root folder or its
// SOFTWARE hive file; or --help, or --version. Prints the key and a line feed
// on `out`; errors, "dpid2key-offline: WHAT: WHY", on `err`. Returns the exit
// status. The hive is only read.
int RunOffline(int argc, char** argv, std::FILE* out, std::FILE* err);

#endif
