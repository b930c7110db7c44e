#include "offline.h"

#include <cstdint>
#include <string>

#include "finding.h"
#include "firmware_file.h"
#include "hive_registry.h"
#include "installation.h"
#include "options.h"
#include "platform_api.h"
#include "product_id_value.h"
#include "report.h"

namespace {

constexpr const char* kProgram = "dpid2key-offline";
// A build that gives no N rule: the N flag alone decides.
constexpr std::uint32_t kNoBuild = 0;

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
               "  --all            one line per source of a key: installed, firmware\n"
               "  --json           the same as one JSON object\n"
               "Exit status: 0 key printed (--all, --json: some source gave a key), 1 no\n"
               "key, 2 a path or file that cannot serve, or wrong arguments.\n",
               kProgram, kProgram, kProgram);
}

// The number a REG_SZ value of `key` holds, or kNoBuild.
std::uint32_t BuildString(HKEY key, const WideChar* name) {
  WideChar text[16] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof text - sizeof(WideChar);  // leaves a terminating zero
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      type != REG_SZ || text[0] == 0) {
    return kNoBuild;
  }
  std::uint32_t build = 0;
  for (const WideChar* p = text; *p != 0; ++p) {
    if (*p < u'0' || *p > u'9') return kNoBuild;
    build = build * 10 + static_cast<std::uint32_t>(*p - u'0');
    if (build > 0xFFFF) return kNoBuild;  // no Windows build is this large
  }
  return build;
}

// The installation's own build: CurrentBuild, or else CurrentBuildNumber.
std::uint32_t InstallationBuild(const ProductIdValue& value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, value.subKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return kNoBuild;
  }
  std::uint32_t build = BuildString(key, u"CurrentBuild");
  if (build == kNoBuild) build = BuildString(key, u"CurrentBuildNumber");
  RegCloseKey(key);
  return build;
}

Finding CannotServe(const std::string& path, const char* why) {
  return NoKeyFinding(FindingState::kUnreadable, path.c_str(), why);
}

// The finding of the installation at `path`: its root folder or its hive.
Finding InstallationFinding(const std::string& path) {
  const FoundHive found = FindSoftwareHive(path);
  switch (found.result) {
    case FindResult::kFound:
      break;
    case FindResult::kNoSuchFile:
      return CannotServe(path, "no such file");
    case FindResult::kPermissionDenied:
      return CannotServe(path, "permission denied");
    case FindResult::kNoInstallation:
      return CannotServe(path, "no Windows installation in this folder");
  }
  switch (hive_registry::Mount(found.path.c_str())) {
    case hive_registry::MountResult::kMounted:
      break;
    case hive_registry::MountResult::kNoSuchFile:
      return CannotServe(path, "no such file");
    case hive_registry::MountResult::kPermissionDenied:
      return CannotServe(path, "permission denied");
    case hive_registry::MountResult::kNotAHive:
      return CannotServe(path, "not a registry hive");
    case hive_registry::MountResult::kDamaged:
      return CannotServe(path, "damaged hive");
  }
  ProductIdValue value(HKEY_LOCAL_MACHINE);
  Finding finding;
  if (value.status == ERROR_BADDB) {
    finding = CannotServe(path, "damaged hive");
  } else {
    value.build = InstallationBuild(value);
    finding = ValueFinding(value);
  }
  hive_registry::Unmount();
  return finding;
}

void Write(void* stream, const char* text, std::size_t size) { std::fwrite(text, 1, size, static_cast<std::FILE*>(stream)); }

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
  if (options.path != nullptr) findings.installed = InstallationFinding(options.path);
  if (options.firmware) {
    findings.firmware = options.firmwareFile != nullptr ? ReadFirmwareFile(options.firmwareFile, false)
                                                        : ReadFirmwareFile(machineKeyTable, true);
  }
  const ReportStyle style{kProgram, false,
                          "the license may be in the firmware of the PC this installation ran on: run "
                          "dpid2key-offline --firmware on that PC"};
  return WriteReport(findings, options.form, style, TextSink{Write, out}, TextSink{Write, err});
}
