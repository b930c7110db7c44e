// The runtime's wide print of the stand-in platform: it keeps what the
// program prints, standard output and standard error apart. A null string
// for "%s" prints "(null)", as the Windows runtime does.
#include <cstdarg>
#include <string>

#include "platform_api.h"
#include "standin.h"

namespace {

std::u16string output;
std::u16string errors;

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

}  // namespace standin

int wprintf(const WideChar* format, ...) {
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
