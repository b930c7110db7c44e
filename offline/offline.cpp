// The offline program's usage, its streams' writer, and its run.
#include "offline.h"

#include <cerrno>

#include "findings/finding.h"
#include "firmware_file.h"
#include "installation_read.h"
#include "posix_error.h"
#include "report/options.h"
#include "report/report.h"

namespace {

constexpr const char* kProgram = "dpid2key-offline";

// The synopsis, for a usage error; the help that --help prints.
const char kSynopsis[] = "dpid2key-offline [--all | --json] [--firmware[=FILE]] [PATH]";
const char kHelp[] =
    "usage: dpid2key-offline [--all | --json] [--firmware[=FILE]] WINDOWS-ROOT | SOFTWARE-HIVE\n"
    "       dpid2key-offline [--all | --json] --firmware[=FILE]\n"
    "       dpid2key-offline --help | --version\n"
    "Prints the product key of a Windows installation that is not running:\n"
    "WINDOWS-ROOT is the folder that holds its Windows folder (a mounted\n"
    "partition, say), SOFTWARE-HIVE its Windows/System32/config/SOFTWARE file.\n"
    "The hive is only read. Notes on standard error say whether the key is a\n"
    "public one, which is not a license of its own.\n"
    "  --firmware       also read the key in this machine's firmware (the ACPI\n"
    "                   table MSDM; run as root), which is the installation's\n"
    "                   only if it ran on this machine; without a path, print\n"
    "                   that key\n"
    "  --firmware=FILE  the same, from a table saved to FILE\n"
    "  --all            one line per source of a key: installed, firmware, and\n"
    "                   previous (Windows.old, the installation upgraded from)\n"
    "  --json           the same as one JSON object\n"
    "Exit status: 0 a key printed (--all, --json: some source gave a key); else\n"
    "2 a path or file named here that cannot serve, wrong arguments, or output\n"
    "that could not be written; else 1 no key.\n";

// Each piece goes out at once, so that a write that fails is seen here.
FileError Write(void* context, const char* text, std::size_t size) {
  std::FILE* stream = static_cast<std::FILE*>(context);
  if (std::fwrite(text, 1, size, stream) == size && std::fflush(stream) == 0) return FileError::kNone;
  const FileError error = FileErrorFromErrno(errno);
  return error == FileError::kReadError ? FileError::kIoError : error;
}

}  // namespace

int RunOffline(int argc, char** argv, std::FILE* out, std::FILE* err, const char* machineKeyTable) {
  const ReportStyle style{kProgram, false,
                          "the license may be in the firmware of the PC this installation ran on: run "
                          "dpid2key-offline --firmware on that PC"};
  const TextSink output{Write, out};
  const TextSink errors{Write, err};
  const Options<char> options = ParseOptions(argc, argv, OptionSet{false, true, true, true});
  if (options.help) return WriteText(kHelp, "usage", style, output, errors);
  if (options.version) return WriteText(DPID2KEY_VERSION "\n", "version", style, output, errors);
  if (options.usageError || (options.path == nullptr && !options.firmware)) {
    return WriteUsageError(kSynopsis, style, errors);
  }

  Findings findings;
  // The default line never shows the previous installation: it is not read.
  if (options.path != nullptr) {
    ReadInstallation(options.path, options.form != OutputForm::kLine, findings);
    findings.installed.named = true;
  }
  if (options.firmware) {
    findings.firmware = options.firmwareFile != nullptr ? ReadFirmwareFile(options.firmwareFile, false)
                                                        : ReadFirmwareFile(machineKeyTable, true);
    findings.firmware.named = true;
    // This machine's firmware, beside an installation that may have run on another.
    findings.thisPcsFirmware = options.path != nullptr && options.firmwareFile == nullptr;
  }
  return WriteReport(findings, options.form, style, output, errors);
}
