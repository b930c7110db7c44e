// Whether the program's console is its own, and the wait for a key.
#include "console_window.h"

#include "platform_api.h"

bool OwnsItsConsole() noexcept {
  DWORD processes[2];
  DWORD mode = 0;
  return GetConsoleProcessList(processes, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void WaitForAKey() noexcept {
  fwprintf(StandardError(), WIDE("Press any key to close this window."));
  _getwch();
}
