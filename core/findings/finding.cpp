// The findings of a product id value and of a firmware table, and of a
// source that gave no key.
#include "findings/finding.h"

#include <cstring>

#include "base/text_writer.h"
#include "firmware/msdm.h"
#include "key/no_key_reason.h"

namespace {

void SetKey(Finding& finding, const char* key) {
  finding.state = FindingState::kKey;
  std::memcpy(finding.key, key, KEY_TEXT_SIZE - 1);
  finding.key[KEY_TEXT_SIZE - 1] = 0;
  finding.isKnown = FindKnownKey(finding.key, finding.known);
}

}  // namespace

Finding ValueFinding(const ProductIdValue& value, std::uint32_t build) noexcept {
  Finding finding;
  const KeyExtraction extraction = value.ExtractKey(build);
  finding.build = build;
  if (extraction.outcome != KeyOutcome::kKey) {
    finding.state = FindingState::kNoKey;
    finding.keyBlank = extraction.outcome == KeyOutcome::kBlank;
    TextWriter out(finding.reason, sizeof finding.reason);
    DescribeNoKey(value, extraction, out);
    return finding;
  }
  SetKey(finding, extraction.text);
  finding.productIdLength = value.ProductIdText(finding.productId);
  return finding;
}

Finding FirmwareFinding(const std::uint8_t* bytes, std::uint64_t size) noexcept {
  const MsdmKey parsed = ParseMsdm(bytes, size);
  if (parsed.result != MsdmResult::kKey) return NoKeyFinding(FindingState::kNoKey, DescribeMsdm(parsed.result));
  Finding finding;
  SetKey(finding, parsed.key);
  std::memcpy(finding.oemId, parsed.oemId, sizeof finding.oemId);
  static const char kChecksumWrong[] = "the table's checksum is wrong";
  static_assert(sizeof kChecksumWrong <= sizeof finding.warning, "the warning fits");
  if (parsed.checksumWrong) std::memcpy(finding.warning, kChecksumWrong, sizeof kChecksumWrong);
  return finding;
}

Finding NoKeyFinding(FindingState state, const char* reason, const char* detail) noexcept {
  Finding finding;
  finding.state = state;
  TextWriter out(finding.reason, sizeof finding.reason);
  out << reason;
  if (detail != nullptr) out << ": " << detail;
  return finding;
}

Finding CannotServe(const char* label, FileError error, const char* detail) noexcept {
  Finding finding;
  finding.state = FindingState::kUnreadable;
  // The reason is what matters: a label too long to leave room for it is
  // cut in its middle.
  char why[FINDING_REASON_SIZE];
  {
    TextWriter words(why, sizeof why);
    DescribeFileError(error, detail, words);
  }
  const std::size_t used = std::strlen(why) + 2;
  const std::size_t room = used < sizeof finding.reason - 1 ? sizeof finding.reason - 1 - used : 0;
  TextWriter out(finding.reason, sizeof finding.reason);
  AppendShortened(out, label, room);
  out << ": " << why;
  return finding;
}
