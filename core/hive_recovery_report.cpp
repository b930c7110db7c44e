// The words of a recovery's report, apart from the recovery itself.
#include "hive_recovery.h"

const char* HiveLogOutcomeWords(HiveLogOutcome outcome) noexcept {
  switch (outcome) {
    case HiveLogOutcome::kApplied: return "was applied";
    case HiveLogOutcome::kNotNeeded: return "was not needed";
    case HiveLogOutcome::kMissing: return "is missing";
    case HiveLogOutcome::kUnopened: return "could not be opened";
    case HiveLogOutcome::kEmpty: return "is empty";
    case HiveLogOutcome::kUnreadable: return "could not be read";
    case HiveLogOutcome::kNotALog: return "is not a log";
    case HiveLogOutcome::kBaseBlockDamaged: return "has a damaged base block";
    case HiveLogOutcome::kOtherHive: return "belongs to another hive";
    case HiveLogOutcome::kOlderThanHive: return "is older than the hive";
    case HiveLogOutcome::kUnmatched: return "cannot be matched to the hive";
    case HiveLogOutcome::kOldBesideNew: return "is an old-format log beside a new one";
    case HiveLogOutcome::kOlderThanOther: return "is older than the other log";
    case HiveLogOutcome::kNoBitmap: return "has no bitmap of dirty sectors";
    case HiveLogOutcome::kCutShort: return "ends before its last sector";
    case HiveLogOutcome::kAlreadyInHive: return "is already in the hive";
    case HiveLogOutcome::kGap: return "does not continue the other log";
    case HiveLogOutcome::kNoEntries: return "holds no entries";
    case HiveLogOutcome::kEntryCutShort: return "has its first entry cut short";
    case HiveLogOutcome::kEntryHashWrong: return "has a wrong hash in its first entry";
    case HiveLogOutcome::kEntryOutOfSequence: return "has its first entry out of sequence";
    case HiveLogOutcome::kEntryDamaged: return "has a damaged first entry";
    case HiveLogOutcome::kNoMemory: return "could not be held in memory";
  }
  return "could not be used";
}

void DescribeHiveRecovery(const HiveRecoveryReport& report, TextWriter& out) noexcept {
  if (report.state == HiveRecoveryState::kRecovered) {
    out << (report.baseBlockDamaged ? "the hive's base block was damaged" : "the hive was dirty")
        << " and was recovered from ";
    const char* separator = "";
    for (const HiveLogReport& log : report.logs) {
      if (log.outcome != HiveLogOutcome::kApplied) continue;
      out << separator << log.name;
      separator = " and ";
    }
    out << (report.format == HiveLogFormat::kOld ? " (old format, " : " (new format, ");
    if (report.firstSequence == report.lastSequence) {
      out << "sequence number " << report.firstSequence << ")";
    } else {
      out << "sequence numbers " << report.firstSequence << " to " << report.lastSequence << ")";
    }
    return;
  }
  if (report.state != HiveRecoveryState::kUnrecovered) return;
  out << (report.baseBlockDamaged ? "the hive's base block is damaged" : "the hive is dirty");
  const char* separator = " and its logs could not be used: ";
  for (const HiveLogReport& log : report.logs) {
    if (log.name == nullptr || log.outcome == HiveLogOutcome::kNotNeeded) continue;
    out << separator << log.name << " " << HiveLogOutcomeWords(log.outcome);
    separator = "; ";
  }
  if (*separator == ' ') out << " and has no logs beside it";
}
