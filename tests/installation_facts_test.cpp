// The installation's facts, as both programs read and show them: the
// running Windows' registry (the stand-in) for dpid2key.exe, and a hive for
// dpid2key-offline, holding the same values.
#include "findings/installation_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "json_check.h"
#include "key_field.h"
#include "offline.h"
#include "program_run.h"
#include "software_hive.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kKey = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";
constexpr std::uint32_t kSz = 1;
constexpr std::uint32_t kBinary = 3;
constexpr std::uint32_t kDword = 4;

Bytes ProductId(const std::string& key) { return ProductIdBlob(3, 164, 52, EncodeKeyField(key)); }

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '#';
  return narrow;
}

struct Printed {
  std::string json;
  std::string all;
};

// dpid2key.exe --json and --all, with `values` and the product id in the
// registry of a Windows of `build`; the values named `unreadable` are there
// but their reads fail, as where the registry is damaged.
Printed OnWindows(const std::vector<OtherValue>& values, const Bytes& productId, std::uint32_t build,
                  const std::vector<std::string>& unreadable = {}) {
  standin::ResetRegistry();
  for (const std::string& name : unreadable) standin::FailValue(std::u16string(name.begin(), name.end()), 1009);
  standin::ResetFiles();
  standin::FailFirmware(ERROR_NOT_FOUND);
  standin::SetSystemBuild(build);
  const std::u16string key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  standin::SetValue(HKEY_LOCAL_MACHINE, key, u"DigitalProductId", kBinary, productId);
  for (const OtherValue& value : values) {
    standin::SetValue(HKEY_LOCAL_MACHINE, key, std::u16string(value.name.begin(), value.name.end()), value.type,
                      value.bytes);
  }
  return {Narrow(RunProgram({u"dpid2key.exe", u"--json"}).output),
          Narrow(RunProgram({u"dpid2key.exe", u"--all"}).output)};
}

std::string RunOfflineOn(const fs::path& hive, const char* option) {
  std::string program = "dpid2key-offline";
  std::string form = option;
  std::string path = hive.string();
  char* argv[] = {program.data(), form.data(), path.data(), nullptr};
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  RunOffline(3, argv, out, err, "/nonexistent/dpid2key/MSDM");
  TextOfAndClose(err);
  return TextOfAndClose(out);
}

// dpid2key-offline --json and --all on a hive holding the same, with the
// build as CurrentBuild; the data of the values named `unreadable` lies
// beyond the file.
Printed Offline(const std::vector<OtherValue>& values, const Bytes& productId, std::uint32_t build,
                const std::vector<std::string>& unreadable = {}) {
  SoftwareLayout layout;
  layout.value = productId;
  layout.otherValues = values;
  layout.unreadable = unreadable;
  layout.currentBuild = std::to_string(build);
  const Bytes file = BuildSoftwareHive(layout).file;
  char pattern[] = "/tmp/dpid2key-facts-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(pattern, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const Printed printed{RunOfflineOn(pattern, "--json"), RunOfflineOn(pattern, "--all")};
  fs::remove(pattern);
  return printed;
}

// The facts' fields of the installed source in `json`: from "build" up to
// what follows the install date.
std::string FactFields(const std::string& json) {
  const std::size_t from = json.find("\"build\":");
  const std::size_t to = json.find(",\"warning\"", from);
  const std::size_t end = to != std::string::npos ? to : json.find('}', from);
  return from == std::string::npos ? json : json.substr(from, end - from);
}

// The installed source's line of --all, after the key's column.
std::string AllLine(const std::string& all) {
  const std::size_t line = all.find("installed  ");
  if (line == std::string::npos) return all;
  const std::string first = all.substr(line, all.find('\n', line) - line);
  return first.size() > 42 ? first.substr(42) : first;
}

OtherValue Sz(const std::string& name, const std::string& text) { return {name, kSz, Utf16(text)}; }
OtherValue Number(const std::string& name, std::uint32_t number) { return {name, kDword, Dword(number)}; }

TEST(InstallationFactsTest, EachFactAsBothProgramsShowIt) {
  struct Case {
    const char* name;
    std::vector<OtherValue> values;
    std::uint32_t build;
    std::string fields;  // the JSON fields from "build" on
    std::string line;    // the installed source's --all line after its key
  };
  const std::string nothing =
      "\"productName\":null,\"editionId\":null,\"version\":null,\"revision\":null,\"installDate\":null,\"recovery\":"
      "null";
  const Case cases[] = {
      {"every fact",
       {Sz("ProductName", "Windows 10 Pro"), Sz("EditionID", "Professional"), Sz("DisplayVersion", "22H2"),
        Number("UBR", 2965), Number("InstallDate", 1696161600)},
       19045,
       "\"build\":19045,\"productName\":\"Windows 10 Pro\",\"editionId\":\"Professional\",\"version\":\"22H2\","
       "\"revision\":2965,\"installDate\":\"2023-10-01T12:00:00Z\",\"recovery\":null",
       "Windows 10 Pro 22H2 (build 19045.2965); not a known public key"},
      {"Windows 11 keeps the name of Windows 10",
       {Sz("ProductName", "Windows 10 Pro"), Sz("DisplayVersion", "23H2"), Number("UBR", 2861)},
       22631,
       "\"build\":22631,\"productName\":\"Windows 11 Pro\",\"editionId\":null,\"version\":\"23H2\","
       "\"revision\":2861,\"installDate\":null,\"recovery\":null",
       "Windows 11 Pro 23H2 (build 22631.2861); not a known public key"},
      {"the last build of Windows 10's names",
       {Sz("ProductName", "Windows 10 Home")},
       21999,
       "\"build\":21999,\"productName\":\"Windows 10 Home\",\"editionId\":null,\"version\":null,\"revision\":null,"
       "\"installDate\":null,\"recovery\":null",
       "Windows 10 Home (build 21999); not a known public key"},
      {"a name that is not Windows 10's",
       {Sz("ProductName", "Windows Server 2022 Standard")},
       22631,
       "\"build\":22631,\"productName\":\"Windows Server 2022 Standard\",\"editionId\":null,\"version\":null,"
       "\"revision\":null,\"installDate\":null,\"recovery\":null",
       "Windows Server 2022 Standard (build 22631); not a known public key"},
      {"Windows 10 as a whole word only",
       {Sz("ProductName", "Windows 100 Pro")},
       22631,
       "\"build\":22631,\"productName\":\"Windows 100 Pro\",\"editionId\":null,\"version\":null,"
       "\"revision\":null,\"installDate\":null,\"recovery\":null",
       "Windows 100 Pro (build 22631); not a known public key"},
      {"Windows 10 and nothing after it",
       {Sz("ProductName", "Windows 10")},
       22631,
       "\"build\":22631,\"productName\":\"Windows 11\",\"editionId\":null,\"version\":null,"
       "\"revision\":null,\"installDate\":null,\"recovery\":null",
       "Windows 11 (build 22631); not a known public key"},
      {"the version from ReleaseId",
       {Sz("ProductName", "Windows 10 Pro"), Sz("ReleaseId", "1909")},
       18363,
       "\"build\":18363,\"productName\":\"Windows 10 Pro\",\"editionId\":null,\"version\":\"1909\",\"revision\":null,"
       "\"installDate\":null,\"recovery\":null",
       "Windows 10 Pro 1909 (build 18363); not a known public key"},
      {"the version from CSDVersion",
       {Sz("ProductName", "Windows 7 Professional"), Sz("CSDVersion", "Service Pack 1")},
       7601,
       "\"build\":7601,\"productName\":\"Windows 7 Professional\",\"editionId\":null,\"version\":\"Service Pack 1\","
       "\"revision\":null,\"installDate\":null,\"recovery\":null",
       "Windows 7 Professional Service Pack 1 (build 7601); not a known public key"},
      {"DisplayVersion before ReleaseId",
       {Sz("ProductName", "Windows 10 Pro"), Sz("ReleaseId", "2009"), Sz("DisplayVersion", "22H2")},
       19045,
       "\"build\":19045,\"productName\":\"Windows 10 Pro\",\"editionId\":null,\"version\":\"22H2\",\"revision\":null,"
       "\"installDate\":null,\"recovery\":null",
       "Windows 10 Pro 22H2 (build 19045); not a known public key"},
      {"the edition alone",
       {Sz("EditionID", "Core")},
       19045,
       "\"build\":19045,\"productName\":null,\"editionId\":\"Core\",\"version\":null,\"revision\":null,"
       "\"installDate\":null,\"recovery\":null",
       "edition Core (build 19045); not a known public key"},
      {"no facts", {}, 19045, "\"build\":19045," + nothing, "the installation's key, not a known public key"},
      {"of the wrong type",
       {{"ProductName", kBinary, Utf16("Windows 10 Pro")},
        {"EditionID", kDword, Dword(1)},
        {"DisplayVersion", 2, Utf16("22H2")},
        Sz("UBR", "2965"),
        {"InstallDate", 11, Bytes(8, 1)}},
       19045,
       "\"build\":19045," + nothing,
       "the installation's key, not a known public key"},
      {"texts that are not text",
       {{"ProductName", kSz, Utf16("Windows 10 Pro", false)},
        {"EditionID", kSz, {'P', 0, 'r', 0, 0}},
        Sz("DisplayVersion", std::string(256, 'x')),
        {"UBR", kDword, {1, 2}}},
       19045,
       "\"build\":19045," + nothing,
       "the installation's key, not a known public key"},
      {"the longest text taken",
       {Sz("ProductName", std::string(255, 'x'))},
       19045,
       "\"build\":19045,\"productName\":\"" + std::string(255, 'x') +
           "\",\"editionId\":null,\"version\":null,\"revision\":null,\"installDate\":null,\"recovery\":null",
       std::string(255, 'x') + " (build 19045); not a known public key"},
      {"characters a terminal must not see",
       {Sz("ProductName",
           "Win\x1b[2J\x07"
           "dows\xc2\x9b"
           "10 f\xc3\xbcr Workstations"),
        Sz("DisplayVersion", "\xf0\x9f\x98\x80")},
       19045,
       "\"build\":19045,\"productName\":\"Win\\u001b[2J\\u0007dows\\u009b10 f\\u00fcr Workstations\","
       "\"editionId\":null,\"version\":\"\\ud83d\\ude00\",\"revision\":null,\"installDate\":null,\"recovery\":null",
       "Win?[2J?dows?10 f?r Workstations ? (build 19045); not a known public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Printed windows = OnWindows(c.values, ProductId(kKey), c.build);
    const Printed offline = Offline(c.values, ProductId(kKey), c.build);
    for (const Printed* printed : {&windows, &offline}) {
      SCOPED_TRACE(printed == &windows ? "dpid2key.exe" : "dpid2key-offline");
      EXPECT_TRUE(IsAsciiJson(printed->json)) << printed->json;
      EXPECT_EQ(FactFields(printed->json), c.fields);
      EXPECT_EQ(AllLine(printed->all), c.line);
    }
  }
}

// A value without a key still says what the installation is: the user
// needs the edition all the more.
TEST(InstallationFactsTest, AnInstallationWithoutAKeyStillSaysWhatItIs) {
  const std::vector<OtherValue> values = {Sz("ProductName", "Windows 10 Pro"), Sz("DisplayVersion", "23H2")};
  Bytes blank = ProductId(kKey);
  std::memset(&blank[52], 0, 15);
  const std::string reason = "the value's key is blank (all zeros): the key may have been removed from the registry";
  for (const Printed& printed : {OnWindows(values, blank, 22631), Offline(values, blank, 22631)}) {
    EXPECT_NE(printed.json.find(
                  "{\"error\":\"" + reason +
                  "\",\"build\":22631,\"productName\":\"Windows 11 Pro\","
                  "\"editionId\":null,\"version\":\"23H2\",\"revision\":null,\"installDate\":null,\"recovery\":null,"
                  "\"warning\":null}"),
              std::string::npos)
        << printed.json;
    EXPECT_EQ(AllLine(printed.all), "Windows 11 Pro 23H2 (build 22631); " + reason);
  }
}

// A value that is there but cannot be read is damage, not absence: the
// fact is left out, and JSON names it among the unreadable.
TEST(InstallationFactsTest, AValueThatCannotBeReadIsNotAbsent) {
  struct Case {
    const char* name;
    std::vector<OtherValue> values;
    std::vector<std::string> unreadable;
    std::string fields;  // the JSON fields from "build" on
    std::string line;    // the installed source's --all line after its key
  };
  const Case cases[] = {
      {"the product name",
       {Sz("ProductName", "Windows 10 Pro"), Sz("EditionID", "Professional")},
       {"ProductName"},
       "\"build\":19045,\"productName\":null,\"editionId\":\"Professional\",\"version\":null,\"revision\":null,"
       "\"installDate\":null,\"unreadable\":[\"productName\"],\"recovery\":null",
       "edition Professional (build 19045); not a known public key"},
      {"the revision and the date",
       {Sz("ProductName", "Windows 10 Pro"), Number("UBR", 2965), Number("InstallDate", 1696161600)},
       {"UBR", "InstallDate"},
       "\"build\":19045,\"productName\":\"Windows 10 Pro\",\"editionId\":null,\"version\":null,\"revision\":null,"
       "\"installDate\":null,\"unreadable\":[\"revision\",\"installDate\"],\"recovery\":null",
       "Windows 10 Pro (build 19045); not a known public key"},
      {"DisplayVersion unreadable, ReleaseId there",
       {Sz("ProductName", "Windows 10 Pro"), Sz("DisplayVersion", "22H2"), Sz("ReleaseId", "2009")},
       {"DisplayVersion"},
       "\"build\":19045,\"productName\":\"Windows 10 Pro\",\"editionId\":null,\"version\":\"2009\","
       "\"revision\":null,\"installDate\":null,\"recovery\":null",
       "Windows 10 Pro 2009 (build 19045); not a known public key"},
      {"no version readable",
       {Sz("ProductName", "Windows 10 Pro"), Sz("DisplayVersion", "22H2"), Sz("EditionID", "Core")},
       {"DisplayVersion", "EditionID"},
       "\"build\":19045,\"productName\":\"Windows 10 Pro\",\"editionId\":null,\"version\":null,\"revision\":null,"
       "\"installDate\":null,\"unreadable\":[\"editionId\",\"version\"],\"recovery\":null",
       "Windows 10 Pro (build 19045); not a known public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Printed windows = OnWindows(c.values, ProductId(kKey), 19045, c.unreadable);
    const Printed offline = Offline(c.values, ProductId(kKey), 19045, c.unreadable);
    for (const Printed* printed : {&windows, &offline}) {
      SCOPED_TRACE(printed == &windows ? "dpid2key.exe" : "dpid2key-offline");
      EXPECT_TRUE(IsAsciiJson(printed->json)) << printed->json;
      EXPECT_EQ(FactFields(printed->json), c.fields);
      EXPECT_EQ(AllLine(printed->all), c.line);
    }
  }
}

// The product id is text Windows writes in ASCII; other bytes where it
// would be are not the id, and JSON says null rather than guess.
TEST(InstallationFactsTest, TheProductIdOnlyWhenItIsText) {
  auto withId = [](std::uint16_t version, const std::string& id) {
    Bytes value = version == 3 ? ProductId(kKey) : ProductIdBlob(version, 1272, 808, EncodeKeyField(kKey));
    PutProductId(value, id);
    return value;
  };
  Bytes wide = withId(4, "00330-80000");
  wide[10] = 0xE9;  // the second character U+00E9
  wide[11] = 0;
  Bytes surrogate = withId(4, "00330-80000");
  surrogate[12] = 0x00;
  surrogate[13] = 0xD8;  // the third character half of a pair
  struct Case {
    const char* name;
    Bytes value;
    std::string field;
  };
  const Case cases[] = {
      {"ASCII", withId(3, "00330-80000-00000-AA123"), "\"productId\":\"00330-80000-00000-AA123\""},
      {"UTF-16", withId(4, "00330-80000-00000-AA123"), "\"productId\":\"00330-80000-00000-AA123\""},
      {"a byte beyond ASCII", withId(3, "00330-\xe9\xff-00000"), "\"productId\":null"},
      {"a control character", withId(3, "00330\x1b[2J"), "\"productId\":null"},
      {"a character beyond ASCII", wide, "\"productId\":null"},
      {"a surrogate", surrogate, "\"productId\":null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Printed& printed : {OnWindows({}, c.value, 19045), Offline({}, c.value, 19045)}) {
      EXPECT_NE(printed.json.find(",\"known\":null," + c.field + ",\"build\":19045,"), std::string::npos)
          << printed.json;
    }
  }
}

TEST(InstallationFactsTest, DatesInUtc) {
  struct Case {
    std::uint32_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {1696161600, "2023-10-01T12:00:00Z"}, {951782400, "2000-02-29T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},  {4107542399, "2100-02-28T23:59:59Z"}, {4107542400, "2100-03-01T00:00:00Z"},
      {0xFFFFFFFF, "2106-02-07T06:28:15Z"},
  };
  for (const Case& c : cases) {
    char text[21];
    IsoDateTime(c.seconds, text);
    EXPECT_STREQ(text, c.text) << c.seconds;
  }
}

}  // namespace
