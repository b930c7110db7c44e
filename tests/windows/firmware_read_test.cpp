// The running PC's key table read through the stand-in's firmware calls: the
// size asked for first, what the firmware gives instead of a table, a table
// that grows between the calls, and no memory.
#include "firmware_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controlled_storage.h"
#include "msdm_table.h"
#include "standin.h"

namespace {

const std::string kKey = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T";

void SetTable(const std::vector<std::uint8_t>& table) {
  standin::SetFirmwareTable(FIRMWARE_PROVIDER_ACPI, FIRMWARE_TABLE_MSDM, table);
}

TEST(FirmwareReadTest, AsksForTheSizeThenReadsTheAcpiTableMsdm) {
  SetTable(MsdmTable(kKey, "ASUS"));
  const Finding finding = ReadFirmwareFinding();
  ASSERT_EQ(finding.state, FindingState::kKey);
  EXPECT_EQ(std::string(finding.key), kKey);
  EXPECT_STREQ(finding.oemId, "ASUS");
  EXPECT_EQ(standin::FirmwareCalls().calls, 2);
  EXPECT_EQ(standin::FirmwareCalls().provider, 0x41435049u);  // 'ACPI'
  EXPECT_EQ(standin::FirmwareCalls().id, 0x4D44534Du);        // "MSDM"
}

TEST(FirmwareReadTest, WhatTheFirmwareGivesInsteadOfATable) {
  struct Case {
    const char* name;
    void (*arrange)();
    FindingState state;
    const char* reason;
  };
  const Case cases[] = {
      {"no such table", [] { standin::FailFirmware(ERROR_NOT_FOUND); }, FindingState::kNoKey,
       "the firmware has no key table (MSDM)"},
      {"only other tables", [] { standin::SetFirmwareTable(FIRMWARE_PROVIDER_ACPI, 0x50434146, MsdmTable(kKey)); },
       FindingState::kNoKey, "the firmware has no key table (MSDM)"},
      {"no access to firmware tables", [] { standin::FailFirmware(ERROR_INVALID_FUNCTION); }, FindingState::kUnreadable,
       "this system gives no access to its firmware tables"},
      {"another error", [] { standin::FailFirmware(31); }, FindingState::kUnreadable, "firmware error 31"},
      {"a table without a key", [] { SetTable(MsdmTable("7CFYR-2KVTG")); }, FindingState::kNoKey,
       "the key table (MSDM) holds no product key"},
      {"a table that shrinks after the size query",
       [] { SetTable(MsdmTable(kKey)), standin::ResizeFirmwareTable(-10); }, FindingState::kNoKey,
       "the key table's length field claims more bytes than were read"},
      {"a table that keeps growing", [] { SetTable(MsdmTable(kKey)), standin::ResizeFirmwareTable(8, 100); },
       FindingState::kUnreadable, "the firmware's key table kept changing size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Finding finding = ReadFirmwareFinding();
    EXPECT_EQ(finding.state, c.state);
    EXPECT_STREQ(finding.reason, c.reason);
  }
}

TEST(FirmwareReadTest, ATableThatGrowsBetweenTheCallsIsReadAtItsNewSize) {
  SetTable(MsdmTable(kKey));
  standin::ResizeFirmwareTable(40, 2);
  const Finding finding = ReadFirmwareFinding();
  ASSERT_EQ(finding.state, FindingState::kKey);
  EXPECT_EQ(std::string(finding.key), kKey);
  EXPECT_EQ(standin::FirmwareCalls().calls, 4);
}

TEST(FirmwareReadTest, NoMemoryForTheTable) {
  SetTable(MsdmTable(kKey));
  const int outstanding = controlled_storage::Outstanding();
  ScopedStorageLimit limit(0);
  const Finding finding = ReadFirmwareFinding();
  EXPECT_EQ(finding.state, FindingState::kUnreadable);
  EXPECT_STREQ(finding.reason, "no memory for the firmware's key table");
  EXPECT_EQ(controlled_storage::Outstanding(), outstanding);
}

}  // namespace
