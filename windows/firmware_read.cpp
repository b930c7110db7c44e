// The two calls of GetSystemFirmwareTable, and why it gave nothing.
#include "firmware_read.h"

#include "base/buffer.h"
#include "base/text_writer.h"
#include "platform_api.h"
#include "win32_error.h"

namespace {

constexpr int kAttempts = 4;

// Why GetSystemFirmwareTable gave nothing.
Finding Failure() {
  const DWORD error = GetLastError();
  switch (FileErrorFromWin32(error)) {
    case FileError::kNoSuchFile:
      return NoKeyFinding(FindingState::kNoKey, "the firmware has no key table (MSDM)");
    case FileError::kNotSupported:
      return NoKeyFinding(FindingState::kUnreadable, "this system gives no access to its firmware tables");
    default:
      break;
  }
  char reason[32];
  TextWriter(reason, sizeof reason) << "firmware error " << std::uint32_t{error};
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
