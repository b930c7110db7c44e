#include "offline.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "hive_registry.h"
#include "installation.h"
#include "no_key_reason.h"
#include "platform_api.h"
#include "product_id_value.h"

namespace {

constexpr const char* kProgram = "dpid2key-offline";
constexpr const char* kVersion = "1.0.0.4";
// A build that gives no N rule: the N flag alone decides.
constexpr std::uint32_t kNoBuild = 0;

void Usage(std::FILE* stream) {
  std::fprintf(stream,
               "usage: %s WINDOWS-ROOT | SOFTWARE-HIVE\n"
               "       %s --help | --version\n"
               "Prints the product key of a Windows installation that is not running:\n"
               "WINDOWS-ROOT is the folder that holds its Windows folder (a mounted\n"
               "partition, say), SOFTWARE-HIVE its Windows/System32/config/SOFTWARE file.\n"
               "The hive is only read. Exit status: 0 key printed, 1 no key in the\n"
               "installation, 2 a path or file that cannot serve.\n",
               kProgram, kProgram);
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

int CannotServe(std::FILE* err, const std::string& path, const char* why) {
  std::fprintf(err, "%s: %s: %s\n", kProgram, path.c_str(), why);
  return OFFLINE_CANNOT_SERVE;
}

int PrintKey(const std::string& path, std::FILE* out, std::FILE* err) {
  ProductIdValue value(HKEY_LOCAL_MACHINE);
  if (value.status == ERROR_BADDB) return CannotServe(err, path, "damaged hive");
  value.build = InstallationBuild(value);

  const WideBuffer key = value.ProductKey();
  if (key.Storage() == nullptr) {
    std::fprintf(err, "%s: no product key: %s\n", kProgram, DescribeNoKey(value).text);
    return OFFLINE_NO_KEY;
  }
  std::string text;
  for (const WideChar* c = key.Storage(); *c != 0; ++c) text += static_cast<char>(*c);
  std::fprintf(out, "%s\n", text.c_str());
  return OFFLINE_KEY_PRINTED;
}

}  // namespace

int RunOffline(int argc, char** argv, std::FILE* out, std::FILE* err) {
  if (argc != 2) {
    Usage(err);
    return OFFLINE_CANNOT_SERVE;
  }
  const std::string argument = argv[1];
  if (argument == "--help") {
    Usage(out);
    return OFFLINE_KEY_PRINTED;
  }
  if (argument == "--version") {
    std::fprintf(out, "%s\n", kVersion);
    return OFFLINE_KEY_PRINTED;
  }
  if (!argument.empty() && argument[0] == '-') {
    Usage(err);
    return OFFLINE_CANNOT_SERVE;
  }

  const FoundHive found = FindSoftwareHive(argument);
  switch (found.result) {
    case FindResult::kFound:
      break;
    case FindResult::kNoSuchFile:
      return CannotServe(err, argument, "no such file");
    case FindResult::kPermissionDenied:
      return CannotServe(err, argument, "permission denied");
    case FindResult::kNoInstallation:
      return CannotServe(err, argument, "no Windows installation in this folder");
  }
  switch (hive_registry::Mount(found.path.c_str())) {
    case hive_registry::MountResult::kMounted:
      break;
    case hive_registry::MountResult::kNoSuchFile:
      return CannotServe(err, argument, "no such file");
    case hive_registry::MountResult::kPermissionDenied:
      return CannotServe(err, argument, "permission denied");
    case hive_registry::MountResult::kNotAHive:
      return CannotServe(err, argument, "not a registry hive");
    case hive_registry::MountResult::kDamaged:
      return CannotServe(err, argument, "damaged hive");
  }
  const int status = PrintKey(argument, out, err);
  hive_registry::Unmount();
  return status;
}
