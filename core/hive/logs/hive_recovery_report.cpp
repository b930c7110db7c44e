// The words of a recovery's report that a finding's warning needs, apart
// from the recovery itself.
#include "hive/logs/hive_recovery.h"

const char* HiveLogOutcomeWords(HiveLogOutcome outcome) noexcept {
  // The words of every outcome in their order, each ended by a zero, and
  // found by counting: a switch with a jump table, and a table of pointers
  // with its relocations, both cost dpid2key.exe more.
  const char* words =
      "was applied\0"                     // kApplied
      "was not needed\0"                  // kNotNeeded
      "is missing\0"                      // kMissing
      "could not be opened\0"             // kUnopened
      "is empty\0"                        // kEmpty
      "could not be read\0"               // kUnreadable
      "is not a log\0"                    // kNotALog
      "has a damaged base block\0"        // kBaseBlockDamaged
      "belongs to another hive\0"         // kOtherHive
      "is older than the hive\0"          // kOlderThanHive
      "cannot be matched to the hive\0"   // kUnmatched
      "is old-format beside a new log\0"  // kOldBesideNew
      "is older than the other\0"         // kOlderThanOther
      "has no sector bitmap\0"            // kNoBitmap
      "is cut short\0"                    // kCutShort
      "is already in the hive\0"          // kAlreadyInHive
      "does not follow the other\0"       // kGap
      "has no entries\0"                  // kNoEntries
      "has a truncated entry\0"           // kEntryCutShort
      "has a wrong hash\0"                // kEntryHashWrong
      "is out of sequence\0"              // kEntryOutOfSequence
      "has a damaged entry\0"             // kEntryDamaged
      "did not fit in memory\0"           // kNoMemory
      "could not be used";                // none of them
  return ListedText(words, static_cast<unsigned>(outcome), static_cast<unsigned>(HiveLogOutcome::kNoMemory) + 1);
}

void DescribeUnusedLogs(const HiveRecoveryReport& report, TextWriter& out) noexcept {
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
