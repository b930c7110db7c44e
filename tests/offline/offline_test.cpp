// dpid2key-offline run through RunOffline on hives, folders, logs and key
// tables made for each case: what it prints and its exit status in every
// form, and that it never waits on a special file or changes a hive.
#include "offline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "file_text.h"
#include "hive_log_writer.h"
#include "hivex_hive_writer.h"
#include "json_check.h"
#include "key_field.h"
#include "msdm_table.h"
#include "software_hive.h"

namespace {

namespace fs = std::filesystem;

const std::string kKey = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";
const std::string kNKey = "RF6NJ-7299F-63MVX-GGP2G-G8VMC";
const std::string kNKeyAsPlain = "FRF6J-7299F-63MVX-GGP2G-G8VMC";  // its field read without the N rule

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Where the machine's own key table would be, for the runs that do not set one.
const char kNoMachineTable[] = "/nonexistent/dpid2key-test/MSDM";

Outcome RunProgram(std::vector<std::string> arguments, const std::string& machineTable = kNoMachineTable) {
  arguments.insert(arguments.begin(), "dpid2key-offline");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = RunOffline(static_cast<int>(arguments.size()), argv.data(), out, err, machineTable.c_str());
  return {status, TextOfAndClose(out), TextOfAndClose(err)};
}

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

HiveContents::Value Binary(const std::vector<std::uint8_t>& bytes) { return {3, bytes}; }

std::vector<std::uint8_t> Version3(const std::string& key, bool flag = true) {
  KeyField field = EncodeKeyField(key);
  if (!flag) field[14] &= 0xF7;
  return ProductIdBlob(3, 164, 52, field);
}

Outcome KeyLine(const std::string& key) { return {0, key + "\n", ""}; }
// A source that was read and holds no key: an empty line, and why.
Outcome NoKey(const std::string& reason) { return {1, "\n", "dpid2key-offline: no product key: " + reason + "\n"}; }

class OfflineTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dpid2key-offline-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Hive(const HiveContents& contents, const std::string& name = "SOFTWARE") {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    WriteHivexHive(path, contents);
    return path;
  }

  Outcome CannotServe(const fs::path& path, const std::string& reason) {
    return {2, "", "dpid2key-offline: " + path.string() + ": " + reason + "\n"};
  }

  fs::path dir_;
};

void ExpectOutcome(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
}

// A run of the program in a table of cases: its arguments, the machine's
// own key table, and what it must give.
struct RunCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string machineTable;
  Outcome expected;
};

TEST_F(OfflineTest, ReadsTheKeyWithTheInstallationsBuild) {
  struct Case {
    const char* name;
    HiveContents contents;
    Outcome expected;
  };
  const Case cases[] = {
      {"N flag, no build", {true, Binary(Version3(kNKey)), std::nullopt, std::nullopt}, KeyLine(kNKey)},
      {"no flag, no build: the flag alone decides",
       {true, Binary(Version3(kNKey, false)), std::nullopt, std::nullopt},
       KeyLine(kNKeyAsPlain)},
      {"no flag, build 7601", {true, Binary(Version3(kNKey, false)), "7601", std::nullopt}, KeyLine(kNKeyAsPlain)},
      {"no flag, build 7602", {true, Binary(Version3(kNKey, false)), "7602", std::nullopt}, KeyLine(kNKey)},
      {"no flag, build 19045", {true, Binary(Version3(kNKey, false)), "19045", "19045"}, KeyLine(kNKey)},
      {"CurrentBuildNumber only", {true, Binary(Version3(kNKey, false)), std::nullopt, "9600"}, KeyLine(kNKey)},
      {"CurrentBuild wins", {true, Binary(Version3(kNKey, false)), "7600", "9600"}, KeyLine(kNKeyAsPlain)},
      {"CurrentBuild not a number", {true, Binary(Version3(kNKey, false)), "10.0", "9600"}, KeyLine(kNKey)},
      {"neither a number", {true, Binary(Version3(kNKey, false)), "ten", "x1"}, KeyLine(kNKeyAsPlain)},
      {"build beyond any Windows",
       {true, Binary(Version3(kNKey, false)), "99999", std::nullopt},
       KeyLine(kNKeyAsPlain)},
      {"no flag, plain key, build 7601", {true, Binary(Version3(kKey)), "7601", std::nullopt}, KeyLine(kKey)},
      {"key at 808",
       {true, Binary(ProductIdBlob(4, 1272, 808, EncodeKeyField(kKey))), "7601", std::nullopt},
       KeyLine(kKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(RunProgram({Hive(c.contents).string()}), c.expected);
  }
}

TEST_F(OfflineTest, SaysWhyAReadableInstallationHasNoKey) {
  std::vector<std::uint8_t> zeroWord = Version3(kKey);
  std::memset(&zeroWord[8], 0, 4);
  KeyField flagged{};
  flagged[14] = 0x08;
  const std::string kBlank = "the value's key is blank (all zeros): the key may have been removed from the registry";
  struct Case {
    const char* name;
    HiveContents contents;
    std::string reason;
  };
  const Case cases[] = {
      {"no value", {true, std::nullopt, "19045", std::nullopt}, "the registry has no value DigitalProductId"},
      {"no CurrentVersion key",
       {false, std::nullopt, std::nullopt, std::nullopt},
       "the hive has no key Microsoft\\Windows NT\\CurrentVersion: is it the SOFTWARE hive?"},
      {"REG_SZ value",
       {true, HiveContents::Value{1, RegSz(kKey)}, std::nullopt, std::nullopt},
       "the value is not binary"},
      {"empty value", {true, Binary({}), std::nullopt, std::nullopt}, "the value is empty"},
      {"too short",
       {true, Binary(ProductIdBlob(3, 66, 52, EncodeKeyField(kKey))), std::nullopt, std::nullopt},
       "the value is too short for its layout (66 bytes, at least 67 needed)"},
      {"zero word", {true, Binary(zeroWord), std::nullopt, std::nullopt}, "the value holds no product id"},
      {"a blank key", {true, Binary(ProductIdBlob(3, 164, 52, KeyField{})), "7601", std::nullopt}, kBlank},
      {"a blank key with the N flag", {true, Binary(ProductIdBlob(3, 164, 52, flagged)), "7601", std::nullopt}, kBlank},
      {"a blank key at 808, the N rule of the build",
       {true, Binary(ProductIdBlob(4, 1272, 808, KeyField{})), "19045", std::nullopt},
       kBlank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome expected = NoKey(c.reason);
    // A blank key leaves the user looking for the license, as a public key does.
    if (c.reason == kBlank) {
      expected.err +=
          "dpid2key-offline: the license may be in the firmware of the PC this installation ran on: run "
          "dpid2key-offline --firmware on that PC\n";
    }
    ExpectOutcome(RunProgram({Hive(c.contents).string()}), expected);
  }
}

TEST_F(OfflineTest, FindsTheHiveInAnInstallationWhateverTheCase) {
  const HiveContents contents{true, Binary(Version3(kKey)), "7601", std::nullopt};
  for (const char* layout : {"a/Windows/System32/config/SOFTWARE", "b/WINDOWS/system32/Config/software",
                             "c/windows/System32/CONFIG/Software"}) {
    SCOPED_TRACE(layout);
    const fs::path hive = Hive(contents, layout);
    const fs::path root = dir_ / std::string(layout).substr(0, 1);
    ExpectOutcome(RunProgram({root.string()}), KeyLine(kKey));
    ExpectOutcome(RunProgram({root.string() + "/"}), KeyLine(kKey));
  }
}

TEST_F(OfflineTest, PathsThatCannotServe) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "partial/Windows/System32");
  fs::create_directories(dir_ / "folder-hive/Windows/System32/config/SOFTWARE");
  WriteFile(dir_ / "text", {'h', 'e', 'l', 'l', 'o', '\n'});
  WriteFile(dir_ / "nothing", {});
  const std::vector<std::uint8_t> whole = ReadFile(Hive({true, Binary(Version3(kKey)), std::nullopt, std::nullopt}));
  WriteFile(dir_ / "header-only", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 4096));
  WriteFile(dir_ / "cut", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 5000));
  // The root key is the first record the reader follows; hivex puts it
  // into the first bin, past the end of a file cut after the base block.
  const std::uint32_t root = static_cast<std::uint32_t>(whole[36] | whole[37] << 8 | whole[38] << 16 | whole[39] << 24);
  char rootCell[16];
  std::snprintf(rootCell, sizeof rootCell, "%x", root);
  const std::string headerOnly =
      std::string("damaged hive: the file was cut short before a record at cell 0x") + rootCell;
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  fs::create_directories(dir_ / "looped/Windows/System32");
  fs::create_symlink("config", dir_ / "looped/Windows/System32/config");
  fs::create_symlink(dir_ / "cycle-b", dir_ / "cycle-a");
  fs::create_symlink(dir_ / "cycle-a", dir_ / "cycle-b");
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {dir_ / "missing", "no such file"},
      {dir_ / "text/below", "no such file"},
      {dir_ / "empty", "no Windows installation in this folder"},
      {dir_ / "partial", "no Windows installation in this folder"},
      {dir_ / "folder-hive", "no Windows installation in this folder"},
      {dir_ / "text", "not a registry hive"},
      {dir_ / "nothing", "not a registry hive"},
      {dir_ / "header-only", headerOnly},
      {dir_ / "loop", "too many levels of symbolic links"},
      {dir_ / "cycle-a", "too many levels of symbolic links"},
      {dir_ / "looped", "too many levels of symbolic links"},
      {dir_ / std::string(256, 'n'), "the name is too long"},  // a name of 255 bytes at most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ExpectOutcome(RunProgram({c.path.string()}), CannotServe(c.path, c.reason));
    // The same status in every form.
    ExpectOutcome(RunProgram({"--all", c.path.string()}),
                  {2, "installed  -                              " + c.path.string() + ": " + c.reason + "\n", ""});
    EXPECT_EQ(RunProgram({"--json", c.path.string()}).status, 2);
  }

  // Cut inside the bins: the reason names a cell that the cut left out.
  const Outcome cut = RunProgram({(dir_ / "cut").string()});
  const std::string prefix = CannotServe(dir_ / "cut", "damaged hive: the file was cut short ").err;
  EXPECT_EQ(cut.status, 2);
  EXPECT_EQ(cut.out, "");
  ASSERT_EQ(cut.err.rfind(prefix.substr(0, prefix.size() - 1), 0), 0u) << cut.err;
  const std::size_t at = cut.err.find(" at cell 0x");
  ASSERT_NE(at, std::string::npos) << cut.err;
  const unsigned long cell = std::stoul(cut.err.substr(at + 11), nullptr, 16);
  EXPECT_GT(4096 + cell + 4, 5000u) << cut.err;
}

// An empty PATH names nothing: said as such in every form, never as a
// label left empty ("dpid2key-offline: : no such file").
TEST_F(OfflineTest, AnEmptyPathSaysSo) {
  const RunCase cases[] = {
      {"the default form", {""}, kNoMachineTable, {2, "", "dpid2key-offline: an empty path\n"}},
      {"--all", {"--all", ""}, kNoMachineTable, {2, "installed  -                              an empty path\n", ""}},
      {"--json",
       {"--json", ""},
       kNoMachineTable,
       {2,
        "{\"program\":\"dpid2key-offline\",\"version\":\"" DPID2KEY_VERSION
        "\",\"installed\":{\"error\":\"an empty path\"}}\n",
        ""}},
      {"--partition", {"--partition=2", ""}, kNoMachineTable, {2, "", "dpid2key-offline: an empty path\n"}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(RunProgram(c.arguments, c.machineTable), c.expected);
  }
}

// A FIFO, a device or a socket cannot serve, and is never waited for: each
// run is in a child that an alarm ends if it waits, so that a run that
// blocks fails instead of hanging the tests. The machine's own table is
// read as the kernel shows it, whatever it is, and is not waited for
// either.
TEST_F(OfflineTest, SpecialFilesCannotServeAndAreNeverWaitedFor) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "root/Windows/System32/config");
  ASSERT_EQ(mkfifo((dir_ / "root/Windows/System32/config/SOFTWARE").c_str(), 0600), 0);
  const fs::path socketPath = dir_ / "socket";
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A FIFO that a writer holds open, having written nothing.
  const fs::path held = dir_ / "held";
  ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
  const int writer = open(held.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);

  const RunCase cases[] = {
      {"a FIFO as the hive", {fifo.string()}, kNoMachineTable, CannotServe(fifo, "not a regular file")},
      {"a FIFO as the hive, in --all",
       {"--all", fifo.string()},
       kNoMachineTable,
       {2, "installed  -                              " + fifo.string() + ": not a regular file\n", ""}},
      {"a FIFO as an installation's hive",
       {(dir_ / "root").string()},
       kNoMachineTable,
       CannotServe(dir_ / "root", "not a regular file")},
      {"a character device as the hive",
       {"/dev/null"},
       kNoMachineTable,
       CannotServe("/dev/null", "not a regular file")},
      {"a socket as the hive", {socketPath.string()}, kNoMachineTable, CannotServe(socketPath, "not a regular file")},
      {"a FIFO as a saved table",
       {"--firmware=" + fifo.string()},
       kNoMachineTable,
       CannotServe(fifo, "not a regular file")},
      {"a character device as a saved table",
       {"--firmware=/dev/null"},
       kNoMachineTable,
       CannotServe("/dev/null", "not a regular file")},
      {"the machine's table a FIFO without a writer",
       {"--firmware"},
       fifo.string(),
       NoKey("the key table (MSDM) is too short to hold a key")},
      {"the machine's table a FIFO whose writer writes nothing",
       {"--firmware"},
       held.string(),
       CannotServe(held, "the file cannot be read")},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(channel[0]);
      alarm(10);
      const Outcome outcome = RunProgram(c.arguments, c.machineTable);
      const std::string message = std::to_string(outcome.status) + '\n' + outcome.out + '\0' + outcome.err;
      _exit(write(channel[1], message.data(), message.size()) == static_cast<ssize_t>(message.size()) ? 0 : 101);
    }
    close(channel[1]);
    std::string message;
    char chunk[512];
    for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) > 0;)
      message.append(chunk, static_cast<std::size_t>(n));
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const bool waited = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
    ASSERT_FALSE(waited) << "the run waited on the file";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::size_t line = message.find('\n');
    const std::size_t zero = message.find('\0', line);
    ASSERT_NE(zero, std::string::npos) << message;
    ExpectOutcome({std::stoi(message.substr(0, line)), message.substr(line + 1, zero - line - 1),
                   message.substr(zero + 1)},
                  c.expected);
  }
  close(writer);
  close(listening);
}

// --partition=N picks a partition of a disk; a folder or a hive has none,
// and says so in every form rather than read what it was not asked for.
TEST_F(OfflineTest, APartitionIsPickedOnlyFromADisk) {
  const fs::path hive =
      Hive({true, Binary(Version3(kKey)), "7601", std::nullopt}, "root/Windows/System32/config/SOFTWARE");
  const std::string reason = "not a disk or a disk image, which alone have partitions to pick";
  for (const fs::path& path : {hive, dir_ / "root"}) {
    SCOPED_TRACE(path);
    ExpectOutcome(RunProgram({"--partition=2", path.string()}), CannotServe(path, reason));
    const Outcome json = RunProgram({"--json", "--partition=2", path.string()});
    EXPECT_EQ(json.status, 2);
    EXPECT_NE(json.out.find("\"installed\":{\"error\":\"" + path.string() + ": " + reason + "\"}"), std::string::npos)
        << json.out;
  }
  ExpectOutcome(RunProgram({(dir_ / "root").string()}), KeyLine(kKey));
}

// A path too long to leave room for its reason is cut in its middle; the
// reason stays whole, in text and in JSON.
TEST_F(OfflineTest, ALongPathKeepsItsReason) {
  const std::string path = (dir_ / std::string(200, 'a') / std::string(200, 'b') / "SOFTWARE").string();
  const Outcome line = RunProgram({path});
  EXPECT_EQ(line.status, 2);
  const std::string head = "dpid2key-offline: " + path.substr(0, 40);
  EXPECT_EQ(line.err.rfind(head, 0), 0u) << line.err;
  const std::string tail = std::string(40, 'b') + "/SOFTWARE: no such file\n";
  ASSERT_GE(line.err.size(), tail.size());
  EXPECT_EQ(line.err.substr(line.err.size() - tail.size()), tail);
  EXPECT_NE(line.err.find("\xe2\x80\xa6"), std::string::npos) << "no mark where the path was cut";
  EXPECT_LT(line.err.size(), path.size());

  const Outcome json = RunProgram({"--json", path});
  EXPECT_NE(json.out.find("\\u2026"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(std::string(40, 'b') + "/SOFTWARE: no such file\"}"), std::string::npos) << json.out;
  EXPECT_TRUE(IsAsciiJson(json.out));
}

// A key that could not be written is no key printed: a full disk, or a
// closed standard output, in every form; the same for the usage and the
// version.
TEST_F(OfflineTest, AKeyThatCannotBeWrittenIsAFailure) {
  const std::string hive = Hive({true, Binary(Version3(kKey)), "7601", std::nullopt}).string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string what = "key";
  };
  const Case cases[] = {{"the key", {hive}},
                        {"--all", {"--all", hive}},
                        {"--json", {"--json", hive}},
                        {"--help", {"--help"}, "usage"},
                        {"--version", {"--version"}, "version"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "dpid2key-offline");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(RunOffline(argc, argv.data(), full, err, kNoMachineTable), 2);
    std::fclose(full);
    EXPECT_EQ(TextOfAndClose(err), "dpid2key-offline: cannot write the " + c.what + ": no space left on the device\n");

    // A stream whose descriptor is closed, as a standard output closed by the shell is.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* closed = fdopen(fds[1], "w");
    ASSERT_NE(closed, nullptr);
    close(fds[0]);
    close(fds[1]);
    err = std::tmpfile();
    EXPECT_EQ(RunOffline(argc, argv.data(), closed, err, kNoMachineTable), 2);
    std::fclose(closed);
    EXPECT_EQ(TextOfAndClose(err), "dpid2key-offline: cannot write the " + c.what + ": standard output is closed\n");
  }
}

// Root reads whatever it likes, so the check runs as an unprivileged user.
TEST_F(OfflineTest, PermissionDenied) {
  const fs::path hive =
      Hive({true, Binary(Version3(kKey)), std::nullopt, std::nullopt}, "locked/Windows/System32/config/SOFTWARE");
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(hive, fs::perms::none);
  fs::permissions(dir_ / "locked/Windows/System32/config", fs::perms::owner_all);
  const fs::path folder = dir_ / "locked";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    const Outcome file = RunProgram({hive.string()});
    const Outcome installation = RunProgram({folder.string()});
    const bool ok = file.status == 2 && file.err == CannotServe(hive, "permission denied").err &&
                    installation.status == 2 && installation.err == CannotServe(folder, "permission denied").err;
    _exit(ok ? 0 : 101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100: could not drop privileges; 101: not reported as permission denied";
}

TEST_F(OfflineTest, ArgumentsAndOptions) {
  const Outcome help = RunProgram({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: dpid2key-offline ", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  ExpectOutcome(RunProgram({"--version"}), {0, DPID2KEY_VERSION "\n", ""});
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{},
                                                {"--bogus"},
                                                {"-h"},
                                                {"-"},
                                                {"a", "b"},
                                                {"--version", "x"},
                                                {"--all"},
                                                {"--all", "--json", "x"},
                                                {"--firmware="},
                                                {"--help", "x"}}) {
    SCOPED_TRACE(wrong.empty() ? "(none)" : wrong[0]);
    const Outcome outcome = RunProgram(wrong);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "usage: dpid2key-offline [--all | --json] [--firmware[=FILE]] [--partition=N] [--key-file=FILE] [PATH]\ntry "
              "dpid2key-offline --help\n");
  }
}

TEST_F(OfflineTest, NeverChangesTheHive) {
  const fs::path hive = Hive({true, Binary(Version3(kKey)), "19045", std::nullopt});
  const std::vector<std::uint8_t> before = ReadFile(hive);
  const auto modified = fs::last_write_time(hive);
  RunProgram({hive.string()});
  RunProgram({dir_.string()});
  EXPECT_EQ(ReadFile(hive), before);
  EXPECT_EQ(fs::last_write_time(hive), modified);
}

// A table as acpidump prints it without -b: its signature and address, then
// its bytes in hex, 16 a line, with `end` after each line.
std::vector<std::uint8_t> AcpidumpText(const std::vector<std::uint8_t>& table, const std::string& end = "\n") {
  std::string text = "MSDM @ 0x000000007FFB3000" + end;
  for (std::size_t line = 0; line < table.size(); line += 16) {
    char piece[32];
    std::snprintf(piece, sizeof piece, "    %04zX:", line);
    text += piece;
    std::string ascii;
    for (std::size_t i = line; i < line + 16 && i < table.size(); ++i) {
      std::snprintf(piece, sizeof piece, " %02X", table[i]);
      text += piece;
      ascii += table[i] >= 0x20 && table[i] < 0x7F ? static_cast<char>(table[i]) : '.';
    }
    text += "  " + ascii + end;
  }
  return {text.begin(), text.end()};
}

TEST_F(OfflineTest, TheFirmwaresKey) {
  const std::string kFirmwareKey = "RF6NJ-7299F-63MVX-GGP2G-G8VMC";
  const fs::path saved = dir_ / "msdm.dat";
  WriteFile(saved, MsdmTable(kFirmwareKey, "HP"));
  std::vector<std::uint8_t> careless = MsdmTable(kFirmwareKey, "HP");
  careless[9] ^= 0x55;
  WriteFile(dir_ / "careless.dat", careless);
  WriteFile(dir_ / "other.dat", {'F', 'A', 'C', 'P', 0, 0, 0, 0});
  const fs::path machine = dir_ / "sys/MSDM";
  fs::create_directories(machine.parent_path());
  WriteFile(machine, MsdmTable(kKey, "DELL"));
  const std::string missing = (dir_ / "no-such/MSDM").string();
  const std::vector<std::uint8_t> table = MsdmTable(kFirmwareKey, "HP");
  WriteFile(dir_ / "msdm.txt", AcpidumpText(table));
  WriteFile(dir_ / "msdm-crlf.txt", AcpidumpText(table, "\r\n"));
  WriteFile(dir_ / "empty.dat", {});
  WriteFile(dir_ / "header.dat", std::vector<std::uint8_t>(table.begin(), table.begin() + 20));
  WriteFile(dir_ / "cut.dat", std::vector<std::uint8_t>(table.begin(), table.begin() + 60));
  std::vector<std::uint8_t> noKey = table;
  Put32(noKey, 44, 2);  // data of another type than a product key
  FixChecksum(noKey);
  WriteFile(dir_ / "no-key.dat", noKey);
  const fs::path hive = Hive({true, Binary(Version3(kKey)), "7601", std::nullopt});
  fs::create_symlink(dir_ / "loop.dat", dir_ / "loop.dat");
  const std::string acpidump =
      "not a key table (MSDM): it is acpidump's text form, not the table itself: save that with acpidump -b -n "
      "MSDM, which writes msdm.dat";

  const RunCase cases[] = {
      {"a saved table", {"--firmware=" + saved.string()}, missing, KeyLine(kFirmwareKey)},
      {"the machine's table", {"--firmware"}, machine.string(), KeyLine(kKey)},
      {"a careless checksum", {"--firmware=" + (dir_ / "careless.dat").string()}, missing, KeyLine(kFirmwareKey)},
      {"no table on this machine", {"--firmware"}, missing, NoKey("this machine's firmware has no key table (MSDM)")},
      {"no such saved table", {"--firmware=" + missing}, missing, CannotServe(missing, "no such file")},
      {"a saved folder", {"--firmware=" + dir_.string()}, missing, CannotServe(dir_, "a folder, not a table")},
      {"another table",
       {"--firmware=" + (dir_ / "other.dat").string()},
       missing,
       CannotServe(dir_ / "other.dat", "not a key table (MSDM)")},
      {"a hive", {"--firmware=" + hive.string()}, missing, CannotServe(hive, "not a key table (MSDM)")},
      {"acpidump's text form",
       {"--firmware=" + (dir_ / "msdm.txt").string()},
       missing,
       CannotServe(dir_ / "msdm.txt", acpidump)},
      {"acpidump's text form with Windows' line ends",
       {"--firmware=" + (dir_ / "msdm-crlf.txt").string()},
       missing,
       CannotServe(dir_ / "msdm-crlf.txt", acpidump)},
      {"an empty file",
       {"--firmware=" + (dir_ / "empty.dat").string()},
       missing,
       CannotServe(dir_ / "empty.dat", "not a key table (MSDM): it holds 0 bytes")},
      {"a table cut in its header",
       {"--firmware=" + (dir_ / "header.dat").string()},
       missing,
       CannotServe(dir_ / "header.dat",
                   "not a key table (MSDM): it ends after 20 bytes, inside the table's 36-byte header")},
      {"a table cut short",
       {"--firmware=" + (dir_ / "cut.dat").string()},
       missing,
       CannotServe(dir_ / "cut.dat", "not a key table (MSDM): it ends after 60 bytes, inside its 85-byte table")},
      {"a table cut short, in --all",
       {"--all", "--firmware=" + (dir_ / "cut.dat").string()},
       missing,
       {2,
        "firmware   -                              " + (dir_ / "cut.dat").string() +
            ": not a key table (MSDM): it ends after 60 bytes, inside its 85-byte table\n",
        ""}},
      {"a table cut short beside a hive's key, in --json",
       {"--json", hive.string(), "--firmware=" + (dir_ / "cut.dat").string()},
       missing,
       {2,
        "{\"program\":\"dpid2key-offline\",\"version\":\"" DPID2KEY_VERSION "\",\"installed\":{\"key\":\"" + kKey +
            "\",\"known\":null,\"productId\":null,\"build\":7601,\"productName\":\"Windows 10 Pro\","
            "\"editionId\":null,\"version\":null,\"revision\":null,\"installDate\":null,\"recovery\":null,"
            "\"warning\":null},\"firmware\":{\"error\":\"" +
            (dir_ / "cut.dat").string() +
            ": not a key table (MSDM): it ends after 60 bytes, inside its 85-byte table\"}}\n",
        ""}},
      {"a whole table without a product key",
       {"--firmware=" + (dir_ / "no-key.dat").string()},
       missing,
       NoKey("the key table (MSDM) holds no product key")},
      {"a symbolic link to itself",
       {"--firmware=" + (dir_ / "loop.dat").string()},
       missing,
       CannotServe(dir_ / "loop.dat", "too many levels of symbolic links")},
      {"the machine's table, another table",
       {"--firmware"},
       (dir_ / "other.dat").string(),
       NoKey("the table is not a key table (MSDM)")},
      {"the machine's table, cut short",
       {"--firmware"},
       (dir_ / "cut.dat").string(),
       NoKey("the key table's length field claims more bytes than were read")},
      {"the hive's key first", {hive.string(), "--firmware"}, machine.string(), KeyLine(kKey)},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(RunProgram(c.arguments, c.machineTable), c.expected);
  }
}

// The machine's table is root's alone: the error says how to read it.
TEST_F(OfflineTest, TheMachinesTableNeedsRoot) {
  const fs::path machine = dir_ / "MSDM";
  WriteFile(machine, MsdmTable(kKey));
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(machine, fs::perms::owner_read);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    const Outcome outcome = RunProgram({"--firmware"}, machine.string());
    const Outcome expected = CannotServe(machine, "permission denied (only root may read it: run with sudo)");
    _exit(outcome.status == expected.status && outcome.err == expected.err && outcome.out.empty() ? 0 : 101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100: could not drop privileges; 101: not the error that says to use sudo";
}

TEST_F(OfflineTest, NotesAndTheOtherForms) {
  const std::string kDefaultPro = "VK7JG-NPHTM-C97JM-9MPGT-3V66T";
  std::vector<std::uint8_t> value = Version3(kDefaultPro);
  PutProductId(value, "00330-80000-00000-AA123");
  const std::string hive = Hive({true, Binary(value), "22631", std::nullopt}).string();
  const fs::path machine = dir_ / "MSDM";
  WriteFile(machine, MsdmTable(kKey, "DELL"));
  const std::string publicNote =
      "dpid2key-offline: this is the public default installation key of Windows 11 Pro / Windows 10 Pro, not a "
      "license of its own\n";

  // A public key is no license: the status says that none was printed.
  ExpectOutcome(RunProgram({hive}),
                {1, kDefaultPro + "\n",
                 publicNote + "dpid2key-offline: the license may be in the firmware of the PC this installation ran "
                              "on: run dpid2key-offline --firmware on that PC\n"});
  // This machine's firmware, beside a PATH, is the installation's only if
  // it ran here; a table saved to a file is taken for the installation's.
  ExpectOutcome(RunProgram({hive, "--firmware"}, machine.string()),
                {0, kDefaultPro + "\n",
                 publicNote + "dpid2key-offline: this PC's firmware holds another key: " + kKey +
                     ", which is this installation's license only if it ran on this PC\n"});
  ExpectOutcome(RunProgram({"--firmware", hive}, (dir_ / "none").string()),
                {1, kDefaultPro + "\n",
                 publicNote + "dpid2key-offline: this PC's firmware holds no key: if the installation ran on this PC, "
                              "the license is most likely digital (tied to this PC's hardware): reinstalling the same "
                              "edition on this PC needs no key\n"});
  ExpectOutcome(RunProgram({hive, "--firmware=" + machine.string()}),
                {0, kDefaultPro + "\n",
                 publicNote + "dpid2key-offline: the firmware holds another key: " + kKey + "\n"});
  ExpectOutcome(RunProgram({"--firmware"}, machine.string()), KeyLine(kKey));

  ExpectOutcome(RunProgram({"--all", hive, "--firmware"}, machine.string()),
                {0,
                 "installed  " + kDefaultPro +
                     "  Windows 11 Pro (build 22631); public default installation key of Windows 11 Pro / Windows 10 "
                     "Pro, not a license of its own\n"
                     "firmware   " +
                     kKey + "  the firmware's key, not a known public key; OEM id DELL\n",
                 ""});
  ExpectOutcome(RunProgram({"--all", (dir_ / "nothing").string()}),
                {2, "installed  -                              " + (dir_ / "nothing").string() + ": no such file\n",
                 ""});

  const Outcome json = RunProgram({"--json", hive});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\"program\":\"dpid2key-offline\",\"version\":\"" DPID2KEY_VERSION "\",\"installed\":{\"key\":\"" +
                kDefaultPro +
                "\",\"known\":{\"kind\":\"default\",\"editions\":\"Windows 11 Pro / Windows 10 Pro\"},"
                "\"productId\":\"00330-80000-00000-AA123\",\"build\":22631,\"productName\":\"Windows 11 Pro\","
                "\"editionId\":null,\"version\":null,\"revision\":null,\"installDate\":null,\"recovery\":null,"
                "\"warning\":null}}\n");
  EXPECT_EQ(json.err, "");
  const Outcome firmwareJson = RunProgram({"--json", "--firmware"}, (dir_ / "none").string());
  EXPECT_EQ(firmwareJson.status, 1);
  EXPECT_EQ(firmwareJson.out, "{\"program\":\"dpid2key-offline\",\"version\":\"" DPID2KEY_VERSION
                              "\",\"firmware\":{\"error\":\"this machine's firmware has no key table (MSDM)\"}}\n");
  EXPECT_TRUE(IsAsciiJson(firmwareJson.out));
}

// An upgraded installation keeps the one it came from in Windows.old, whose
// key can be a retail key of an earlier Windows: a third source.
TEST_F(OfflineTest, ThePreviousInstallation) {
  Hive({true, Binary(Version3(kKey)), "7601", std::nullopt}, "root/Windows/System32/config/SOFTWARE");
  Hive({true, Binary(Version3(kNKey)), "7601", std::nullopt}, "root/windows.OLD/WINDOWS/system32/Config/software");
  const std::string root = (dir_ / "root").string();

  ExpectOutcome(RunProgram({root}), KeyLine(kKey));
  ExpectOutcome(RunProgram({"--all", root}), {0,
                                              "installed  " + kKey +
                                                  "  Windows 10 Pro (build 7601); not a known public key\n"
                                                  "previous   " +
                                                  kNKey + "  Windows 10 Pro (build 7601); not a known public key\n",
                                              ""});
  const Outcome json = RunProgram({"--json", root});
  EXPECT_NE(json.out.find(",\"previous\":{\"key\":\"" + kNKey + "\","), std::string::npos) << json.out;
  EXPECT_TRUE(IsAsciiJson(json.out));

  // A Windows.old that holds no installation is no source; one whose hive
  // cannot be read says why.
  fs::remove(dir_ / "root/windows.OLD/WINDOWS/system32/Config/software");
  EXPECT_EQ(RunProgram({"--all", root}).out,
            "installed  " + kKey + "  Windows 10 Pro (build 7601); not a known public key\n");
  WriteFile(dir_ / "root/windows.OLD/WINDOWS/system32/Config/software", {'n', 'o', 'p', 'e'});
  EXPECT_EQ(RunProgram({"--all", root}).out, "installed  " + kKey +
                                                 "  Windows 10 Pro (build 7601); not a known public key\n"
                                                 "previous   -                              " +
                                                 (dir_ / "root/windows.OLD/WINDOWS/system32/Config/software").string() +
                                                 ": not a registry hive\n");
}

// A hive that Windows did not finish writing is read as it stands, and
// every form says so.
TEST_F(OfflineTest, ADirtyHiveIsReadWithAWarning) {
  std::vector<std::uint8_t> bytes = ReadFile(Hive({true, Binary(Version3(kKey)), "7601", std::nullopt}));
  bytes[8] = static_cast<std::uint8_t>(bytes[4] + 1);  // the secondary sequence number, behind the primary
  std::uint32_t checksum = 0;
  for (std::size_t at = 0; at < 0x1FC; at += 4) {
    checksum ^= static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
  }
  for (int i = 0; i < 4; ++i) bytes[0x1FC + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
  const fs::path dirty = dir_ / "dirty";
  WriteFile(dirty, bytes);
  const std::string warning = "the hive is dirty and has no logs beside it";

  ExpectOutcome(RunProgram({dirty.string()}), {0, kKey + "\n", "dpid2key-offline: " + warning + "\n"});
  EXPECT_EQ(RunProgram({"--all", dirty.string()}).out,
            "installed  " + kKey + "  Windows 10 Pro (build 7601); not a known public key; warning: " + warning + "\n");
  EXPECT_NE(RunProgram({"--json", dirty.string()}).out.find(",\"warning\":\"" + warning + "\"}"), std::string::npos);
}

// A SOFTWARE hive holding `key`, at build 7601, clean at 1/1.
std::vector<std::uint8_t> RecordHive(const std::string& key) {
  SoftwareLayout layout;
  layout.value = Version3(key);
  layout.currentBuild = "7601";
  return BuildSoftwareHive(layout).file;
}

// Logs beside a dirty hive, as the file system names them: found without
// regard to case as Windows finds them (Latin-1, Greek and Cyrillic too),
// named in the warning as the terminal can show them, a long name cut in
// its middle so that its suffix stays; and a log that cannot be opened is
// named with its reason.
TEST_F(OfflineTest, TheLogsBesideADirtyHive) {
  std::vector<std::uint8_t> primary = RecordHive(kKey);
  SetSequences(primary, 3, 2);
  const std::vector<LogPage> pages =
      WithBytesOf(ChangedPages(RecordHive(kKey), RecordHive(kNKeyAsPlain)), RecordHive(kNKeyAsPlain));
  std::vector<LogEntry> first(4);
  for (std::uint32_t i = 0; i < 4; ++i) {
    first[i].sequence = 2 + i;
    first[i].pages = WithBytesOf(pages, primary);  // the key as it was, written again
  }
  std::vector<LogEntry> second(2);
  for (std::uint32_t i = 0; i < 2; ++i) {
    second[i].sequence = 6 + i;
    second[i].pages = pages;
  }
  const std::vector<std::uint8_t> log1 = NewFormatLog(primary, LogBase(2), first);
  const std::vector<std::uint8_t> log2 = NewFormatLog(primary, LogBase(6), second);
  LogBaseBlock otherHive = LogBase(2);
  otherHive.timestamp = 7;
  const std::vector<std::uint8_t> stranger = NewFormatLog(primary, otherHive, first);
  const std::string stale = ": newer changes to the registry may be missing, and the key shown may be out of date";
  const std::string unused = "the hive is dirty and its logs could not be used: ";
  const std::string longName(70, 'S');
  const std::string cut = std::string(30, 'S') + "\u2026" + std::string(25, 'S');  // of 63 bytes, the start and the end
  struct Case {
    const char* name;
    std::string hive;
    std::vector<std::pair<std::string, const std::vector<std::uint8_t>*>> logs;  // null: a FIFO
    std::string key;
    std::string ending;  // of the --all line, after the facts
  };
  const Case cases[] = {
      {"both logs",
       "SOFTWARE",
       {{"SOFTWARE.LOG1", &log1}, {"SOFTWARE.LOG2", &log2}},
       kNKeyAsPlain,
       "recovered from its logs"},
      {"LOG2 is a FIFO",
       "SOFTWARE",
       {{"SOFTWARE.LOG1", &log1}, {"SOFTWARE.LOG2", nullptr}},
       kKey,
       "recovered from its logs; warning: SOFTWARE.LOG2: not a regular file" + stale},
      {"Latin-1 case",
       "\u00C4RGER",
       {{"\u00E4rger.LOG1", &log1}, {"\u00C4RGER.log2", &log2}},
       kNKeyAsPlain,
       "recovered from its logs"},
      {"Greek case",
       "\u03A3\u039F\u03A6\u03A4",
       {{"\u03C3\u03BF\u03C6\u03C4.LOG1", &log1}, {"\u03C2\u03BF\u03C6\u03C4.LOG2", &log2}},
       kNKeyAsPlain,
       "recovered from its logs"},
      {"Cyrillic case",
       "\u0421\u041E\u0424\u0422",
       {{"\u0441\u043E\u0444\u0442.Log1", &log1}, {"\u0441\u043E\u0444\u0442.LOG2", &log2}},
       kNKeyAsPlain,
       "recovered from its logs"},
      {"control characters in a name",
       "S\x1B[2J\xC2\x9B\xFF",
       {{"S\x1B[2J\xC2\x9B\xFF.LOG1", &stranger}},
       kKey,
       "warning: " + unused + "S?[2J??.LOG1 belongs to another hive"},
      {"long names keep their suffixes",
       longName,
       {{longName + ".LOG1", &stranger}, {longName + ".LOG2", &stranger}},
       kKey,
       "warning: " + unused + cut + ".LOG1 belongs to another hive; " + cut + ".LOG2 belongs to another hive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    WriteFile(folder / c.hive, primary);
    for (const auto& [name, bytes] : c.logs) {
      if (bytes != nullptr) {
        WriteFile(folder / name, *bytes);
      } else {
        ASSERT_EQ(mkfifo((folder / name).c_str(), 0600), 0);
      }
    }
    const Outcome all = RunProgram({"--all", (folder / c.hive).string()});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out,
              "installed  " + c.key + "  Windows 10 Pro (build 7601); not a known public key; " + c.ending + "\n");
  }
}

// A log that may not be read: the key of the log that could be, and a
// warning that names the other and why. Root reads whatever it likes, so
// the run is an unprivileged user's.
TEST_F(OfflineTest, ALogThatMayNotBeReadIsNamed) {
  std::vector<std::uint8_t> primary = RecordHive(kKey);
  SetSequences(primary, 3, 2);
  const std::vector<LogPage> pages =
      WithBytesOf(ChangedPages(RecordHive(kKey), RecordHive(kNKeyAsPlain)), RecordHive(kNKeyAsPlain));
  LogEntry first;
  first.sequence = 2;
  first.pages = WithBytesOf(pages, primary);
  LogEntry second;
  second.sequence = 3;
  second.pages = pages;
  const fs::path folder = dir_ / "denied";
  fs::create_directories(folder);
  WriteFile(folder / "SOFTWARE", primary);
  WriteFile(folder / "SOFTWARE.LOG1", NewFormatLog(primary, LogBase(2), {first}));
  WriteFile(folder / "SOFTWARE.LOG2", NewFormatLog(primary, LogBase(3), {second}));
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(folder / "SOFTWARE.LOG2", fs::perms::none);
  const std::string want = "installed  " + kKey +
                           "  Windows 10 Pro (build 7601); not a known public key; recovered from its logs; warning: "
                           "SOFTWARE.LOG2: permission denied: newer changes to the registry may be missing, and the "
                           "key shown may be out of date\n";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    const Outcome all = RunProgram({"--all", (folder / "SOFTWARE").string()});
    _exit(all.status == 0 && all.out == want ? 0 : 101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100: could not drop privileges; 101: the log was not named with its reason";
}

// Damaged hives are survived: every mutant ends in a key or a clear error,
// and is left as it was.
TEST_F(OfflineTest, SurvivesFlippedBytes) {
  const std::vector<std::uint8_t> original = ReadFile(Hive({true, Binary(Version3(kKey)), "19045", "19045"}));
  std::mt19937 random(20261222);
  const fs::path mutant = dir_ / "mutant";
  int keys = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes = original;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) {
      // Most flips land in the bin, where the keys and values are.
      const std::size_t at = random() % 4 == 0 ? random() % 4096 : 4096 + random() % (bytes.size() - 4096);
      bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
    WriteFile(mutant, bytes);
    SCOPED_TRACE("round " + std::to_string(round));

    const Outcome outcome = RunProgram({mutant.string()});

    switch (outcome.status) {
      case 0:
        EXPECT_EQ(outcome.out.size(), 30u) << outcome.out;
        // Damage that did not cost the key is said, in a note.
        if (!outcome.err.empty()) {
          EXPECT_EQ(outcome.err.rfind("dpid2key-offline: ", 0), 0u) << outcome.err;
          EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        }
        ++keys;
        break;
      case 1:
        EXPECT_EQ(outcome.err.rfind("dpid2key-offline: no product key: ", 0), 0u) << outcome.err;
        break;
      case 2:
        EXPECT_EQ(outcome.err.rfind("dpid2key-offline: " + mutant.string() + ": ", 0), 0u) << outcome.err;
        break;
      default:
        ADD_FAILURE() << "exit status " << outcome.status;
    }
    EXPECT_EQ(ReadFile(mutant), bytes);
  }
  EXPECT_GT(keys, 0) << "no mutant was left readable: the run says nothing about partial damage";
}

// A value cell whose size field claims far more than the hive holds.
TEST_F(OfflineTest, SurvivesAbsurdValueSizes) {
  const std::vector<std::uint8_t> original = ReadFile(Hive({true, Binary(Version3(kKey)), std::nullopt, std::nullopt}));
  const std::string name = "DigitalProductId";
  std::size_t vk = 0;
  for (std::size_t at = 4096; at + 0x14 + name.size() < original.size(); ++at) {
    if (original[at] == 'v' && original[at + 1] == 'k' &&
        std::memcmp(&original[at + 0x14], name.data(), name.size()) == 0) {
      vk = at;
      break;
    }
  }
  ASSERT_NE(vk, 0u) << "no value record for " << name;
  for (std::uint32_t size : {0x7FFFFFF0u, 0xFFFFFFFFu, 0x00100000u, 0x80000000u | 164u, 0u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes = original;
    for (int i = 0; i < 4; ++i) bytes[vk + 4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    const fs::path path = dir_ / "absurd";
    WriteFile(path, bytes);

    const Outcome outcome = RunProgram({path.string()});

    if (outcome.status == 0) {
      EXPECT_EQ(outcome.out, kKey + "\n");
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_TRUE(outcome.status == 1 || outcome.status == 2) << outcome.status;
      EXPECT_EQ(outcome.err.rfind("dpid2key-offline: ", 0), 0u) << outcome.err;
    }
  }
}

}  // namespace
