// Arbitrary bytes as an image file and the files beside it: its container
// (raw, VHD, VHDX, qcow2, VMDK, VDI, E01) and the chain of its parents, the
// partition table inside it, and each partition's kind. The input is one
// or more files, each after the marker kFileMarker: the first is the image
// opened, the others are handed out, in order, to each name it opens
// beside it (an extent, a segment, a parent), each once.
//
// Nothing crashes or hangs, and each layer asks the one below it for no
// more bytes than its header bounds it by, counted through the seam:
// opening, at most each file's header bound and twice its bytes (the
// sections of an E01, a VMDK's descriptor); a read of n bytes of the disk,
// the n bytes, the table entries of each unit it touches (a unit being at
// least 512 bytes), and for each unit inflated, at most its file's bytes;
// PartitionTable::Read (partition_table.h). Every read stays inside the
// source it is asked of.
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

constexpr char kFileMarker[] = "\n--dpid2key-file--\n";

// A file of the input as a source that counts what it is asked for, and
// refuses (aborting) to be asked for bytes outside itself.
struct CountingSource {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t* bytes;

  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    CountingSource& source = *static_cast<CountingSource*>(context);
    Require(offset <= source.size && size <= source.size - offset);
    *source.bytes += size;
    std::memcpy(into, source.data + offset, size);
    return static_cast<std::int64_t>(size);
  }
  ByteSource Source() { return ByteSource{Read, this, size}; }
};

// The input's files, the first the image's, the others opened beside it
// in order, whatever their names; all counted into one total.
struct Files {
  std::vector<CountingSource> files;
  std::size_t opened = 1;
  std::uint64_t bytes = 0;
  std::uint64_t openBound = 0;  // what opening every file opened may read

  static ImageFileResult Open(void* context, std::uint32_t, const char*, ImageFile& file) {
    Files& set = *static_cast<Files*>(context);
    if (set.opened == set.files.size()) return ImageFileResult::kMissing;
    file.source = set.files[set.opened].Source();
    file.id = static_cast<std::uint32_t>(set.opened);
    std::memcpy(file.path, "beside", sizeof "beside");
    set.openBound += OpenBound(set.files[set.opened].size);
    ++set.opened;
    return ImageFileResult::kOpened;
  }
  static bool List(void* context, std::uint32_t, std::uint32_t index, char* name, std::size_t room) {
    const Files& set = *static_cast<const Files*>(context);
    if (index + 1 >= set.files.size() || room < 8) return false;
    std::memcpy(name, "n.vdi", sizeof "n.vdi");
    return true;
  }
  static const char* Path(void*, std::uint32_t) { return "image.E01"; }

  // The most that opening a file of `size` bytes reads of it: a VHDX's
  // headers and tables, or twice its bytes (an E01's sections, a VMDK's
  // descriptor read whole).
  static std::uint64_t OpenBound(std::uint64_t size) { return 5 * 64 * 1024 + 4096 + 2 * size; }
};

std::uint64_t ReadBound(std::uint64_t n, std::uint64_t inflated, std::uint64_t largestFile);

// A virtual disk as a source that counts what it is asked for, and what
// those reads may cost of the files by ReadBound.
struct CountedDisk {
  ByteSource disk;
  const DiskImage* image;
  std::uint64_t largestFile;
  std::uint64_t bytes = 0;
  std::uint64_t bound = 0;

  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    CountedDisk& counted = *static_cast<CountedDisk*>(context);
    Require(offset <= counted.disk.size && size <= counted.disk.size - offset);
    counted.bytes += size;
    const std::uint64_t inflated = counted.image->Inflated();
    const std::int64_t got = counted.disk.read(counted.disk.context, offset, into, size);
    counted.bound += ReadBound(size, counted.image->Inflated() - inflated, counted.largestFile);
    return got;
  }
  ByteSource Source() { return ByteSource{Read, this, disk.size, 0, disk.alignment}; }
};


// What a read of `n` bytes of a virtual disk may ask of its files: the n
// bytes, the entries of each unit touched (an L1 and an extended L2 entry
// of qcow2's at most, twice for a compressed one, and a sector bitmap's
// bytes), units being at least 512 bytes; and for each unit inflated, its
// stored bytes, which lie inside one of the files.
std::uint64_t ReadBound(std::uint64_t n, std::uint64_t inflated, std::uint64_t largestFile) {
  const std::uint64_t units = n / 512 + 2;
  return n + units * (2 * 24 + 2 * 2) + n / 4096 + inflated * (largestFile + 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Files set;
  const std::size_t marker = sizeof kFileMarker - 1;
  std::size_t start = 0;
  std::uint64_t largest = 0;
  for (std::size_t at = 0; at <= size; ++at) {
    const bool cut = at + marker <= size && std::memcmp(data + at, kFileMarker, marker) == 0;
    if (!cut && at != size) continue;
    set.files.push_back(CountingSource{data + start, at - start, &set.bytes});
    if (at - start > largest) largest = at - start;
    if (at == size) break;
    at += marker - 1;
    start = at + 1;
  }
  set.openBound = Files::OpenBound(set.files[0].size);
  ImageFiles seam{Files::Open, Files::List, Files::Path, &set};

  DiskImage image;
  const DiskImageResult opened = image.Open(set.files[0].Source(), &seam);
  Require(set.bytes <= set.openBound);
  Require(image.Reason()[DISK_REASON_SIZE - 1] == 0 && std::strlen(image.Reason()) < DISK_REASON_SIZE);
  Require(image.Depth() <= DISK_IMAGE_MOST_DEPTH && set.opened <= set.files.size());
  if (opened != DiskImageResult::kOk) {
    Require(image.Reason()[0] != 0);
    return 0;
  }
  CountedDisk disk{image.Disk(), &image, largest};
  // A read of the disk's start, and one across the end of a block, as far
  // as the disk goes.
  std::vector<std::uint8_t> bytes(64 * 1024);
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{1} << 20, disk.disk.size / 2}) {
    if (at >= disk.disk.size) continue;
    const std::uint64_t n = disk.disk.size - at < bytes.size() ? disk.disk.size - at : bytes.size();
    const std::uint64_t before = set.bytes;
    const std::uint64_t inflated = image.Inflated();
    const std::int64_t got = disk.disk.read(disk.disk.context, at, bytes.data(), n);
    Require(got == -1 || static_cast<std::uint64_t>(got) == n);
    Require(image.Inflated() - inflated <= n / 512 + 2);
    Require(set.bytes - before <= ReadBound(n, image.Inflated() - inflated, largest));
  }

  // The table: its own bound on what it reads of the disk, and the
  // disk's on what that costs of the files.
  PartitionTable table;
  const std::uint64_t before = set.bytes;
  const TableResult read = table.Read(disk.Source(), image.SectorSize());
  Require(disk.bytes <= TABLE_MOST_BYTES);
  Require(table.BytesRead() <= TABLE_MOST_BYTES);
  Require(set.bytes - before <= disk.bound);
  if (read != TableResult::kOk) return 0;
  Require(table.Count() <= PARTITIONS_MAX);
  for (std::size_t i = 0; i < table.Count(); ++i) {
    Partition& partition = table.At(i);
    Require(partition.range.Offset() + partition.range.Length() <= disk.disk.size || partition.range.Length() == 0);
    Require(partition.claimed >= partition.range.Length());
    (void)PartitionTypeName(partition, table.Kind());
    const std::uint64_t kindBefore = disk.bytes;
    (void)ReadVolumeKind(partition.range.Source());
    Require(disk.bytes - kindBefore <= VOLUME_KIND_BYTES);
  }
  return 0;
}
