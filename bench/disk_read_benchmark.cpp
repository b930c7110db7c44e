// What the offline program's way through a disk asks of it: opens PATH as
// dpid2key-offline does (PosixFile, under a BlockCache of its sectors), its image, its partition table and
// each NTFS partition's installation, and prints each installation's key
// and the bytes read from PATH and the files beside it (extents, segments,
// parents) through the seam, sector rounding included, and the compressed
// units inflated.
//   disk_read_benchmark PATH
#include <cstdio>

#include "base/block_cache.h"
#include "disk/images/disk_image.h"
#include "disk/partition_table.h"
#include "disk/volume_kind.h"
#include "findings/volume_files.h"
#include "image_files.h"
#include "posix_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: disk_read_benchmark PATH\n");
    return 2;
  }
  PosixFile file;
  if (file.Open(argv[1], true) != 0) return 1;
  BlockCache sectors;
  if (!sectors.Open(file.Source(), file.SectorSize() > 512 ? file.SectorSize() : 512)) return 1;
  PosixImageFiles files(argv[1], file);
  ImageFiles seam = files.Seam();
  DiskImage image;
  if (image.Open(sectors.Source(), &seam) != DiskImageResult::kOk) {
    std::fprintf(stderr, "%s\n", image.Reason());
    return 1;
  }
  const std::uint64_t opened = file.BytesRead() + files.BytesRead();
  PartitionTable table;
  const std::uint32_t sector = image.SectorSize() != 0 ? image.SectorSize() : file.SectorSize();
  if (table.Read(image.Disk(), sector) != TableResult::kOk) return 1;
  const std::uint64_t listed = file.BytesRead() + files.BytesRead();
  int found = 0;
  for (std::size_t i = 0; i < table.Count(); ++i) {
    const ByteSource volume = table.At(i).range.Source();
    if (ReadVolumeKind(volume) != VolumeKind::kNtfs) continue;
    Findings findings;
    if (ReadVolumeInstallation(volume, "partition", false, findings) != VolumeOutcome::kInstallation) continue;
    std::printf("partition %u: %s\n", table.At(i).number,
                findings.installed.state == FindingState::kKey ? findings.installed.key : findings.installed.reason);
    ++found;
  }
  const std::uint64_t reads = file.Reads() + files.Reads();
  const std::uint64_t bytes = file.BytesRead() + files.BytesRead();
  std::printf("reads: %llu\n", static_cast<unsigned long long>(reads));
  std::printf(
      "bytes read: %llu (the image's structures %llu, the partition table %llu, the rest the partitions' probes, the "
      "NTFS reader and the hive)\n",
      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(opened),
      static_cast<unsigned long long>(listed - opened));
  std::printf("units inflated: %llu\n", static_cast<unsigned long long>(image.Inflated()));
  return found > 0 ? 0 : 1;
}
