// The kernel's names, from sysfs.
#include "device_names.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

bool EndsInDigit(const std::string& name) {
  return !name.empty() && std::isdigit(static_cast<unsigned char>(name.back())) != 0;
}

// A name of sysfs as /dev names it: the kernel writes a '/' of a device's
// name as '!' there (cciss!c0d0 is /dev/cciss/c0d0).
std::string DevName(std::string name) {
  for (char& c : name) c = c == '!' ? '/' : c;
  return "/dev/" + name;
}

}  // namespace

std::string KernelDeviceName(dev_t device, const std::string& sys) {
  const std::string link = sys + "/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::string();
  const std::string path(target, static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string KernelPartitionName(const std::string& disk, unsigned number) {
  return disk + (EndsInDigit(disk) ? "p" : "") + std::to_string(number);
}

std::string KernelPartition(const std::string& disk, unsigned number, const std::string& sys) {
  const std::string folder = sys + "/class/block/" + disk;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return std::string();
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(folder + "/" + entry->d_name + "/partition");
    unsigned held = 0;
    if (file >> held && held == number) return entry->d_name;
  }
  return std::string();
}

PartitionDevice FindPartitionDevice(dev_t device, const char* path, unsigned number, const std::string& sys) {
  PartitionDevice found;
  const std::string disk = KernelDeviceName(device, sys);
  if (disk.empty()) {
    // Without sysfs, the path as the links lead, and the kernel's rule.
    char real[PATH_MAX];
    found.disk = realpath(path, real) != nullptr ? real : path;
    found.node = number == 0 ? found.disk : found.disk + (EndsInDigit(found.disk) ? "p" : "") + std::to_string(number);
    return found;
  }
  found.disk = DevName(disk);
  if (number == 0) {
    found.node = found.disk;
    return found;
  }
  const std::string partition = KernelPartition(disk, number, sys);
  found.exists = !partition.empty();
  found.node = DevName(found.exists ? partition : KernelPartitionName(disk, number));
  return found;
}
