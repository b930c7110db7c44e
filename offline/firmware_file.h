// A firmware key table (MSDM) read from a file on Linux: the running
// machine's own, which the kernel shows in sysfs, or a copy saved to a file
// (such as the msdm.dat that acpidump -b writes).
#ifndef DPID2KEY_FIRMWARE_FILE_H
#define DPID2KEY_FIRMWARE_FILE_H

#include "findings/finding.h"

// Where the kernel shows the running machine's key table; only root may read it.
constexpr const char* MACHINE_KEY_TABLE = "/sys/firmware/acpi/tables/MSDM";

// The finding of the key table in the file at `path`, which is only read,
// up to 64 KiB, and never waited for. `isMachine` says that `path` is where
// the running machine's table would be: then a missing file means that its
// firmware has no key table (kNoKey), and permission denied says to run the
// program with sudo. A file that cannot be read, a saved table that is not
// a regular file (a FIFO, a device), and one that holds no whole key table
// (another file, acpidump's text form, a table cut short) give kUnreadable,
// with the path in the reason; a whole table that holds no key gives kNoKey.
Finding ReadFirmwareFile(const char* path, bool isMachine);

#endif
