// dpid2key.exe given a PATH, on the stand-in's files and folders:
// installations that are not running, paths that cannot serve, disk images,
// System32 as named, and this PC's firmware only when asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controlled_storage.h"
#include "firmware_read.h"
#include "hive_log_writer.h"
#include "key_field.h"
#include "msdm_table.h"
#include "program_run.h"
#include "software_hive.h"
#include "standin.h"

namespace {

const std::string kKey = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";
const std::string kOtherKey = "RF6NJ-7299F-63MVX-GGP2G-G8VMC";
const std::string kDefaultPro = "VK7JG-NPHTM-C97JM-9MPGT-3V66T";

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '#';
  return narrow;
}

struct NarrowRun {
  int status;
  std::string output;
  std::string errors;
};

// The program with `arguments` after its name, what it printed in ASCII.
NarrowRun RunWith(std::vector<std::u16string> arguments) {
  arguments.insert(arguments.begin(), u"dpid2key.exe");
  const ProgramRun run = RunProgram(arguments);
  return {run.status, Narrow(run.output), Narrow(run.errors)};
}

// A SOFTWARE hive whose DigitalProductId holds `key`, with build 7601.
std::vector<std::uint8_t> Hive(const std::string& key) {
  SoftwareLayout layout;
  layout.value = ProductIdBlob(3, 164, 52, EncodeKeyField(key));
  PutProductId(layout.value, "00330-80000-00000-AA123");
  layout.currentBuild = "7601";
  return BuildSoftwareHive(layout).file;
}

class InstallationReadTest : public testing::Test {
 protected:
  void SetUp() override {
    standin::ResetRegistry();
    standin::ResetFiles();
    standin::ResetFolders();
    standin::SetFirmwareTable(FIRMWARE_PROVIDER_ACPI, FIRMWARE_TABLE_MSDM, {});
    standin::SetSystemBuild(19045);
  }
  void TearDown() override {
    EXPECT_EQ(standin::FileCalls().closes, standin::FileCalls().opens) << "a file was left open";
    EXPECT_EQ(standin::FirmwareCalls().calls, 0) << "the firmware of this PC is not the disk's";
  }
};

TEST_F(InstallationReadTest, ARootFolderOrItsHive) {
  standin::AddFile(u"D:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::AddFile(u"E:\\Rescue\\Caf\u00e9 \u65e5\u672c\\SOFTWARE", Hive(kKey));
  for (const char16_t* path : {u"D:\\", u"D:", u"d:/", u"D:\\Windows\\System32\\config\\SOFTWARE",
                               u"e:\\rescue\\caf\u00e9 \u65e5\u672c\\software"}) {
    SCOPED_TRACE(Narrow(path));
    const NarrowRun run = RunWith({path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kKey + "\n");
    EXPECT_EQ(run.errors, "");
  }
  EXPECT_EQ(standin::FileCalls().access, 0x80000000u);  // read only
  EXPECT_EQ(standin::FileCalls().share, 0x7u);          // sharing read, write and delete
  EXPECT_EQ(standin::FileCalls().creation, 3u);         // an existing file, never made
  EXPECT_LT(standin::FileCalls().bytesRead, 5 * 8 * 1024u);
}

TEST_F(InstallationReadTest, PathsThatCannotServe) {
  standin::AddFile(u"C:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::LockFile(u"C:\\Windows\\System32\\config\\SOFTWARE", ERROR_SHARING_VIOLATION);
  standin::AddFile(u"F:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::LockFile(u"F:\\Windows\\System32\\config\\SOFTWARE", ERROR_ACCESS_DENIED);
  standin::AddFile(u"H:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::LockFile(u"H:\\Windows\\System32\\config\\SOFTWARE", ERROR_CANT_RESOLVE_FILENAME);
  standin::AddFile(u"J:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::LockFile(u"J:\\Windows\\System32\\config\\SOFTWARE", ERROR_FILENAME_EXCED_RANGE);
  standin::AddFile(u"G:\\Users\\notes.txt", {'h', 'i'});
  standin::AddFile(u"G:\\Caf\u00e9\\SOFTWARE", {'n', 'o', 'p', 'e'});
  // A device where the hive would be (as NUL, a console or a pipe opens):
  // never read, since a read of one can wait for ever.
  standin::AddFile(u"K:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::MakeDevice(u"K:\\Windows\\System32\\config\\SOFTWARE", FILE_TYPE_CHAR);
  struct Case {
    const char16_t* path;
    std::string message;
  };
  const Case cases[] = {
      {u"C:\\",
       "C:\\: the hive is in use by the running Windows: run dpid2key without a PATH for this installation's key"},
      {u"F:\\", "F:\\: permission denied (run dpid2key as administrator)"},
      {u"H:\\", "H:\\: too many levels of symbolic links"},
      {u"J:\\", "J:\\: the name is too long"},
      {u"Q:\\", "Q:\\: no such file"},
      {u"G:\\", "G:\\: no Windows installation in this folder"},
      {u"G:\\Users\\notes.txt", "G:\\Users\\notes.txt: not a registry hive"},
      {u"G:\\Caf\u00e9\\SOFTWARE", "G:\\Caf?\\SOFTWARE: not a registry hive"},
      {u"K:\\", "K:\\: not a regular file"},
      {u"", "an empty path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const NarrowRun run = RunWith({c.path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "") << "a PATH that cannot serve prints no line";
    EXPECT_EQ(run.errors, "dpid2key: " + c.message + "\n");
  }
}

// A disk image, or a whole disk, is named with how to attach it, and only
// its first and last sectors are read to tell which it is.
TEST_F(InstallationReadTest, DiskImagesAreNamedWithHowToAttachThem) {
  std::vector<std::uint8_t> vhdx(1 << 20);
  std::memcpy(vhdx.data(), "vhdxfile", 8);
  std::vector<std::uint8_t> vhd(1 << 20);
  std::memcpy(vhd.data() + vhd.size() - 512, "conectix", 8);
  std::vector<std::uint8_t> raw(1 << 20);
  raw[510] = 0x55;
  raw[511] = 0xAA;
  std::vector<std::uint8_t> vmdk(1 << 20);
  std::memcpy(vmdk.data(), "KDMV", 4);
  std::vector<std::uint8_t> e01(1 << 20);
  std::memcpy(e01.data(), "EVF\x09\x0d\x0a\xff\x00\x01\x01\x00\x00\x00", 13);
  std::vector<std::uint8_t> descriptor(4096, ' ');
  const char text[] = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n";
  std::memcpy(descriptor.data(), text, sizeof text - 1);
  // A hive whose first sector happens to end as a boot sector's does is
  // still a hive.
  std::vector<std::uint8_t> hive = Hive(kKey);
  hive[510] = 0x55;
  hive[511] = 0xAA;
  standin::AddFile(u"E:\\Backup\\disk.vhdx", vhdx);
  standin::AddFile(u"E:\\Backup\\disk.vhd", vhd);
  standin::AddFile(u"E:\\Backup\\disk.img", raw);
  standin::AddFile(u"E:\\Backup\\disk.vmdk", vmdk);
  standin::AddFile(u"E:\\Backup\\Win11.avhdx", vhdx);
  standin::AddFile(u"E:\\Backup\\disk.E01", e01);
  standin::AddFile(u"E:\\Backup\\descriptor.vmdk", descriptor);
  standin::AddFile(u"E:\\Backup\\SOFTWARE", hive);
  const std::string attach =
      ": attach it read-only first (Mount-VHD -ReadOnly in PowerShell, or Disk Management, Action, Attach VHD), then "
      "run dpid2key on the drive letter it gets";
  const std::string offline =
      ", which Windows does not attach: read it on Linux with dpid2key-offline, which reads it "
      "as it is";
  const std::string convert = ", or convert it to VHDX first, for example with qemu-img, and attach that";
  struct Case {
    const char16_t* path;
    std::string message;  // empty: the key
  };
  const Case cases[] = {
      {u"E:\\Backup\\disk.vhdx", "E:\\Backup\\disk.vhdx: a VHDX disk image" + attach},
      {u"E:\\Backup\\disk.vhd", "E:\\Backup\\disk.vhd: a VHD disk image" + attach},
      {u"E:\\Backup\\Win11.avhdx", "E:\\Backup\\Win11.avhdx: a VHDX disk image" + attach},
      {u"E:\\Backup\\disk.img", "E:\\Backup\\disk.img: a raw disk image" + offline + convert},
      {u"E:\\Backup\\disk.vmdk", "E:\\Backup\\disk.vmdk: a VMDK image" + offline + convert},
      {u"E:\\Backup\\descriptor.vmdk", "E:\\Backup\\descriptor.vmdk: a VMDK image" + offline + convert},
      {u"E:\\Backup\\disk.E01", "E:\\Backup\\disk.E01: an E01 image (EnCase)" + offline},
      {u"\\\\.\\PhysicalDrive1",
       "\\\\.\\PhysicalDrive1: a whole disk: dpid2key reads an installation by its drive letter: give its Windows "
       "partition one (Disk Management), then run dpid2key on that"},
      // The same disk by the other prefix, and a volume's device, which
      // Windows reads as raw sectors too, get the same advice.
      {u"\\\\?\\physicaldrive0",
       "\\\\?\\physicaldrive0: a whole disk: dpid2key reads an installation by its drive letter: give its Windows "
       "partition one (Disk Management), then run dpid2key on that"},
      {u"\\\\.\\C:",
       "\\\\.\\C:: a volume's device: dpid2key reads an installation by its drive letter: give its Windows "
       "partition one (Disk Management), then run dpid2key on that"},
      {u"E:\\Backup\\SOFTWARE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    const std::uint64_t before = standin::FileCalls().bytesRead;
    const NarrowRun run = RunWith({c.path});
    if (c.message.empty()) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.output, kKey + "\n");
      continue;
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "dpid2key: " + c.message + "\n");
    EXPECT_LE(standin::FileCalls().bytesRead - before, 1024u);
  }
}

// PATH is made whole the way Windows makes it before the installation is
// looked for; messages name it as it was typed.
TEST_F(InstallationReadTest, PathsAsWindowsTakesThem) {
  standin::AddFile(u"C:\\Disks\\Old\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::AddFile(u"D:\\Rescue\\SOFTWARE", Hive(kOtherKey));
  standin::SetCurrentFolder(u"D:\\Rescue");
  standin::SetCurrentFolder(u"C:\\Disks\\Old");
  struct Case {
    const char16_t* path;
    std::string output;
  };
  const Case cases[] = {
      {u"C:", kKey + "\n"},  // the current folder on C:
      {u".", kKey + "\n"},
      {u"..\\Old\\.", kKey + "\n"},
      {u"\\Disks\\Old", kKey + "\n"},  // from the current drive's root
      {u"C:\\Disks\\Other\\..\\Old\\", kKey + "\n"},
      {u"D:SOFTWARE", kOtherKey + "\n"},              // the current folder on D:, kept apart
      {u"D:\\Rescue\\SOFTWARE. ", kOtherKey + "\n"},  // trailing dots and spaces go
      {u"D:\\Rescue\\software  ", kOtherKey + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    const NarrowRun run = RunWith({c.path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, "");
  }
  const NarrowRun missing = RunWith({u"E:nowhere"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.errors, "dpid2key: E:nowhere: no such file\n");
}

// A path too long for its reason beside it is cut in its middle, and prints
// "..." where it was cut.
TEST_F(InstallationReadTest, ALongPathKeepsItsReason) {
  const std::u16string path = u"D:\\" + std::u16string(300, u'a') + u"\\" + std::u16string(300, u'b');
  const NarrowRun run = RunWith({path});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.errors.rfind("dpid2key: D:\\aaaa", 0), 0u) << run.errors;
  EXPECT_NE(run.errors.find("a...b"), std::string::npos) << run.errors;
  const std::string tail = std::string(40, 'b') + ": no such file\n";
  ASSERT_GE(run.errors.size(), tail.size());
  EXPECT_EQ(run.errors.substr(run.errors.size() - tail.size()), tail);
  EXPECT_LT(run.errors.size(), 400u);
}

// Only the running Windows' own hive is in use by it; any other file held
// open without sharing is another program's.
TEST_F(InstallationReadTest, InUseMeansInUse) {
  standin::SetWindowsFolder(u"C:\\WINDOWS");
  standin::AddFile(u"C:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::LockFile(u"C:\\Windows\\System32\\config\\SOFTWARE", ERROR_SHARING_VIOLATION);
  standin::AddFile(u"D:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::LockFile(u"D:\\Windows\\System32\\config\\SOFTWARE", ERROR_SHARING_VIOLATION);
  const std::string system =
      "the hive is in use by the running Windows: run dpid2key without a PATH for this installation's key";
  const std::string other = "the file is open in another program: close it and try again";
  struct Case {
    const char16_t* path;
    std::string message;
  };
  const Case cases[] = {
      {u"C:\\", "C:\\: " + system},
      {u"c:\\windows\\system32\\config\\software", "c:\\windows\\system32\\config\\software: " + system},
      {u"D:\\", "D:\\: " + other},
      {u"D:\\Windows\\System32\\config\\SOFTWARE", "D:\\Windows\\System32\\config\\SOFTWARE: " + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const NarrowRun run = RunWith({c.path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "dpid2key: " + c.message + "\n");
  }
}

// A drive that BitLocker keeps locked is named, with the step that unlocks
// it on Windows: its files fail as Windows fails them, with
// FVE_E_LOCKED_VOLUME.
TEST_F(InstallationReadTest, ALockedDriveIsNamedWithHowToUnlockIt) {
  standin::AddFile(u"E:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::LockFile(u"E:\\Windows\\System32\\config\\SOFTWARE", 0x80310000);
  const NarrowRun run = RunWith({u"E:\\"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors,
            "dpid2key: E:\\: the drive is locked by BitLocker: unlock it first (in Explorer, double-click it and enter "
            "its recovery key; or, as administrator, manage-bde -unlock D: -RecoveryPassword and its 48 digits, with "
            "its own letter for D:), then run dpid2key again\n");
}

// A 32-bit program on 64-bit Windows reads System32 where it names it, not
// the SysWOW64 that WoW64 would show it: redirection is off for the reads
// of a PATH, and back on after them whatever they found. Where there is no
// redirection, the calls that turn it off fail or are not there, and the
// reads go on all the same.
TEST_F(InstallationReadTest, System32MeansSystem32) {
  using standin::Redirection;
  struct Case {
    const char* name;
    Redirection system;
    const char16_t* path;
    int status;
    std::string errors;
    int disables;
  };
  const Case cases[] = {
      {"root under WoW64", Redirection::kWow64, u"C:\\", 0, "", 1},
      {"hive under WoW64", Redirection::kWow64, u"c:\\windows\\system32\\config\\software", 0, "", 1},
      {"a folder named with its dots", Redirection::kWow64, u"C:\\Windows\\System32\\..\\..", 0, "", 1},
      {"no such file under WoW64", Redirection::kWow64, u"Q:\\", 2, "dpid2key: Q:\\: no such file\n", 1},
      // Nothing to look at: the files are not asked, and the redirection not touched.
      {"an empty path, under WoW64", Redirection::kWow64, u"", 2, "dpid2key: an empty path\n", 0},
      {"32-bit Windows", Redirection::kUnsupported, u"C:\\", 0, "", 0},
      {"the oldest 32-bit Windows", Redirection::kNone, u"C:\\", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::ResetFiles();
    standin::AddFile(u"C:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
    standin::AddFile(u"C:\\Windows\\SysWOW64\\config\\SOFTWARE", Hive(kOtherKey));
    standin::SetRedirection(c.system);
    const NarrowRun run = RunWith({c.path});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.status == 0 ? kKey + "\n" : "") << "read SysWOW64's hive";
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(standin::RedirectionCalls().disables, c.disables);
    EXPECT_EQ(standin::RedirectionCalls().reverts, c.disables) << "turned off and never back on";
    EXPECT_FALSE(standin::RedirectionCalls().off);
    EXPECT_EQ(standin::FileCalls().closes, standin::FileCalls().opens);
  }
}

// No memory at any one step of the read never makes the running Windows'
// own hive one that another program holds: it is said as no memory.
TEST_F(InstallationReadTest, NoMemoryIsSaidAsSuch) {
  standin::AddFile(u"C:\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));
  standin::LockFile(u"C:\\Windows\\System32\\config\\SOFTWARE", ERROR_SHARING_VIOLATION);
  const std::string system =
      "the hive is in use by the running Windows: run dpid2key without a PATH for this installation's key\n";
  for (int refused = 0;; ++refused) {
    SCOPED_TRACE(refused);
    controlled_storage::RefuseOnly(refused);
    const NarrowRun run = RunWith({u"C:\\"});
    const bool allGranted = controlled_storage::Requests() <= refused;
    controlled_storage::Unlimited();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    if (allGranted) {
      EXPECT_EQ(run.errors, "dpid2key: C:\\: " + system);
      break;
    }
    // Without memory for the label, the path is named in words, never
    // left empty, and the read goes on.
    EXPECT_NE(run.errors.rfind("dpid2key: : ", 0), 0u);
    if (run.errors.rfind("dpid2key: the path: ", 0) == 0) {
      EXPECT_EQ(run.errors, "dpid2key: the path: " + system);
    } else {
      EXPECT_EQ(run.errors, "dpid2key: C:\\: no memory\n");
    }
  }
}

// A dirty hive whose chain runs through both logs to sequence number 7,
// with one log that cannot be opened: the key is that of the logs that
// could be, and the finding says which log is missing and why.
TEST_F(InstallationReadTest, APartialRecoverySaysSo) {
  std::vector<std::uint8_t> primary = Hive(kKey);
  SetSequences(primary, 3, 2);
  const std::vector<LogPage> pages = WithBytesOf(ChangedPages(Hive(kKey), Hive(kOtherKey)), Hive(kOtherKey));
  std::vector<LogEntry> first(4);
  for (std::uint32_t i = 0; i < 4; ++i) first[i].sequence = 2 + i;
  for (LogEntry& entry : first) entry.pages = WithBytesOf(pages, primary);  // the same key, written again
  std::vector<LogEntry> second(2);
  for (std::uint32_t i = 0; i < 2; ++i) {
    second[i].sequence = 6 + i;
    second[i].pages = pages;
  }
  const std::u16string config = u"D:\\Windows\\System32\\config\\";
  const std::string stale = ": newer changes to the registry may be missing, and the key shown may be out of date";
  struct Case {
    const char* name;
    DWORD log1Lock;  // 0: it opens
    DWORD log2Lock;
    std::string key;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"both logs", 0, 0, kOtherKey, ""},
      {"LOG2 denied", 0, ERROR_ACCESS_DENIED, kKey, "SOFTWARE.LOG2: permission denied" + stale},
      {"LOG2 held open", 0, ERROR_SHARING_VIOLATION, kKey,
       "SOFTWARE.LOG2: the file is open in another program: close it and try again" + stale},
      {"LOG1 denied", ERROR_ACCESS_DENIED, 0, kOtherKey, "SOFTWARE.LOG1: permission denied" + stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::ResetFiles();
    standin::AddFile(config + u"SOFTWARE", primary);
    standin::AddFile(config + u"SOFTWARE.LOG1", NewFormatLog(primary, LogBase(2), first));
    standin::AddFile(config + u"SOFTWARE.LOG2", NewFormatLog(primary, LogBase(6), second));
    if (c.log1Lock != 0) standin::LockFile(config + u"SOFTWARE.LOG1", c.log1Lock);
    if (c.log2Lock != 0) standin::LockFile(config + u"SOFTWARE.LOG2", c.log2Lock);
    const NarrowRun all = RunWith({u"/all", u"D:\\"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.output, "installed  " + c.key + "  Windows 10 Pro (build 7601); not a known public key; " +
                              "recovered from its logs" + (c.warning.empty() ? "" : "; warning: " + c.warning) + "\n");
    const NarrowRun json = RunWith({u"/json", u"D:\\"});
    const std::string field = c.warning.empty() ? "\"warning\":null" : "\"warning\":\"" + c.warning + "\"";
    EXPECT_NE(json.output.find(field), std::string::npos) << json.output;
  }
}

TEST_F(InstallationReadTest, ThePreviousInstallationAndTheOtherForms) {
  standin::AddFile(u"D:\\Windows\\System32\\config\\SOFTWARE", Hive(kDefaultPro));
  standin::AddFile(u"D:\\Windows.old\\Windows\\System32\\config\\SOFTWARE", Hive(kKey));

  const NarrowRun line = RunWith({u"D:\\"});
  EXPECT_EQ(line.output, kDefaultPro + "\n");
  EXPECT_EQ(standin::FileCalls().opens, 1) << "the default line read the previous installation, which it never shows";
  EXPECT_EQ(line.errors,
            "dpid2key: this is the public default installation key of Windows 11 Pro / Windows 10 Pro, not a license "
            "of its own\n"
            "dpid2key: the license may be in the firmware of the PC this installation ran on: run dpid2key there, "
            "without a PATH\n");

  const NarrowRun all = RunWith({u"/all", u"D:\\"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.output,
            "installed  " + kDefaultPro +
                "  Windows 10 Pro (build 7601); public default installation key of Windows 11 Pro / Windows 10 Pro, "
                "not a license of its own\n"
                "previous   " +
                kKey + "  Windows 10 Pro (build 7601); not a known public key\n");

  const NarrowRun json = RunWith({u"D:\\", u"--json"});
  EXPECT_EQ(json.output, "{\"program\":\"dpid2key\",\"version\":\"" DPID2KEY_VERSION "\",\"installed\":{\"key\":\"" +
                             kDefaultPro +
                             "\",\"known\":{\"kind\":\"default\",\"editions\":\"Windows 11 Pro / Windows 10 Pro\"},"
                             "\"productId\":\"00330-80000-00000-AA123\",\"build\":7601,"
                             "\"productName\":\"Windows 10 "
                             "Pro\",\"editionId\":\"Professional\",\"version\":null,\"revision\":null,\"installDate\":"
                             "null,\"recovery\":null,\"warning\":null},"
                             "\"previous\":{\"key\":\"" +
                             kKey +
                             "\",\"known\":null,\"productId\":\"00330-80000-00000-AA123\","
                             "\"build\":7601,\"productName\":\"Windows 10 "
                             "Pro\",\"editionId\":\"Professional\",\"version\":null,\"revision\":null,\"installDate\":"
                             "null,\"recovery\":null,\"warning\":null}}\n");
}

// This PC's firmware beside a PATH: read when --firmware asks for it, and
// said to be this PC's, which the installation's may not be; in the
// recovery environment (WinRE, WinPE) the disk is this PC's own, and its
// firmware is read and spoken of as the installation's.
class FirmwareBesideAPathTest : public InstallationReadTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(standin::FileCalls().closes, standin::FileCalls().opens) << "a file was left open";
  }
};

TEST_F(FirmwareBesideAPathTest, OnlyWhenAskedOrInTheRecoveryEnvironment) {
  standin::AddFile(u"D:\\Windows\\System32\\config\\SOFTWARE", Hive(kDefaultPro));
  const std::string publicNote =
      "dpid2key: this is the public default installation key of Windows 11 Pro / Windows 10 Pro, not a license of "
      "its own\n";
  const std::string installed = "installed  " + kDefaultPro +
                                "  Windows 10 Pro (build 7601); public default installation key of Windows 11 Pro / "
                                "Windows 10 Pro, not a license of its own\n";
  const std::string firmwareLine =
      "firmware   " + kOtherKey + "  the firmware's key, not a known public key; OEM id HP\n";
  struct Case {
    const char* name;
    std::vector<std::u16string> arguments;
    bool recoveryEnvironment;
    bool firmwareKey;  // else the firmware has no key table
    std::string output;
    std::string errors;
    bool readsFirmware;
    int status;  // 0 only where the firmware's key was printed: the installed one is public
  };
  const Case cases[] = {
      {"a PATH alone",
       {u"D:\\"},
       false,
       true,
       kDefaultPro + "\n",
       publicNote + "dpid2key: the license may be in the firmware of the PC this installation ran on: run dpid2key "
                    "there, without a PATH\n",
       false,
       1},
      {"--firmware: another key",
       {u"--firmware", u"D:\\"},
       false,
       true,
       kDefaultPro + "\n",
       publicNote + "dpid2key: this PC's firmware holds another key: " + kOtherKey +
           ", which is this installation's license only if it ran on this PC\n",
       true,
       0},
      {"/firmware: no key table",
       {u"D:\\", u"/Firmware"},
       false,
       false,
       kDefaultPro + "\n",
       publicNote +
           "dpid2key: this PC's firmware holds no key: if the installation ran on this PC, the license is most likely "
           "digital (tied to this PC's hardware): reinstalling the same edition on this PC needs no key\n",
       true,
       1},
      {"--all --firmware", {u"--all", u"--firmware", u"D:\\"}, false, true, installed + firmwareLine, "", true, 0},
      {"--all alone", {u"--all", u"D:\\"}, false, true, installed, "", false, 1},
      {"the recovery environment",
       {u"D:\\"},
       true,
       true,
       kDefaultPro + "\n",
       publicNote + "dpid2key: the firmware holds another key: " + kOtherKey + "\n",
       true,
       0},
      {"the recovery environment, no key table",
       {u"D:\\"},
       true,
       false,
       kDefaultPro + "\n",
       publicNote +
           "dpid2key: the firmware holds no key, so the license is most likely digital (tied to this PC's hardware): "
           "reinstalling the same edition on this PC needs no key\n",
       true,
       1},
      {"the recovery environment, --all", {u"--all", u"D:\\"}, true, true, installed + firmwareLine, "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::ResetRegistry();
    if (c.recoveryEnvironment) standin::AddKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\MiniNT");
    if (c.firmwareKey) {
      standin::SetFirmwareTable(FIRMWARE_PROVIDER_ACPI, FIRMWARE_TABLE_MSDM, MsdmTable(kOtherKey, "HP"));
    } else {
      standin::FailFirmware(ERROR_NOT_FOUND);
    }
    const NarrowRun run = RunWith(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(standin::FirmwareCalls().calls > 0, c.readsFirmware);
    EXPECT_EQ(standin::OpenKeys(), 0) << "a key was left open";
  }
}
}  // namespace
