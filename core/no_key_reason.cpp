#include "no_key_reason.h"

#include <cstdint>

#include "product_key_decoder.h"

namespace {

// Builds the text piece by piece; what does not fit is cut off.
class ReasonWriter {
 public:
  explicit ReasonWriter(NoKeyReason& reason) noexcept : reason_(reason) { reason_.text[0] = 0; }

  ReasonWriter& operator<<(const char* text) noexcept {
    while (*text != 0 && used_ + 1 < sizeof reason_.text) reason_.text[used_++] = *text++;
    reason_.text[used_] = 0;
    return *this;
  }

  ReasonWriter& operator<<(std::uint64_t number) noexcept {
    char digits[21];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    char text[21];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = 0;
    return *this << text;
  }

 private:
  NoKeyReason& reason_;
  std::size_t used_ = 0;
};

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

}  // namespace

NoKeyReason DescribeNoKey(const ProductIdValue& value) noexcept {
  NoKeyReason reason;
  ReasonWriter out(reason);
  if (!value.readOk) {
    if (value.status == ERROR_SUCCESS) {
      out << "the value is not binary";
    } else if (value.status == ERROR_NOT_ENOUGH_MEMORY && value.dataSize == 0) {
      out << "the value is empty";
    } else if (value.status == ERROR_NOT_ENOUGH_MEMORY) {
      out << "no memory for the value";
    } else {
      out << "registry error " << static_cast<std::uint32_t>(value.status);
      if (const char* meaning = RegistryErrorMeaning(value.status)) out << " (" << meaning << ")";
    }
    return reason;
  }

  const ByteBuffer& data = value.data;
  if (data.Storage() == nullptr || data.Count() < 8 || value.dataSize > data.Count()) {
    out << "no memory for the value";
    return reason;
  }
  const std::uint64_t needed = KeyOffset(data) + KEY_FIELD_BYTES;
  if (value.dataSize < needed) {
    out << "the value is too short for its layout (" << std::uint64_t{value.dataSize} << " bytes, at least "
        << needed << " needed)";
  } else if ((data.Storage()[8] | data.Storage()[9] | data.Storage()[10] | data.Storage()[11]) == 0) {
    out << "the value holds no product id";
  } else {
    out << "no memory";
  }
  return reason;
}
