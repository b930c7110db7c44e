// The words of a recovery's report that a finding's warning needs, apart
// from the recovery itself.
#include "hive/logs/hive_recovery.h"

#include <cstddef>

namespace {

// The words of every outcome in their order, each ended by a zero, and then
// the words for none of them.
constexpr char kOutcomeWords[] =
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

// How many texts `texts` of `size` chars (its final zero included) holds.
constexpr unsigned TextsIn(const char* texts, std::size_t size) {
  unsigned count = 1;
  for (std::size_t i = 0; i + 1 < size; ++i) count += texts[i] == 0 ? 1 : 0;
  return count;
}
static_assert(TextsIn(kOutcomeWords, sizeof kOutcomeWords) == static_cast<unsigned>(HiveLogOutcome::kNoMemory) + 2,
              "one text for each outcome, and one for none of them");

}  // namespace

const char* HiveLogOutcomeWords(HiveLogOutcome outcome) noexcept {
  return ListedText(kOutcomeWords, static_cast<unsigned>(outcome),
                    static_cast<unsigned>(HiveLogOutcome::kNoMemory) + 1);
}

bool HiveLogsMissing(const HiveRecoveryReport& report) noexcept {
  for (const HiveLogReport& log : report.logs) {
    if (log.name != nullptr &&
        (log.outcome == HiveLogOutcome::kUnopened || log.outcome == HiveLogOutcome::kUnreadable)) {
      return true;
    }
  }
  return false;
}

void DescribeUnusedLogs(const HiveRecoveryReport& report, TextWriter& out, FileErrorWords describe) noexcept {
  if (report.state != HiveRecoveryState::kUnrecovered) return;
  out << (report.baseBlockDamaged ? "the hive's base block is damaged" : "the hive is dirty");
  const char* separator = " and its logs could not be used: ";
  for (const HiveLogReport& log : report.logs) {
    if (log.name == nullptr || log.outcome == HiveLogOutcome::kNotNeeded) continue;
    out << separator << log.name;
    if (describe != nullptr && log.error != FileError::kNone) {
      out << ": ";
      describe(log.error, nullptr, out);
    } else {
      out << " " << HiveLogOutcomeWords(log.outcome);
    }
    separator = "; ";
  }
  if (*separator == ' ') out << " and has no logs beside it";
}
