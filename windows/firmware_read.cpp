#include "firmware_read.h"

#include "buffer.h"
#include "platform_api.h"
#include "text_writer.h"

namespace {

constexpr int kAttempts = 4;

Finding Failure() {
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) {
    return NoKeyFinding(FindingState::kNoKey, "the firmware has no key table (MSDM)");
  }
  if (error == ERROR_INVALID_FUNCTION) {
    return NoKeyFinding(FindingState::kUnreadable, "this system gives no access to its firmware tables");
  }
  char reason[32];
  TextWriter(reason, sizeof reason) << "firmware error " << std::uint64_t{error};
  return NoKeyFinding(FindingState::kUnreadable, reason);
}

}  // namespace

Finding ReadFirmwareFinding() noexcept {
  DWORD size = GetSystemFirmwareTable(FIRMWARE_PROVIDER_ACPI, FIRMWARE_TABLE_MSDM, nullptr, 0);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (size == 0) return Failure();
    ByteBuffer table;
    table.Resize(size);
    if (table.Storage() == nullptr) {
      return NoKeyFinding(FindingState::kUnreadable, "no memory for the firmware's key table");
    }
    const DWORD got = GetSystemFirmwareTable(FIRMWARE_PROVIDER_ACPI, FIRMWARE_TABLE_MSDM, table.Storage(), size);
    if (got != 0 && got <= size) return FirmwareFinding(table.Storage(), got);
    size = got;  // 0: failed; more: it grew, and nothing was copied
  }
  return NoKeyFinding(FindingState::kUnreadable, "the firmware's key table kept changing size");
}
