// dpid2key-offline: the product key of a Windows installation that is not
// running, read from its SOFTWARE hive on Linux, and the key in the
// firmware of the machine it runs on.
#ifndef DPID2KEY_OFFLINE_H
#define DPID2KEY_OFFLINE_H

#include <cstdio>

// Runs the program:
//   dpid2key-offline [--all | --json] [--firmware[=FILE]] [--partition=N] [--key-file=FILE] PATH
//   dpid2key-offline [--all | --json] --firmware[=FILE]
//   dpid2key-offline --help | --version
// PATH is the installation's root folder or its SOFTWARE hive file, or a
// whole disk, a partition or a disk image (disk_read.h), of which
// --partition=N picks one partition.
// --key-file=FILE gives what opens a BitLocker partition ("-": `input`),
// which is otherwise asked for on `input` when it is a terminal.
// --firmware reads the key table at `machineKeyTable` (the machine's own,
// in sysfs), --firmware=FILE a copy saved to FILE. Prints on `out` the key
// of PATH, or the firmware's key without a PATH; notes and errors,
// "dpid2key-offline: ...", on `err`. Returns the exit status as report.h
// rules it: 2 when PATH, FILE or the firmware asked for cannot be read (or
// for wrong arguments); else 0 when a key that can be the license was
// printed; else 1.
// Nothing is opened for writing.
int RunOffline(int argc, char** argv, std::FILE* out, std::FILE* err, const char* machineKeyTable, int input = 0);

#endif
