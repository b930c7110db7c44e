// The console of the stand-in platform: the runtime's wide print, which
// keeps what the program prints, standard output and standard error apart
// (a null string for "%s" prints "(null)", as the Windows runtime does); and
// the console's process list, its handles, whether it is Wine's, and the
// wait for a key, as tests set them.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform_api.h"
#include "standin.h"

namespace {

std::u16string output;
std::u16string errors;

struct Console {
  DWORD failOutput = ERROR_SUCCESS;  // standard output fails with it
  DWORD processes = 0;
  bool inputIsConsole = false;
  bool outputIsConsole = false;
  bool wine = false;
  int keyWaits = 0;
};
Console console;
FileObject* const kInput = reinterpret_cast<FileObject*>(std::uintptr_t{0x10});
FileObject* const kOutput = reinterpret_cast<FileObject*>(std::uintptr_t{0x11});

// Appends the formatted text to `out` and returns how many characters it added.
int Format(std::u16string& out, const WideChar* format, std::va_list arguments) {
  const std::size_t before = out.size();
  for (const WideChar* p = format; *p != 0; ++p) {
    if (p[0] == u'%' && p[1] == u's') {
      const WideChar* text = va_arg(arguments, const WideChar*);
      out += text != nullptr ? text : u"(null)";
      ++p;
    } else if (p[0] == u'%' && p[1] == u'%') {
      out += u'%';
      ++p;
    } else {
      out += *p;
    }
  }
  return static_cast<int>(out.size() - before);
}

}  // namespace

namespace standin {

const std::u16string& Output() { return output; }
const std::u16string& Errors() { return errors; }

void ClearConsole() {
  output.clear();
  errors.clear();
}

void SetConsole(DWORD processes, bool inputIsConsole, bool outputIsConsole, bool wine) {
  console = Console{ERROR_SUCCESS, processes, inputIsConsole, outputIsConsole, wine, 0};
}

bool IsWine() { return console.wine; }

void FailOutput(DWORD error) { console.failOutput = error; }

int KeyWaits() { return console.keyWaits; }

}  // namespace standin

int wprintf(const WideChar* format, ...) {
  if (console.failOutput != ERROR_SUCCESS) {
    standin::SetLastError(console.failOutput);
    return -1;
  }
  std::va_list arguments;
  va_start(arguments, format);
  const int written = Format(output, format, arguments);
  va_end(arguments);
  return written;
}

int fwprintf(std::FILE* stream, const WideChar* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const int written = Format(stream == stderr ? errors : output, format, arguments);
  va_end(arguments);
  return written;
}

HANDLE GetStdHandle(DWORD which) {
  return which == STD_INPUT_HANDLE ? kInput : which == STD_OUTPUT_HANDLE ? kOutput : INVALID_HANDLE_VALUE;
}

BOOL GetConsoleMode(HANDLE handle, DWORD* mode) {
  const bool isConsole = (handle == kInput && console.inputIsConsole) || (handle == kOutput && console.outputIsConsole);
  if (isConsole && mode != nullptr) *mode = 0x3;
  return isConsole ? 1 : 0;
}

DWORD GetConsoleProcessList(DWORD* processes, DWORD count) {
  for (DWORD i = 0; i < console.processes && i < count; ++i) processes[i] = 1000 + i;
  return console.processes;
}

unsigned short _getwch() {
  ++console.keyWaits;
  return u'x';
}
