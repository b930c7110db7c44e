// The words of each read outcome and key outcome, and of the registry
// codes a user meets.
#include "key/no_key_reason.h"

#include <cstdint>

namespace {

// What a registry code means where a user meets it, said as what failed;
// null for a code of no such meaning.
const char* RegistryErrorMeaning(LSTATUS status) noexcept {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      return "the registry has no value DigitalProductId";
    case ERROR_ACCESS_DENIED:
      return "access to the registry was denied";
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
      // A hive without the value says what Windows' registry says of it, so
      // that both programs give the same reason.
      out << RegistryErrorMeaning(ERROR_FILE_NOT_FOUND);
      return;
    case ReadOutcome::kSystemError:
      if (const char* meaning = RegistryErrorMeaning(value.status)) {
        out << meaning;
      } else {
        // A code no user is expected to meet: its number is all there is to say.
        out << "the registry could not be read (Windows error " << static_cast<std::uint32_t>(value.status) << ')';
      }
      return;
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
