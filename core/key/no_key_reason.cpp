// The words of each read outcome and key outcome, and of the registry
// codes a user meets.
#include "key/no_key_reason.h"

#include <cstdint>

namespace {

// Windows' registry answers this code for a key or value that does not
// exist; a hive without the value says the same, so that both programs give
// the same reason for it.
constexpr std::uint32_t kMissingCode = 2;

const char* RegistryErrorMeaning(LSTATUS status) noexcept {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      return "the key or value does not exist";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_MORE_DATA:
      return "the value grew while it was read";
    case ERROR_BADDB:
      return "the registry is damaged";
    default:
      return nullptr;
  }
}

void DescribeReadFailure(const ProductIdValue& value, TextWriter& out) noexcept {
  switch (value.outcome) {
    case ReadOutcome::kOk:
      // Said to have succeeded, the read still left no bytes of the value
      // to decode: what it lacked is memory for them.
      out << "no memory for the value";
      return;
    case ReadOutcome::kNotRead:
      out << "the value was not read";
      return;
    case ReadOutcome::kMissing:
    case ReadOutcome::kSystemError: {
      const LSTATUS status = value.outcome == ReadOutcome::kMissing ? kMissingCode : value.status;
      out << "registry error " << static_cast<std::uint32_t>(status);
      if (const char* meaning = RegistryErrorMeaning(status)) out << " (" << meaning << ")";
      return;
    }
    case ReadOutcome::kNotBinary:
      out << "the value is not binary";
      return;
    case ReadOutcome::kEmpty:
      out << "the value is empty";
      return;
    case ReadOutcome::kNoMemory:
      out << "no memory for the value";
      return;
  }
}

}  // namespace

void DescribeNoKey(const ProductIdValue& value, const KeyExtraction& extraction, TextWriter& out) noexcept {
  switch (extraction.outcome) {
    case KeyOutcome::kReadFailed:
      DescribeReadFailure(value, out);
      return;
    case KeyOutcome::kKey:
      return;
    case KeyOutcome::kTooShort:
      out << "the value is too short for its layout (" << std::uint64_t{value.dataSize} << " bytes, at least "
          << extraction.needed << " needed)";
      return;
    case KeyOutcome::kNoProductId:
      out << "the value holds no product id";
      return;
    case KeyOutcome::kBlank:
      out << "the value's key is blank (all zeros): the key may have been removed from the registry";
      return;
    case KeyOutcome::kNoMemory:
      out << "no memory";
      return;
  }
}
