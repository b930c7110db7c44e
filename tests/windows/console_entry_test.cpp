// dpid2key.exe's entry on the stand-in registry, firmware and console: the
// key line, its notes and the other forms, the exit status, and the wait for
// a key on a console of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "controlled_storage.h"
#include "firmware_read.h"
#include "json_check.h"
#include "key_field.h"
#include "msdm_table.h"
#include "program_run.h"
#include "standin.h"

namespace {

const std::u16string kKeyPath = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::string kKey = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";
const std::string kFirmwareKey = "RF6NJ-7299F-63MVX-GGP2G-G8VMC";
const std::string kDefaultPro = "VK7JG-NPHTM-C97JM-9MPGT-3V66T";  // a public default installation key

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Narrow(const char16_t* text) { return std::string(text, text + std::char_traits<char16_t>::length(text)); }

std::u16string NoKey(const std::string& reason) { return Wide("dpid2key: no product key: " + reason + "\n"); }

void SetProductId(DWORD type, const std::vector<std::uint8_t>& bytes) {
  standin::SetValue(HKEY_LOCAL_MACHINE, kKeyPath, u"DigitalProductId", type, bytes);
}

std::vector<std::uint8_t> Version3(std::size_t size, const std::string& key = kKey) {
  return ProductIdBlob(3, size, 52, EncodeKeyField(key));
}

void SetFirmwareKey(const std::string& key) {
  standin::SetFirmwareTable(FIRMWARE_PROVIDER_ACPI, FIRMWARE_TABLE_MSDM, MsdmTable(key, "LENOVO"));
}

class ConsoleEntryTest : public testing::Test {
 protected:
  void SetUp() override {
    standin::ResetRegistry();
    standin::FailFirmware(ERROR_NOT_FOUND);
    standin::SetSystemBuild(7601);
    outstanding_ = controlled_storage::Outstanding();
  }
  void TearDown() override {
    EXPECT_EQ(standin::OpenKeys(), 0) << "a key was left open";
    EXPECT_EQ(controlled_storage::Outstanding(), outstanding_) << "a buffer was not released";
  }

 private:
  int outstanding_ = 0;
};

TEST_F(ConsoleEntryTest, PrintsTheKeyAsOneLine) {
  SetProductId(REG_BINARY, Version3(164));
  const ProgramRun run = RunProgram();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, Wide(kKey + "\n"));
  EXPECT_EQ(run.errors, u"");
}

TEST_F(ConsoleEntryTest, AsksTheSystemForTheBuild) {
  // A field without the N flag: the system's build gives the key its "N".
  SetProductId(REG_BINARY, ProductIdBlob(3, 164, 52, EncodeKeyField("FRF6J-7299F-63MVX-GGP2G-G8VMC")));
  standin::SetSystemBuild(19045);
  EXPECT_EQ(RunProgram().output, u"RF6NJ-7299F-63MVX-GGP2G-G8VMC\n");
  EXPECT_EQ(standin::VersionQueries(), 1);
}

TEST_F(ConsoleEntryTest, NotesSayWhetherTheKeyIsTheLicense) {
  struct Case {
    const char* name;
    std::string installed;
    void (*firmware)();
    std::string errors;
    int status;  // 1 when no key that can be the license was printed
  };
  const std::string publicNote =
      "dpid2key: this is the public default installation key of Windows 11 Pro / Windows 10 Pro, not a license of "
      "its own\n";
  const Case cases[] = {
      {"a key of its own", kKey, [] { standin::FailFirmware(ERROR_NOT_FOUND); }, "", 0},
      {"the firmware holds another", kKey, [] { SetFirmwareKey(kFirmwareKey); },
       "dpid2key: the firmware holds another key: " + kFirmwareKey + "\n", 0},
      {"a public key and the license in the firmware", kDefaultPro, [] { SetFirmwareKey(kFirmwareKey); },
       publicNote + "dpid2key: the firmware holds another key: " + kFirmwareKey + "\n", 0},
      {"a public key and no key table", kDefaultPro, [] { standin::FailFirmware(ERROR_NOT_FOUND); },
       publicNote +
           "dpid2key: the firmware holds no key, so the license is most likely digital (tied to this PC's hardware): "
           "reinstalling the same edition on this PC needs no key\n",
       1},
      {"a public key and no access to the firmware", kDefaultPro, [] { standin::FailFirmware(ERROR_INVALID_FUNCTION); },
       publicNote +
           "dpid2key: the firmware's key could not be read: this system gives no access to its firmware tables\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetProductId(REG_BINARY, Version3(164, c.installed));
    c.firmware();
    const ProgramRun run = RunProgram();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, Wide(c.installed + "\n"));
    EXPECT_EQ(run.errors, Wide(c.errors));
  }
}

TEST_F(ConsoleEntryTest, OneLinePerSource) {
  SetProductId(REG_BINARY, Version3(164, kDefaultPro));
  SetFirmwareKey(kFirmwareKey);
  const std::u16string expected = Wide(
      "installed  VK7JG-NPHTM-C97JM-9MPGT-3V66T  public default installation key of Windows 11 Pro / Windows 10 Pro, "
      "not a license of its own\n"
      "firmware   RF6NJ-7299F-63MVX-GGP2G-G8VMC  the firmware's key, not a known public key; OEM id LENOVO\n");
  for (const char16_t* option : {u"--all", u"/all", u"/ALL"}) {
    SCOPED_TRACE(Narrow(option));
    const ProgramRun run = RunProgram({u"dpid2key.exe", option});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.errors, u"");
  }

  standin::ResetRegistry();
  standin::FailFirmware(ERROR_INVALID_FUNCTION);
  const ProgramRun none = RunProgram({u"dpid2key.exe", u"--all"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.output,
            Wide("installed  -                              the registry has no value DigitalProductId\n"
                 "firmware   -                              this system gives no access to its firmware tables\n"));
}

TEST_F(ConsoleEntryTest, OneJsonObject) {
  std::vector<std::uint8_t> value = Version3(164, kDefaultPro);
  PutProductId(value, "00330-80000-00000-AA123");
  SetProductId(REG_BINARY, value);
  standin::SetSystemBuild(19045);
  standin::FailFirmware(ERROR_INVALID_FUNCTION);
  for (const char16_t* option : {u"--json", u"/JSON"}) {
    SCOPED_TRACE(Narrow(option));
    const ProgramRun run = RunProgram({u"dpid2key.exe", option});
    EXPECT_EQ(run.status, 1);  // a public key, and no firmware's
    EXPECT_EQ(run.output,
              Wide("{\"program\":\"dpid2key\",\"version\":\"" DPID2KEY_VERSION "\",\"installed\":{\"key\":\"" +
                   kDefaultPro +
                   "\",\"known\":{\"kind\":\"default\",\"editions\":\"Windows 11 Pro / Windows 10 Pro\"},"
                   "\"productId\":\"00330-80000-00000-AA123\",\"build\":19045,\"productName\":null,"
                   "\"editionId\":null,\"version\":null,\"revision\":null,\"installDate\":null,\"recovery\":null,"
                   "\"warning\":null},"
                   "\"firmware\":{\"error\":\"this system gives no access to its firmware tables\"}}\n"));
    EXPECT_TRUE(IsAsciiJson(Narrow(run.output.c_str())));
    EXPECT_EQ(run.errors, u"");
  }
}

TEST_F(ConsoleEntryTest, UsageHelpAndVersion) {
  SetProductId(REG_BINARY, Version3(164));
  const ProgramRun help = RunProgram({u"dpid2key.exe", u"/?"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind(u"usage: dpid2key ", 0), 0u);
  EXPECT_EQ(help.errors, u"");
  EXPECT_EQ(RunProgram({u"dpid2key.exe", u"--help"}).output, help.output);

  const ProgramRun version = RunProgram({u"dpid2key.exe", u"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, u"" DPID2KEY_VERSION "\n");

  for (const std::vector<std::u16string>& wrong : {std::vector<std::u16string>{u"dpid2key.exe", u"--bogus"},
                                                   {u"dpid2key.exe", u"--all", u"--json"},
                                                   {u"dpid2key.exe", u"/all", u"/json"},
                                                   {u"dpid2key.exe", u"C:\\", u"D:\\"},
                                                   {u"dpid2key.exe", u"-v"},
                                                   {u"dpid2key.exe", u"/?", u"/all"}}) {
    SCOPED_TRACE(Narrow(wrong[1].c_str()));
    const ProgramRun run = RunProgram(wrong);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, u"");
    EXPECT_EQ(run.errors, u"usage: dpid2key [--all | --json] [--firmware] [PATH]\ntry dpid2key --help\n");
  }
}

// A console window of its own, as Explorer opens one for a double click,
// closes when the program ends: then, and only then, it waits for a key.
TEST_F(ConsoleEntryTest, WaitsForAKeyOnlyOnAConsoleOfItsOwn) {
  SetProductId(REG_BINARY, Version3(164));
  struct Case {
    const char* name;
    DWORD processes;
    bool inputIsConsole;
    bool outputIsConsole;
    bool wine;
    bool waits;
  };
  const Case cases[] = {
      {"started from Explorer", 1, true, true, false, true},
      {"started from a Command Prompt or PowerShell", 2, true, true, false, false},
      {"started by a script under a shell", 3, true, true, false, false},
      {"its output redirected", 1, true, false, false, false},
      {"its input redirected", 1, false, true, false, false},
      {"in a terminal under Wine, which lists it alone", 1, true, true, true, false},
      {"no console at all, as redirected under Wine", 0, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::SetConsole(c.processes, c.inputIsConsole, c.outputIsConsole, c.wine);
    const ProgramRun run = RunProgram();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, Wide(kKey + "\n"));
    EXPECT_EQ(run.errors, c.waits ? u"Press any key to close this window." : u"");
    EXPECT_EQ(standin::KeyWaits(), c.waits ? 1 : 0);
  }

  // After an error too, and after the usage, the window stays until a key.
  standin::SetConsole(1, true, true);
  const ProgramRun wrong = RunProgram({u"dpid2key.exe", u"--bogus"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.errors.substr(wrong.errors.size() - 35), u"Press any key to close this window.");
  EXPECT_EQ(standin::KeyWaits(), 1);
  standin::SetConsole(0, false, false);
}

// A key that could not be written is a failure, in every form, and so
// are the usage and the version.
TEST_F(ConsoleEntryTest, AKeyThatCannotBeWrittenIsAFailure) {
  SetProductId(REG_BINARY, Version3(164));
  struct Case {
    DWORD error;
    std::string why;
  };
  const Case cases[] = {{ERROR_DISK_FULL, "no space left on the device"},
                        {ERROR_BROKEN_PIPE, "the program reading it has ended"},
                        {ERROR_INVALID_HANDLE, "standard output is closed"},
                        {1117, "input/output error"}};
  for (const Case& c : cases) {
    for (const char16_t* form : {u"", u"--all", u"/json"}) {
      SCOPED_TRACE(c.why + " " + Narrow(form));
      standin::FailOutput(c.error);
      std::vector<std::u16string> arguments{u"dpid2key.exe"};
      if (*form != 0) arguments.emplace_back(form);
      const ProgramRun run = RunProgram(arguments);
      standin::FailOutput(ERROR_SUCCESS);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.output, u"");
      EXPECT_EQ(run.errors, Wide("dpid2key: cannot write the key: " + c.why + "\n"));
    }
    // The usage and the version too.
    for (const auto& [option, what] :
         {std::pair<const char16_t*, std::string>{u"/?", "usage"}, {u"--help", "usage"}, {u"--version", "version"}}) {
      SCOPED_TRACE(c.why + " " + Narrow(option));
      standin::FailOutput(c.error);
      const ProgramRun run = RunProgram({u"dpid2key.exe", option});
      standin::FailOutput(ERROR_SUCCESS);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.output, u"");
      EXPECT_EQ(run.errors, Wide("dpid2key: cannot write the " + what + ": " + c.why + "\n"));
    }
  }
}

// Without a key: an empty line, the reason on standard error, status 1.
TEST_F(ConsoleEntryTest, SaysWhyThereIsNoKey) {
  struct Case {
    const char* name;
    void (*arrange)();
    int granted;  // allocations before memory runs out; -1: never
    std::string reason;
  };
  const Case cases[] = {
      {"key missing", [] {}, -1, "the registry has no value DigitalProductId"},
      {"value missing", [] { standin::AddKey(HKEY_LOCAL_MACHINE, kKeyPath); }, -1,
       "the registry has no value DigitalProductId"},
      {"access denied", [] { standin::FailOpen(5); }, -1, "access to the registry was denied"},
      {"other registry error",
       [] {
         SetProductId(REG_BINARY, Version3(164));
         standin::FailSizeQuery(1018);
       },
       -1, "the registry could not be read (Windows error 1018)"},
      {"value grew",
       [] {
         SetProductId(REG_BINARY, Version3(164));
         standin::GrowAfterSizeQuery(8);
       },
       -1, "the value grew while it was read"},
      {"REG_SZ value", [] { SetProductId(REG_SZ, Version3(164)); }, -1, "the value is not binary"},
      {"empty value", [] { SetProductId(REG_BINARY, {}); }, -1, "the value is empty"},
      {"no memory for the value", [] { SetProductId(REG_BINARY, Version3(164)); }, 0, "no memory for the value"},
      {"no memory for the key", [] { SetProductId(REG_BINARY, Version3(164)); }, 1, "no memory"},
      {"version 3, too short", [] { SetProductId(REG_BINARY, Version3(66)); }, -1,
       "the value is too short for its layout (66 bytes, at least 67 needed)"},
      {"other version, too short", [] { SetProductId(REG_BINARY, ProductIdBlob(4, 822, 808, KeyField{})); }, -1,
       "the value is too short for its layout (822 bytes, at least 823 needed)"},
      {"zero word at bytes 8 to 11",
       [] {
         std::vector<std::uint8_t> bytes = Version3(164);
         std::memset(&bytes[8], 0, 4);
         SetProductId(REG_BINARY, bytes);
       },
       -1, "the value holds no product id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::ResetRegistry();
    c.arrange();
    if (c.granted >= 0) controlled_storage::RunOutAfter(c.granted);
    const ProgramRun run = RunProgram();
    controlled_storage::Unlimited();

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, u"\n");
    EXPECT_EQ(run.errors, NoKey(c.reason));
  }
}

// A key field of zeros, as when the key was removed from the registry, is
// no key, whatever its layout, flag and build; and since the license is
// still wanted, the notes say where it may be.
TEST_F(ConsoleEntryTest, ABlankKeyIsNoKey) {
  KeyField flagged{};
  flagged[14] = N_FLAG;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> value;
    DWORD systemBuild;
    void (*firmware)();
    std::string notes;
    int status;  // 0 when the firmware's key was printed
  };
  const std::string digital =
      "dpid2key: the firmware holds no key, so the license is most likely digital (tied to this PC's hardware): "
      "reinstalling the same edition on this PC needs no key\n";
  const Case cases[] = {
      {"at 52, no N rule", ProductIdBlob(3, 164, 52, KeyField{}), 7601, [] { standin::FailFirmware(ERROR_NOT_FOUND); },
       digital, 1},
      {"at 52, the N flag", ProductIdBlob(3, 164, 52, flagged), 7601, [] { standin::FailFirmware(ERROR_NOT_FOUND); },
       digital, 1},
      {"at 808, the N rule of the build", ProductIdBlob(4, 1272, 808, KeyField{}), 19045,
       [] { standin::FailFirmware(ERROR_NOT_FOUND); }, digital, 1},
      {"at 808, the N flag, a key in the firmware", ProductIdBlob(4, 1272, 808, flagged), 19045,
       [] { SetFirmwareKey(kFirmwareKey); }, "dpid2key: the firmware holds a key: " + kFirmwareKey + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetProductId(REG_BINARY, c.value);
    standin::SetSystemBuild(c.systemBuild);
    c.firmware();
    const ProgramRun run = RunProgram();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, u"\n");
    EXPECT_EQ(run.errors, NoKey("the value's key is blank (all zeros): the key may have been removed from the "
                                "registry") +
                              Wide(c.notes));
  }
}

}  // namespace
