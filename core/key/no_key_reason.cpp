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
  if (value.outcome == ReadOutcome::kMissing || value.outcome == ReadOutcome::kSystemError) {
    const LSTATUS status = value.outcome == ReadOutcome::kMissing ? kMissingCode : value.status;
    out << "registry error " << static_cast<std::uint32_t>(status);
    if (const char* meaning = RegistryErrorMeaning(status)) out << " (" << meaning << ")";
    return;
  }
  // kOk, last, shares the words of kNoMemory: a read that reported success
  // without leaving the value's bytes.
  out << ListedText(
      "the value was not read\0"   // kNotRead
      "\0"                         // kMissing, above
      "the value is not binary\0"  // kNotBinary
      "the value is empty\0"       // kEmpty
      "\0"                         // kSystemError, above
      "no memory for the value",   // kNoMemory, kOk
      static_cast<unsigned>(value.outcome), static_cast<unsigned>(ReadOutcome::kNoMemory));
}

}  // namespace

void DescribeNoKey(const ProductIdValue& value, const KeyExtraction& extraction, TextWriter& out) noexcept {
  if (extraction.outcome == KeyOutcome::kReadFailed) {
    DescribeReadFailure(value, out);
  } else if (extraction.outcome == KeyOutcome::kTooShort) {
    out << "the value is too short for its layout (" << std::uint64_t{value.dataSize} << " bytes, at least "
        << extraction.needed << " needed)";
  } else {
    out << ListedText(
        "\0"                                                                                       // kReadFailed, above
        "\0"                                                                                       // kKey: nothing
        "\0"                                                                                       // kTooShort, above
        "the value holds no product id\0"                                                          // kNoProductId
        "the value's key is blank (all zeros): the key may have been removed from the registry\0"  // kBlank
        "no memory",                                                                               // kNoMemory
        static_cast<unsigned>(extraction.outcome), static_cast<unsigned>(KeyOutcome::kNoMemory));
  }
}
