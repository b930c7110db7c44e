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

void Usage(std::FILE* stream) {
  std::fprintf(stream,
               "usage: %s [--all | --json] [--firmware[=FILE]] WINDOWS-ROOT | SOFTWARE-HIVE\n"
               "       %s [--all | --json] --firmware[=FILE]\n"
               "       %s --help | --version\n"
               "Prints the product key of a Windows installation that is not running:\n"
               "WINDOWS-ROOT is the folder that holds its Windows folder (a mounted\n"
               "partition, say), SOFTWARE-HIVE its Windows/System32/config/SOFTWARE file.\n"
               "The hive is only read. Notes on standard error say whether the key is a\n"
               "public one, which is not a license of its own.\n"
               "  --firmware       also read the key in this machine's firmware (the ACPI\n"
               "                   table MSDM; run as root); without a path, print that key\n"
               "  --firmware=FILE  the same, from a table saved to FILE\n"
               "  --all            one line per source of a key: installed, firmware, and\n"
               "                   previous (Windows.old, the installation upgraded from)\n"
               "  --json           the same as one JSON object\n"
               "Exit status: 0 key printed (--all, --json: some source gave a key), 1 no\n"
               "key, 2 a path or file that cannot serve, or wrong arguments.\n",
               kProgram, kProgram, kProgram);
}

// Each piece goes out at once, so that a write that fails is seen here.
FileError Write(void* context, const char* text, std::size_t size) {
  std::FILE* stream = static_cast<std::FILE*>(context);
  if (std::fwrite(text, 1, size, stream) == size && std::fflush(stream) == 0) return FileError::kNone;
  const FileError error = FileErrorFromErrno(errno);
  return error == FileError::kReadError ? FileError::kIoError : error;
}

}  // namespace

int RunOffline(int argc, char** argv, std::FILE* out, std::FILE* err, const char* machineKeyTable) {
  const Options<char> options = ParseOptions(argc, argv, OptionSet{false, true, true});
  if (options.help) {
    Usage(out);
    return EXIT_KEY;
  }
  if (options.version) {
    std::fprintf(out, "%s\n", DPID2KEY_VERSION);
    return EXIT_KEY;
  }
  if (options.usageError || (options.path == nullptr && !options.firmware)) {
    Usage(err);
    return EXIT_CANNOT_READ;
  }

  Findings findings;
  // The default line never shows the previous installation: it is not read.
  if (options.path != nullptr) ReadInstallation(options.path, options.form != OutputForm::kLine, findings);
  if (options.firmware) {
    findings.firmware = options.firmwareFile != nullptr ? ReadFirmwareFile(options.firmwareFile, false)
                                                        : ReadFirmwareFile(machineKeyTable, true);
  }
  const ReportStyle style{kProgram, false,
                          "the license may be in the firmware of the PC this installation ran on: run "
                          "dpid2key-offline --firmware on that PC"};
  return WriteReport(findings, options.form, style, TextSink{Write, out}, TextSink{Write, err});
}
