// Device names as the kernel gives them, for the commands and messages that
// name a disk or a partition: the block device a path stands for, found by
// its device number in sysfs (/sys/dev/block/MAJOR:MINOR) whatever link the
// path was (/dev/disk/by-id/ata-..., /dev/disk/by-id/wwn-..., by-path), and
// a partition's device only where the kernel has made it, found among the
// disk's partitions in /sys/class/block; where it has not (a loop device
// attached without --partscan, a table the kernel did not read), the step
// that makes it.
//
// Reads only sysfs (a few small files and links under `sys`); opens no
// device.
#ifndef DPID2KEY_OFFLINE_DEVICE_NAMES_H
#define DPID2KEY_OFFLINE_DEVICE_NAMES_H

#include <sys/types.h>

#include <string>

// The kernel's name of the block device numbered `device` ("sda",
// "nvme0n1", "mmcblk0", "loop0"), from the link /sys/dev/block/MAJOR:MINOR
// under `sys`; empty when sysfs does not say.
std::string KernelDeviceName(dev_t device, const std::string& sys = "/sys");

// The name the kernel gives partition `number` of the disk named `disk`:
// the disk's name, "p" when that ends in a digit, and the number ("sda3",
// "nvme0n1p3", "mmcblk0p3", "loop0p3").
std::string KernelPartitionName(const std::string& disk, unsigned number);

// The name of partition `number` of the disk named `disk` where the kernel
// has made it: the folder of /sys/class/block/DISK under `sys` whose
// "partition" file holds that number; empty when there is none.
std::string KernelPartition(const std::string& disk, unsigned number, const std::string& sys = "/sys");

// How a shell reaches a partition of a block device.
struct PartitionDevice {
  std::string node;    // the partition's device ("/dev/sda3"); for partition 0, the device's ("/dev/sda")
  std::string disk;    // the whole device's ("/dev/sda")
  bool exists = true;  // false: the kernel has not made `node`, which `partx --add DISK` makes
};

// Partition `number` (0: the whole device) of the block device `device`,
// opened from `path`: by the kernel's names when sysfs knows the device,
// else by `path` with its links resolved.
PartitionDevice FindPartitionDevice(dev_t device, const char* path, unsigned number, const std::string& sys = "/sys");

#endif
