// Reading the installations on a whole disk, a partition or a disk image
// (raw, VHD, VHDX) from the offline program, without mounting anything:
// each NTFS partition is read as an installation root is, each BitLocker
// one opened with what there is (bitlocker_read.h) and read the same, and
// the rest are passed over.
#ifndef DPID2KEY_OFFLINE_DISK_READ_H
#define DPID2KEY_OFFLINE_DISK_READ_H

#include <string>
#include <vector>

#include "bitlocker_read.h"
#include "findings/finding.h"
#include "posix_file.h"

struct DiskFindings {
  // Whether PATH is a disk (a block device, or a file whose bytes are a
  // disk image, a partition table or a file system): when it is not, it is
  // read as an installation root or a hive, as before.
  bool isDisk = false;
  // Each partition that holds Windows or may: first, in the order of the
  // table, each NTFS partition that holds Windows\System32\config, read as
  // an installation (its key, or why there is none), unlocked BitLocker ones
  // among them; then each that may hold one but could not be read (a
  // BitLocker partition that could not be opened, an NTFS volume that could
  // not be read as far as its config folder, or one cut short by the end of
  // the image), as a source that says why. Each finding carries its
  // partition's number.
  std::vector<Findings> installations;
  // How many of them, from the first, are installations: the rest are
  // never counted as one.
  std::size_t counted = 0;
  // When there are none: why (state kUnreadable), naming the path.
  Finding problem;
  // A disk image that is a chain: each image's format and path, the one
  // opened first (Findings::chain points into these).
  std::vector<std::string> chainPaths;
  std::vector<ChainImage> chain;
  // What standard error should say besides (that a BitLocker partition's
  // key is in the clear, where its recovery key is found), whole lines,
  // each to follow "dpid2key-offline: " when it
  // does not start with spaces.
  std::string notes;
};

// Reads the disk in `file`, opened from `path`: every NTFS partition's
// installation, or only partition `partition` when it is not 0; the
// previous installations too when `withPrevious`. The other partitions are
// read only as far as it takes to tell what they hold. A doubt about the
// disk's table (its backup GPT read, the other sector size, an older GPT
// left behind its MBR) and each partition that could not be read are the
// warnings of every installation found. Reads `file` through one
// BlockCache of its sectors; opens nothing for writing, and no temporary
// file. Names devices as the kernel does (device_names.h). A BitLocker
// partition is opened with `keys`.
DiskFindings ReadDisk(PosixFile& file, const char* path, bool withPrevious, unsigned partition,
                      BitLockerKeys& keys) noexcept;

#endif
