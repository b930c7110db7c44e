// Words and names about a hive's recovery that only the tests and the fuzz
// targets need: neither program words a recovery that worked (a finding
// gives its facts instead), and neither lists a folder for its logs.
#ifndef DPID2KEY_HIVE_RECOVERY_WORDS_H
#define DPID2KEY_HIVE_RECOVERY_WORDS_H

#include "hive/logs/hive_recovery.h"

// Whether the file name `entry` is one of the logs of the hive named `hive`
// (both names without folders, UTF-8), and which: the hive's name and a
// log's suffix, compared without regard to ASCII case, since both
// SOFTWARE.LOG1 and software.log1 occur beside a hive named in either case.
bool HiveLogKindOf(const char* hive, const char* entry, HiveLogKind& kind) noexcept;

// Writes the report in a short phrase: "the hive was dirty and was recovered
// from SOFTWARE.LOG1 and SOFTWARE.LOG2 (new format, sequence numbers 2 to
// 5)", or, when nothing could be applied, as DescribeUnusedLogs. Writes
// nothing when no recovery was needed or tried.
void DescribeHiveRecovery(const HiveRecoveryReport& report, TextWriter& out) noexcept;

#endif
