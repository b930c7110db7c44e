// Reading the installations on a whole disk, a partition or a disk image
// (raw, VHD, VHDX) from the offline program, without mounting anything:
// each NTFS partition is read as an installation root is, BitLocker ones
// are named with how to unlock them, and the rest are passed over.
#ifndef DPID2KEY_OFFLINE_DISK_READ_H
#define DPID2KEY_OFFLINE_DISK_READ_H

#include <string>
#include <vector>

#include "findings/finding.h"
#include "posix_file.h"

struct DiskFindings {
  // Whether PATH is a disk (a block device, or a file whose bytes are a
  // disk image, a partition table or a file system): when it is not, it is
  // read as an installation root or a hive, as before.
  bool isDisk = false;
  // The installation on each NTFS partition that holds one, and each
  // BitLocker partition (as a source that says it is encrypted), in the
  // order of the table; each finding carries its partition's number.
  std::vector<Findings> installations;
  // The numbers of the BitLocker partitions among them.
  std::vector<std::uint32_t> encrypted;
  // When there are none: why (state kUnreadable), naming the path.
  Finding problem;
  // A disk image that is a chain: each image's format and path, the one
  // opened first (Findings::chain points into these).
  std::vector<std::string> chainPaths;
  std::vector<ChainImage> chain;
  // What standard error should say besides (how to unlock a BitLocker
  // partition), whole lines, each to follow "dpid2key-offline: " when it
  // does not start with spaces.
  std::string notes;
};

// Reads the disk in `file`, opened from `path`: every NTFS partition's
// installation, or only partition `partition` when it is not 0; the
// previous installations too when `withPrevious`. Reads `file` through one
// BlockCache of its sectors; opens nothing for writing, and no temporary
// file.
DiskFindings ReadDisk(PosixFile& file, const char* path, bool withPrevious, unsigned partition) noexcept;

#endif
