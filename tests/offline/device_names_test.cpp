// The kernel's device names, found in a sysfs laid out for each case as the
// kernel lays it out: /sys/dev/block/MAJOR:MINOR a link to the device's
// folder, and each partition a folder of its disk's in /sys/class/block,
// whose "partition" file holds its number.
#include "device_names.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct NameCase {
  const char* name;
  const char* disk;                  // the kernel's name, as sysfs writes it
  std::vector<unsigned> partitions;  // those the kernel has made
  unsigned asked;
  PartitionDevice expected;
};

class DeviceNamesTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dpid2key-device-names-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    sys_ = pattern;
  }
  void TearDown() override { fs::remove_all(sys_); }

  // The device `disk` as sysfs shows it, numbered `device`, with its partitions.
  void Lay(dev_t device, const std::string& disk, const std::vector<unsigned>& partitions) {
    const fs::path folder = sys_ / "devices/pci0000:00/0000:00:1f.2/block" / disk;
    fs::create_directories(folder);
    fs::create_directories(sys_ / "dev/block");
    fs::create_symlink("../../devices/pci0000:00/0000:00:1f.2/block/" + disk,
                       sys_ / "dev/block" / (std::to_string(major(device)) + ":" + std::to_string(minor(device))));
    fs::create_directories(sys_ / "class/block");
    fs::create_symlink(folder, sys_ / "class/block" / disk);
    for (const unsigned number : partitions) {
      const fs::path partition = folder / KernelPartitionName(disk, number);
      fs::create_directories(partition);
      std::ofstream(partition / "partition") << number << "\n";
    }
    fs::create_directories(folder / "queue");  // a folder of the disk's that is no partition
  }

  fs::path sys_;
};

TEST_F(DeviceNamesTest, NamesAsTheKernelDoes) {
  const NameCase cases[] = {
      {"a SATA disk's partition", "sda", {1, 2, 3}, 3, {"/dev/sda3", "/dev/sda", true}},
      {"an NVMe disk's", "nvme0n1", {1, 2, 3, 4}, 3, {"/dev/nvme0n1p3", "/dev/nvme0n1", true}},
      {"an SD card's", "mmcblk0", {1, 3}, 3, {"/dev/mmcblk0p3", "/dev/mmcblk0", true}},
      {"a loop device's", "loop0", {3}, 3, {"/dev/loop0p3", "/dev/loop0", true}},
      {"a loop device without partitions", "loop7", {}, 3, {"/dev/loop7p3", "/dev/loop7", false}},
      {"a partition the kernel did not make", "sdb", {1, 2}, 3, {"/dev/sdb3", "/dev/sdb", false}},
      {"the device itself", "sdc", {1}, 0, {"/dev/sdc", "/dev/sdc", true}},
      {"a name with a folder", "cciss!c0d0", {1}, 1, {"/dev/cciss/c0d0p1", "/dev/cciss/c0d0", true}},
  };
  unsigned minorNumber = 0;
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const dev_t device = makedev(8, minorNumber);
    minorNumber += 16;
    Lay(device, c.disk, c.partitions);
    EXPECT_EQ(KernelDeviceName(device, sys_.string()), c.disk);
    // Given by a link of udev's, which names neither the disk nor its partitions as the kernel does.
    const PartitionDevice found =
        FindPartitionDevice(device, "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4", c.asked, sys_.string());
    EXPECT_EQ(found.node, c.expected.node);
    EXPECT_EQ(found.disk, c.expected.disk);
    EXPECT_EQ(found.exists, c.expected.exists);
  }
}

// A device that sysfs does not know is named by its path with the links
// resolved, and the kernel's rule for its partitions.
TEST_F(DeviceNamesTest, WithoutSysfsThePathWithItsLinksResolved) {
  fs::create_directories(sys_ / "dev/nvme0n1");
  fs::create_symlink(sys_ / "dev/nvme0n1", sys_ / "link");
  const PartitionDevice found = FindPartitionDevice(makedev(259, 0), (sys_ / "link").c_str(), 2, sys_.string());
  EXPECT_EQ(found.disk, (sys_ / "dev/nvme0n1").string());
  EXPECT_EQ(found.node, (sys_ / "dev/nvme0n1p2").string());
  EXPECT_EQ(KernelDeviceName(makedev(259, 0), sys_.string()), "");
}

}  // namespace
