// The firmware's key table of the running PC, read through Windows.
#ifndef DPID2KEY_FIRMWARE_READ_H
#define DPID2KEY_FIRMWARE_READ_H

#include "findings/finding.h"

// The firmware provider and table id of the key table: 'ACPI' and "MSDM",
// each four characters read as a little-endian number.
constexpr DWORD FIRMWARE_PROVIDER_ACPI = 0x41435049;
constexpr DWORD FIRMWARE_TABLE_MSDM = 0x4D44534D;

// Reads the ACPI table MSDM through GetSystemFirmwareTable, asking for its
// size first, and gives its finding. A table that changes size between the
// calls is read again at its new size, a few times at most. A missing table
// is a finding without a key (kNoKey); a system that gives no access to its
// firmware tables, another error, or no memory, one that could not be read
// (kUnreadable).
Finding ReadFirmwareFinding() noexcept;

#endif
