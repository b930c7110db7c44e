// A recovery in one phrase, whether it worked or not. Apart from the words
// a finding's warning needs (hive_recovery_report.cpp): neither program
// words a recovery that worked, as the finding gives its facts instead, so
// neither carries this phrase (224 bytes of code and 160 of text in
// dpid2key.exe).
#include "hive_recovery.h"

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
