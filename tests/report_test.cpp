// The words for the findings in each of the three forms: the line and its
// notes, --all's table, JSON, the exit status, text from outside made plain,
// and output that cannot be written.
#include "report/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json_check.h"

namespace {

const char kKey[] = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";
const char kOtherKey[] = "RF6NJ-7299F-63MVX-GGP2G-G8VMC";
const char kDefaultPro[] = "VK7JG-NPHTM-C97JM-9MPGT-3V66T";  // a default installation key
const char kKmsPro[] = "W269N-WFGWX-YVC9B-4J6C9-T83GX";      // a KMS client setup key

Finding WithKey(const char* key) {
  Finding finding;
  finding.state = FindingState::kKey;
  std::strcpy(finding.key, key);
  finding.isKnown = FindKnownKey(key, finding.known);
  return finding;
}

Finding Installed(const char* key, std::uint32_t build = 19045) {
  Finding finding = WithKey(key);
  const char16_t id[] = u"00330-80000-00000-AA123";
  for (std::size_t i = 0; id[i] != 0; ++i) finding.productId[i] = id[i];
  finding.productIdLength = 23;
  finding.build = build;
  return finding;
}

Finding Firmware(const char* key, const char* oemId = "LENOVO", const char* warning = nullptr) {
  Finding finding = WithKey(key);
  std::strcpy(finding.oemId, oemId);
  if (warning != nullptr) std::strcpy(finding.warning, warning);
  return finding;
}

Finding NoKey(const char* reason) { return NoKeyFinding(FindingState::kNoKey, reason); }
Finding Unreadable(const char* reason) { return NoKeyFinding(FindingState::kUnreadable, reason); }

// A path or file named on the command line, that could not serve.
Finding CannotServeNamed(const char* reason) {
  Finding finding = Unreadable(reason);
  finding.named = true;
  return finding;
}

struct Printed {
  int status;
  std::string out;
  std::string err;
};

FileError Append(void* text, const char* piece, std::size_t size) {
  static_cast<std::string*>(text)->append(piece, size);
  return FileError::kNone;
}

Printed Report(const Findings& findings, OutputForm form, const char* hint = nullptr) {
  Printed printed{};
  const ReportStyle style{"dpid2key", hint};
  printed.status = WriteReport(findings, form, style, TextSink{Append, &printed.out}, TextSink{Append, &printed.err});
  return printed;
}

Findings Sources(Finding installed, Finding firmware) {
  Findings findings;
  findings.installed = installed;
  findings.firmware = firmware;
  return findings;
}

const std::string kDefaultNote =
    "dpid2key: this is the public default installation key of Windows 11 Pro / Windows 10 Pro, not a license of "
    "its own\n";
const std::string kDigitalNote =
    "dpid2key: the firmware holds no key, so the license is most likely digital (tied to this PC's hardware): "
    "reinstalling the same edition on this PC needs no key\n";

TEST(ReportTest, TheLineAndItsNotes) {
  struct Case {
    const char* name;
    Findings findings;
    Printed expected;
  };
  const std::string kKeyLine = std::string(kKey) + "\n";
  const std::string kDefaultLine = std::string(kDefaultPro) + "\n";
  Findings firmwareOnly;
  firmwareOnly.firmware = Firmware(kKey);
  Findings firmwareOnlyWithout;
  firmwareOnlyWithout.firmware = NoKey("this machine's firmware has no key table (MSDM)");
  const Case cases[] = {
      {"a key of its own, no firmware key", Sources(Installed(kKey), NoKey("none")), {0, kKeyLine, ""}},
      {"the same key in the firmware", Sources(Installed(kKey), Firmware(kKey)), {0, kKeyLine, ""}},
      {"another key in the firmware",
       Sources(Installed(kKey), Firmware(kOtherKey)),
       {0, kKeyLine, "dpid2key: the firmware holds another key: " + std::string(kOtherKey) + "\n"}},
      {"a firmware key with a doubt",
       Sources(Installed(kKey), Firmware(kOtherKey, "HP", "the table's checksum is wrong")),
       {0, kKeyLine,
        "dpid2key: the firmware holds another key: " + std::string(kOtherKey) + " (the table's checksum is wrong)\n"}},
      {"a public key, the license in the firmware",
       Sources(Installed(kDefaultPro), Firmware(kKey)),
       {0, kDefaultLine, kDefaultNote + "dpid2key: the firmware holds another key: " + kKey + "\n"}},
      {"a public key, no firmware key",
       Sources(Installed(kDefaultPro), NoKey("the firmware has no key table (MSDM)")),
       {1, kDefaultLine, kDefaultNote + kDigitalNote}},
      {"a public key, the firmware unreadable",
       Sources(Installed(kDefaultPro), Unreadable("this system gives no access to its firmware tables")),
       {1, kDefaultLine,
        kDefaultNote + "dpid2key: the firmware's key could not be read: this system gives no access to its firmware "
                       "tables\n"}},
      {"a KMS key",
       Sources(Installed(kKmsPro), Firmware(kKmsPro)),
       {1, std::string(kKmsPro) + "\n",
        "dpid2key: this is the public KMS client setup key of Windows 11 Pro / Windows 10 Pro, not a license of its "
        "own\n"}},
      {"no installed key, a firmware key",
       Sources(NoKey("the value holds no product id"), Firmware(kKey)),
       {0, "\n",
        "dpid2key: no product key: the value holds no product id\ndpid2key: the firmware holds a key: " +
            std::string(kKey) + "\n"}},
      {"no key anywhere",
       Sources(NoKey("the value is empty"), NoKey("none")),
       {1, "\n", "dpid2key: no product key: the value is empty\n"}},
      {"an installation that cannot be read: nothing on standard output",
       Sources(CannotServeNamed("/mnt: damaged hive"), Finding()),
       {2, "", "dpid2key: /mnt: damaged hive\n"}},
      {"the firmware alone", firmwareOnly, {0, kKeyLine, ""}},
      {"the firmware alone, without a key",
       firmwareOnlyWithout,
       {1, "\n", "dpid2key: no product key: this machine's firmware has no key table (MSDM)\n"}},
      {"a control character in a reason",
       Sources(NoKey("a\033[2Jb\nc"), NoKey("none")),
       {1, "\n", "dpid2key: no product key: a?[2Jb?c\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Printed printed = Report(c.findings, OutputForm::kLine);
    EXPECT_EQ(printed.status, c.expected.status);
    EXPECT_EQ(printed.out, c.expected.out);
    EXPECT_EQ(printed.err, c.expected.err);
  }
}

// The firmware of the PC this runs on, beside an installation that may
// have run on another: the notes say whose firmware it is, and when it
// matters.
TEST(ReportTest, ThisPcsFirmwareBesideAPath) {
  struct Case {
    const char* name;
    Findings findings;
    std::string errors;
  };
  const std::string onlyHere = ", which is this installation's license only if it ran on this PC\n";
  const Case cases[] = {
      {"another key", Sources(Installed(kKey), Firmware(kOtherKey)),
       "dpid2key: this PC's firmware holds another key: " + std::string(kOtherKey) + onlyHere},
      {"a key, and none installed", Sources(NoKey("the value is empty"), Firmware(kOtherKey)),
       "dpid2key: no product key: the value is empty\ndpid2key: this PC's firmware holds a key: " +
           std::string(kOtherKey) + onlyHere},
      {"a key with a doubt", Sources(Installed(kKey), Firmware(kOtherKey, "HP", "the table's checksum is wrong")),
       "dpid2key: this PC's firmware holds another key: " + std::string(kOtherKey) +
           " (the table's checksum is wrong)" + onlyHere},
      {"the same key", Sources(Installed(kKey), Firmware(kKey)), ""},
      {"a public key, no firmware key", Sources(Installed(kDefaultPro), NoKey("no table")),
       kDefaultNote +
           "dpid2key: this PC's firmware holds no key: if the installation ran on this PC, the license is most likely "
           "digital (tied to this PC's hardware): reinstalling the same edition on this PC needs no key\n"},
      {"a key of its own, no firmware key", Sources(Installed(kKey), NoKey("no table")), ""},
      {"a public key, the firmware unreadable", Sources(Installed(kDefaultPro), Unreadable("no access")),
       kDefaultNote + "dpid2key: the firmware's key could not be read: no access\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Findings findings = c.findings;
    findings.thisPcsFirmware = true;
    EXPECT_EQ(Report(findings, OutputForm::kLine).err, c.errors);
  }
}

// Without the firmware, a public key's note says where the license may be.
TEST(ReportTest, TheHintOfAPublicKey) {
  const Printed hinted = Report(Sources(Installed(kDefaultPro), Finding()), OutputForm::kLine, "look there");
  EXPECT_EQ(hinted.err, kDefaultNote + "dpid2key: look there\n");
  const Printed notHinted = Report(Sources(Installed(kKey), Finding()), OutputForm::kLine, "look there");
  EXPECT_EQ(notHinted.err, "");
}

TEST(ReportTest, OneLinePerSource) {
  Findings findings = Sources(Installed(kDefaultPro), Firmware(kKey, "DE\033LL", "the table's checksum is wrong"));
  findings.previous = Installed(kOtherKey, 7601);
  const Printed all = Report(findings, OutputForm::kAll);
  EXPECT_EQ(all.status, 0);  // the firmware's key and the previous one can be the license
  EXPECT_EQ(all.out,
            "installed  VK7JG-NPHTM-C97JM-9MPGT-3V66T  public default installation key of Windows 11 Pro / Windows "
            "10 Pro, not a license of its own\n"
            "firmware   7CFYR-2KVTG-W9QXM-H4D36-BJP8T  the firmware's key, not a known public key; OEM id DE?LL; "
            "warning: the table's checksum is wrong\n"
            "previous   RF6NJ-7299F-63MVX-GGP2G-G8VMC  the key of the installation upgraded from (Windows.old), not a "
            "known public key\n");
  EXPECT_EQ(all.err, "");

  const Printed none = Report(Sources(NoKey("the value is empty"), Unreadable("no access")), OutputForm::kAll);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out,
            "installed  -                              the value is empty\n"
            "firmware   -                              no access\n");

  const Printed firmwareOnly = Report(Sources(Finding(), Firmware(kKey, "")), OutputForm::kAll);
  EXPECT_EQ(firmwareOnly.status, 0);
  EXPECT_EQ(firmwareOnly.out, "firmware   7CFYR-2KVTG-W9QXM-H4D36-BJP8T  the firmware's key, not a known public key\n");
}

TEST(ReportTest, OneJsonObject) {
  const Printed json = Report(Sources(Installed(kDefaultPro), Firmware(kKey)), OutputForm::kJson);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"program\":\"dpid2key\",\"version\":\"" DPID2KEY_VERSION
                      "\","
                      "\"installed\":{\"key\":\"VK7JG-NPHTM-C97JM-9MPGT-3V66T\",\"known\":{\"kind\":\"default\","
                      "\"editions\":\"Windows 11 Pro / Windows 10 Pro\"},\"productId\":\"00330-80000-00000-AA123\","
                      "\"build\":19045,\"warning\":null},"
                      "\"firmware\":{\"key\":\"7CFYR-2KVTG-W9QXM-H4D36-BJP8T\",\"known\":null,\"oemId\":\"LENOVO\","
                      "\"warning\":null}}\n");
  EXPECT_EQ(json.err, "");
  EXPECT_TRUE(IsAsciiJson(json.out));

  Finding bare = Installed(kKey, 0);
  bare.productIdLength = 0;
  const Printed errors = Report(Sources(bare, NoKey("no \"table\" here")), OutputForm::kJson);
  EXPECT_EQ(errors.out, "{\"program\":\"dpid2key\",\"version\":\"" DPID2KEY_VERSION
                        "\","
                        "\"installed\":{\"key\":\"7CFYR-2KVTG-W9QXM-H4D36-BJP8T\",\"known\":null,\"productId\":null,"
                        "\"build\":null,\"warning\":null},\"firmware\":{\"error\":\"no \\\"table\\\" here\"}}\n");

  const Printed none = Report(Sources(NoKey("x"), Unreadable("y")), OutputForm::kJson);
  EXPECT_EQ(none.status, 1);
}

// Installations read from the partitions of one disk: each source names
// its partition, in --all's column (as wide as the longest name) and in
// JSON, and those after the first follow as "otherInstallations".
TEST(ReportTest, TheInstallationsOfADisk) {
  Findings second;
  second.installed = Installed(kKmsPro);
  second.installed.partition = 12;
  Findings third;
  third.installed = Unreadable("partition 7: encrypted with BitLocker");
  third.installed.partition = 7;
  const Findings others[] = {second, third};
  Findings findings;
  findings.installed = Installed(kKey, 7601);
  findings.installed.partition = 3;
  findings.previous = Installed(kOtherKey, 7601);
  findings.previous.partition = 3;
  findings.others = others;
  findings.otherCount = 2;

  const Printed all = Report(findings, OutputForm::kAll);
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out,
            "installed (partition 3)   7CFYR-2KVTG-W9QXM-H4D36-BJP8T  the installation's key, not a known public "
            "key\n"
            "previous (partition 3)    RF6NJ-7299F-63MVX-GGP2G-G8VMC  the key of the installation upgraded from "
            "(Windows.old), not a known public key\n"
            "installed (partition 12)  W269N-WFGWX-YVC9B-4J6C9-T83GX  public KMS client setup key of Windows 11 Pro / "
            "Windows 10 Pro, not a license of its own\n"
            "installed (partition 7)   -                              partition 7: encrypted with BitLocker\n");

  const Printed json = Report(findings, OutputForm::kJson);
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(IsAsciiJson(json.out)) << json.out;
  const std::string installed = ",\"build\":7601,\"warning\":null,\"partition\":3}";
  EXPECT_NE(json.out.find("\"installed\":{\"key\":\"7CFYR-2KVTG-W9QXM-H4D36-BJP8T\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(installed + ",\"previous\":{\"key\":\"RF6NJ-7299F-63MVX-GGP2G-G8VMC\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(installed + ",\"otherInstallations\":[{\"partition\":12,\"installed\":{\"key\":\"W269N-"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(",\"partition\":12}},{\"partition\":7,\"installed\":{\"error\":\"partition 7: encrypted "
                          "with BitLocker\",\"partition\":7}}]}\n"),
            std::string::npos)
      << json.out;

  // None of them with a key: --all's status says so.
  Findings locked;
  locked.installed = third.installed;
  EXPECT_EQ(Report(locked, OutputForm::kAll).status, 1);
}

// What comes from outside is escaped or replaced, never passed through raw.
TEST(ReportTest, JsonEscapesWhatComesFromOutside) {
  Finding installed = Installed(kKey);
  const std::uint16_t id[] = {'A', '"', '\\', 0x01, 0x7F, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, 'Z'};
  std::memcpy(installed.productId, id, sizeof id);
  installed.productIdLength = sizeof id / sizeof id[0];
  Finding firmware = Firmware(kOtherKey, "\x01\xff\"");
  Findings findings = Sources(installed, firmware);
  findings.previous = NoKey("/mnt/caf\xc3\xa9/\xf0\x9f\x98\x80: \xff\xc0\xaf bad\x1b\t");
  const Printed json = Report(findings, OutputForm::kJson);
  std::string why;
  EXPECT_TRUE(IsAsciiJson(json.out, &why)) << why << ": " << json.out;
  EXPECT_NE(json.out.find(R"("productId":"A\"\\\u0001\u007f\u00e9\u20ac\ufffd\ufffd\ufffdZ")"), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("oemId":"\u0001\ufffd\"")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("error":"/mnt/caf\u00e9/\ud83d\ude00: \ufffd\ufffd\ufffd bad\u001b\u0009")"),
            std::string::npos)
      << json.out;
}

// A reason or path from outside reaches a terminal with every control
// character, C0 and C1, and every byte that is not well-formed UTF-8 as
// "?", in the line's message and in --all alike; other text beyond ASCII
// as it is; and JSON escapes it all.
TEST(ReportTest, TextFromOutsideIsMadePlain) {
  struct Case {
    const char* name;
    Finding finding;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"a C0 control", Unreadable("a\033[2Jb"), "a?[2Jb", "a\\u001b[2Jb"},
      {"a C1 control: a terminal's CSI",
       Unreadable("a\xc2\x9b"
                  "2Jb"),
       "a?2Jb", "a\\u009b2Jb"},
      {"the first and last C1 controls", Unreadable("\xc2\x80x\xc2\x9f"), "?x?", "\\u0080x\\u009f"},
      {"a byte that begins no character",
       Unreadable("a\xff"
                  "b"),
       "a?b", "a\\ufffdb"},
      {"a sequence broken off", Unreadable("a\xe2\x82(b\xc3"),
       "a??"
       "(b?",
       "a\\ufffd\\ufffd(b\\ufffd"},
      {"an overlong slash", Unreadable("\xc0\xaf"), "??", "\\ufffd\\ufffd"},
      {"a surrogate written as UTF-8", Unreadable("\xed\xa0\x80"), "???", "\\ufffd\\ufffd\\ufffd"},
      {"text beyond ASCII", Unreadable("/mnt/caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"),
       "/mnt/caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "/mnt/caf\\u00e9 \\u65e5 \\ud83d\\ude00"},
      {"U+00A0 and U+FFFD as they are written", Unreadable("\xc2\xa0\xef\xbf\xbd"), "\xc2\xa0\xef\xbf\xbd",
       "\\u00a0\\ufffd"},
      {"a path with a C1 control and a stray byte",
       CannotServe("/mnt/\xc2\x9b"
                   "31m\xff",
                   FileError::kNoSuchFile),
       "/mnt/?31m?: no such file", "/mnt/\\u009b31m\\ufffd: no such file"},
      {"a C1 control in a path denied", CannotServe("/mnt/\xc2\x85x", FileError::kPermissionDenied, "run as root"),
       "/mnt/?x: permission denied (run as root)", "/mnt/\\u0085x: permission denied (run as root)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Findings findings = Sources(c.finding, Finding());

    const Printed line = Report(findings, OutputForm::kLine);
    const Printed all = Report(findings, OutputForm::kAll);
    const Printed json = Report(findings, OutputForm::kJson);

    EXPECT_EQ(line.err, "dpid2key: " + c.text + "\n");
    EXPECT_EQ(all.out, "installed  -                              " + c.text + "\n");
    EXPECT_EQ(json.out, "{\"program\":\"dpid2key\",\"version\":\"" DPID2KEY_VERSION "\",\"installed\":{\"error\":\"" +
                            c.json + "\"}}\n");
    EXPECT_TRUE(IsAsciiJson(json.out));
  }
}

// A warning names a log as its file system gives the name: in the default
// form's note and in --all, with a key or without, it reaches the terminal
// as a path does, its controls and stray bytes as "?".
TEST(ReportTest, AWarningFromOutsideIsMadePlain) {
  const char* warning = "S\033[2J\xc2\x9b\xff.LOG2: permission denied";
  const std::string plain = "S?[2J??.LOG2: permission denied";
  Finding withKey = WithKey(kKey);
  Finding withoutKey = NoKey("the value is empty");
  for (Finding* finding : {&withKey, &withoutKey}) {
    TextWriter(finding->warning, sizeof finding->warning) << warning;
  }

  const Printed line = Report(Sources(withKey, Finding()), OutputForm::kLine);
  EXPECT_EQ(line.out, std::string(kKey) + "\n");
  EXPECT_EQ(line.err, "dpid2key: " + plain + "\n");
  const Printed all = Report(Sources(withKey, withoutKey), OutputForm::kAll);
  EXPECT_EQ(all.out, "installed  " + std::string(kKey) +
                         "  the installation's key, not a known public key; warning: " + plain +
                         "\nfirmware   -                              the value is empty; warning: " + plain + "\n");
  const Printed noKey = Report(Sources(withoutKey, Finding()), OutputForm::kLine);
  EXPECT_NE(noKey.err.find(plain), std::string::npos) << noKey.err;
  EXPECT_EQ(noKey.err.find('\033'), std::string::npos) << noKey.err;
}

// One rule in every form: 2 when a source named on the command line could
// not be read, whatever the others gave; else 0 when a key that can be the
// license was printed (on the line, in the note of the firmware's key, or
// on any line of --all and JSON); else 1.
TEST(ReportTest, ExitStatusesInEveryForm) {
  struct Case {
    const char* name;
    Findings findings;
    int status;  // the same in the three forms
  };
  Findings firmwareOnly;
  firmwareOnly.firmware = CannotServeNamed("msdm.dat: not a key table (MSDM)");
  Findings previousUnreadable = Sources(NoKey("the value is empty"), Finding());
  previousUnreadable.previous = Unreadable("/mnt/Windows.old: permission denied");
  Findings previousKey = Sources(CannotServeNamed("/mnt: damaged hive"), Finding());
  previousKey.previous = Installed(kKey);
  Finding blank = NoKey("the value's key is blank (all zeros): the key may have been removed from the registry");
  blank.keyBlank = true;
  Findings otherInstallation;
  otherInstallation.installed = Installed(kOtherKey);
  Findings disk = Sources(Installed(kDefaultPro), Finding());
  disk.others = &otherInstallation;
  disk.otherCount = 1;
  const Case cases[] = {
      {"a key", Sources(Installed(kKey), Finding()), 0},
      {"no key", Sources(NoKey("the value is empty"), Finding()), 1},
      {"a public key alone", Sources(Installed(kDefaultPro), NoKey("no table")), 1},
      {"a public key, the license in the firmware", Sources(Installed(kDefaultPro), Firmware(kKey)), 0},
      {"a public key in the firmware too", Sources(Installed(kDefaultPro), Firmware(kKmsPro)), 1},
      {"a blank key, a firmware key", Sources(blank, Firmware(kKey)), 0},
      {"no key, a firmware key", Sources(NoKey("the value holds no product id"), Firmware(kKey)), 0},
      {"a PATH that cannot serve", Sources(CannotServeNamed("/mnt: no such file"), Finding()), 2},
      {"a PATH that cannot serve, the firmware's key", Sources(CannotServeNamed("/mnt: no such file"), Firmware(kKey)),
       2},
      {"a key, a saved table that cannot serve",
       Sources(Installed(kKey), CannotServeNamed("msdm.dat: not a key table (MSDM)")), 2},
      {"no key, a saved table that cannot serve",
       Sources(NoKey("the value is empty"), CannotServeNamed("msdm.dat: not a key table (MSDM)")), 2},
      {"no key, the system's firmware unreadable",
       Sources(NoKey("the value is empty"), Unreadable("this system gives no access to its firmware tables")), 1},
      {"the table alone, that cannot serve", firmwareOnly, 2},
      {"no key, a previous installation that cannot be read", previousUnreadable, 1},
      {"a PATH that cannot serve, a previous installation's key", previousKey, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Report(c.findings, OutputForm::kLine).status, c.status);
    EXPECT_EQ(Report(c.findings, OutputForm::kAll).status, c.status);
    EXPECT_EQ(Report(c.findings, OutputForm::kJson).status, c.status);
  }
  // The default line shows one installation; --all and JSON show the
  // others of its disk too, and a key of one of them is printed there.
  EXPECT_EQ(Report(disk, OutputForm::kLine).status, 1);
  EXPECT_EQ(Report(disk, OutputForm::kAll).status, 0);
  EXPECT_EQ(Report(disk, OutputForm::kJson).status, 0);
}

// A table named on the command line that could not be read is said in the
// default form beside any key, as its status is 2.
TEST(ReportTest, ANamedTableThatCannotBeReadIsSaid) {
  const Printed printed =
      Report(Sources(Installed(kKey), CannotServeNamed("msdm.dat: not a key table (MSDM)")), OutputForm::kLine);
  EXPECT_EQ(printed.status, 2);
  EXPECT_EQ(printed.out, std::string(kKey) + "\n");
  EXPECT_EQ(printed.err, "dpid2key: the firmware's key could not be read: msdm.dat: not a key table (MSDM)\n");
}

// The usage and the version, like the key, are a failure when they could
// not be written; a usage error gives the synopsis alone.
TEST(ReportTest, TextThatCannotBeWrittenAndUsageErrors) {
  const ReportStyle style{"dpid2key-offline", nullptr};
  const auto full = [](void*, const char*, std::size_t) { return FileError::kNoSpace; };
  std::string out;
  std::string err;
  EXPECT_EQ(WriteText("1.0\n", "version", style, TextSink{full, nullptr}, TextSink{Append, &err}), 2);
  EXPECT_EQ(err, "dpid2key-offline: cannot write the version: no space left on the device\n");
  err.clear();
  EXPECT_EQ(WriteText("usage: ...\n", "usage", style, TextSink{Append, &out}, TextSink{Append, &err}), 0);
  EXPECT_EQ(out, "usage: ...\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(WriteUsageError("dpid2key-offline [PATH]", style, TextSink{Append, &err}), 2);
  EXPECT_EQ(err, "usage: dpid2key-offline [PATH]\ntry dpid2key-offline --help\n");
}

// Output that standard output cannot take is a failure in every form: the
// status says so, and standard error why.
TEST(ReportTest, AKeyThatCannotBeWrittenIsAFailure) {
  struct Full {
    std::string written;
    std::size_t room;
    static FileError Write(void* context, const char* text, std::size_t size) {
      Full& full = *static_cast<Full*>(context);
      if (size > full.room) return FileError::kNoSpace;
      full.written.append(text, size);
      full.room -= size;
      return FileError::kNone;
    }
  };
  const std::string why = "dpid2key: cannot write the key: no space left on the device\n";
  struct Case {
    const char* name;
    Findings findings;
    OutputForm form;
    std::size_t room;
    std::string errors;
  };
  const Case cases[] = {
      {"the key", Sources(Installed(kKey), NoKey("none")), OutputForm::kLine, 0, why},
      {"the key, a byte short", Sources(Installed(kKey), NoKey("none")), OutputForm::kLine, 29, why},
      {"the empty line of no key", Sources(NoKey("the value is empty"), NoKey("none")), OutputForm::kLine, 0,
       "dpid2key: no product key: the value is empty\n" + why},
      {"--all", Sources(Installed(kKey), Firmware(kOtherKey)), OutputForm::kAll, 40, why},
      {"--json", Sources(Installed(kKey), Firmware(kOtherKey)), OutputForm::kJson, 100, why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Full full{"", c.room};
    std::string errors;
    const ReportStyle style{"dpid2key", nullptr};
    const int status = WriteReport(c.findings, c.form, style, TextSink{Full::Write, &full}, TextSink{Append, &errors});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(errors, c.errors);
  }
  // With room enough, the same runs succeed.
  Full roomy{"", 4096};
  std::string errors;
  EXPECT_EQ(WriteReport(Sources(Installed(kKey), NoKey("none")), OutputForm::kJson,
                        ReportStyle{"dpid2key", nullptr}, TextSink{Full::Write, &roomy},
                        TextSink{Append, &errors}),
            0);
  EXPECT_EQ(errors, "");
}

// Text longer than a sink's piece arrives whole, its characters unbroken.
TEST(ReportTest, LongTextArrivesWhole) {
  std::string reason;
  while (reason.size() < FINDING_REASON_SIZE - 3) reason += "\xc3\xa9";
  const Findings findings = Sources(NoKey(reason.c_str()), Finding());
  std::string pieces;
  const ReportStyle style{"dpid2key", nullptr};
  WriteReport(findings, OutputForm::kAll, style,
              TextSink{[](void* into, const char* text, std::size_t size) {
                         std::string& all = *static_cast<std::string*>(into);
                         EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xC0, 0x80u)
                             << "a piece starts inside a character";
                         all.append(text, size);
                         return FileError::kNone;
                       },
                       &pieces},
              TextSink{Append, &pieces});
  EXPECT_EQ(pieces, std::string("installed  -                              ") + findings.installed.reason + "\n");
}

// The words of every file error, each in its place, and what a detail adds.
TEST(FileErrorTest, EveryErrorHasItsWords) {
  struct Case {
    FileError error;
    const char* words;
  };
  const Case cases[] = {
      {FileError::kNone, ""},
      {FileError::kNoSuchFile, "no such file"},
      {FileError::kSymlinkLoop, "too many levels of symbolic links"},
      {FileError::kNameTooLong, "the name is too long"},
      {FileError::kPermissionDenied, "permission denied"},
      {FileError::kInUse, "the file is open in another program: close it and try again"},
      {FileError::kInUseByWindows,
       "the hive is in use by the running Windows: run dpid2key without a PATH for this installation's key"},
      {FileError::kNotAnInstallation, "no Windows installation in this folder"},
      {FileError::kFolder, "a folder, not a file"},
      {FileError::kNotARegularFile, "not a regular file"},
      {FileError::kNotAHive, "not a registry hive"},
      {FileError::kNotAKeyTable, "not a key table (MSDM)"},
      {FileError::kDamaged, "damaged hive"},
      {FileError::kLockedByBitLocker,
       "the drive is locked by BitLocker: unlock it first (in Explorer, double-click it and enter its recovery key; "
       "or, as administrator, manage-bde -unlock D: -RecoveryPassword and its 48 digits, with its own letter for D:), "
       "then run dpid2key again"},
      {FileError::kReadError, "the file cannot be read"},
      {FileError::kNoMemory, "no memory"},
      {FileError::kNotSupported, "the system does not support it"},
      {FileError::kNoSpace, "no space left on the device"},
      {FileError::kClosed, "standard output is closed"},
      {FileError::kBrokenPipe, "the program reading it has ended"},
      {FileError::kIoError, "input/output error"},
  };
  for (const Case& c : cases) {
    char text[320];
    {
      TextWriter out(text, sizeof text);
      DescribeFileError(c.error, nullptr, out);
    }
    EXPECT_STREQ(text, c.words) << static_cast<int>(c.error);
  }
  char text[200];
  {
    TextWriter out(text, sizeof text);
    DescribeFileError(FileError::kPermissionDenied, "run dpid2key as administrator", out);
  }
  EXPECT_STREQ(text, "permission denied (run dpid2key as administrator)");
  {
    TextWriter out(text, sizeof text);
    DescribeFileError(FileError::kDamaged, "a cell beyond the hive", out);
  }
  EXPECT_STREQ(text, "damaged hive: a cell beyond the hive");
}

}  // namespace
