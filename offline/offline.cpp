// The offline program's usage, its streams' writer, and its run.
#include "offline.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bitlocker_read.h"
#include "disk_read.h"
#include "findings/finding.h"
#include "firmware_file.h"
#include "installation_read.h"
#include "posix_error.h"
#include "posix_file.h"
#include "report/options.h"
#include "report/report.h"

namespace {

constexpr const char* kProgram = "dpid2key-offline";
constexpr const char kRootHint[] = "only root may read a disk: run with sudo";
constexpr const char kNotADisk[] = "not a disk or a disk image, which alone have partitions to pick";

// The synopsis, for a usage error; the help that --help prints.
const char kSynopsis[] =
    "dpid2key-offline [--all | --json] [--firmware[=FILE]] [--partition=N] [--key-file=FILE] [PATH]";
const char kHelp[] =
    "usage: dpid2key-offline [--all | --json] [--firmware[=FILE]] [--partition=N] [--key-file=FILE] PATH\n"
    "       dpid2key-offline [--all | --json] --firmware[=FILE]\n"
    "       dpid2key-offline --help | --version\n"
    "Prints the product key of a Windows installation that is not running.\n"
    "PATH is the folder that holds its Windows folder (a mounted partition,\n"
    "say), its Windows/System32/config/SOFTWARE file, or a whole disk, a\n"
    "partition or a disk image, read as it is: /dev/nvme0n1, /dev/sda3, a raw\n"
    "image, a VHD or a VHDX. A BitLocker partition is opened read-only with its\n"
    "clear key, else with the secret --key-file gives or the terminal is asked\n"
    "for. Everything is only read. Notes on standard error say whether the key\n"
    "is a public one, which is not a license of its own.\n"
    "  --firmware       also read the key in this machine's firmware (the ACPI\n"
    "                   table MSDM; run as root), which is the installation's\n"
    "                   only if it ran on this machine; without a path, print\n"
    "                   that key\n"
    "  --firmware=FILE  the same, from a table saved to FILE\n"
    "  --partition=N    of a disk, read partition N only (as Linux numbers it)\n"
    "  --key-file=FILE  what opens a BitLocker partition: the recovery key file\n"
    "                   Windows saved (BitLocker Recovery Key ID.TXT), any text\n"
    "                   holding its 48 digits, its startup key (.BEK), or its\n"
    "                   password; - reads it from standard input. Without it,\n"
    "                   the program asks on the terminal, without echo\n"
    "  --all            one line per source of a key: installed, firmware, and\n"
    "                   previous (Windows.old, the installation upgraded from)\n"
    "  --json           the same as one JSON object\n"
    "Exit status: 2 if PATH, FILE or the firmware --firmware asks for cannot be\n"
    "read (or wrong arguments, or output not written); else 0 if a key that can\n"
    "be the license was printed (not a public key); else 1.\n";

// Each piece goes out at once, so that a write that fails is seen here.
FileError Write(void* context, const char* text, std::size_t size) {
  std::FILE* stream = static_cast<std::FILE*>(context);
  if (std::fwrite(text, 1, size, stream) == size && std::fflush(stream) == 0) return FileError::kNone;
  const FileError error = FileErrorFromErrno(errno);
  return error == FileError::kReadError ? FileError::kIoError : error;
}

// The findings of the disk at `path` for `form`: its one installation; in
// --all and --json every one, the first as the sources and the others
// after them; in the default form, when there are several, a reason that
// names them and how to pick one.
void TakeDisk(const DiskFindings& disk, const char* path, OutputForm form, Findings& findings) {
  if (disk.installations.empty()) {
    findings.installed = disk.problem;
    return;
  }
  if (form != OutputForm::kLine) {
    findings = disk.installations[0];
    findings.others = disk.installations.data() + 1;
    findings.otherCount = disk.installations.size() - 1;
    return;
  }
  // The default form: the one installation, or, when there is none, the
  // first partition that may hold one and could not be read.
  if (disk.counted <= 1) {
    findings.installed = disk.installations[0].installed;
    return;
  }
  std::string named;
  for (std::size_t i = 0; i < disk.counted; ++i) {
    named += i == 0 ? "" : i + 1 == disk.counted ? " and " : ", ";
    named += std::to_string(disk.installations[i].installed.partition);
  }
  const std::string reason = std::to_string(disk.counted) + " Windows installations on this disk, on partitions " +
                             named + ": pick one with --partition=N (--all shows them all)";
  findings.installed = NoKeyFinding(FindingState::kUnreadable, path, reason.c_str());
}

// The findings of PATH, opened once and read as what it holds: a folder as
// an installation's root; a disk, a partition or a disk image as a disk
// (into `disk`, which the findings' other installations point into, so it
// must outlive them, and whose notes say what standard error should say
// besides); any other file as a hive. A BitLocker partition is opened with
// `keys`.
void ReadPath(const char* path, bool withPrevious, unsigned partition, OutputForm form, BitLockerKeys& keys,
              DiskFindings& disk, Findings& findings) {
  if (*path == 0) {
    findings.installed = NoKeyFinding(FindingState::kUnreadable, "an empty path");
    return;
  }
  PosixFile file;
  const int error = file.Open(path, true);
  const bool noDisk = error == EISDIR || error == ESPIPE;  // a folder, a FIFO, a socket
  if (noDisk && partition != 0) {
    findings.installed = NoKeyFinding(FindingState::kUnreadable, path, kNotADisk);
    return;
  }
  if (error == EISDIR) {
    ReadInstallation(path, nullptr, withPrevious, findings);
    return;
  }
  if (error != 0) {
    // Only a block device's open is refused for want of root: a file's
    // reason needs no hint.
    struct stat status;
    const bool device = error == EACCES && stat(path, &status) == 0 && S_ISBLK(status.st_mode);
    findings.installed = CannotServe(path, FileErrorFromErrno(error), device ? kRootHint : nullptr);
    return;
  }
  disk = ReadDisk(file, path, withPrevious, partition, keys);
  if (disk.isDisk) {
    TakeDisk(disk, path, form, findings);
    findings.chain = disk.chain.data();
    findings.chainCount = disk.chain.size();
  } else if (partition != 0) {
    findings.installed = NoKeyFinding(FindingState::kUnreadable, path, kNotADisk);
  } else {
    ReadInstallation(path, &file, withPrevious, findings);
  }
}

// Each line of `notes`, the program's name before each that does not
// start with spaces.
void SayNotes(const std::string& notes, std::FILE* err) {
  std::size_t at = 0;
  while (at < notes.size()) {
    const std::size_t end = notes.find('\n', at);
    const std::string line = notes.substr(at, end - at);
    std::fprintf(err, "%s%s\n", line.rfind("    ", 0) == 0 ? "" : "dpid2key-offline: ", line.c_str());
    at = end == std::string::npos ? notes.size() : end + 1;
  }
}

}  // namespace

int RunOffline(int argc, char** argv, std::FILE* out, std::FILE* err, const char* machineKeyTable, int input) {
  const ReportStyle style{kProgram,
                          "the license may be in the firmware of the PC this installation ran on: run "
                          "dpid2key-offline --firmware on that PC"};
  const TextSink output{Write, out};
  const TextSink errors{Write, err};
  const Options<char> options = ParseOptions(argc, argv, OptionSet{false, true, true, true, true, true});
  if (options.help) return WriteText(kHelp, "usage", style, output, errors);
  if (options.version) return WriteText(DPID2KEY_VERSION "\n", "version", style, output, errors);
  if (options.usageError || (options.path == nullptr && !options.firmware)) {
    return WriteUsageError(kSynopsis, style, errors);
  }

  Findings findings;
  // The default line never shows the previous installation: it is not read.
  const bool withPrevious = options.form != OutputForm::kLine;
  DiskFindings disk;  // lives as long as the findings that point into it
  // A BitLocker partition's secret is read, and checked, before the disk.
  BitLockerKeys keys;
  if (options.path != nullptr && !keys.Take(options.keyFile, input, err, findings.installed)) {
    findings.installed.named = true;
  } else if (options.path != nullptr) {
    ReadPath(options.path, withPrevious, options.partition, options.form, keys, disk, findings);
    findings.installed.named = true;
  }
  if (options.firmware) {
    findings.firmware = options.firmwareFile != nullptr ? ReadFirmwareFile(options.firmwareFile, false)
                                                        : ReadFirmwareFile(machineKeyTable, true);
    findings.firmware.named = true;
    // This machine's firmware, beside an installation that may have run on another.
    findings.thisPcsFirmware = options.path != nullptr && options.firmwareFile == nullptr;
  }
  const int status = WriteReport(findings, options.form, style, output, errors);
  SayNotes(disk.notes, err);
  return status;
}
