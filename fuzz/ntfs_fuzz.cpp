// Arbitrary bytes as an NTFS volume: the hive below it looked up and read
// whole through the NTFS reader, and the volume's installation read as the
// disk reader reads it (through a cache of 512-byte sectors, when the input
// is made of them). The reader never crashes or hangs, and reads no more
// bytes, records and index blocks than ntfs_volume.h bounds them by.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/block_cache.h"
#include "disk/ntfs/ntfs_volume.h"
#include "findings/volume_files.h"
#include "fuzz_source.h"

namespace {


const char* const kPath[] = {"Windows", "System32", "config", "SOFTWARE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzSource source{data, size, 0};
  NtfsVolume volume(source.Seam());
  std::uint64_t finds = 0;
  std::uint64_t fileBytes = 0;
  if (volume.Open() == NtfsResult::kOk) {
    NtfsReference folder = NTFS_ROOT;
    NtfsEntry entry;
    bool found = true;
    for (const char* name : kPath) {
      std::uint16_t units[16];
      std::size_t length = 0;
      for (; name[length] != 0; ++length) units[length] = static_cast<std::uint8_t>(name[length]);
      ++finds;
      if (volume.Find(folder, units, length, entry) != NtfsResult::kOk) {
        found = false;
        break;
      }
      folder = entry.reference;
    }
    NtfsFile file;
    if (found && volume.OpenFile(entry.reference, file) == NtfsResult::kOk) {
      const ByteSource seam = file.Source();
      Require(seam.size <= size);
      std::vector<std::uint8_t> bytes(seam.size);
      // All of it, or nothing: the file ends where its size says.
      const std::int64_t got = seam.size > 0 ? seam.read(seam.context, 0, bytes.data(), seam.size) : 0;
      Require(got == -1 || static_cast<std::uint64_t>(got) == seam.size);
      fileBytes = seam.size;
    }
  }
  // ntfs_volume.h's bounds, with R and B at their largest.
  const std::uint64_t R = 65536, B = 65536, L = NTFS_MOST_LIST_BYTES, E = L / 32;
  const std::uint64_t openRecords = 2 * (1 + E) + 2 + E;  // and $UpCase's extents in the volume's life
  const std::uint64_t findRecords = 2 + E;
  const std::uint64_t fileRecords = 2 + E;  // OpenFile, and the extents a read of the file brings in
  const std::uint64_t open = 512 + openRecords * R + 3 * L + 128 * 1024;
  const std::uint64_t find = findRecords * R + L + NTFS_MOST_INDEX_DEPTH * B;
  const std::uint64_t file = fileRecords * R + L + fileBytes;
  Require(source.bytesRead <= open + finds * find + file);
  Require(volume.RecordsRead() <= openRecords + finds * findRecords + fileRecords);
  Require(volume.IndexBlocksRead() <= finds * NTFS_MOST_INDEX_DEPTH);

  Findings findings;
  FuzzSource again{data, size, size % 512 == 0 ? 512u : 0u};
  BlockCache sectors;
  const bool cached = again.alignment != 0 && sectors.Open(again.Seam(), again.alignment);
  const VolumeOutcome outcome =
      ReadVolumeInstallation(cached ? sectors.Source() : again.Seam(), "partition 1", true, findings);
  Require(outcome != VolumeOutcome::kNotNtfs || findings.installed.state == FindingState::kNotAsked);
  Require(outcome != VolumeOutcome::kInstallation || findings.installed.state != FindingState::kNotAsked);
  return 0;
}
