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
//
// In the README's section "BitLocker", a disk stands for the sample's disk
// with its Windows partition encrypted by tests/bitlocker's writer (a TPM
// and the recovery key the README shows), --key-file=FILE for the file of
// that name beside it (the recovery key's .TXT, as the writer saves and
// names it), and standard input is a
// terminal (a pseudo-terminal): once the program has turned its echo off
// to ask, the recovery key is typed. What it prints then is as a terminal
// shows it: the prompt on its line, ended where Enter was pressed (its
// trailing blank, before the cursor, is not written), standard output, and
// the rest of standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
// The recovery key of the sample's BitLocker volume, which the README
// shows, and the seed of the writer that gives its volume the ID the
// README shows.
constexpr char kRecoveryKey[] = "482361-096899-545028-333564-147268-608179-222673-039006";
constexpr char kBitLockerSeed[] = "2024";
constexpr char kBitLockerSection[] = "### BitLocker";

struct Example {
  int line;                        // in README.md, from 1
  std::vector<std::string> words;  // the arguments after the program's name
  std::string printed;             // each line with its line feed
  bool bitlocker;                  // in the section "BitLocker"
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
  bool bitlocker = false;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.rfind("#", 0) == 0) bitlocker = line == kBitLockerSection;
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
    examples.push_back({number, words, "", bitlocker});
    open = &examples.back();
  }
  return examples;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A disk as Windows lays one out, at `path`: EFI system, Microsoft
// reserved, and `volume` as Windows on partition 3, at 3 MiB.
void WriteDisk(const fs::path& path, const std::vector<std::uint8_t>& volume) {
  const std::uint64_t sectors = (volume.size() + (1u << 20)) / 512;
  WriteBytes(path, std::vector<std::uint8_t>((3u << 20) + sectors * 512 + (2u << 20), 0));
  MustRun("printf 'label: gpt\\nstart=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
          "start=4096, size=2048, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\nstart=6144, size=" +
          std::to_string(sectors) + ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " + path.string());
  Patch(path, 6144 * 512, volume);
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
    // Free space for BitLocker's three copies of its metadata and the
    // first sectors it moves, in clusters of 512 bytes.
    layout.room = 3 * 2 * 128 + 64;
    const std::vector<std::uint8_t> volume = BuildNtfsVolume(layout);
    partition_ = top / "partition.img";
    WriteBytes(partition_, volume);
    disk_ = top / "disk.img";
    WriteDisk(disk_, volume);
    table_ = top / "MSDM";
    WriteBytes(table_, MsdmTable(kFirmwareKey, kFirmwareMaker));

    // The same volume encrypted as a PC's Windows is, by its TPM, with a
    // recovery key; the writer's .TXT of that key beside it.
    const fs::path encrypted = top / "bitlocker" / "volume.img";
    fs::create_directories(encrypted.parent_path());
    const std::string said = Shell(std::string(MAKE_BITLOCKER_VOLUME) + " --tpm --recovery-password=" + kRecoveryKey +
                                   " --recovery-key-file --seed=" + kBitLockerSeed + " " + partition_.string() + " " +
                                   encrypted.string());
    std::smatch file;
    static const std::regex kKeyFile("recovery-key-file \\S+ ([^\\n]+)\\n");
    EXPECT_TRUE(std::regex_search(said, file, kKeyFile)) << "the writer said: " << said;
    if (!file.empty()) keyFile_ = file[1].str();  // beside the volume, as the writer names it
    bitlockerDisk_ = top / "bitlocker-disk.img";
    WriteDisk(bitlockerDisk_, FileBytes(encrypted));
  }

  // What the README's PATH stands for here, in the section "BitLocker"
  // when `bitlocker`.
  std::string For(const std::string& path, bool bitlocker) const {
    if (EndsWith(path, "SOFTWARE")) return hive_.string();
    static const std::regex kPartition("/dev/(mapper/.+|nvme[0-9]+n[0-9]+p[0-9]+|sd[a-z]+[0-9]+)");
    if (std::regex_match(path, kPartition)) return partition_.string();
    if (path.rfind("/dev/", 0) == 0 || EndsWith(path, ".vhdx") || EndsWith(path, ".vhd") || EndsWith(path, ".raw") ||
        EndsWith(path, ".img")) {
      return bitlocker ? bitlockerDisk_.string() : disk_.string();
    }
    return root_.string();
  }

  const fs::path& Table() const { return table_; }
  const fs::path& KeyFile() const { return keyFile_; }

 private:
  TempFolder folder_;
  fs::path hive_, root_, partition_, disk_, table_, bitlockerDisk_, keyFile_;
};

// A terminal for the program's standard input, on which `secret` is typed
// once the program has turned the echo off to ask for it: the bytes its
// standard error (`err`) held then are the prompt.
class Terminal {
 public:
  Terminal(std::FILE* err, const std::string& secret) {
    EXPECT_EQ(openpty(&leader_, &follower_, nullptr, nullptr, nullptr), 0);
    typist_ = std::thread([this, err, secret] {
      while (!done_) {
        termios settings{};
        if (tcgetattr(follower_, &settings) == 0 && (settings.c_lflag & ECHO) == 0) {
          struct stat status {};
          if (fstat(fileno(err), &status) == 0) prompt_ = static_cast<std::size_t>(status.st_size);
          const std::string line = secret + "\n";
          EXPECT_EQ(write(leader_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
          typed_ = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  ~Terminal() {
    Stop();
    close(leader_);
    close(follower_);
  }

  int Input() const { return follower_; }

  // What a terminal shows of `out` and `err` once the program has ended.
  std::string Shown(const std::string& out, const std::string& err) {
    Stop();
    if (!typed_) return out + err;
    std::string prompt = err.substr(0, prompt_);
    while (!prompt.empty() && prompt.back() == ' ') prompt.pop_back();
    return prompt + "\n" + out + err.substr(prompt_);
  }

 private:
  void Stop() {
    done_ = true;
    if (typist_.joinable()) typist_.join();
  }

  int leader_ = -1;
  int follower_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<bool> typed_{false};
  std::size_t prompt_ = 0;
  std::thread typist_;
};

TEST(ReadmeTest, EveryExampleOfTheOfflineProgramIsWhatItPrints) {
  std::ifstream file(README_PATH);
  ASSERT_TRUE(file) << README_PATH;
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<Example> examples = Examples(readme);
  ASSERT_FALSE(examples.empty()) << "no example of dpid2key-offline found in " << README_PATH;

  // The README shows the recovery key that opens its BitLocker examples.
  EXPECT_NE(readme.find(kRecoveryKey), std::string::npos) << "README.md does not show " << kRecoveryKey;

  const Sample sample;
  int bitlockerExamples = 0;
  for (const Example& example : examples) {
    SCOPED_TRACE("README.md:" + std::to_string(example.line));
    std::vector<std::string> arguments{"dpid2key-offline"};
    for (const std::string& word : example.words) {
      if (word.rfind("--firmware=", 0) == 0) {
        arguments.push_back("--firmware=" + sample.Table().string());
      } else if (word.rfind("--key-file=", 0) == 0) {
        // The file the README names is the one the writer saved.
        const fs::path named = sample.KeyFile().parent_path() / word.substr(std::strlen("--key-file="));
        EXPECT_TRUE(fs::exists(named)) << named << ": the writer saved " << sample.KeyFile();
        arguments.push_back("--key-file=" + named.string());
      } else if (word.rfind("--", 0) == 0) {
        arguments.push_back(word);
      } else {
        arguments.push_back(sample.For(word, example.bitlocker));
      }
    }
    bitlockerExamples += example.bitlocker ? 1 : 0;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    Terminal terminal(err, kRecoveryKey);
    // What it prints is the example; its status is the exit table's
    // (agreement_test.cpp).
    static_cast<void>(RunOffline(static_cast<int>(arguments.size()), argv.data(), out, err, sample.Table().c_str(),
                                 example.bitlocker ? terminal.Input() : 0));
    const std::string printedOut = TextOfAndClose(out);
    const std::string printedErr = TextOfAndClose(err);
    EXPECT_EQ(terminal.Shown(printedOut, printedErr), example.printed);
  }
  EXPECT_GT(bitlockerExamples, 0) << "README.md's section \"BitLocker\" shows no example of dpid2key-offline";
}

}  // namespace
