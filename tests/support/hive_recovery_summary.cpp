// A recovery in one phrase, whether it worked or not, for the tests' and the
// fuzz target's messages.
#include "hive_recovery_words.h"

void DescribeHiveRecovery(const HiveRecoveryReport& report, TextWriter& out) noexcept {
  if (report.state != HiveRecoveryState::kRecovered) {
    DescribeUnusedLogs(report, out);
    return;
  }
  out << (report.baseBlockDamaged ? "the hive's base block was damaged" : "the hive was dirty")
      << " and was recovered from ";
  const char* separator = "";
  for (const HiveLogReport& log : report.logs) {
    if (log.outcome != HiveLogOutcome::kApplied) continue;
    out << separator << log.name;
    separator = " and ";
  }
  out << (report.format == HiveLogFormat::kOld ? " (old format, sequence number" : " (new format, sequence number");
  if (report.firstSequence != report.lastSequence) out << "s " << report.firstSequence << " to";
  out << " " << report.lastSequence << ")";
}
