#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controlled_storage.h"
#include "key_field.h"
#include "standin.h"

namespace {

const std::u16string kKeyPath = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::string kKey = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";

struct ProgramRun {
  int status;
  std::u16string output;
  std::u16string errors;
};

ProgramRun RunProgram(std::vector<std::u16string> arguments = {u"dpid2key.exe"}) {
  std::vector<WideChar*> argv;
  for (std::u16string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  WideChar* envp[] = {nullptr};
  standin::ClearConsole();
  const int status = wmain(static_cast<int>(arguments.size()), argv.data(), envp);
  return {status, standin::Output(), standin::Errors()};
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string NoKey(const std::string& reason) { return Wide("dpid2key: no product key: " + reason + "\n"); }

void SetProductId(DWORD type, const std::vector<std::uint8_t>& bytes) {
  standin::SetValue(HKEY_LOCAL_MACHINE, kKeyPath, u"DigitalProductId", type, bytes);
}

std::vector<std::uint8_t> Version3(std::size_t size) { return ProductIdBlob(3, size, 52, EncodeKeyField(kKey)); }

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
  SetProductId(REG_BINARY, ProductIdBlob(3, 164, 52, EncodeKeyField("BBBBB-BBBBB-BBBBB-BBBBB-BBBBB")));
  standin::SetSystemBuild(19045);
  EXPECT_EQ(RunProgram().output, u"NBBBB-BBBBB-BBBBB-BBBBB-BBBBB\n");
  EXPECT_EQ(standin::VersionQueries(), 1);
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
      {"key missing", [] {}, -1, "registry error 2 (the key or value does not exist)"},
      {"value missing", [] { standin::AddKey(HKEY_LOCAL_MACHINE, kKeyPath); }, -1,
       "registry error 2 (the key or value does not exist)"},
      {"access denied", [] { standin::FailOpen(5); }, -1, "registry error 5 (access denied)"},
      {"other registry error", [] { SetProductId(REG_BINARY, Version3(164)); standin::FailSizeQuery(1018); }, -1,
       "registry error 1018"},
      {"value grew", [] { SetProductId(REG_BINARY, Version3(164)); standin::GrowAfterSizeQuery(8); }, -1,
       "registry error 234 (the value grew while it was read)"},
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
       -1,
       "the value holds no product id"},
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

}  // namespace
