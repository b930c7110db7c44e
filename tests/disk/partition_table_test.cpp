// Partition tables made by sfdisk (on a loop device of 4096-byte sectors
// where the machine gives one) and file systems made by mkfs, read back
// and checked against what sfdisk and sleuthkit's mmls list; crafted
// tables for the damage neither tool writes.
#include "disk/partition_table.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "disk/volume_kind.h"
#include "disk_tools.h"

namespace {

namespace fs = std::filesystem;

// A partition as Linux's tools list it (sfdisk --json, fdisk -l, mmls): its
// number, its start and size in sectors.
struct Listed {
  std::uint32_t number;
  std::uint64_t start;
  std::uint64_t size;
  bool operator==(const Listed& other) const {
    return number == other.number && start == other.start && size == other.size;
  }
};

std::ostream& operator<<(std::ostream& out, const Listed& listed) {
  return out << "#" << listed.number << " at " << listed.start << ", " << listed.size << " sectors";
}

std::vector<Listed> SfdiskPartitions(const std::string& device) {
  const std::string json = Shell("sfdisk --json " + device);
  std::vector<Listed> listed;
  const std::regex entry("\"node\": \"[^\"]*?(\\d+)\",\\s*\"start\": (\\d+),\\s*\"size\": (\\d+)");
  for (std::sregex_iterator i(json.begin(), json.end(), entry), end; i != end; ++i) {
    listed.push_back({static_cast<std::uint32_t>(std::stoul((*i)[1])), std::stoull((*i)[2]), std::stoull((*i)[3])});
  }
  return listed;
}

struct Layout {
  const char* name;
  const char* script;  // for sfdisk
  std::uint32_t sectorSize;
  TableKind kind;
  std::vector<const char*> types;  // the name of each partition's type, in table order
};

class PartitionTableTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }
  TempFolder dir_;
};

TEST_F(PartitionTableTest, NumbersAndPlacesThePartitionsAsLinuxAndMmlsDo) {
  const char* dos =
      "label: dos\n"
      "size=10M, type=7\n"
      "type=5\n"
      "size=5M, type=83\n"
      "size=5M, type=82\n"
      "size=4M, type=c\n";
  const char* gpt =
      "label: gpt\n"
      "size=8M, type=uefi\n"
      "size=4M, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
      "size=20M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
      "size=4M, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC\n"
      "type=linux\n";
  const Layout layouts[] = {
      {"MBR, primary and logical partitions",
       dos,
       512,
       TableKind::kMbr,
       {"HPFS/NTFS/exFAT", "Extended", "Linux", "Linux swap / Solaris", "W95 FAT32 (LBA)"}},
      {"GPT",
       gpt,
       512,
       TableKind::kGpt,
       {"EFI system", "Microsoft reserved", "Microsoft basic data", "Windows recovery environment",
        "Linux filesystem"}},
      {"MBR, 4096-byte sectors",
       dos,
       4096,
       TableKind::kMbr,
       {"HPFS/NTFS/exFAT", "Extended", "Linux", "Linux swap / Solaris", "W95 FAT32 (LBA)"}},
      {"GPT, 4096-byte sectors",
       gpt,
       4096,
       TableKind::kGpt,
       {"EFI system", "Microsoft reserved", "Microsoft basic data", "Windows recovery environment",
        "Linux filesystem"}},
  };
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path image = dir_ / ("disk" + std::to_string(n++) + ".img");
    MustRun("truncate -s 96M " + image.string());
    std::string device = image.string();
    std::vector<Listed> expected;
    {
      // sfdisk writes a table of 4096-byte sectors only on a device of them.
      LoopDevice loop(image, layout.sectorSize, true);
      if (layout.sectorSize != 512) {
        if (loop.Name().empty()) {
          std::printf("skipped %s: no loop device (not root)\n", layout.name);
          continue;
        }
        device = loop.Name();
      }
      MustRun("printf '" + std::string(layout.script) + "' | sfdisk -q " + device);
      expected = SfdiskPartitions(device);
    }
    ASSERT_EQ(expected.size(), layout.types.size());

    for (const std::uint32_t known : {layout.sectorSize, 0u}) {
      SCOPED_TRACE(known == 0 ? "sector size found from the table" : "sector size given");
      FileSource file(image);
      PartitionTable table;
      ASSERT_EQ(table.Read(file.Source(), known), TableResult::kOk) << table.Reason();
      EXPECT_EQ(table.Kind(), layout.kind);
      EXPECT_EQ(table.SectorSize(), layout.sectorSize);
      EXPECT_FALSE(table.UsedBackup());
      std::vector<Listed> got;
      std::vector<ListedPartition> placed;
      for (std::size_t i = 0; i < table.Count(); ++i) {
        const Partition& partition = table.At(i);
        got.push_back({partition.number, partition.range.Offset() / layout.sectorSize,
                       partition.range.Length() / layout.sectorSize});
        const char* type = PartitionTypeName(partition, table.Kind());
        EXPECT_STREQ(type, i < layout.types.size() ? layout.types[i] : "") << "partition " << partition.number;
        if (partition.mbrType != 5) placed.push_back({partition.range.Offset(), partition.range.Length()});
      }
      if (layout.kind == TableKind::kMbr) {
        // sfdisk gives the extended partition's size in the table; Linux
        // makes its device two sectors long, and so does nothing here.
        EXPECT_EQ(got.size(), expected.size());
      }
      EXPECT_EQ(got, expected);
      std::vector<ListedPartition> listed = MmlsPartitions(image, layout.sectorSize);
      std::sort(listed.begin(), listed.end());
      std::sort(placed.begin(), placed.end());
      EXPECT_EQ(placed, listed) << "the partitions are not where mmls finds them";
      EXPECT_LE(file.Bytes(), TABLE_MOST_BYTES);
    }
  }
}

// A GPT whose primary header or entries are damaged is read from its
// backup at the disk's last LBA; when both are damaged, the disk says so.
TEST_F(PartitionTableTest, TheBackupGptServesWhenThePrimaryIsDamaged) {
  const fs::path image = dir_ / "gpt.img";
  MustRun("truncate -s 64M " + image.string());
  MustRun("printf 'label: gpt\\nsize=8M, type=uefi\\ntype=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
          image.string());
  const std::vector<Listed> expected = SfdiskPartitions(image.string());
  const std::vector<std::uint8_t> original = FileBytes(image);
  struct Case {
    const char* name;
    std::uint64_t at;  // the byte flipped
    bool backup;       // whether the backup also has one flipped
  };
  const std::uint64_t last = original.size() - 512;
  const Case cases[] = {
      {"the primary header", 512 + 40, false},
      {"the primary entries", 1024 + 130, false},
      {"the primary header's signature", 512, false},
      {"both headers", 512 + 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = original;
    bytes[c.at] ^= 0x10;
    if (c.backup) bytes[last + 40] ^= 0x10;
    MemorySource memory(bytes);
    PartitionTable table;
    const TableResult result = table.Read(memory.Source(), 0);
    if (c.backup) {
      EXPECT_EQ(result, TableResult::kDamaged);
      EXPECT_STREQ(table.Reason(),
                   "the disk's GPT is damaged: neither its header nor its backup header is sound, with its entries");
      continue;
    }
    ASSERT_EQ(result, TableResult::kOk) << table.Reason();
    EXPECT_EQ(table.Kind(), TableKind::kGpt);
    EXPECT_TRUE(table.UsedBackup());
    std::vector<Listed> got;
    for (std::size_t i = 0; i < table.Count(); ++i) {
      got.push_back({table.At(i).number, table.At(i).range.Offset() / 512, table.At(i).range.Length() / 512});
    }
    EXPECT_EQ(got, expected);
  }
}

void PutSlot(std::vector<std::uint8_t>& sector, std::size_t at, int slot, std::uint8_t type, std::uint32_t start,
             std::uint32_t count) {
  std::uint8_t* entry = sector.data() + at + 446 + 16 * slot;
  entry[4] = type;
  for (int i = 0; i < 4; ++i) entry[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
  for (int i = 0; i < 4; ++i) entry[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  sector[at + 510] = 0x55;
  sector[at + 511] = 0xAA;
}

// The partitions fdisk -l lists, numbered by the digits that end each
// device's name.
std::vector<Listed> FdiskPartitions(const fs::path& image, std::uint32_t sectorSize) {
  const std::string listing =
      Shell("fdisk -l -b " + std::to_string(sectorSize) + " -o Device,Start,Sectors '" + image.string() + "'");
  std::vector<Listed> listed;
  const std::regex line(std::regex_replace(image.string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                        "(\\d+) +(\\d+) +(\\d+)");
  for (std::sregex_iterator i(listing.begin(), listing.end(), line), end; i != end; ++i) {
    listed.push_back({static_cast<std::uint32_t>(std::stoul((*i)[1])), std::stoull((*i)[2]), std::stoull((*i)[3])});
  }
  return listed;
}

// The GPT entries mmls lists, numbered from 1 by their slot, with the
// length the table claims.
std::vector<Listed> MmlsGptPartitions(const fs::path& image) {
  const std::string listing = Shell("mmls -t gpt '" + image.string() + "'");
  std::vector<Listed> listed;
  const std::regex line("\\d+: +(\\d+) +(\\d+) +\\d+ +(\\d+)");
  for (std::sregex_iterator i(listing.begin(), listing.end(), line), end; i != end; ++i) {
    listed.push_back({static_cast<std::uint32_t>(std::stoul((*i)[1]) + 1), std::stoull((*i)[2]), std::stoull((*i)[3])});
  }
  return listed;
}

// A case of a disk that Linux reads one way and a careless reader another:
// how it is made, the sector size its container or device gives, what the
// table must make of it, and the most it may read for that, counted
// through the seam.
struct LinuxCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::uint32_t given;
  TableKind kind;
  std::uint32_t sectorSize;
  bool overruled;
  bool stale;
  bool mmls;  // the reference is mmls's listing of the GPT, as it claims it (fdisk reads no cut GPT)
  std::uint64_t mostReads;
  std::uint64_t mostBytes;
  const char* damage = nullptr;  // why Linux reads no partitions there, where it reads none
};

// A disk of `megabytes` laid out by sfdisk's `script`, in sectors of
// `sectorSize` (on a loop device of them, as root: else false).
bool Sfdisk(const fs::path& image, int megabytes, const std::string& script, std::uint32_t sectorSize = 512,
            const char* options = "") {
  if (!fs::exists(image)) MustRun("truncate -s " + std::to_string(megabytes) + "M " + image.string());
  LoopDevice loop(image, sectorSize, true);
  if (sectorSize != 512 && loop.Name().empty()) return false;
  MustRun("printf '" + script + "' | sfdisk -q " + options + " " + (sectorSize != 512 ? loop.Name() : image.string()));
  return true;
}

const char kThreeGpt[] = "label: gpt\\nsize=8M, type=uefi\\nsize=16M, type=linux\\ntype=linux\\n";

TEST_F(PartitionTableTest, ReadsEachDiskAsLinuxDoes) {
  const LinuxCase cases[] = {
      {"a GPT's leftovers behind an MBR",
       [](const fs::path& image) {
         Sfdisk(image, 64, kThreeGpt);
         Sfdisk(image, 64, "label: dos\\nstart=40M, size=16M, type=7\\n", 512, "--wipe never");
       },
       0, TableKind::kMbr, 512, false, true, false, 7, 512 * 3 + 2 * 4096},
      {"a hybrid MBR, a GPT",
       [](const fs::path& image) {
         Sfdisk(image, 64, kThreeGpt);
         std::vector<std::uint8_t> bytes = FileBytes(image);
         PutSlot(bytes, 0, 1, 0x07, 2048, 16384);  // beside the 0xEE slot, partition 1 for the MBR's readers
         WriteBytes(image, bytes);
       },
       0, TableKind::kGpt, 512, false, false, false, 3, 512 * 2 + 16384},
      {"a GPT without its protective MBR",
       [](const fs::path& image) {
         Sfdisk(image, 64, kThreeGpt);
         Patch(image, 0, std::vector<std::uint8_t>(512));
       },
       0, TableKind::kNone, 0, false, true, false, 5, 512 * 4 + 3584},
      {"a GPT image cut in its last partition",
       [](const fs::path& image) {
         Sfdisk(image, 64, kThreeGpt);
         MustRun("truncate -s 40M " + image.string());
       },
       0, TableKind::kGpt, 512, false, false, true, 3, 512 * 2 + 16384},
      {"an MBR image cut in its last partition",
       [](const fs::path& image) {
         Sfdisk(image, 64, "label: dos\\nsize=8M, type=c\\ntype=83\\n");
         MustRun("truncate -s 40M " + image.string());
       },
       0, TableKind::kMbr, 512, false, false, false, 11, 512 * 3 + 4 * 4096},
      {"a GPT of 4096-byte sectors, given 512 (a VHDX of it)",
       [](const fs::path& image) { Sfdisk(image, 96, kThreeGpt, 4096); }, 512, TableKind::kGpt, 4096, true, false,
       false, 4, 512 * 3 + 16384},
      {"a GPT of 512-byte sectors, given 4096 (a USB enclosure's)",
       [](const fs::path& image) { Sfdisk(image, 64, kThreeGpt); }, 4096, TableKind::kGpt, 512, true, false, false, 4,
       512 * 3 + 16384},
      {"an MBR of 4096-byte sectors, given 512",
       [](const fs::path& image) {
         if (!Sfdisk(image, 96, "label: dos\\nsize=16M, type=c\\ntype=83\\n", 4096)) return;
         const fs::path fat = image.string() + ".fat";
         MustRun("truncate -s 16M " + fat.string() + " && mkfs.vfat -F 32 " + fat.string() + " >/dev/null");
         MustRun("dd if=" + fat.string() + " of=" + image.string() + " bs=1M seek=1 conv=notrunc status=none");
       },
       512, TableKind::kMbr, 4096, true, false, false, 8, 512 * 4 + 2 * 4096},
      {"a GPT slot that does not start at LBA 1",
       [](const fs::path& image) {
         Sfdisk(image, 64, kThreeGpt);
         Patch(image, 446 + 8, {2, 0, 0, 0});
       },
       0, TableKind::kNone, 0, false, false, false, 1, 512,
       "the disk's MBR has a GPT slot (0xEE) that does not start at sector 1, and Linux reads no partitions on it"},
  };
  int n = 0;
  for (const LinuxCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = dir_ / ("linux" + std::to_string(n++) + ".img");
    c.make(image);
    if (!fs::exists(image) || fs::file_size(image) == 0 || (c.sectorSize == 4096 && c.given == 512 && geteuid() != 0)) {
      std::printf("skipped %s: no loop device (not root)\n", c.name);
      continue;
    }
    const std::uint32_t size = c.sectorSize != 0 ? c.sectorSize : 512;
    const std::vector<Listed> expected = c.damage != nullptr ? std::vector<Listed>{}
                                         : c.mmls            ? MmlsGptPartitions(image)
                                                             : FdiskPartitions(image, size);
    FileSource file(image);
    PartitionTable table;
    if (c.damage != nullptr) {
      EXPECT_EQ(table.Read(file.Source(), c.given), TableResult::kDamaged);
      EXPECT_STREQ(table.Reason(), c.damage);
      EXPECT_LE(file.Bytes(), c.mostBytes);
      continue;
    }
    ASSERT_EQ(table.Read(file.Source(), c.given), TableResult::kOk) << table.Reason();
    EXPECT_EQ(table.Kind(), c.kind);
    EXPECT_EQ(table.SectorSize(), c.sectorSize);
    EXPECT_EQ(table.SectorSizeOverruled(), c.overruled);
    EXPECT_EQ(table.StaleGpt(), c.stale);
    EXPECT_FALSE(table.UsedBackup());
    std::vector<Listed> got;
    for (std::size_t i = 0; i < table.Count(); ++i) {
      const Partition& partition = table.At(i);
      got.push_back({partition.number, partition.range.Offset() / size, partition.claimed / size});
      // Cut exactly where the image ends, and only there.
      const bool pastTheEnd = partition.range.Offset() + partition.claimed > fs::file_size(image);
      EXPECT_EQ(partition.Cut(), pastTheEnd) << "partition " << partition.number;
      if (pastTheEnd) EXPECT_EQ(partition.range.Offset() + partition.range.Length(), fs::file_size(image));
    }
    EXPECT_EQ(got, expected);
    EXPECT_LE(file.Reads(), c.mostReads);
    EXPECT_LE(file.Bytes(), c.mostBytes);
  }
}

// Chains of logical partitions that no tool writes: one that comes back to
// a record it passed, and one longer than any disk needs. Each is cut,
// with the partitions before the cut kept, in bounded reads.
TEST_F(PartitionTableTest, ChainsOfLogicalPartitionsThatLoopOrRunOnAreCut) {
  struct Case {
    const char* name;
    std::uint32_t records;  // EBRs at sectors 100, 200, ...
    std::uint32_t backTo;   // the last links back to the record of this index
    std::size_t logical;    // the logical partitions expected
    std::string reason;
  };
  const Case cases[] = {
      {"a record that links to itself", 1, 0, 1,
       "the chain of logical partitions comes back to a record it passed, and is cut at sector 100"},
      {"three records, the last back to the first", 3, 0, 3,
       "the chain of logical partitions comes back to a record it passed, and is cut at sector 100"},
      {"a chain of 300", 300, 300, MBR_MOST_LOGICAL,
       "the chain of logical partitions is too long, and is cut at sector " +
           std::to_string(100 * (MBR_MOST_LOGICAL + 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> disk(512 * 100 * (c.records + 2));
    PutSlot(disk, 0, 0, 0x05, 100, 100 * (c.records + 1));
    for (std::uint32_t i = 0; i < c.records; ++i) {
      // Record i lies at sector 100 * (i + 1), its link placed from the
      // extended partition's start at sector 100.
      const std::size_t at = 512 * 100 * (i + 1);
      PutSlot(disk, at, 0, 0x83, 10, 50);
      if (i + 1 < c.records) {
        PutSlot(disk, at, 1, 0x05, 100 * (i + 1), 100);
      } else if (c.backTo < c.records) {
        PutSlot(disk, at, 1, 0x05, 100 * c.backTo, 100);
      }
    }
    MemorySource memory(disk);
    PartitionTable table;
    ASSERT_EQ(table.Read(memory.Source(), 512), TableResult::kOk);
    EXPECT_EQ(table.Kind(), TableKind::kMbr);
    ASSERT_EQ(table.Count(), 1 + c.logical);
    EXPECT_EQ(table.At(1).number, 5u);
    EXPECT_EQ(table.At(1).range.Offset(), 512u * 110);
    EXPECT_EQ(table.At(table.Count() - 1).number, 4 + c.logical);
    EXPECT_EQ(std::string(table.Reason()), c.reason);
    EXPECT_LE(memory.Bytes(), TABLE_MOST_BYTES);
  }
}

// A GPT whose header claims more entries than the bound, or a sector size
// that no disk has: refused, with few reads.
TEST_F(PartitionTableTest, ClaimsBeyondTheBoundsAreRefused) {
  const fs::path image = dir_ / "gpt.img";
  MustRun("truncate -s 16M " + image.string());
  MustRun("printf 'label: gpt\\ntype=linux\\n' | sfdisk -q " + image.string());
  std::vector<std::uint8_t> bytes = FileBytes(image);
  // Four billion entries of 128 bytes, the header's CRC made right for them.
  for (const std::size_t header : {std::size_t{512}, bytes.size() - 512}) {
    for (int i = 0; i < 4; ++i) bytes[header + 80 + static_cast<std::size_t>(i)] = 0xFF;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(header + 16), 4, 0);
    bool ok = false;
    WriteBytes(dir_ / "header", std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(header),
                                                          bytes.begin() + static_cast<std::ptrdiff_t>(header + 92)));
    const std::string crc = Shell("python3 -c 'import zlib,sys; print(zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
                                      (dir_ / "header").string(),
                                  &ok);
    ASSERT_TRUE(ok);
    const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(crc));
    for (int i = 0; i < 4; ++i)
      bytes[header + 16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  MemorySource memory(bytes);
  PartitionTable table;
  EXPECT_EQ(table.Read(memory.Source(), 0), TableResult::kDamaged);
  EXPECT_LE(memory.Bytes(), 4 * 4096 + 4096u);

  PartitionTable odd;
  EXPECT_EQ(odd.Read(memory.Source(), 520), TableResult::kDamaged);
  EXPECT_STREQ(odd.Reason(), "a logical sector size of 520 bytes, where 512 or 4096 are read");
}

struct VolumeCase {
  const char* name;
  const char* make;  // a command run on the file FILE, of 64 MiB
  VolumeKind kind;
};

// File systems as mkfs makes them (and BitLocker's, exFAT's and ReFS's
// boot sectors, as their signatures stand), each read as its kind, and as
// a disk without a table: one partition, numbered 0.
TEST_F(PartitionTableTest, TellsWhatAPartitionHolds) {
  const VolumeCase cases[] = {
      {"NTFS", "mkntfs -F -Q -q FILE", VolumeKind::kNtfs},
      {"FAT12", "mkfs.vfat -F 12 FILE", VolumeKind::kFat12},
      {"FAT16", "mkfs.vfat -F 16 FILE", VolumeKind::kFat16},
      {"FAT32", "mkfs.vfat -F 32 FILE", VolumeKind::kFat32},
      {"ext2", "mkfs.ext2 -q -F FILE", VolumeKind::kExt2},
      {"ext3", "mkfs.ext3 -q -F FILE", VolumeKind::kExt3},
      {"ext4", "mkfs.ext4 -q -F FILE", VolumeKind::kExt4},
      {"swap", "mkswap FILE", VolumeKind::kSwap},
      {"BitLocker", "printf '\\353\\130\\220-FVE-FS-' | dd of=FILE conv=notrunc status=none", VolumeKind::kBitLocker},
      {"exFAT", "printf '\\353\\166\\220EXFAT   ' | dd of=FILE conv=notrunc status=none", VolumeKind::kExFat},
      {"ReFS", "printf '\\0\\0\\0ReFS\\0\\0\\0\\0\\0\\0\\0\\0\\0FSRS' | dd of=FILE conv=notrunc status=none",
       VolumeKind::kReFs},
      {"nothing", "true", VolumeKind::kUnknown},
  };
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "volume";
    fs::remove(file);
    MustRun("truncate -s 64M " + file.string());
    MustRun(std::regex_replace(c.make, std::regex("FILE"), file.string()) + " >/dev/null");
    FileSource source(file);
    EXPECT_EQ(ReadVolumeKind(source.Source()), c.kind);
    EXPECT_STREQ(VolumeKindName(c.kind), c.name == std::string("nothing") ? "unknown" : c.name);
    PartitionTable table;
    ASSERT_EQ(table.Read(source.Source(), 0), TableResult::kOk);
    if (c.kind == VolumeKind::kUnknown) {
      EXPECT_EQ(table.Kind(), TableKind::kNone);
      continue;
    }
    EXPECT_EQ(table.Kind(), TableKind::kBare);
    ASSERT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.At(0).number, 0u);
    EXPECT_EQ(table.At(0).range.Length(), 64u << 20);
  }
}

}  // namespace
