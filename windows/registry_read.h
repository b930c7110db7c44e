// Reading the product id value from the Windows registry.
#ifndef DPID2KEY_REGISTRY_READ_H
#define DPID2KEY_REGISTRY_READ_H

#include "findings/installation_facts.h"
#include "key/product_id_value.h"
#include "platform_api.h"

// Fills status, dataSize, data and outcome of `value` from value.valueName
// of value.subKey below `root`, through RegOpenKeyExW (64-bit view) and two
// RegQueryValueExW queries. Returns true when data holds the value's bytes
// (a REG_BINARY value of at least one byte), followed by at least one zero
// byte. On failure status holds the failing call's code, 0 for a value that
// is not binary, or 8 for an empty value or no memory; outcome says the
// same in the project's own terms. With `facts`, the installation's facts
// are read from the same key, once it is open. An opened key is always
// closed.
[[nodiscard]] bool Read(ProductIdValue& value, HKEY root, InstallationFacts* facts = nullptr) noexcept;

// A value with its defaults, read from the registry below `root` at once
// (with `facts`, as Read reads them); readOk holds what Read returned.
ProductIdValue ReadProductIdValue(HKEY root, InstallationFacts* facts = nullptr) noexcept;

// Whether this Windows is its recovery environment (WinRE or WinPE, started
// from a recovery partition or a stick): the key
// HKLM\SYSTEM\CurrentControlSet\Control\MiniNT exists there alone. Its
// disks are then this PC's own.
bool InRecoveryEnvironment() noexcept;

#endif
