#include "no_key_reason.h"

#include <cstdint>

namespace {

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
  if (value.readOk) {
    // A read that reported success without leaving the value's bytes.
    out << "no memory for the value";
  } else if (value.status == ERROR_SUCCESS) {
    out << "the value is not binary";
  } else if (value.status == ERROR_NOT_ENOUGH_MEMORY && value.dataSize == 0) {
    out << "the value is empty";
  } else if (value.status == ERROR_NOT_ENOUGH_MEMORY) {
    out << "no memory for the value";
  } else {
    out << "registry error " << static_cast<std::uint32_t>(value.status);
    if (const char* meaning = RegistryErrorMeaning(value.status)) out << " (" << meaning << ")";
  }
}

}  // namespace

void DescribeNoKey(const ProductIdValue& value, const KeyExtraction& extraction, TextWriter& out) noexcept {
  switch (extraction.outcome) {
    case KeyOutcome::kKey:
      return;
    case KeyOutcome::kReadFailed:
      DescribeReadFailure(value, out);
      return;
    case KeyOutcome::kTooShort:
      out << "the value is too short for its layout (" << std::uint64_t{value.dataSize} << " bytes, at least "
          << extraction.needed << " needed)";
      return;
    case KeyOutcome::kNoProductId:
      out << "the value holds no product id";
      return;
    case KeyOutcome::kNoMemory:
      out << "no memory";
      return;
  }
}
