// Whether the program's console is its own, and the wait for a key.
#include "console_window.h"

#include "platform_api.h"

namespace {

// Whether the system is Wine, whose ntdll alone exports wine_get_version.
bool UnderWine() noexcept {
  const HMODULE ntdll = GetModuleHandleW(WIDE("ntdll.dll"));
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

bool OwnsItsConsole() noexcept {
  DWORD processes[2];
  DWORD mode = 0;
  // Under Wine, run in a terminal, the console's list holds this process
  // alone and both handles are that console, as from Explorer (seen with
  // Wine 8.0 in a terminal: a list of 1, and both modes read), as the shell
  // that started it is no Windows process. The terminal stays when the
  // program ends: Wine never waits.
  return GetConsoleProcessList(processes, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 && !UnderWine();
}

void WaitForAKey() noexcept {
  fwprintf(StandardError(), WIDE("Press any key to close this window."));
  _getwch();
}
