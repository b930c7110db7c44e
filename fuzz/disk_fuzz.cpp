// Arbitrary bytes as an image file: its container (raw, VHD, VHDX), the
// partition table inside it, and each partition's kind. Nothing crashes or
// hangs, and each layer asks the one below it for no more bytes than its
// header bounds it by: DiskImage::Open and a read of the virtual disk
// (disk_image.h), PartitionTable::Read (partition_table.h), counted
// through the seam. Every read stays inside the source it is asked of.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disk/images/disk_image.h"
#include "disk/partition_table.h"
#include "disk/volume_kind.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The input as a source that counts what it is asked for, and refuses
// (aborting) to be asked for bytes outside itself.
struct CountingSource {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t bytes = 0;

  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    CountingSource& source = *static_cast<CountingSource*>(context);
    Require(offset <= source.size && size <= source.size - offset);
    source.bytes += size;
    std::memcpy(into, source.data + offset, size);
    return static_cast<std::int64_t>(size);
  }
  ByteSource Source() { return ByteSource{Read, this, size}; }
};

std::uint64_t ReadBound(std::uint64_t n);

// A virtual disk as a source that counts what it is asked for, and what
// those reads may cost of the image by ReadBound.
struct CountedDisk {
  ByteSource disk;
  std::uint64_t bytes = 0;
  std::uint64_t bound = 0;

  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    CountedDisk& counted = *static_cast<CountedDisk*>(context);
    Require(offset <= counted.disk.size && size <= counted.disk.size - offset);
    counted.bytes += size;
    counted.bound += ReadBound(size);
    return counted.disk.read(counted.disk.context, offset, into, size);
  }
  ByteSource Source() { return ByteSource{Read, this, disk.size, 0, disk.alignment}; }
};

constexpr std::uint64_t kOpenBound = 5 * 64 * 1024 + 4096;
constexpr std::uint64_t kTableBound = 2 * (2 * 4096 + 2 * 2 * GPT_MOST_ENTRY_BYTES) + (9 + MBR_MOST_LOGICAL) * 4096;

// What a read of `n` bytes of a virtual disk may ask of its image: the n
// bytes, a BAT entry of at most 8 bytes and at most 2 + n / 4096 bitmap
// bytes (twice, at the edges) for each block touched, blocks being at
// least 512 bytes.
std::uint64_t ReadBound(std::uint64_t n) {
  const std::uint64_t blocks = n / 512 + 2;
  return n + blocks * (8 + 2 * 2) + n / 4096;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CountingSource file{data, size};
  DiskImage image;
  const DiskImageResult opened = image.Open(file.Source());
  Require(file.bytes <= kOpenBound);
  Require(image.Reason()[DISK_REASON_SIZE - 1] == 0 && std::strlen(image.Reason()) < DISK_REASON_SIZE);
  if (opened != DiskImageResult::kOk) {
    Require(image.Reason()[0] != 0);
    return 0;
  }
  CountedDisk disk{image.Disk()};
  // A read of the disk's start, and one across the end of a block, as far
  // as the disk goes.
  std::vector<std::uint8_t> bytes(64 * 1024);
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{1} << 20, disk.disk.size / 2}) {
    if (at >= disk.disk.size) continue;
    const std::uint64_t n = disk.disk.size - at < bytes.size() ? disk.disk.size - at : bytes.size();
    const std::uint64_t before = file.bytes;
    const std::int64_t got = disk.disk.read(disk.disk.context, at, bytes.data(), n);
    Require(got == -1 || static_cast<std::uint64_t>(got) == n);
    Require(file.bytes - before <= ReadBound(n));
  }

  // The table: its own bound on what it reads of the disk, and the
  // disk's on what that costs of the file.
  PartitionTable table;
  const std::uint64_t before = file.bytes;
  const TableResult read = table.Read(disk.Source(), image.SectorSize());
  Require(disk.bytes <= kTableBound);
  Require(file.bytes - before <= disk.bound);
  if (read != TableResult::kOk) return 0;
  Require(table.Count() <= PARTITIONS_MAX);
  for (std::size_t i = 0; i < table.Count(); ++i) {
    Partition& partition = table.At(i);
    Require(partition.range.Offset() + partition.range.Length() <= disk.disk.size || partition.range.Length() == 0);
    (void)PartitionTypeName(partition, table.Kind());
    const std::uint64_t kindBefore = disk.bytes;
    (void)ReadVolumeKind(partition.range.Source());
    Require(disk.bytes - kindBefore <= VOLUME_KIND_BYTES);
  }
  return 0;
}
