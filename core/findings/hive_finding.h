// The finding of a Windows installation that is not running, from its
// SOFTWARE hive.
#ifndef DPID2KEY_HIVE_FINDING_H
#define DPID2KEY_HIVE_FINDING_H

#include "findings/finding.h"
#include "hive/hive_reader.h"
#include "hive/logs/hive_recovery.h"

// Where the product id lives in a SOFTWARE hive, below its root.
constexpr const char* HIVE_CURRENT_VERSION = "Microsoft\\Windows NT\\CurrentVersion";

// Reads the SOFTWARE hive in `file`: the key in DigitalProductId, its N rule
// decided by the installation's own build (InstallationFacts::build; the
// key's flag alone when it has none), and the installation's facts, with a
// warning when the hive is dirty or its base block's checksum is wrong, or
// when the build could not be read and would change the key (the warning
// then gives the other text). With `recovery`, the report of the logs that
// `file` was recovered with: the finding says which were applied, or, when
// none could be, why (as the warning, in place of the dirty hive's). A
// file that opens as a hive has `hiveRead`, its recovery and its warning,
// whatever it holds.
//
// A read value that holds no key, or a missing value, gives kNoKey with the
// same reasons as a registry read; a hive without HIVE_CURRENT_VERSION
// gives kNoKey asking whether it is the SOFTWARE hive. A file that is not a
// hive, is damaged on the path, or cannot be read gives kUnreadable, its
// reason starting with `label` (UTF-8, such as the file's path) and ": ".
Finding HiveFinding(const ByteSource& file, const char* label, const HiveRecoveryReport* recovery = nullptr) noexcept;

#endif
