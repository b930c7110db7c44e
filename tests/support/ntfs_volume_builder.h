// A small NTFS volume laid out structure by structure, for the fuzz
// target's first inputs and the tests that need a volume no tool makes:
// a boot sector, an MFT (and its mirror), an up-case table of ASCII, and
// Windows\System32\config\SOFTWARE holding the bytes given, below a root
// whose index lies in an index block. Clusters are of 512 bytes.
#ifndef DPID2KEY_TESTS_NTFS_VOLUME_BUILDER_H
#define DPID2KEY_TESTS_NTFS_VOLUME_BUILDER_H

#include <cstdint>
#include <vector>

struct NtfsLayout {
  std::vector<std::uint8_t> hive;  // SOFTWARE's bytes, in two runs
  // SOFTWARE's runs in two records, named by its attribute list.
  bool hiveListed = false;
  // The MFT's runs in two records, named by record 0's attribute list; the
  // second in record `mftExtension`, which a sound volume's first run maps.
  bool mftListed = false;
  std::uint32_t mftExtension = 11;
  // Clusters of 512 bytes after the hive's last cluster: a sparse run, or
  // clusters of 0xEE past the initialized size. Either way they read as
  // zeros.
  std::uint64_t tail = 0;
  bool sparseTail = true;
  // The MFT's records: a power of two from 1024 to 65,536 bytes.
  std::uint32_t recordSize = 1024;
  // With `extents`, SOFTWARE's bytes (one run of clusters) mapped by that
  // many extents in turn held by `rotation` extension records, as a file
  // grown in many steps leaves them, and named by an attribute list kept
  // in clusters of its own.
  std::uint32_t extents = 0;
  std::uint32_t rotation = 0;
  // Clusters of zeros at the volume's end, before its backup boot sector,
  // that no file holds: free space, as BitLocker needs for its metadata.
  std::uint64_t room = 0;
};

// The records of the system files and the path to SOFTWARE, before any
// extension record that `rotation` adds.
constexpr std::uint32_t NTFS_BUILT_RECORDS = 24;

// Where the MFT starts, in bytes.
constexpr std::uint64_t NTFS_BUILT_MFT = 16 * 512;

std::vector<std::uint8_t> BuildNtfsVolume(const NtfsLayout& layout);

#endif
