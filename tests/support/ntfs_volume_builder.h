// A small NTFS volume laid out structure by structure, for the fuzz
// target's first inputs and the tests that need a volume no tool makes:
// a boot sector, an MFT (and its mirror) of 1024-byte records, an up-case
// table of ASCII, and Windows\System32\config\SOFTWARE holding the bytes
// given, below a root whose index lies in an index block.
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
};

// Where a sparse run lies, in the runs the builder takes.
constexpr std::uint64_t NTFS_BUILT_SPARSE = ~std::uint64_t{0};

// Records of the volume (each 1024 bytes, from cluster 16, clusters of 512
// bytes).
constexpr std::uint32_t NTFS_BUILT_RECORDS = 24;
constexpr std::uint64_t NTFS_BUILT_MFT = 16 * 512;

std::vector<std::uint8_t> BuildNtfsVolume(const NtfsLayout& layout);

#endif
