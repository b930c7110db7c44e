// Both programs, on the same installations: dpid2key.exe PATH on the
// stand-in's files, dpid2key-offline PATH on the same files in a folder
// here. They must print the same on standard output and standard error and
// exit with the same status, with one difference that belongs to its
// platform: the Windows program says how to get the permission it lacks
// ("(run dpid2key as administrator)").
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "file_text.h"
#include "firmware_read.h"
#include "hive_log_writer.h"
#include "key_field.h"
#include "msdm_table.h"
#include "offline.h"
#include "program_run.h"
#include "software_hive.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kKey = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";
const std::string kOtherKey = "RF6NJ-7299F-63MVX-GGP2G-G8VMC";
const std::string kDefaultPro = "VK7JG-NPHTM-C97JM-9MPGT-3V66T";  // a public default installation key
const char kHive[] = "Windows/System32/config/SOFTWARE";
const char kPreviousHive[] = "Windows.old/Windows/System32/config/SOFTWARE";

Bytes Hive(const std::string& key, const char* valueName = "DigitalProductId", const char* windowsNt = "Windows NT") {
  SoftwareLayout layout;
  layout.path[1] = windowsNt;
  layout.value = ProductIdBlob(3, 164, 52, EncodeKeyField(key));
  PutProductId(layout.value, "00330-80000-00000-AA123");
  layout.valueName = valueName;
  layout.currentBuild = "7601";
  return BuildSoftwareHive(layout).file;
}

// A hive holding the field of `key` (with its N flag as the key has it) at
// CurrentBuild `build`, with the values named `unreadable` there but beyond
// reading, and `others` beside them.
Bytes HiveOfBuild(const std::string& key, const std::string& build, std::vector<std::string> unreadable,
                  std::vector<OtherValue> others = {}) {
  SoftwareLayout layout;
  layout.value = ProductIdBlob(3, 164, 52, EncodeKeyField(key));
  PutProductId(layout.value, "00330-80000-00000-AA123");
  layout.currentBuild = build;
  layout.unreadable = std::move(unreadable);
  layout.otherValues.insert(layout.otherValues.end(), others.begin(), others.end());
  return BuildSoftwareHive(layout).file;
}

Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The root key's cell offset, in hexadecimal: the first record a reader follows.
std::string RootCell(const Bytes& hive) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", hive[36] | hive[37] << 8 | hive[38] << 16 | hive[39] << 24);
  return text;
}

Bytes NotSoftware() {
  SoftwareLayout layout;
  layout.path[1] = "Windows NX";
  layout.value = ProductIdBlob(3, 164, 52, EncodeKeyField(kKey));
  return BuildSoftwareHive(layout).file;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
  bool changed = false;  // a file of the disk is not what it was
};

// Windows' time of the hive's last write, which its logs carry too.
constexpr std::uint64_t kStamp = 0x01D9A1B2C3D4E5F6;

// A hive holding `key` that Windows left dirty at 3/2.
Bytes DirtyHive(const std::string& key) {
  Bytes hive = Hive(key);
  SetTimestamp(hive, kStamp);
  SetSequences(hive, 3, 2);
  return hive;
}

// A log of `primary` whose one entry, of sequence number 2, turns its key
// into `key`: in the new format, or (`old`) the old one.
Bytes LogTo(const Bytes& primary, const std::string& key, bool old = false) {
  const std::vector<LogPage> pages = ChangedPages(Hive(kKey), Hive(key));
  if (old) return OldFormatLog(primary, LogBase(2, 1), pages);
  LogEntry entry;
  entry.sequence = 2;
  entry.pages = pages;
  return NewFormatLog(primary, LogBase(2), {entry});
}

// A log of `primary` whose one entry, of sequence number 2, turns it into
// `to`, a hive of the same layout.
Bytes LogOf(const Bytes& primary, const Bytes& to) {
  LogEntry entry;
  entry.sequence = 2;
  entry.pages = ChangedPages(Hive(kKey), to);
  return NewFormatLog(primary, LogBase(2), {entry});
}

Bytes OfAnotherHive(Bytes log) {
  SetTimestamp(log, kStamp + 1);
  return log;
}

// An installation's files below its root, by path with "/" between names;
// folders below the root that may not be looked into; and the firmware's
// key table of the PC the programs run on (empty: it has none; "-": it
// cannot be read).
struct Disk {
  std::map<std::string, Bytes> files;
  std::vector<std::string> denied;
  Bytes firmware = {};
};

const Bytes kFirmwareUnreadable = {'-'};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `text` with "/" for every backslash (escaped in JSON or not), and ROOT for
// `root`, so that the two programs' words can be compared.
std::string Normal(std::string text, const std::string& root) {
  text = Replaced(Replaced(text, "\\\\", "/"), "\\", "/");
  return Replaced(text, root, "ROOT");
}

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '#';
  return narrow;
}

// The Windows program's view: the disk's root is D:\root.
Outcome RunWindows(const Disk& disk, const std::vector<std::string>& options, const std::string& below) {
  standin::ResetFiles();
  standin::ResetRegistry();
  standin::SetSystemBuild(19045);
  if (disk.firmware == kFirmwareUnreadable) {
    standin::FailFirmware(ERROR_INVALID_FUNCTION);
  } else if (!disk.firmware.empty()) {
    standin::SetFirmwareTable(FIRMWARE_PROVIDER_ACPI, FIRMWARE_TABLE_MSDM, disk.firmware);
  } else {
    standin::FailFirmware(ERROR_NOT_FOUND);
  }
  for (const auto& [path, bytes] : disk.files) {
    standin::AddFile(u"D:\\root\\" + std::u16string(path.begin(), path.end()), bytes);
  }
  for (const std::string& folder : disk.denied) {
    standin::DenyFolder(u"D:\\root\\" + std::u16string(folder.begin(), folder.end()));
  }
  std::vector<std::u16string> arguments{u"dpid2key.exe"};
  for (const std::string& option : options) {
    const std::string named = Replaced(option, "ROOT/", "D:\\root\\");
    arguments.emplace_back(named.begin(), named.end());
  }
  const std::string path = Replaced("D:\\root" + (below.empty() ? "" : "\\" + below), "/", "\\");
  arguments.emplace_back(path.begin(), path.end());
  const ProgramRun run = RunProgram(arguments);
  return {run.status, Normal(Narrow(run.output), "D:/root"), Normal(Narrow(run.errors), "D:/root")};
}

// The offline program's view: the disk's root is a folder here. It runs as
// a user without privileges (root reads whatever it likes), in a child.
Outcome RunOffline(const Disk& disk, const std::vector<std::string>& options, const std::string& below) {
  char pattern[] = "/tmp/dpid2key-agreement-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return {-1, "", "no folder"};
  const fs::path top = pattern;
  const fs::path root = top / "root";
  fs::create_directories(root);
  for (const auto& [path, bytes] : disk.files) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  fs::permissions(top, fs::perms::all);
  for (const std::string& folder : disk.denied) fs::permissions(root / folder, fs::perms::none);
  // This machine's table, in a folder that may not be looked into when it
  // cannot be read.
  std::string machineTable = "/nonexistent/dpid2key/MSDM";
  if (!disk.firmware.empty()) {
    fs::create_directories(top / "firmware");
    machineTable = (top / "firmware" / "MSDM").string();
    std::ofstream(machineTable, std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.firmware.data()), static_cast<std::streamsize>(disk.firmware.size()));
    if (disk.firmware == kFirmwareUnreadable) fs::permissions(top / "firmware", fs::perms::none);
  }

  std::vector<std::string> arguments{"dpid2key-offline"};
  for (const std::string& option : options) arguments.push_back(Replaced(option, "ROOT/", root.string() + "/"));
  arguments.push_back((below.empty() ? root : root / below).string());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int status = ::RunOffline(static_cast<int>(arguments.size()), argv.data(), out, err, machineTable.c_str());
    std::fflush(out);
    std::fflush(err);
    _exit(status);
  }
  int status = -1;
  waitpid(child, &status, 0);
  for (const std::string& folder : disk.denied) fs::permissions(root / folder, fs::perms::all);
  if (!disk.firmware.empty()) fs::permissions(top / "firmware", fs::perms::all);
  bool changed = false;
  for (const auto& [path, bytes] : disk.files) {
    std::ifstream file(root / path, std::ios::binary);
    changed = changed || Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()) != bytes;
  }
  fs::remove_all(top);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Normal(TextOfAndClose(out), root.string()),
          Normal(TextOfAndClose(err), root.string()), changed};
}

TEST(AgreementTest, BothProgramsSayTheSameOfTheSameInstallation) {
  struct Case {
    const char* name;
    Disk disk;
    std::vector<std::string> options;
    std::string below;  // the PATH, below the root; empty: the root itself
    Outcome expected;   // with ROOT for the root and PROGRAM for the program's name
  };
  const std::string previousKey = "previous   " + kOtherKey + "  Windows 10 Pro (build 7601); not a known public key\n";
  const std::string installedKey = "installed  " + kKey + "  Windows 10 Pro (build 7601); not a known public key\n";
  const std::string noKeyColumn = "-                              ";
  // kKey's field has no N flag: a build above 7601 reads it with the N rule.
  const std::string kKeyOnWindows8 = "CFYR2-KVTGW-9QXMH-4D36B-JNP8T";
  const std::string buildUnreadable =
      "the installation's build could not be read: the key is shown as Windows 7 and earlier read it; Windows 8 and "
      "later read it as " +
      kKeyOnWindows8;
  const Case cases[] = {
      {"the root", {{{kHive, Hive(kKey)}}, {}}, {}, "", {0, kKey + "\n", ""}},
      {"the hive file", {{{kHive, Hive(kKey)}}, {}}, {}, kHive, {0, kKey + "\n", ""}},
      {"no such path", {{{kHive, Hive(kKey)}}, {}}, {}, "nowhere", {2, "", "PROGRAM: ROOT/nowhere: no such file\n"}},
      {"no installation in the folder",
       {{{"Users/notes.txt", {'h', 'i'}}}, {}},
       {},
       "",
       {2, "", "PROGRAM: ROOT: no Windows installation in this folder\n"}},
      {"a folder where the hive should be",
       {{{std::string(kHive) + "/inside", {'x'}}}, {}},
       {},
       "",
       {2, "", "PROGRAM: ROOT: no Windows installation in this folder\n"}},
      {"a file that is no hive",
       {{{kHive, {'n', 'o', 'p', 'e'}}}, {}},
       {},
       "",
       {2, "", "PROGRAM: ROOT: not a registry hive\n"}},
      {"a hive cut short",
       {{{kHive, Cut(Hive(kKey), 4200)}}, {}},
       {},
       "",
       {2, "",
        "PROGRAM: ROOT: damaged hive: the file was cut short before a record at cell 0x" + RootCell(Hive(kKey)) +
            "\n"}},
      {"a hive that may not be read",
       {{{kHive, Hive(kKey)}}, {"Windows/System32/config"}},
       {},
       "",
       {2, "", "PROGRAM: ROOT: permission denied\n"}},
      {"not the SOFTWARE hive",
       {{{kHive, NotSoftware()}}, {}},
       {},
       "",
       {1, "\n",
        "PROGRAM: no product key: the hive has no key Microsoft/Windows NT/CurrentVersion: is it the SOFTWARE "
        "hive?\n"}},
      {"no product id value",
       {{{kHive, Hive(kKey, "SomethingElse")}}, {}},
       {},
       "",
       {1, "\n", "PROGRAM: no product key: the registry has no value DigitalProductId\n"}},
      {"the previous installation",
       {{{kHive, Hive(kKey)}, {kPreviousHive, Hive(kOtherKey)}}, {}},
       {"--all"},
       "",
       {0, installedKey + previousKey, ""}},
      {"a Windows.old without an installation",
       {{{kHive, Hive(kKey)}, {"Windows.old/Users/a.txt", {'a'}}}, {}},
       {"--all"},
       "",
       {0, installedKey, ""}},
      {"a Windows.old that may not be looked into",
       {{{kHive, Hive(kKey)}, {kPreviousHive, Hive(kOtherKey)}}, {"Windows.old"}},
       {"--all"},
       "",
       {0, installedKey + "previous   " + noKeyColumn + "ROOT/Windows.old: permission denied\n", ""}},
      {"a previous hive that is no hive",
       {{{kHive, Hive(kKey)}, {kPreviousHive, {'n', 'o'}}}, {}},
       {"--all"},
       "",
       {0, installedKey + "previous   " + noKeyColumn + "ROOT/" + kPreviousHive + ": not a registry hive\n", ""}},
      {"no installation, in --all",
       {{{"Users/notes.txt", {'h', 'i'}}}, {}},
       {"--all"},
       "",
       {2, "installed  " + noKeyColumn + "ROOT: no Windows installation in this folder\n", ""}},
      {"no such path, in JSON",
       {{{kHive, Hive(kKey)}}, {}},
       {"--json"},
       "nowhere",
       {2,
        "{\"program\":\"PROGRAM\",\"version\":\"" DPID2KEY_VERSION
        "\",\"installed\":{\"error\":\"ROOT/nowhere: no such file\"}}\n",
        ""}},
      {"a file that is no hive, in --all",
       {{{kHive, {'n', 'o', 'p', 'e'}}}, {}},
       {"--all"},
       kHive,
       {2, "installed  " + noKeyColumn + "ROOT/" + kHive + ": not a registry hive\n", ""}},
      {"a hive that may not be read, in JSON",
       {{{kHive, Hive(kKey)}}, {"Windows/System32/config"}},
       {"--json"},
       "",
       {2,
        "{\"program\":\"PROGRAM\",\"version\":\"" DPID2KEY_VERSION
        "\",\"installed\":{\"error\":\"ROOT: permission denied\"}}\n",
        ""}},
      {"JSON",
       {{{kHive, Hive(kKey)}, {kPreviousHive, {'n', 'o'}}}, {}},
       {"--json"},
       "",
       {0,
        "{\"program\":\"PROGRAM\",\"version\":\"" DPID2KEY_VERSION "\",\"installed\":{\"key\":\"" + kKey +
            "\",\"known\":null,\"productId\":\"00330-80000-00000-AA123\",\"build\":7601,"
            "\"productName\":\"Windows 10 "
            "Pro\",\"editionId\":\"Professional\",\"version\":null,\"revision\":null,\"installDate\":null,\"recovery\":"
            "null,\"warning\":null},"
            "\"previous\":{\"error\":\"ROOT/" +
            kPreviousHive + ": not a registry hive\"}}\n",
        ""}},
      {"a dirty hive's newer key in its log",
       {{{kHive, DirtyHive(kKey)}, {std::string(kHive) + ".LOG1", LogTo(DirtyHive(kKey), kOtherKey)}}, {}},
       {},
       "",
       {0, kOtherKey + "\n", ""}},
      {"its logs found in any case, and what was applied",
       {{{kHive, DirtyHive(kKey)}, {"Windows/System32/config/software.log1", LogTo(DirtyHive(kKey), kOtherKey)}}, {}},
       {"--json"},
       "",
       {0,
        "{\"program\":\"PROGRAM\",\"version\":\"" DPID2KEY_VERSION "\",\"installed\":{\"key\":\"" + kOtherKey +
            "\",\"known\":null,\"productId\":\"00330-80000-00000-AA123\",\"build\":7601,"
            "\"productName\":\"Windows 10 Pro\",\"editionId\":\"Professional\",\"version\":null,\"revision\":null,"
            "\"installDate\":null,\"recovery\":{\"format\":\"new\",\"logs\":[\"software.log1\"],\"first\":2,"
            "\"last\":2},\"warning\":null}}\n",
        ""}},
      {"an old format log",
       {{{kHive, DirtyHive(kKey)}, {std::string(kHive) + ".LOG", LogTo(DirtyHive(kKey), kOtherKey, true)}}, {}},
       {"--all"},
       "",
       {0,
        "installed  " + kOtherKey + "  Windows 10 Pro (build 7601); not a known public key; recovered from its logs\n",
        ""}},
      {"logs that cannot be used",
       {{{kHive, DirtyHive(kKey)},
         {std::string(kHive) + ".LOG1", OfAnotherHive(LogTo(DirtyHive(kKey), kOtherKey))},
         {std::string(kHive) + ".LOG2", {}}},
        {}},
       {"--all"},
       "",
       {0,
        "installed  " + kKey +
            "  Windows 10 Pro (build 7601); not a known public key; warning: the hive is dirty "
            "and its logs could not be used: SOFTWARE.LOG1 belongs to another hive; SOFTWARE.LOG2 is empty\n",
        ""}},
      {"the build decides the N rule",
       {{{kHive, HiveOfBuild(kKey, "19045", {})}}, {}},
       {},
       "",
       {0, kKeyOnWindows8 + "\n", ""}},
      {"a build that cannot be read: both texts",
       {{{kHive, HiveOfBuild(kKey, "19045", {"CurrentBuild"})}}, {}},
       {},
       "",
       {0, kKey + "\n", "PROGRAM: " + buildUnreadable + "\n"}},
      {"a build that cannot be read, in --all",
       {{{kHive, HiveOfBuild(kKey, "19045", {"CurrentBuild"})}}, {}},
       {"--all"},
       "",
       {0, "installed  " + kKey + "  Windows 10 Pro; not a known public key; warning: " + buildUnreadable + "\n", ""}},
      {"a build that cannot be read, in JSON",
       {{{kHive, HiveOfBuild(kKey, "19045", {"CurrentBuild"})}}, {}},
       {"--json"},
       "",
       {0,
        "{\"program\":\"PROGRAM\",\"version\":\"" DPID2KEY_VERSION "\",\"installed\":{\"key\":\"" + kKey +
            "\",\"known\":null,\"productId\":\"00330-80000-00000-AA123\",\"build\":null,"
            "\"productName\":\"Windows 10 Pro\",\"editionId\":\"Professional\",\"version\":null,\"revision\":null,"
            "\"installDate\":null,\"unreadable\":[\"build\"],\"recovery\":null,\"warning\":\"" +
            buildUnreadable + "\"}}\n",
        ""}},
      {"a build that cannot be read, and CurrentBuildNumber that can",
       {{{kHive, HiveOfBuild(kKey, "19045", {"CurrentBuild"}, {{"CurrentBuildNumber", 1, Utf16("19045")}})}}, {}},
       {},
       "",
       {0, kKeyOnWindows8 + "\n", ""}},
      {"a build that cannot be read, and an N flag that decides without it",
       {{{kHive, HiveOfBuild(kOtherKey, "19045", {"CurrentBuild"})}}, {}},
       {},
       "",
       {0, kOtherKey + "\n", ""}},
      {"a dirty hive without logs, in the default form",
       {{{kHive, DirtyHive(kKey)}}, {}},
       {},
       "",
       {0, kKey + "\n", "PROGRAM: the hive is dirty and has no logs beside it\n"}},
      {"logs that cannot be used, in the default form",
       {{{kHive, DirtyHive(kKey)}, {std::string(kHive) + ".LOG1", OfAnotherHive(LogTo(DirtyHive(kKey), kOtherKey))}},
        {}},
       {},
       "",
       {0, kKey + "\n",
        "PROGRAM: the hive is dirty and its logs could not be used: SOFTWARE.LOG1 belongs to another hive\n"}},
      {"logs applied to a hive that then holds no key: JSON says what they gave",
       {{{kHive, DirtyHive(kKey)},
         {std::string(kHive) + ".LOG1", LogOf(DirtyHive(kKey), Hive(kKey, "DigitalProductId", "Windows NX"))}},
        {}},
       {"--json"},
       "",
       {1,
        "{\"program\":\"PROGRAM\",\"version\":\"" DPID2KEY_VERSION
        "\",\"installed\":{\"error\":\"the hive has no key Microsoft/Windows NT/CurrentVersion: is it the "
        "SOFTWARE hive?\",\"build\":null,\"recovery\":{\"format\":\"new\",\"logs\":[\"SOFTWARE.LOG1\"],"
        "\"first\":2,\"last\":2},\"warning\":null}}\n",
        ""}},
      {"a dirty hive without logs that holds no key: the note after the reason",
       {{{kHive,
          [] {
            Bytes hive = Hive(kKey, "SomethingElse");
            SetTimestamp(hive, kStamp);
            SetSequences(hive, 3, 2);
            return hive;
          }()}},
        {}},
       {},
       "",
       {1, "\n",
        "PROGRAM: no product key: the registry has no value DigitalProductId\n"
        "PROGRAM: the hive is dirty and has no logs beside it\n"}},
      {"this PC's firmware beside a PATH",
       {{{kHive, Hive(kDefaultPro)}}, {}},
       {"--firmware"},
       "",
       {1, kDefaultPro + "\n",
        "PROGRAM: this is the public default installation key of Windows 11 Pro / Windows 10 Pro, not a license of "
        "its own\nPROGRAM: this PC's firmware holds no key: if the installation ran on this PC, the license is most "
        "likely digital (tied to this PC's hardware): reinstalling the same edition on this PC needs no key\n"}},
      {"a clean hive's logs are not read",
       {{{kHive, Hive(kKey)}, {std::string(kHive) + ".LOG1", LogTo(Hive(kKey), kOtherKey)}}, {}},
       {},
       "",
       {0, kKey + "\n", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome offline = RunOffline(c.disk, c.options, c.below);
    const Outcome windows = RunWindows(c.disk, c.options, c.below);
    auto named = [](const std::string& text, const char* program) { return Replaced(text, "PROGRAM", program); };

    EXPECT_FALSE(offline.changed) << "a file on the disk changed";
    EXPECT_EQ(offline.status, c.expected.status);
    EXPECT_EQ(offline.out, named(c.expected.out, "dpid2key-offline"));
    EXPECT_EQ(offline.err, named(c.expected.err, "dpid2key-offline"));

    EXPECT_EQ(windows.status, c.expected.status);
    const std::string hint = " (run dpid2key as administrator)";
    EXPECT_EQ(Replaced(windows.out, hint, ""), named(c.expected.out, "dpid2key"));
    EXPECT_EQ(Replaced(windows.err, hint, ""), named(c.expected.err, "dpid2key"));
  }
}

// The exit status, one rule for both programs in every form: 2 when a
// source named on the command line (PATH, the firmware --firmware asks for,
// a saved table) cannot be read, whatever the others gave; else 0 when a
// key that can be the license was printed; else 1. A wrong argument is 2.
TEST(AgreementTest, OneExitRuleInEveryForm) {
  SoftwareLayout blankLayout;  // a key field of zeros, as when the key was removed
  blankLayout.value = ProductIdBlob(3, 164, 52, KeyField{});
  blankLayout.currentBuild = "7601";
  const Bytes blank = BuildSoftwareHive(blankLayout).file;
  struct Case {
    const char* name;
    Disk disk;
    std::vector<std::string> options;
    std::string below;
    int status;
    bool offlineOnly;  // a saved table, which only the offline program takes
  };
  const Case cases[] = {
      {"a key", {{{kHive, Hive(kKey)}}, {}}, {}, "", 0, false},
      {"a public key", {{{kHive, Hive(kDefaultPro)}}, {}}, {}, "", 1, false},
      {"a public key, the license in the firmware",
       {{{kHive, Hive(kDefaultPro)}}, {}, MsdmTable(kOtherKey)},
       {"--firmware"},
       "",
       0,
       false},
      {"no key", {{{kHive, Hive(kKey, "SomethingElse")}}, {}}, {}, "", 1, false},
      {"a blank key, a firmware key", {{{kHive, blank}}, {}, MsdmTable(kOtherKey)}, {"--firmware"}, "", 0, false},
      {"a blank key, no firmware key", {{{kHive, blank}}, {}}, {"--firmware"}, "", 1, false},
      {"a named path that cannot be read", {{{kHive, Hive(kKey)}}, {}}, {}, "nowhere", 2, false},
      {"a named path that cannot be read, a firmware key",
       {{{kHive, Hive(kKey)}}, {}, MsdmTable(kOtherKey)},
       {"--firmware"},
       "nowhere",
       2,
       false},
      {"the firmware asked for cannot be read, beside a key",
       {{{kHive, Hive(kKey)}}, {}, kFirmwareUnreadable},
       {"--firmware"},
       "",
       2,
       false},
      {"a bad table file, beside a key",
       {{{kHive, Hive(kKey)}, {"msdm.dat", {'n', 'o'}}}, {}},
       {"--firmware=ROOT/msdm.dat"},
       "",
       2,
       true},
      {"a bad option", {{{kHive, Hive(kKey)}}, {}}, {"--nope"}, "", 2, false},
  };
  for (const Case& c : cases) {
    for (const char* form : {"", "--all", "--json"}) {
      SCOPED_TRACE(std::string(c.name) + (form[0] != 0 ? ", " : "") + form);
      std::vector<std::string> options = c.options;
      if (form[0] != 0) options.emplace_back(form);
      EXPECT_EQ(RunOffline(c.disk, options, c.below).status, c.status);
      if (!c.offlineOnly) {
        EXPECT_EQ(RunWindows(c.disk, options, c.below).status, c.status);
      }
    }
  }
}

}  // namespace
