// The README's examples of the offline program, each run on the sample
// installation (sample_installation.h). An example is a line
// "$ [sudo] [./]dpid2key-offline ARGUMENTS" of an indented block, and what
// it prints is the block's lines after it, up to the next "$ " or the
// block's end: standard output, then standard error, as a terminal shows
// them. Its PATH stands for the sample as what the PATH names: a hive file
// (it ends in SOFTWARE), a partition (/dev/mapper/NAME, /dev/nvme0n1p3,
// /dev/sda3), a whole disk or a disk image (another /dev/ name, a .vhdx,
// .vhd, .raw or .img), or else a folder that holds the installation. The
// firmware that --firmware or --firmware=FILE reads holds the key the
// README shows for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "disk_tools.h"
#include "file_text.h"
#include "msdm_table.h"
#include "ntfs_volume_builder.h"
#include "offline.h"
#include "sample_installation.h"

namespace {

namespace fs = std::filesystem;

// The firmware's key and maker in the README's examples.
constexpr char kFirmwareKey[] = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";
constexpr char kFirmwareMaker[] = "LENOVO";

struct Example {
  int line;                        // in README.md, from 1
  std::vector<std::string> words;  // the arguments after the program's name
  std::string printed;             // each line with its line feed
};

// The words of `command` as a shell splits them, for the quoting the
// README uses: double quotes around a word with spaces.
std::vector<std::string> Words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (const char c : command) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

std::vector<Example> Examples(const std::string& readme) {
  std::vector<Example> examples;
  std::istringstream lines(readme);
  std::string line;
  Example* open = nullptr;  // the example whose printed lines follow
  for (int number = 1; std::getline(lines, line); ++number) {
    const bool inBlock = line.rfind("    ", 0) == 0;
    if (!inBlock) {
      open = nullptr;
      continue;
    }
    const std::string text = line.substr(4);
    if (text.rfind("$ ", 0) != 0) {
      if (open != nullptr) open->printed += text + "\n";
      continue;
    }
    open = nullptr;
    std::vector<std::string> words = Words(text.substr(2));
    if (!words.empty() && words[0] == "sudo") words.erase(words.begin());
    if (words.empty() || (words[0] != "./dpid2key-offline" && words[0] != "dpid2key-offline")) continue;
    words.erase(words.begin());
    examples.push_back({number, words, ""});
    open = &examples.back();
  }
  return examples;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The sample in each form a PATH of the README can name.
class Sample {
 public:
  Sample() {
    const fs::path top = folder_.Path();
    hive_ = top / "SOFTWARE";
    WriteBytes(hive_, SampleHive());
    root_ = top / "root";
    fs::create_directories(root_ / "Windows/System32/config");
    WriteBytes(root_ / "Windows/System32/config/SOFTWARE", SampleHive());
    NtfsLayout layout;
    layout.hive = SampleHive();
    const std::vector<std::uint8_t> volume = BuildNtfsVolume(layout);
    partition_ = top / "partition.img";
    WriteBytes(partition_, volume);
    // A disk as Windows lays one out: EFI system, Microsoft reserved, and
    // Windows on partition 3, at 3 MiB.
    const std::uint64_t sectors = (volume.size() + (1u << 20)) / 512;
    disk_ = top / "disk.img";
    WriteBytes(disk_, std::vector<std::uint8_t>((3u << 20) + sectors * 512 + (2u << 20), 0));
    MustRun("printf 'label: gpt\\nstart=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
            "start=4096, size=2048, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\nstart=6144, size=" +
            std::to_string(sectors) + ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
            disk_.string());
    Patch(disk_, 6144 * 512, volume);
    table_ = top / "MSDM";
    WriteBytes(table_, MsdmTable(kFirmwareKey, kFirmwareMaker));
  }

  // What the README's PATH stands for here.
  std::string For(const std::string& path) const {
    if (EndsWith(path, "SOFTWARE")) return hive_.string();
    static const std::regex kPartition("/dev/(mapper/.+|nvme[0-9]+n[0-9]+p[0-9]+|sd[a-z]+[0-9]+)");
    if (std::regex_match(path, kPartition)) return partition_.string();
    if (path.rfind("/dev/", 0) == 0 || EndsWith(path, ".vhdx") || EndsWith(path, ".vhd") || EndsWith(path, ".raw") ||
        EndsWith(path, ".img")) {
      return disk_.string();
    }
    return root_.string();
  }

  const fs::path& Table() const { return table_; }

 private:
  TempFolder folder_;
  fs::path hive_, root_, partition_, disk_, table_;
};

TEST(ReadmeTest, EveryExampleOfTheOfflineProgramIsWhatItPrints) {
  std::ifstream file(README_PATH);
  ASSERT_TRUE(file) << README_PATH;
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<Example> examples = Examples(readme);
  ASSERT_FALSE(examples.empty()) << "no example of dpid2key-offline found in " << README_PATH;

  const Sample sample;
  for (const Example& example : examples) {
    SCOPED_TRACE("README.md:" + std::to_string(example.line));
    std::vector<std::string> arguments{"dpid2key-offline"};
    for (const std::string& word : example.words) {
      if (word.rfind("--firmware=", 0) == 0) {
        arguments.push_back("--firmware=" + sample.Table().string());
      } else if (word.rfind("--", 0) == 0) {
        arguments.push_back(word);
      } else {
        arguments.push_back(sample.For(word));
      }
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    // What it prints is the example; its status is the exit table's
    // (agreement_test.cpp).
    static_cast<void>(RunOffline(static_cast<int>(arguments.size()), argv.data(), out, err, sample.Table().c_str()));
    const std::string printed = TextOfAndClose(out) + TextOfAndClose(err);
    EXPECT_EQ(printed, example.printed);
  }
}

}  // namespace
