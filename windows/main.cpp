// dpid2key: prints the product key of the running Windows as one line, and
// tells the user whether that key is their license; or, given a PATH, the
// key of an installation that is not running, such as a dead PC's disk.
//
// The key, or an empty line when the installation holds none, goes to
// standard output; notes and errors go to standard error. --all and --json
// show every source of a key: the installation's value, the firmware's key
// table (with a PATH, only when --firmware asks for it or in Windows'
// recovery environment), and with a PATH the installation upgraded from.
// Started on a console window of its own, it waits for a key before the
// window closes.
// First, so that wprintf is the runtime's own (see platform_api.h).
#include "platform_api.h"

#include <cstdio>

#include "base/utf8.h"
#include "console_window.h"
#include "findings/finding.h"
#include "firmware_read.h"
#include "installation_read.h"
#include "product_key.h"
#include "registry_read.h"
#include "report/options.h"
#include "report/report.h"
#include "win32_error.h"

namespace {

// The synopsis, for a usage error, and the help that --help prints.
#define DPID2KEY_SYNOPSIS "dpid2key [--all | --json] [--firmware] [PATH]"
const char kUsage[] = "usage: " DPID2KEY_SYNOPSIS
                      "\n"
                      "       dpid2key --help | --version\n"
                      "Prints the product key of this Windows, and whether it is a public key or the\n"
                      "firmware holds another; with PATH, of an installation that is not running (its\n"
                      "root, such as D:\\, or its SOFTWARE hive, which is only read).\n"
                      "  --all       one line per source: installed, firmware, previous (Windows.old)\n"
                      "  --json      the same as one JSON object\n"
                      "  --firmware  with PATH, also read this PC's firmware, which is the\n"
                      "              installation's only if it ran on this PC (in Windows' recovery\n"
                      "              environment it is, and the firmware is read without asking)\n"
                      "Also /all, /json, /firmware, /?.\n"
                      "Exit status: 2 if PATH, or the firmware --firmware asks for, cannot be read\n"
                      "(or wrong arguments, or output not written); else 0 if a key that can be the\n"
                      "license was printed (not a public key); else 1.\n";

// Text for the runtime's wide print, a piece at a time: UTF-8 in, ASCII out.
// The runtime prints in its C locale, in which a character beyond ASCII
// would end the line early; such a character (in a path) prints as "?",
// but for the "…" that shortens a long path, which prints as "...".
// Returns why standard output could not take it all, or kNone; what goes
// to standard error is not checked, as nothing could say that it failed.
FileError Print(bool toErrors, const char* text, std::size_t size) {
  WideChar wide[256];
  std::size_t n = 0;
  for (std::size_t i = 0; i < size;) {
    std::size_t length = 1;
    const std::uint32_t c = DecodeUtf8(text + i, size - i, length);
    i += length;
    const WideChar shown = c < 0x80 ? static_cast<WideChar>(c) : c == 0x2026 ? '.' : '?';
    for (int times = c == 0x2026 ? 3 : 1; times > 0; --times) wide[n++] = shown;
    if (n + 3 >= sizeof wide / sizeof wide[0] || i == size) {
      wide[n] = 0;
      n = 0;
      if (toErrors) {
        fwprintf(StandardError(), WIDE("%s"), wide);
      } else if (wprintf(WIDE("%s"), wide) < 0 || fflush(StandardOutput()) != 0 || ferror(StandardOutput()) != 0) {
        // The runtime's buffer hides a failed write until it is flushed, and
        // on a character device (measured: /dev/full under Wine) wprintf
        // says it wrote what it did not: only the stream's error tells.
        const FileError error = FileErrorFromWin32(GetLastError());
        return error == FileError::kReadError ? FileError::kIoError : error;
      }
    }
  }
  return FileError::kNone;
}

FileError PrintOutput(void*, const char* text, std::size_t size) { return Print(false, text, size); }
FileError PrintErrors(void*, const char* text, std::size_t size) { return Print(true, text, size); }

// The findings of the installation at `path`, with its previous one when
// `withPrevious`; and this PC's firmware when `firmware` asks for it, or in
// the recovery environment, where the installation is this PC's.
Findings InstallationFindings(const WideChar* path, bool withPrevious, bool firmware) {
  Findings findings;
  ReadInstallation(path, withPrevious, findings);
  findings.installed.named = true;
  const bool recovering = InRecoveryEnvironment();
  if (firmware || recovering) {
    findings.firmware = ReadFirmwareFinding();
    // Asked for, it is a source the exit status answers for.
    findings.firmware.named = firmware;
    findings.thisPcsFirmware = !recovering;
  }
  return findings;
}

// The findings of the running Windows: its installation's value and facts,
// and the firmware's key table.
Findings RunningFindings() {
  InstallationFacts facts;
  const ProductIdValue value = ReadProductIdValue(HKEY_LOCAL_MACHINE, &facts);
  Findings findings{ValueFinding(value, ResolveBuild(value.build)), ReadFirmwareFinding(), Finding{}};
  findings.installed.facts = facts;
  findings.installed.hasFacts = true;
  return findings;
}

// The program's work: the options, the findings and their report; returns
// the exit status.
int Run(int argc, WideChar** argv) {
  const ReportStyle style{"dpid2key",
                          "the license may be in the firmware of the PC this installation ran on: run dpid2key "
                          "there, without a PATH"};
  const TextSink output{PrintOutput, nullptr};
  const TextSink errors{PrintErrors, nullptr};
  const Options<WideChar> options = ParseOptions(argc, argv, OptionSet{true, true, true, false, false, false});
  if (options.usageError) return WriteUsageError(DPID2KEY_SYNOPSIS, style, errors);
  if (options.help) return WriteText(kUsage, "usage", style, output, errors);
  if (options.version) return WriteText(DPID2KEY_VERSION "\n", "version", style, output, errors);

  // The firmware belongs to the PC this runs on, not to the disk.
  // The default line never shows the previous installation: it is not read.
  const Findings findings =
      options.path != nullptr ? InstallationFindings(options.path, options.form != OutputForm::kLine, options.firmware)
                              : RunningFindings();
  return WriteReport(findings, options.form, style, output, errors);
}

}  // namespace

int wmain(int argc, WideChar** argv, WideChar**) {
  const int status = Run(argc, argv);
  // Double-clicked, the window would close before the key could be read.
  if (OwnsItsConsole()) WaitForAKey();
  return status;
}
