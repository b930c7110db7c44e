// The command line of both programs: what each takes and refuses, the
// Windows program's slashes and case among them, and the offline program's
// --firmware=FILE, --partition=N and --key-file=FILE.
#include "report/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr OptionSet kWindows{true, true, true, false, false, false};
constexpr OptionSet kOffline{false, true, true, true, true, true};

struct Parsed {
  bool usageError;
  bool help;
  bool version;
  OutputForm form;
  bool firmware;
  std::string firmwareFile;  // "" for none
  std::string path;          // "" for none
};

// The options of `arguments` (those after the program's name), whose texts
// point into `words`, which keeps them.
Options<char> ParseKept(const std::vector<std::string>& arguments, const OptionSet& set,
                        std::vector<std::string>& words) {
  words = arguments;
  words.insert(words.begin(), "program");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), set);
}

Parsed Parse(const std::vector<std::string>& arguments, const OptionSet& set) {
  std::vector<std::string> words;
  const Options<char> o = ParseKept(arguments, set, words);
  return {o.usageError,        o.help, o.version, o.form, o.firmware, o.firmwareFile ? o.firmwareFile : "",
          o.path ? o.path : ""};
}

void ExpectParsed(const Parsed& got, const Parsed& want) {
  EXPECT_EQ(got.usageError, want.usageError);
  EXPECT_EQ(got.help, want.help);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.form, want.form);
  EXPECT_EQ(got.firmware, want.firmware);
  EXPECT_EQ(got.firmwareFile, want.firmwareFile);
  EXPECT_EQ(got.path, want.path);
}

constexpr OutputForm kLine = OutputForm::kLine;
constexpr OutputForm kAll = OutputForm::kAll;
constexpr OutputForm kJson = OutputForm::kJson;
const Parsed kError{true, false, false, kLine, false, "", ""};

TEST(OptionsTest, TheWindowsProgram) {
  struct Case {
    std::vector<std::string> arguments;
    Parsed expected;
  };
  const Case cases[] = {
      {{}, {false, false, false, kLine, false, "", ""}},
      {{"--all"}, {false, false, false, kAll, false, "", ""}},
      {{"--json"}, {false, false, false, kJson, false, "", ""}},
      {{"/all"}, {false, false, false, kAll, false, "", ""}},
      {{"/ALL"}, {false, false, false, kAll, false, "", ""}},
      {{"/Json"}, {false, false, false, kJson, false, "", ""}},
      {{"--all", "--all"}, {false, false, false, kAll, false, "", ""}},
      {{"--help"}, {false, true, false, kLine, false, "", ""}},
      {{"/?"}, {false, true, false, kLine, false, "", ""}},
      {{"--version"}, {false, false, true, kLine, false, "", ""}},
      {{"--all", "--json"}, {true, false, false, kJson, false, "", ""}},
      {{"/all", "/json"}, {true, false, false, kJson, false, "", ""}},
      {{"--ALL"}, kError},
      {{"-all"}, kError},
      {{"/a"}, kError},
      {{"--help", "--all"}, {true, false, false, kAll, false, "", ""}},
      {{"--version", "x"}, {true, false, false, kLine, false, "", "x"}},
      {{"C:\\"}, {false, false, false, kLine, false, "", "C:\\"}},
      {{"D:\\", "--json"}, {false, false, false, kJson, false, "", "D:\\"}},
      {{"C:\\", "D:\\"}, {true, false, false, kLine, false, "", "C:\\"}},
      {{"--firmware", "D:\\"}, {false, false, false, kLine, true, "", "D:\\"}},
      {{"/FIRMWARE", "/all", "D:\\"}, {false, false, false, kAll, true, "", "D:\\"}},
      {{"--firmware=msdm.dat"}, kError},
      {{""}, {false, false, false, kLine, false, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    ExpectParsed(Parse(c.arguments, kWindows), c.expected);
  }
}

TEST(OptionsTest, TheOfflineProgram) {
  struct Case {
    std::vector<std::string> arguments;
    Parsed expected;
  };
  const Case cases[] = {
      {{"/mnt/windows"}, {false, false, false, kLine, false, "", "/mnt/windows"}},
      {{"--all", "/mnt/w"}, {false, false, false, kAll, false, "", "/mnt/w"}},
      {{"/mnt/w", "--json"}, {false, false, false, kJson, false, "", "/mnt/w"}},
      {{"--firmware"}, {false, false, false, kLine, true, "", ""}},
      {{"--firmware=msdm.dat"}, {false, false, false, kLine, true, "msdm.dat", ""}},
      {{"--firmware", "/mnt/w", "--all"}, {false, false, false, kAll, true, "", "/mnt/w"}},
      {{"--firmware="}, kError},
      {{"--firmwares"}, kError},
      {{"/all"}, {false, false, false, kLine, false, "", "/all"}},
      {{"a", "b"}, {true, false, false, kLine, false, "", "a"}},
      {{"-"}, kError},
      {{"-h"}, kError},
      {{"/?"}, {false, false, false, kLine, false, "", "/?"}},
      {{"/firmware"}, {false, false, false, kLine, false, "", "/firmware"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    ExpectParsed(Parse(c.arguments, kOffline), c.expected);
  }
}

// --partition=N picks a partition of a disk: the offline program's alone,
// a number from 1 to 999, given once.
TEST(OptionsTest, ThePartitionOfADisk) {
  struct Case {
    std::vector<std::string> arguments;
    const OptionSet* set;
    bool usageError;
    unsigned partition;
  };
  const Case cases[] = {
      {{"--partition=3", "/dev/sda"}, &kOffline, false, 3},
      {{"/dev/nvme0n1", "--all", "--partition=128"}, &kOffline, false, 128},
      {{"--partition=999", "disk.img"}, &kOffline, false, 999},
      {{"--partition=0", "disk.img"}, &kOffline, true, 0},
      {{"--partition=1000", "disk.img"}, &kOffline, true, 0},
      {{"--partition=", "disk.img"}, &kOffline, true, 0},
      {{"--partition=3a", "disk.img"}, &kOffline, true, 0},
      {{"--partition=-3", "disk.img"}, &kOffline, true, 0},
      {{"--partition", "3", "disk.img"}, &kOffline, true, 0},
      {{"--partition=3", "--partition=4", "disk.img"}, &kOffline, true, 3},
      {{"--partition=3", "D:\\"}, &kWindows, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> words;
    const Options<char> options = ParseKept(c.arguments, *c.set, words);
    EXPECT_EQ(options.usageError, c.usageError);
    EXPECT_EQ(options.partition, c.partition);
  }
}

// --key-file=FILE names a BitLocker partition's key file, "-" standard
// input: the offline program's alone, given once, never the secret itself.
TEST(OptionsTest, TheKeyFileOfAnEncryptedPartition) {
  struct Case {
    std::vector<std::string> arguments;
    const OptionSet* set;
    bool usageError;
    std::string keyFile;  // "" for none
  };
  const Case cases[] = {
      {{"--key-file=key.txt", "/dev/sda"}, &kOffline, false, "key.txt"},
      {{"/dev/sda", "--all", "--key-file=-"}, &kOffline, false, "-"},
      {{"--key-file=", "/dev/sda"}, &kOffline, true, ""},
      {{"--key-file", "key.txt", "/dev/sda"}, &kOffline, true, ""},
      {{"--key-file=a", "--key-file=b", "/dev/sda"}, &kOffline, true, "a"},
      {{"--key-file=key.txt", "D:\\"}, &kWindows, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> words;
    const Options<char> options = ParseKept(c.arguments, *c.set, words);
    EXPECT_EQ(options.usageError, c.usageError);
    EXPECT_EQ(options.keyFile != nullptr ? options.keyFile : "", c.keyFile);
  }
}

}  // namespace
