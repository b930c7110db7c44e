// The firmware tables of the stand-in platform: one table, set by tests,
// that can be told to fail or to change its size between two calls.
#include <cstring>
#include <vector>

#include "platform_api.h"
#include "standin.h"

namespace {

struct Firmware {
  bool present = false;
  std::vector<std::uint8_t> table;
  DWORD failure = ERROR_NOT_FOUND;  // the error when there is no table
  DWORD provider = 0;               // of the table
  DWORD id = 0;
  long resize = 0;  // after each call that copies nothing, `resizes` times
  int resizes = 0;
};
Firmware firmware;
standin::FirmwareRecord record;

}  // namespace

namespace standin {

void SetFirmwareTable(DWORD provider, DWORD id, const std::vector<std::uint8_t>& table) {
  firmware = Firmware();
  firmware.present = true;
  firmware.provider = provider;
  firmware.id = id;
  firmware.table = table;
  record = FirmwareRecord();
}

void FailFirmware(DWORD error) {
  firmware = Firmware();
  firmware.failure = error;
  record = FirmwareRecord();
}

void ResizeFirmwareTable(long change, int times) {
  firmware.resize = change;
  firmware.resizes = times;
}

const FirmwareRecord& FirmwareCalls() { return record; }

}  // namespace standin

UINT GetSystemFirmwareTable(DWORD provider, DWORD id, void* buffer, DWORD size) {
  ++record.calls;
  record.provider = provider;
  record.id = id;
  if (!firmware.present || provider != firmware.provider || id != firmware.id) {
    standin::SetLastError(firmware.present ? ERROR_NOT_FOUND : firmware.failure);
    return 0;
  }
  const DWORD needed = static_cast<DWORD>(firmware.table.size());
  if (buffer == nullptr || size < needed) {
    if (firmware.resizes > 0) {
      --firmware.resizes;
      firmware.table.resize(static_cast<std::size_t>(static_cast<long>(needed) + firmware.resize), 0);
    }
    return needed;
  }
  std::memcpy(buffer, firmware.table.data(), needed);
  return needed;
}
