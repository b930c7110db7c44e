// Writes the NTFS fuzz target's first inputs: small volumes laid out
// structure by structure, holding a SOFTWARE hive, with and without
// attribute lists for the hive and for the MFT itself, with a sparse run,
// with clusters past the initialized size, and with the hive's extents
// rotating through extension records.
//   make_ntfs_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "key_field.h"
#include "ntfs_volume_builder.h"
#include "software_hive.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_ntfs_seeds DIR\n");
    return 2;
  }
  SoftwareLayout software;
  software.value = ProductIdBlob(3, 164, 52, EncodeKeyField("7CFYR-2KVTG-W9QXM-H4D36-BJP8T"));
  software.currentBuild = "19045";
  const std::vector<std::uint8_t> hive = BuildSoftwareHive(software).file;
  const struct {
    const char* name;
    bool hiveListed;
    bool mftListed;
    std::uint64_t tail;
    bool sparseTail;
    std::uint32_t extents;
    std::uint32_t rotation;
  } seeds[] = {{"plain", false, false, 0, true, 0, 0},
               {"hive-listed", true, false, 0, true, 0, 0},
               {"mft-listed", false, true, 0, true, 0, 0},
               {"sparse-tail", true, false, 4, true, 0, 0},
               {"uninitialized-tail", false, false, 4, false, 0, 0},
               {"rotating-extents", false, false, 0, true, 12, 3}};
  for (const auto& seed : seeds) {
    NtfsLayout layout;
    layout.hive = hive;
    layout.hiveListed = seed.hiveListed;
    layout.mftListed = seed.mftListed;
    layout.tail = seed.tail;
    layout.sparseTail = seed.sparseTail;
    layout.extents = seed.extents;
    layout.rotation = seed.rotation;
    const std::vector<std::uint8_t> volume = BuildNtfsVolume(layout);
    std::ofstream out(std::string(argv[1]) + "/seed-ntfs-" + seed.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(volume.data()), static_cast<std::streamsize>(volume.size()));
    if (!out) return 1;
  }
  return 0;
}
