// dpid2key: prints the product key of the running Windows as one line, and
// tells the user whether that key is their license.
//
// The key, or an empty line when there is none, goes to standard output;
// notes and errors go to standard error. --all and --json show every source
// of a key: the installation's value and the firmware's key table.
// First, so that wprintf is the runtime's own (see platform_api.h).
#include "platform_api.h"

#include <cstdio>

#include "finding.h"
#include "firmware_read.h"
#include "options.h"
#include "product_id_value.h"
#include "report.h"
#include "utf8.h"

namespace {

const char kUsage[] =
    "usage: dpid2key [--all | --json]\n"
    "       dpid2key --help | --version\n"
    "Prints the product key of this Windows, from the registry value DigitalProductId,\n"
    "and says on standard error whether it is a public key or the firmware holds another.\n"
    "  --all   one line per source of a key: installed, firmware\n"
    "  --json  the same as one JSON object\n"
    "/all, /json and /? are taken too. Exit status: 0 key printed (--all, --json: some\n"
    "source gave a key), 1 no key, 2 wrong arguments.\n";

// Text for the runtime's wide print: UTF-8 in, UTF-16 out, a piece at a
// time.
void Print(void* stream, const char* text, std::size_t size) {
  WideChar wide[256];
  std::size_t n = 0;
  for (std::size_t i = 0; i < size;) {
    std::size_t length = 1;
    const std::uint32_t c = DecodeUtf8(text + i, size - i, length);
    i += length;
    if (c >= 0x10000) {
      wide[n++] = static_cast<WideChar>(0xD800 + ((c - 0x10000) >> 10));
      wide[n++] = static_cast<WideChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      wide[n++] = static_cast<WideChar>(c);
    }
    if (n + 2 >= sizeof wide / sizeof wide[0] || i == size) {
      wide[n] = 0;
      if (stream == stdout) {
        wprintf(WIDE("%s"), wide);
      } else {
        fwprintf(stderr, WIDE("%s"), wide);
      }
      n = 0;
    }
  }
}

}  // namespace

int wmain(int argc, WideChar** argv, WideChar**) {
  const Options<WideChar> options = ParseOptions(argc, argv, OptionSet{true, false, false});
  if (options.usageError) {
    Print(stderr, kUsage, sizeof kUsage - 1);
    return EXIT_CANNOT_READ;
  }
  if (options.help) {
    Print(stdout, kUsage, sizeof kUsage - 1);
    return EXIT_KEY;
  }
  if (options.version) {
    const char version[] = DPID2KEY_VERSION "\n";
    Print(stdout, version, sizeof version - 1);
    return EXIT_KEY;
  }

  Findings findings;
  {
    const ProductIdValue value(HKEY_LOCAL_MACHINE);
    findings.installed = ValueFinding(value);
  }
  findings.firmware = ReadFirmwareFinding();
  const ReportStyle style{"dpid2key", true, nullptr};
  return WriteReport(findings, options.form, style, TextSink{Print, stdout}, TextSink{Print, stderr});
}
