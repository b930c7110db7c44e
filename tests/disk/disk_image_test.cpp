// Disk images made by qemu-img, read back through DiskImage and compared
// byte for byte with what qemu-img itself makes of them; images it cannot
// make (differencing, damaged) are made from its own by patching a few
// fields.
#include "disk/images/disk_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/block_cache.h"
#include "counting_source.h"
#include "disk_tools.h"
#include "image_files.h"
#include "posix_file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;

std::uint32_t Le32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint64_t Le64At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint64_t{Le32At(bytes, at + 4)} << 32 | Le32At(bytes, at);
}

void PutBe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void PutLe(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A GUID's bytes as Windows lays them out, from its usual text.
std::vector<std::uint8_t> GuidBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  std::vector<std::uint8_t> plain;
  for (std::size_t i = 0; i < 32; i += 2)
    plain.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return {plain[3], plain[2], plain[1],  plain[0],  plain[5],  plain[4],  plain[7],  plain[6],
          plain[8], plain[9], plain[10], plain[11], plain[12], plain[13], plain[14], plain[15]};
}

std::vector<std::uint8_t> Utf16(const std::string& text, bool bigEndian) {
  std::vector<std::uint8_t> units;
  for (char c : text) {
    if (bigEndian) units.push_back(0);
    units.push_back(static_cast<std::uint8_t>(c));
    if (!bigEndian) units.push_back(0);
  }
  return units;
}

std::uint32_t VhdChecksum(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size, std::size_t field) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i < field || i >= field + 4) sum += bytes[at + i];
  }
  return ~sum;
}

class DiskImageTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    raw_ = dir_ / "disk.raw";
    // A GPT disk of 48 MiB with data in some places and holes between, so
    // that dynamic images have blocks both allocated and not.
    MustRun("truncate -s 48M " + raw_.string());
    MustRun(
        "printf 'label: gpt\\nsize=8M, type=uefi\\nsize=4M, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n"
        "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
        raw_.string());
    for (const char* seek : {"2049", "9000", "20480", "50000", "90001"}) {
      MustRun("dd if=/dev/urandom of=" + raw_.string() + " bs=512 seek=" + seek + " count=37 conv=notrunc status=none");
    }
    // Text that compresses, across clusters, for the formats that compress.
    for (const char* seek : {"30000", "70011"}) {
      MustRun("seq 1 60000 | dd of=" + raw_.string() + " bs=512 seek=" + seek + " conv=notrunc status=none");
    }
  }

  // `raw_` as qemu-img converts it to `format` with `options`.
  // `raw_` as qemu-img converts it to `format` with `options` and `flags`
  // (such as -c, to compress).
  fs::path Image(const std::string& format, const std::string& options, const std::string& name,
                 const std::string& flags = "") {
    const fs::path image = dir_ / name;
    MustRun("qemu-img convert -f raw -O " + format + (options.empty() ? "" : " -o " + options) + " " + flags + " " +
            raw_.string() + " " + image.string());
    return image;
  }

  // The clusters of `image` that qemu-img maps as data stored nowhere
  // plain: the compressed ones.
  std::uint64_t CompressedClusters(const fs::path& image, std::uint64_t clusterSize) {
    const std::string map = Shell("qemu-img map --output=json " + image.string());
    std::uint64_t clusters = 0;
    for (std::size_t at = map.find('{'); at != std::string::npos; at = map.find('{', at + 1)) {
      const std::string entry = map.substr(at, map.find('}', at) - at);
      if (entry.find("\"data\": true") == std::string::npos || entry.find("\"offset\"") != std::string::npos) continue;
      const std::size_t length = entry.find("\"length\": ");
      clusters += std::stoull(entry.substr(length + 10)) / clusterSize;
    }
    return clusters;
  }

  // What qemu-img reads as the disk in `image`.
  std::vector<std::uint8_t> QemuDisk(const fs::path& image, const std::string& format) {
    const fs::path back = dir_ / (image.filename().string() + ".back");
    MustRun("qemu-img convert -f " + format + " -O raw " + image.string() + " " + back.string());
    return FileBytes(back);
  }

  TempFolder dir_;
  fs::path raw_;
};

TEST_F(DiskImageTest, ReadsTheDiskAsQemuImgDoes) {
  struct Case {
    const char* name;
    const char* format;
    const char* options;
    const char* flags;
    DiskFormat expected;
    std::uint32_t sectorSize;   // as the image records it; 0 for none
    std::uint64_t clusterSize;  // of a format that compresses clusters; 0 for none
  };
  const std::uint64_t KiB = 1024;
  const Case cases[] = {
      {"raw", "raw", "", "", DiskFormat::kRaw, 0, 0},
      {"VHD, fixed", "vpc", "subformat=fixed", "", DiskFormat::kVhd, 512, 0},
      {"VHD, dynamic", "vpc", "subformat=dynamic", "", DiskFormat::kVhd, 512, 0},
      {"VHD, dynamic, its size as asked", "vpc", "subformat=dynamic,force_size=on", "", DiskFormat::kVhd, 512, 0},
      {"VHDX, fixed", "vhdx", "subformat=fixed", "", DiskFormat::kVhdx, 512, 0},
      {"VHDX, dynamic", "vhdx", "subformat=dynamic", "", DiskFormat::kVhdx, 512, 0},
      {"VHDX, dynamic, blocks of 1 MiB", "vhdx", "subformat=dynamic,block_size=1M", "", DiskFormat::kVhdx, 512, 0},
      {"VHDX, dynamic, blocks of 32 MiB", "vhdx", "subformat=dynamic,block_size=32M", "", DiskFormat::kVhdx, 512, 0},
      {"qcow2", "qcow2", "", "", DiskFormat::kQcow2, 0, 0},
      {"qcow2 of version 2", "qcow2", "compat=0.10", "", DiskFormat::kQcow2, 0, 0},
      {"qcow2, clusters of 512 bytes", "qcow2", "cluster_size=512", "", DiskFormat::kQcow2, 0, 0},
      {"qcow2, clusters of 2 MiB", "qcow2", "cluster_size=2M", "", DiskFormat::kQcow2, 0, 0},
      {"qcow2, subclusters", "qcow2", "extended_l2=on,cluster_size=128k", "", DiskFormat::kQcow2, 0, 0},
      {"qcow2, compressed", "qcow2", "", "-c", DiskFormat::kQcow2, 0, 64 * KiB},
      {"qcow2 of version 2, compressed", "qcow2", "compat=0.10", "-c", DiskFormat::kQcow2, 0, 64 * KiB},
      {"qcow2, compressed with zstd", "qcow2", "compression_type=zstd", "-c", DiskFormat::kQcow2, 0, 64 * KiB},
      {"qcow2, compressed in clusters of 4 KiB", "qcow2", "cluster_size=4k", "-c", DiskFormat::kQcow2, 0, 4 * KiB},
      {"VDI, dynamic", "vdi", "", "", DiskFormat::kVdi, 0, 0},
      {"VDI, fixed", "vdi", "static=on", "", DiskFormat::kVdi, 0, 0},
      {"VMDK, monolithicSparse", "vmdk", "subformat=monolithicSparse", "", DiskFormat::kVmdk, 0, 0},
      {"VMDK, monolithicSparse, zeroed grains", "vmdk", "zeroed_grain=on", "", DiskFormat::kVmdk, 0, 0},
      {"VMDK, streamOptimized", "vmdk", "subformat=streamOptimized", "", DiskFormat::kVmdk, 0, 64 * KiB},
      {"VMDK, monolithicFlat", "vmdk", "subformat=monolithicFlat", "", DiskFormat::kVmdk, 0, 0},
      {"VMDK, twoGbMaxExtentSparse", "vmdk", "subformat=twoGbMaxExtentSparse", "", DiskFormat::kVmdk, 0, 0},
      {"VMDK, twoGbMaxExtentFlat", "vmdk", "subformat=twoGbMaxExtentFlat", "", DiskFormat::kVmdk, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = Image(c.format, c.options, "image" + std::to_string(n++) + "." + c.format, c.flags);
    const std::vector<std::uint8_t> expected = QemuDisk(image, c.format);
    // The image, and the files beside it that it names, as the offline
    // program opens them.
    PosixFile file;
    ASSERT_EQ(file.Open(image.c_str(), false), 0);
    PosixImageFiles files(image.c_str(), file);
    ImageFiles seam = files.Seam();
    DiskImage disk;
    ASSERT_EQ(disk.Open(file.Source(), &seam), DiskImageResult::kOk) << disk.Reason();
    EXPECT_EQ(disk.Format(), c.expected);
    EXPECT_EQ(disk.SectorSize(), c.sectorSize);
    const std::uint64_t opened = file.BytesRead() + files.BytesRead();
    EXPECT_LE(opened, 5 * 64 * 1024 + 4096);
    bool ok = false;
    const ByteSource source = disk.Disk();
    const std::vector<std::uint8_t> got = ReadAll(source, &ok);
    ASSERT_TRUE(ok) << disk.Damage();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the disk's bytes differ from qemu-img's";
    // Reading the whole disk in pieces of 1 MiB: the data, and for each
    // piece a BAT entry for each block and a VHD's sector bitmap bytes, or
    // an L1 and an L2 entry for each cluster.
    const std::uint64_t pieces = (source.size + MiB - 1) / MiB;
    const std::uint64_t read = file.BytesRead() + files.BytesRead() - opened;
    EXPECT_LE(read, source.size + pieces * (3 * 8 + 2 * (MiB / 4096 + 2)) + source.size / 512 * 24);
    if (c.clusterSize != 0) {
      // Each compressed cluster inflated once, its stored bytes read once:
      // a compressed file holds fewer bytes than its disk.
      const std::uint64_t compressed = CompressedClusters(image, c.clusterSize);
      EXPECT_GT(compressed, 0u);
      EXPECT_EQ(disk.Inflated(), compressed);
      EXPECT_LE(read, fs::file_size(image) + 2 * 24 * (source.size / c.clusterSize));
    }
  }
}

// The kinds of EWF file that hold no disk this reads: each named.
TEST_F(DiskImageTest, NamesTheEwfKindsItDoesNotRead) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> head;
    std::string reason;
  };
  const Case cases[] = {
      {"Ex01",
       {'E', 'V', 'F', '2', 0x0D, 0x0A, 0x81, 0x00},
       "an Ex01 image (EnCase 7's second format), which is not read: export it to raw first, for example with "
       "ewfexport"},
      {"L01",
       {'L', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00},
       "an L01 image, which holds files copied one by one rather than a disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = c.head;
    bytes.resize(4096);
    MemorySource memory(bytes);
    DiskImage disk;
    EXPECT_EQ(disk.Open(memory.Source()), DiskImageResult::kRefused);
    EXPECT_EQ(disk.Format(), DiskFormat::kE01);
    EXPECT_EQ(std::string(disk.Reason()), c.reason);
  }
}

std::uint64_t Be64At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | bytes[at + i];
  return value;
}

void PutBe64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
  PutBe32(bytes, at, static_cast<std::uint32_t>(value >> 32));
  PutBe32(bytes, at + 4, static_cast<std::uint32_t>(value));
}

// What qcow2 images refused, damaged or cut short give: a reason at open,
// or a read that fails and says why, never zeros.
TEST_F(DiskImageTest, Qcow2ImagesItRefusesOrFindsDamaged) {
  const std::vector<std::uint8_t> plain = FileBytes(Image("qcow2", "", "plain.qcow2"));
  const std::vector<std::uint8_t> compressed = FileBytes(Image("qcow2", "", "compressed.qcow2", "-c"));
  const std::uint64_t l1 = Be64At(plain, 40);
  // The L2 table of the disk's first 512 MiB, and its first cluster's
  // entry: the GPT's, allocated.
  const std::uint64_t l2 = Be64At(plain, l1) & 0x00FFFFFFFFFFFE00;
  const std::uint64_t compressedL2 = Be64At(compressed, Be64At(compressed, 40)) & 0x00FFFFFFFFFFFE00;
  ASSERT_NE(l2, 0u);
  ASSERT_NE(Be64At(compressed, compressedL2) >> 62 & 1, 0u) << "the first cluster is compressed";
  MustRun("qemu-img create -q -f qcow2 -o data_file=" + (dir_ / "data.raw").string() + " " +
          (dir_ / "external.qcow2").string() + " 1M");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DiskImageResult open;
    std::string reason;
    std::string damage;  // of a read of the disk's first sector, when it opens
  };
  std::vector<Case> cases;
  {
    // The header's method alone refuses it: qemu-img's own LUKS image is
    // not made here, as making one times its key derivation on the CPU,
    // which fails on a machine under load ("Unable to get accurate CPU
    // usage").
    std::vector<std::uint8_t> bytes = plain;
    PutBe32(bytes, 32, 2);
    cases.push_back({"LUKS", bytes, DiskImageResult::kRefused,
                     "a qcow2 image encrypted with LUKS, which is not read: convert it to raw with its password first, "
                     "for example with qemu-img convert",
                     ""});
  }
  {
    std::vector<std::uint8_t> bytes = plain;
    PutBe32(bytes, 32, 1);
    cases.push_back({"AES", bytes, DiskImageResult::kRefused,
                     "a qcow2 image encrypted with AES, which is not read: convert it to raw with its password first, "
                     "for example with qemu-img convert",
                     ""});
  }
  cases.push_back({"an external data file", FileBytes(dir_ / "external.qcow2"), DiskImageResult::kRefused,
                   "a qcow2 image whose data is in another file, \"" + (dir_ / "data.raw").string() +
                       "\", which is not read: convert it to raw first, for example with qemu-img convert",
                   ""});
  {
    std::vector<std::uint8_t> bytes = plain;
    bytes[79] |= 0x20;  // incompatible feature bit 5
    cases.push_back({"an unknown incompatible feature", bytes, DiskImageResult::kRefused,
                     "a qcow2 image with features that are not known (incompatible feature bits 0x20), which is not "
                     "read: convert it to raw first, for example with qemu-img convert",
                     ""});
  }
  {
    std::vector<std::uint8_t> bytes = plain;
    PutBe32(bytes, 4, 1);
    cases.push_back({"qcow version 1", bytes, DiskImageResult::kRefused,
                     "a qcow image of version 1, which is not read: convert it to raw first, for example with qemu-img "
                     "convert",
                     ""});
  }
  {
    std::vector<std::uint8_t> bytes = plain;
    PutBe64(bytes, 40, std::uint64_t{1} << 40);
    cases.push_back({"an L1 table past the file", bytes, DiskImageResult::kDamaged,
                     "a qcow2 image whose L1 table does not fit in the file or its size", ""});
  }
  {
    std::vector<std::uint8_t> bytes = plain;
    PutBe32(bytes, 36, 1);  // an L1 table of one entry, for a disk that needs one more
    PutBe64(bytes, 24, std::uint64_t{1} << 30);
    cases.push_back({"an L1 table too small for the size", bytes, DiskImageResult::kDamaged,
                     "a qcow2 image whose L1 table does not fit in the file or its size", ""});
  }
  {
    std::vector<std::uint8_t> bytes = plain;
    PutBe64(bytes, l1, (std::uint64_t{1} << 40) | (std::uint64_t{1} << 63));
    cases.push_back({"an L2 table past the file", bytes, DiskImageResult::kOk, "",
                     "the qcow2 image's tables point past the end of the file: the image is cut short"});
  }
  {
    std::vector<std::uint8_t> bytes = plain;
    bytes.resize(Be64At(plain, l2) & 0x00FFFFFFFFFFFE00);  // cut where the first data cluster starts
    cases.push_back({"a file cut short before its data", bytes, DiskImageResult::kOk, "",
                     "the qcow2 image's tables point past the end of the file: the image is cut short"});
  }
  {
    std::vector<std::uint8_t> bytes = compressed;
    // The most sectors the entry can claim: 256 of 512 bytes, twice a cluster.
    PutBe64(bytes, compressedL2, Be64At(bytes, compressedL2) | (std::uint64_t{0xFF} << 54));
    cases.push_back({"a compressed cluster that claims more than a cluster", bytes, DiskImageResult::kOk, "",
                     "a qcow2 image whose compressed cluster claims more bytes than a cluster"});
  }
  {
    std::vector<std::uint8_t> bytes = compressed;
    const std::uint64_t at = Be64At(bytes, compressedL2) & ((std::uint64_t{1} << 54) - 1);
    for (std::size_t i = 0; i < 64; ++i) bytes[at + i] ^= 0x5A;
    cases.push_back({"a compressed cluster that does not inflate", bytes, DiskImageResult::kOk, "",
                     "a qcow2 image whose compressed cluster does not inflate"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource memory(c.bytes);
    DiskImage disk;
    ASSERT_EQ(disk.Open(memory.Source()), c.open) << disk.Reason();
    EXPECT_EQ(std::string(disk.Reason()), c.reason);
    EXPECT_LE(memory.Bytes(), 4096u);
    if (c.open != DiskImageResult::kOk) continue;
    const ByteSource source = disk.Disk();
    std::vector<std::uint8_t> sector(512);
    EXPECT_EQ(source.read(source.context, 0, sector.data(), sector.size()), -1);
    EXPECT_EQ(std::string(disk.Damage()), c.damage);
    // A compressed cluster's stored bytes are read at most once a read, and
    // never more than a cluster and a sector.
    EXPECT_LE(memory.Bytes(), 4096u + 64 * 1024 + 512 + 64);
  }
}

// VDI images damaged or cut short: a reason at open, or a read that fails
// and says why.
TEST_F(DiskImageTest, VdiImagesItFindsDamaged) {
  const std::vector<std::uint8_t> vdi = FileBytes(Image("vdi", "", "damaged.vdi"));
  const std::size_t map = Le32At(vdi, 340);
  ASSERT_NE(Le32At(vdi, map), 0xFFFFFFFFu) << "the first block holds the GPT, and is allocated";
  struct Case {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    DiskImageResult open;
    std::string reason;
    std::string damage;  // of a read of the disk's first sector, when it opens
  };
  const Case cases[] = {
      {"a map past the file", 384, 0x40000000, DiskImageResult::kDamaged,
       "a VDI image whose block map does not fit in the file", ""},
      {"a size beyond its blocks", 384, 2, DiskImageResult::kDamaged,
       "a VDI image whose size is beyond 64 TiB or its blocks", ""},
      {"a block size of 1.5 MiB", 376, 3 * 512 * 1024, DiskImageResult::kDamaged,
       "a VDI image whose block size is not a power of two from 512 bytes to 256 MiB", ""},
      {"an undo image", 76, 3, DiskImageResult::kRefused,
       "a VDI image of a kind not read (an undo image, or one not known)", ""},
      {"an entry past the map", map, 1000000, DiskImageResult::kOk, "",
       "a VDI image whose block map names a block it does not have"},
      {"an entry past the file", map, 40, DiskImageResult::kOk, "",
       "the VDI's block map points past the end of the file: the image is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = vdi;
    PutLe(bytes, c.at, c.value, 4);
    MemorySource memory(bytes);
    DiskImage disk;
    ASSERT_EQ(disk.Open(memory.Source()), c.open) << disk.Reason();
    EXPECT_EQ(std::string(disk.Reason()), c.reason);
    EXPECT_LE(memory.Bytes(), 2048u);
    if (c.open != DiskImageResult::kOk) continue;
    const ByteSource source = disk.Disk();
    std::vector<std::uint8_t> sector(512);
    EXPECT_EQ(source.read(source.context, 0, sector.data(), sector.size()), -1);
    EXPECT_EQ(std::string(disk.Damage()), c.damage);
  }
}

// VMDK images refused, damaged or cut short, and a stream whose grain
// directory is written at its end, as VMware writes streams: a reason at
// open, or a read that fails and says why, or the disk qemu-img reads.
TEST_F(DiskImageTest, VmdkImagesOfEachLayoutAndDamage) {
  const fs::path stream = Image("vmdk", "subformat=streamOptimized", "stream.vmdk");
  const fs::path sparse = Image("vmdk", "subformat=monolithicSparse", "sparse.vmdk");
  const std::vector<std::uint8_t> streamBytes = FileBytes(stream);
  const std::vector<std::uint8_t> sparseBytes = FileBytes(sparse);
  const std::vector<std::uint8_t> expected = QemuDisk(stream, "vmdk");
  // The first grain's table entry: the sector of its marker in a stream,
  // of its data in a sparse file.
  auto firstGrain = [](const std::vector<std::uint8_t>& bytes) {
    const std::size_t directory = static_cast<std::size_t>(Le64At(bytes, 56)) * 512;
    return static_cast<std::size_t>(Le32At(bytes, directory)) * 512;
  };
  const std::size_t streamTable = firstGrain(streamBytes);
  const std::size_t marker = static_cast<std::size_t>(Le32At(streamBytes, streamTable)) * 512;
  const std::string convert = ", which is not read: convert it to raw first, for example with qemu-img convert";
  struct Case {
    const char* name;
    std::string file;  // made in the folder by `make`
    std::function<void(const fs::path&)> make;
    DiskImageResult open;
    std::string reason;
    std::string damage;  // of a read of the disk's first sector, when it opens: "" for none
  };
  auto patched = [](const std::vector<std::uint8_t>& from, std::function<void(std::vector<std::uint8_t>&)> edit) {
    return [from, edit](const fs::path& path) {
      std::vector<std::uint8_t> bytes = from;
      edit(bytes);
      WriteBytes(path, bytes);
    };
  };
  const fs::path folder = dir_.Path();
  std::vector<Case> cases = {
      {"a stream whose directory is in its footer", "at-end.vmdk",
       patched(streamBytes,
               [](std::vector<std::uint8_t>& bytes) {
                 std::vector<std::uint8_t> footer(bytes.begin(), bytes.begin() + 512);
                 PutLe(bytes, 56, ~std::uint64_t{0}, 8);
                 bytes.resize(bytes.size() - 512);  // its end-of-stream marker, written again after the footer
                 std::vector<std::uint8_t> footerMarker(512);
                 PutLe(footerMarker, 0, 1, 8);
                 PutLe(footerMarker, 12, 3, 4);
                 bytes.insert(bytes.end(), footerMarker.begin(), footerMarker.end());
                 bytes.insert(bytes.end(), footer.begin(), footer.end());
                 bytes.resize(bytes.size() + 512);
               }),
       DiskImageResult::kOk, "", ""},
      {"a flat extent missing", "missing.vmdk",
       [&](const fs::path& path) {
         MustRun("qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat " + raw_.string() + " " + path.string());
         fs::remove(folder / "missing-flat.vmdk");
       },
       DiskImageResult::kRefused,
       "a VMDK image whose extent \"missing-flat.vmdk\" cannot be read: " + (folder / "missing-flat.vmdk").string() +
           ": no such file",
       ""},
      {"a descriptor that names itself", "self.vmdk",
       [](const fs::path& path) {
         std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                                "createType=\"monolithicFlat\"\nRW 98304 FLAT \"self.vmdk\" 0\n";
       },
       DiskImageResult::kDamaged,
       "a VMDK image whose extent \"self.vmdk\" cannot be read: " + (folder / "self.vmdk").string() +
           ": a file it names already",
       ""},
      {"ESXi's seSparse", "se.vmdk",
       [](const fs::path& path) {
         std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                                "createType=\"seSparse\"\nRW 98304 SESPARSE \"se-sesparse.vmdk\"\n";
       },
       DiskImageResult::kRefused, "a VMDK image of kind seSparse" + convert, ""},
      {"an ESX sparse extent", "cowd.vmdk",
       patched(sparseBytes, [](std::vector<std::uint8_t>& bytes) { std::memcpy(bytes.data(), "COWD", 4); }),
       DiskImageResult::kRefused, "a VMDK extent of ESX's sparse kind (vmfsSparse)" + convert, ""},
      {"line ends changed", "text.vmdk",
       patched(sparseBytes, [](std::vector<std::uint8_t>& bytes) { bytes[75] = '\n'; }), DiskImageResult::kDamaged,
       "a VMDK image whose line ends were changed, as a copy as text changes them", ""},
      {"a grain table past the file", "table.vmdk",
       patched(sparseBytes,
               [](std::vector<std::uint8_t>& bytes) {
                 PutLe(bytes, static_cast<std::size_t>(Le64At(bytes, 56)) * 512, 0x10000000, 4);
               }),
       DiskImageResult::kOk, "", "the VMDK's grain tables point past the end of the file: the image is cut short"},
      {"a sparse file cut short", "cut.vmdk",
       patched(sparseBytes,
               [&](std::vector<std::uint8_t>& bytes) {
                 bytes.resize(static_cast<std::size_t>(Le32At(bytes, firstGrain(bytes))) * 512);
               }),
       DiskImageResult::kOk, "", "the VMDK's grain tables point past the end of the file: the image is cut short"},
      {"a grain marker of another grain", "marker.vmdk",
       patched(streamBytes, [marker](std::vector<std::uint8_t>& bytes) { PutLe(bytes, marker, 128, 8); }),
       DiskImageResult::kOk, "", "a VMDK image whose grain marker names another grain"},
      {"a compressed grain that claims more than two grains", "claims.vmdk",
       patched(streamBytes, [marker](std::vector<std::uint8_t>& bytes) { PutLe(bytes, marker + 8, 0x7FFFFFFF, 4); }),
       DiskImageResult::kOk, "", "a VMDK image whose compressed grain claims more bytes than two grains"},
      {"a compressed grain that does not inflate", "inflate.vmdk",
       patched(streamBytes,
               [marker](std::vector<std::uint8_t>& bytes) {
                 for (std::size_t i = 12; i < 64; ++i) bytes[marker + i] ^= 0x5A;
               }),
       DiskImageResult::kOk, "", "a VMDK image whose compressed grain does not inflate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder / c.file;
    c.make(path);
    PosixFile file;
    ASSERT_EQ(file.Open(path.c_str(), false), 0);
    PosixImageFiles files(path.c_str(), file);
    ImageFiles seam = files.Seam();
    DiskImage disk;
    ASSERT_EQ(disk.Open(file.Source(), &seam), c.open) << disk.Reason();
    EXPECT_EQ(std::string(disk.Reason()), c.reason);
    if (c.open != DiskImageResult::kOk) continue;
    const ByteSource source = disk.Disk();
    std::vector<std::uint8_t> grain(64 * 1024);
    const std::int64_t read = source.read(source.context, 0, grain.data(), grain.size());
    EXPECT_EQ(std::string(disk.Damage()), c.damage);
    if (c.damage.empty()) {
      ASSERT_EQ(read, std::int64_t{64 * 1024});
      EXPECT_TRUE(std::equal(grain.begin(), grain.end(), expected.begin()));
    } else {
      EXPECT_EQ(read, -1);
    }
  }
}

// E01 images as ewfacquire writes them, compressed or not, in one segment
// or several, read byte for byte as ewfexport reads them back.
TEST_F(DiskImageTest, ReadsE01AsEwfexportDoes) {
  struct Case {
    const char* name;
    const char* options;
    std::uint64_t segments;
  };
  const Case cases[] = {
      {"compressed", "-c best", 1},
      {"compressed fast, chunks of 8 KiB", "-c fast -b 16", 1},
      {"not compressed, in segments of 20 MiB", "-c none -S 20MiB", 3},
      {"compressed, in segments of 5 MiB", "-c best -S 5MiB", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stem = dir_ / ("e01-" + std::to_string(n++));
    MustRun("ewfacquire -u -q -f encase6 " + std::string(c.options) + " -t " + stem.string() + " " + raw_.string() +
            " >/dev/null");
    MustRun("ewfexport -u -q -f raw -t " + stem.string() + "-back " + stem.string() + ".E01 >/dev/null");
    const std::vector<std::uint8_t> expected = FileBytes(stem.string() + "-back.raw");
    std::uint64_t stored = 0, segments = 0;
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(stem.filename().string() + ".E", 0) == 0) {
        stored += fs::file_size(entry.path());
        ++segments;
      }
    }
    if (c.segments != 0) {
      EXPECT_EQ(segments, c.segments);
    }
    const fs::path first = stem.string() + ".E01";
    PosixFile file;
    ASSERT_EQ(file.Open(first.c_str(), false), 0);
    PosixImageFiles files(first.c_str(), file);
    ImageFiles seam = files.Seam();
    DiskImage disk;
    ASSERT_EQ(disk.Open(file.Source(), &seam), DiskImageResult::kOk) << disk.Reason();
    EXPECT_EQ(disk.Format(), DiskFormat::kE01);
    EXPECT_EQ(disk.SectorSize(), 512u);
    EXPECT_EQ(files.Opened() + 1, segments);
    // Open reads each section's descriptor, the volume and the tables'
    // headers: a few sectors a segment through the caches.
    const std::uint64_t opened = file.BytesRead() + files.BytesRead();
    EXPECT_LE(opened, segments * 16 * 512);
    bool ok = false;
    const std::vector<std::uint8_t> got = ReadAll(disk.Disk(), &ok);
    ASSERT_TRUE(ok) << disk.Damage();
    EXPECT_TRUE(got == expected) << "the disk's bytes differ from ewfexport's";
    // Each chunk's stored bytes read once, each compressed one inflated once.
    const std::uint64_t chunks = (got.size() + 8 * 1024 - 1) / (8 * 1024);
    EXPECT_LE(disk.Inflated(), chunks);
    EXPECT_LE(file.BytesRead() + files.BytesRead() - opened, stored + chunks * 512);
  }
}

// E01 images damaged, cut short or given without a segment.
TEST_F(DiskImageTest, E01ImagesItRefusesOrFindsDamaged) {
  // A set of three segments, its chunks stored plain, and one of a single
  // segment whose chunks are compressed.
  const fs::path stem = dir_ / "set";
  const fs::path packed = dir_ / "packed";
  auto acquire = [&] {
    MustRun("ewfacquire -u -q -f encase6 -c none -S 20MiB -t " + stem.string() + " " + raw_.string() + " >/dev/null");
    MustRun("ewfacquire -u -q -f encase6 -c best -t " + packed.string() + " " + raw_.string() + " >/dev/null");
  };
  acquire();
  const fs::path first = stem.string() + ".E01";
  const fs::path second = stem.string() + ".E02";
  const fs::path third = stem.string() + ".E03";
  const fs::path compressed = packed.string() + ".E01";
  // The first table section's data, and its first entry.
  auto table = [](const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 13;
    while (std::string(reinterpret_cast<const char*>(&bytes[at])) != "table") {
      at = static_cast<std::size_t>(Le64At(bytes, at + 16));
    }
    return at + 76;
  };
  auto edit = [](const fs::path& path, std::function<void(std::vector<std::uint8_t>&)> change) {
    std::vector<std::uint8_t> bytes = FileBytes(path);
    change(bytes);
    WriteBytes(path, bytes);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path open;
    DiskImageResult result;
    std::string reason;
    std::string damage;  // of a read of the disk's first sector, when it opens
  };
  const std::vector<Case> cases = {
      {"the second segment given first", [] {}, second, DiskImageResult::kRefused,
       "an E01 image's segment 2, not its first: give the first, whose name ends in .E01", ""},
      {"a segment missing", [&] { fs::remove(second); }, first, DiskImageResult::kRefused,
       "an E01 image whose segment 2 cannot be read: " + second.string() + ": no such file", ""},
      {"a segment of another number", [&] { fs::copy_file(third, second, fs::copy_options::overwrite_existing); },
       first, DiskImageResult::kDamaged,
       "an E01 image whose segment 2 is not the set's (its header gives another number)", ""},
      {"a section's descriptor damaged", [&] { edit(first, [](std::vector<std::uint8_t>& b) { b[13 + 20] ^= 1; }); },
       first, DiskImageResult::kDamaged, "an E01 image whose section at 13 of segment 1 is damaged", ""},
      {"the last segment cut short", [&] { edit(third, [](std::vector<std::uint8_t>& b) { b.resize(b.size() / 2); }); },
       first, DiskImageResult::kDamaged, "the E01's segment 3 ends inside its data: the image is cut short", ""},
      {"a table's entries out of order",
       [&] { edit(first, [&](std::vector<std::uint8_t>& b) { PutLe(b, table(b) + 24, 0x7FFFFF00u, 4); }); }, first,
       DiskImageResult::kOk, "", "an E01 image whose table's chunks are out of order"},
      {"a compressed chunk that does not inflate",
       [&] {
         edit(compressed, [&](std::vector<std::uint8_t>& b) {
           const std::size_t entry = table(b) + 24;
           ASSERT_NE(Le32At(b, entry) & 0x80000000u, 0u) << "the first chunk, the GPT's, is compressed";
           const std::size_t chunk =
               static_cast<std::size_t>(Le64At(b, table(b) + 8)) + (Le32At(b, entry) & 0x7FFFFFFFu);
           for (std::size_t i = 2; i < 40; ++i) b[chunk + i] ^= 0x5A;
         });
       },
       compressed, DiskImageResult::kOk, "", "an E01 image whose compressed chunk does not inflate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    {
      PosixFile file;
      ASSERT_EQ(file.Open(c.open.c_str(), false), 0);
      PosixImageFiles files(c.open.c_str(), file);
      ImageFiles seam = files.Seam();
      DiskImage disk;
      ASSERT_EQ(disk.Open(file.Source(), &seam), c.result) << disk.Reason();
      EXPECT_EQ(std::string(disk.Reason()), c.reason);
      if (c.result == DiskImageResult::kOk) {
        const ByteSource source = disk.Disk();
        std::vector<std::uint8_t> sector(512);
        EXPECT_EQ(source.read(source.context, 0, sector.data(), sector.size()), -1);
        EXPECT_EQ(std::string(disk.Damage()), c.damage);
      }
    }
    acquire();
  }
}

// A differencing VHD, as Hyper-V writes one: a dynamic disk of type 4
// whose header names its parent and whose locators give its paths; without
// the platform's files, it names the parent it needs.
TEST_F(DiskImageTest, ADifferencingVhdNamesItsParent) {
  const fs::path base = Image("vpc", "subformat=dynamic", "child.vhd");
  const std::vector<std::uint8_t> original = FileBytes(base);
  struct Case {
    const char* name;
    const char* locatorCode;  // null: none
    std::string parent;
  };
  const Case cases[] = {
      {"by its absolute path", "W2ku", "C:\\VMs\\Base\\parent.vhd"},
      {"by its relative path", "W2ru", ".\\parent.vhd"},
      {"by its name alone", nullptr, "parent.vhd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = original;
    const std::size_t footer = bytes.size() - 512;
    // The locator's data goes where the footer was; the footer after it.
    bytes.resize(bytes.size() + 512);
    std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(footer), 512,
                bytes.begin() + static_cast<std::ptrdiff_t>(footer + 512));
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(footer), 512, 0);
    const std::size_t header = 512;
    const std::vector<std::uint8_t> name = Utf16("parent.vhd", true);
    std::copy(name.begin(), name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header + 64));
    if (c.locatorCode != nullptr) {
      const std::vector<std::uint8_t> path = Utf16(c.parent, false);
      std::copy(path.begin(), path.end(), bytes.begin() + static_cast<std::ptrdiff_t>(footer));
      std::memcpy(&bytes[header + 576], c.locatorCode, 4);
      PutBe32(bytes, header + 576 + 4, 512);
      PutBe32(bytes, header + 576 + 8, static_cast<std::uint32_t>(path.size()));
      PutBe32(bytes, header + 576 + 16, static_cast<std::uint32_t>(footer >> 32));
      PutBe32(bytes, header + 576 + 20, static_cast<std::uint32_t>(footer));
    }
    PutBe32(bytes, header + 36, VhdChecksum(bytes, header, 1024, 36));
    for (const std::size_t at : {std::size_t{0}, footer + 512}) {
      PutBe32(bytes, at + 60, 4);
      PutBe32(bytes, at + 64, VhdChecksum(bytes, at, 512, 64));
    }
    MemorySource memory(bytes);
    DiskImage disk;
    EXPECT_EQ(disk.Open(memory.Source()), DiskImageResult::kRefused);
    EXPECT_EQ(std::string(disk.Reason()),
              "a differencing VHD (a checkpoint): the rest of its disk is in its parent, \"" + c.parent +
                  "\", which is not opened beside it here");
  }
}

// The region table of a VHDX: where its metadata region lies.
std::uint64_t MetadataRegion(const std::vector<std::uint8_t>& bytes) {
  const std::vector<std::uint8_t> guid = GuidBytes("8B7CA206-4790-4B9A-B8FE-575F050F886E");
  const std::size_t table = 192 * 1024;
  for (std::uint32_t i = 0; i < Le32At(bytes, table + 8); ++i) {
    const std::size_t entry = table + 16 + 32 * i;
    if (std::equal(guid.begin(), guid.end(), bytes.begin() + static_cast<std::ptrdiff_t>(entry))) {
      return Le64At(bytes, entry + 16);
    }
  }
  return 0;
}

// The offset of the metadata item `guid` in the VHDX, or 0.
std::size_t MetadataItem(const std::vector<std::uint8_t>& bytes, const std::string& guid) {
  const std::uint64_t region = MetadataRegion(bytes);
  const std::vector<std::uint8_t> wanted = GuidBytes(guid);
  const std::uint32_t count = static_cast<std::uint32_t>(bytes[region + 10] | bytes[region + 11] << 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = region + 32 + 32 * i;
    if (std::equal(wanted.begin(), wanted.end(), bytes.begin() + static_cast<std::ptrdiff_t>(entry))) {
      return region + Le32At(bytes, entry + 16);
    }
  }
  return 0;
}

const char kFileParameters[] = "CAA16737-FA36-4D43-B3B6-33F0AA44E76B";
const char kLogicalSectorSize[] = "8141BF1D-A96F-4709-BA47-F233A8FAAB5F";

// A differencing VHDX: its file parameters say it has a parent, and a
// parent locator (an item of the metadata table) gives its paths.
TEST_F(DiskImageTest, ADifferencingVhdxNamesItsParent) {
  const fs::path image = Image("vhdx", "subformat=dynamic", "child.avhdx");
  std::vector<std::uint8_t> bytes = FileBytes(image);
  const std::uint64_t region = MetadataRegion(bytes);
  ASSERT_NE(region, 0u);
  const std::size_t parameters = MetadataItem(bytes, kFileParameters);
  ASSERT_NE(parameters, 0u);
  bytes[parameters + 4] |= 2;

  // The locator: its type, two pairs of UTF-16 keys and values.
  std::vector<std::uint8_t> locator = GuidBytes("B04AEFB7-D19E-4A81-B789-25B8E9445913");
  locator.resize(20 + 2 * 12);
  PutLe(locator, 18, 2, 2);
  const std::vector<std::pair<std::string, std::string>> pairs = {{"parent_linkage",
                                                                   "{83ea9d88-6a0a-4d6b-8fb3-1b3e8b1dfa5a}"},
                                                                  {"relative_path", "..\\Base\\parent.vhdx"}};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::vector<std::uint8_t> key = Utf16(pairs[i].first, false);
    const std::vector<std::uint8_t> value = Utf16(pairs[i].second, false);
    PutLe(locator, 20 + 12 * i, locator.size(), 4);
    locator.insert(locator.end(), key.begin(), key.end());
    PutLe(locator, 20 + 12 * i + 4, locator.size(), 4);
    locator.insert(locator.end(), value.begin(), value.end());
    PutLe(locator, 20 + 12 * i + 8, key.size(), 2);
    PutLe(locator, 20 + 12 * i + 10, value.size(), 2);
  }
  const std::size_t locatorOffset = 512 * 1024;  // free space inside the 1 MiB metadata region
  std::copy(locator.begin(), locator.end(), bytes.begin() + static_cast<std::ptrdiff_t>(region + locatorOffset));
  const std::uint32_t count = static_cast<std::uint32_t>(bytes[region + 10] | bytes[region + 11] << 8);
  const std::size_t entry = region + 32 + 32 * count;
  const std::vector<std::uint8_t> guid = GuidBytes("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");
  std::copy(guid.begin(), guid.end(), bytes.begin() + static_cast<std::ptrdiff_t>(entry));
  PutLe(bytes, entry + 16, locatorOffset, 4);
  PutLe(bytes, entry + 20, locator.size(), 4);
  PutLe(bytes, entry + 24, 4, 4);  // required
  PutLe(bytes, region + 10, count + 1, 2);

  MemorySource memory(bytes);
  DiskImage disk;
  EXPECT_EQ(disk.Open(memory.Source()), DiskImageResult::kRefused);
  EXPECT_EQ(std::string(disk.Reason()),
            "a differencing VHDX (a checkpoint): the rest of its disk is in its parent, \"..\\Base\\parent.vhdx\", "
            "which is not opened beside it here");
}

// A terabyte disk with one piece written near its end: reading it costs
// its table entries and its bytes, never a table read whole.
TEST_F(DiskImageTest, ReadsOnePieceOfATerabyteDiskLazily) {
  struct Case {
    const char* name;
    const char* format;
    const char* options;
    std::uint64_t entries;  // the most bytes of table entries one read of a piece costs
  };
  const Case cases[] = {
      {"qcow2", "qcow2", "", 16},
      {"VHDX", "vhdx", "subformat=dynamic", 8},
      {"VHD", "vpc", "subformat=dynamic", 4 + 1},
      {"VDI", "vdi", "", 4},
      {"VMDK", "vmdk", "subformat=monolithicSparse", 8},
  };
  const std::uint64_t at = 700 * 1024 * MiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = dir_ / (std::string("big.") + c.format);
    MustRun("qemu-img create -q -f " + std::string(c.format) + (c.options[0] != 0 ? " -o " : "") + c.options + " " +
            image.string() + " 1T");
    MustRun("qemu-io -f " + std::string(c.format) + " -c 'write -q -P 0xa7 " + std::to_string(at) + " 4096' " +
            image.string());
    FileSource file(image);
    DiskImage disk;
    ASSERT_EQ(disk.Open(file.Source()), DiskImageResult::kOk) << disk.Reason();
    EXPECT_LE(file.Bytes(), 5 * 64 * 1024 + 4096);
    file.ResetCounts();
    const ByteSource source = disk.Disk();
    std::vector<std::uint8_t> piece(4096);
    ASSERT_EQ(source.read(source.context, at, piece.data(), piece.size()), 4096) << disk.Damage();
    EXPECT_TRUE(std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0xa7; }));
    EXPECT_LE(file.Bytes(), 4096 + c.entries);
    EXPECT_LE(file.Reads(), 4u);
  }
}

// The changes a child makes to its parent's disk, as qemu-io writes them:
// some sectors of a block whose others stay the parent's, a region the
// parent left empty, and zeros over the parent's data.
struct Change {
  std::uint64_t offset;
  std::uint64_t length;
  int pattern;
};
const Change kChanges[] = {{2049 * 512 + 512, 1024, 0x5a}, {20 * MiB + 4096, 8192, 0xc3}, {90001 * 512, 37 * 512, 0}};

// A chain opened as the offline program opens it: the child, and its
// parents beside it through the platform's seam.
struct OpenedChain {
  explicit OpenedChain(const fs::path& path) : name(path.string()), files(name.c_str(), file) {
    opened = file.Open(name.c_str(), false);
    seam = files.Seam();
    if (opened == 0) result = disk.Open(file.Source(), &seam);
  }
  std::string name;
  PosixFile file;
  PosixImageFiles files;
  ImageFiles seam;
  int opened = -1;
  DiskImage disk;
  DiskImageResult result = DiskImageResult::kReadError;
};

class ChainTest : public DiskImageTest {
 protected:
  void SetUp() override {
    DiskImageTest::SetUp();
    child_ = dir_ / "child.raw";
    std::vector<std::uint8_t> bytes = FileBytes(raw_);
    for (const Change& change : kChanges) {
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(change.offset), change.length,
                  static_cast<std::uint8_t>(change.pattern));
    }
    WriteBytes(child_, bytes);
  }

  // `path` made, with qemu-img, a child over `parent` of format
  // `parentFormat`, and given the changes with qemu-io.
  void Overlay(const std::string& format, const fs::path& parent, const std::string& parentFormat,
               const fs::path& path) {
    MustRun("cd " + path.parent_path().string() + " && qemu-img create -q -f " + format + " -b " +
            parent.filename().string() + " -F " + parentFormat + " " + path.filename().string());
    for (const Change& change : kChanges) {
      MustRun("qemu-io -f " + format + " -c 'write -q -P " + std::to_string(change.pattern) + " " +
              std::to_string(change.offset) + " " + std::to_string(change.length) + "' " + path.string());
    }
  }

  // `path` made a differencing image of `format` over `parent` by setting
  // its fields by hand, recording it by `name`.
  void Differencing(const std::string& format, const fs::path& parent, const fs::path& path,
                    const std::string& name = "") {
    MustRun("python3 " + std::string(DPID2KEY_SOURCE_DIR) + "/tests/disk/make_differencing.py " + format + " " +
            parent.string() + " " + raw_.string() + " " + child_.string() + " " + path.string() +
            (name.empty() ? "" : " --name '" + name + "'"));
  }

  // A VDI's UUID as VirtualBox names its files by it.
  static std::string VdiUuid(const fs::path& image) {
    const std::vector<std::uint8_t> bytes = FileBytes(image);
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string text = "{";
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t byte = bytes[392 + static_cast<std::size_t>(order[i])];
      text += kDigits[byte >> 4];
      text += kDigits[byte & 15];
      if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
    }
    return text + "}";
  }

  fs::path child_;
};

// Each kind of child over its parent reads the child's disk byte for
// byte: the blocks it holds from it, the rest from the parent.
TEST_F(ChainTest, ReadsTheChildsDiskThroughItsParents) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // in a folder of its own: the child to open
    std::size_t depth;
    std::vector<DiskFormat> formats;
  };
  const std::vector<Case> cases = {
      {"qcow2 over qcow2",
       [&](const fs::path& folder) {
         MustRun("qemu-img convert -f raw -O qcow2 " + raw_.string() + " " + (folder / "base.qcow2").string());
         Overlay("qcow2", folder / "base.qcow2", "qcow2", folder / "top.qcow2");
         return folder / "top.qcow2";
       },
       2,
       {DiskFormat::kQcow2, DiskFormat::kQcow2}},
      {"qcow2 over a raw file",
       [&](const fs::path& folder) {
         fs::copy_file(raw_, folder / "base.img");
         Overlay("qcow2", folder / "base.img", "raw", folder / "top.qcow2");
         return folder / "top.qcow2";
       },
       2,
       {DiskFormat::kQcow2, DiskFormat::kRaw}},
      {"qcow2 over qcow2 over VHDX",
       [&](const fs::path& folder) {
         MustRun("qemu-img convert -f raw -O vhdx " + raw_.string() + " " + (folder / "base.vhdx").string());
         MustRun("cd " + folder.string() + " && qemu-img create -q -f qcow2 -b base.vhdx -F vhdx middle.qcow2");
         Overlay("qcow2", folder / "middle.qcow2", "qcow2", folder / "top.qcow2");
         return folder / "top.qcow2";
       },
       3,
       {DiskFormat::kQcow2, DiskFormat::kQcow2, DiskFormat::kVhdx}},
      {"a VMDK delta link",
       [&](const fs::path& folder) {
         MustRun("qemu-img convert -f raw -O vmdk " + raw_.string() + " " + (folder / "base.vmdk").string());
         Overlay("vmdk", folder / "base.vmdk", "vmdk", folder / "snapshot.vmdk");
         return folder / "snapshot.vmdk";
       },
       2,
       {DiskFormat::kVmdk, DiskFormat::kVmdk}},
      {"a differencing VHDX (a checkpoint)",
       [&](const fs::path& folder) {
         MustRun("qemu-img convert -f raw -O vhdx " + raw_.string() + " " + (folder / "Win11.vhdx").string());
         Differencing("vhdx", folder / "Win11.vhdx", folder / "Win11_0E5A.avhdx");
         return folder / "Win11_0E5A.avhdx";
       },
       2,
       {DiskFormat::kVhdx, DiskFormat::kVhdx}},
      {"a differencing VHD",
       [&](const fs::path& folder) {
         MustRun("qemu-img convert -f raw -O vpc -o force_size=on " + raw_.string() + " " +
                 (folder / "base.vhd").string());
         Differencing("vhd", folder / "base.vhd", folder / "child.vhd");
         return folder / "child.vhd";
       },
       2,
       {DiskFormat::kVhd, DiskFormat::kVhd}},
      {"a differencing VDI whose parent is named by its UUID",
       [&](const fs::path& folder) {
         MustRun("qemu-img convert -f raw -O vdi " + raw_.string() + " " + (folder / "base.vdi").string());
         const fs::path named = folder / (VdiUuid(folder / "base.vdi") + ".vdi");
         fs::rename(folder / "base.vdi", named);
         Differencing("vdi", named, folder / "snapshot.vdi");
         return folder / "snapshot.vdi";
       },
       2,
       {DiskFormat::kVdi, DiskFormat::kVdi}},
      {"a differencing VDI in Snapshots, its parent in the folder above",
       [&](const fs::path& folder) {
         MustRun("qemu-img convert -f raw -O vdi " + raw_.string() + " " + (folder / "Win11.vdi").string());
         fs::create_directory(folder / "Snapshots");
         MustRun("qemu-img convert -f raw -O vdi " + raw_.string() + " " +
                 (folder / "Snapshots" / "other.vdi").string());
         Differencing("vdi", folder / "Win11.vdi", folder / "Snapshots" / "{0b7c1c5e-2e4b-4f5c-9d2a-3c1b2a4d5e6f}.vdi");
         return folder / "Snapshots" / "{0b7c1c5e-2e4b-4f5c-9d2a-3c1b2a4d5e6f}.vdi";
       },
       2,
       {DiskFormat::kVdi, DiskFormat::kVdi}},
  };
  const std::vector<std::uint8_t> expected = FileBytes(child_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / ("chain" + std::to_string(n++));
    fs::create_directory(folder);
    OpenedChain chain(c.make(folder));
    ASSERT_EQ(chain.opened, 0);
    ASSERT_EQ(chain.result, DiskImageResult::kOk) << chain.disk.Reason();
    ASSERT_EQ(chain.disk.Depth(), c.depth);
    for (std::size_t i = 0; i < c.depth; ++i) EXPECT_EQ(chain.disk.LevelFormat(i), c.formats[i]) << "level " << i;
    bool ok = false;
    const std::vector<std::uint8_t> got = ReadAll(chain.disk.Disk(), &ok);
    ASSERT_TRUE(ok) << chain.disk.Damage();
    EXPECT_TRUE(got == expected) << "the chain's disk differs from the child's";
  }
}

// Chains that cannot be read: a parent missing, another image in its
// place, a loop, a chain too deep. Each ends with a reason that names
// where the parent was looked for.
TEST_F(ChainTest, NamesAParentThatCannotServe) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // in a folder of its own: the child to open
    DiskImageResult result;
    std::function<std::string(const fs::path&)> reason;
  };
  const std::vector<Case> cases = {
      {"a backing file missing",
       [&](const fs::path& folder) {
         MustRun("qemu-img convert -f raw -O qcow2 " + raw_.string() + " " + (folder / "base.qcow2").string());
         Overlay("qcow2", folder / "base.qcow2", "qcow2", folder / "top.qcow2");
         fs::remove(folder / "base.qcow2");
         return folder / "top.qcow2";
       },
       DiskImageResult::kRefused,
       [](const fs::path& folder) {
         return "a qcow2 image over a backing file whose parent, \"base.qcow2\", is not where it records it (looked "
                "for at " +
                (folder / "base.qcow2").string() + ")";
       }},
      {"a checkpoint's parent missing, by both its paths",
       [&](const fs::path& folder) {
         MustRun("qemu-img convert -f raw -O vhdx " + raw_.string() + " " + (folder / "Win11.vhdx").string());
         Differencing("vhdx", folder / "Win11.vhdx", folder / "Win11_1.avhdx", "Base\\Win11.vhdx");
         fs::remove(folder / "Win11.vhdx");
         return folder / "Win11_1.avhdx";
       },
       DiskImageResult::kRefused,
       [](const fs::path& folder) {
         return "a differencing VHDX (a checkpoint) whose parent, \".\\Base\\Win11.vhdx\", is not where it records it "
                "(looked for at " +
                (folder / "Base" / "Win11.vhdx").string() + ", " + (folder / "Win11.vhdx").string() + ")";
       }},
      {"another image in the parent's place",
       [&](const fs::path& folder) {
         const std::string base = (folder / "base.vhd").string();
         MustRun("qemu-img convert -f raw -O vpc -o force_size=on " + raw_.string() + " " + base);
         Differencing("vhd", folder / "base.vhd", folder / "child.vhd");
         MustRun("rm " + base + " && qemu-img convert -f raw -O vpc -o force_size=on " + raw_.string() + " " + base);
         return folder / "child.vhd";
       },
       DiskImageResult::kDamaged,
       [](const fs::path& folder) {
         return "a differencing VHD (a checkpoint) whose parent, \".\\base.vhd\", is another image: " +
                (folder / "base.vhd").string() + " does not carry the unique id it records";
       }},
      {"its own backing file",
       [&](const fs::path& folder) {
         // qemu-img makes none: the name of another, the same length, set to its own.
         MustRun("cd " + folder.string() + " && qemu-img create -q -f qcow2 -u -b else.qcow2 -F qcow2 self.qcow2 48M");
         std::vector<std::uint8_t> bytes = FileBytes(folder / "self.qcow2");
         const std::string name = "else.qcow2";
         const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
         std::copy_n("self", 4, at);
         WriteBytes(folder / "self.qcow2", bytes);
         return folder / "self.qcow2";
       },
       DiskImageResult::kDamaged,
       [](const fs::path& folder) {
         return "a qcow2 image over a backing file whose parent, " + (folder / "self.qcow2").string() +
                ", is an image of the chain already (a loop)";
       }},
      {"two images, each the other's backing file",
       [&](const fs::path& folder) {
         MustRun("cd " + folder.string() + " && qemu-img create -q -f qcow2 -u -b a.qcow2 -F qcow2 b.qcow2 48M" +
                 " && qemu-img create -q -f qcow2 -u -b b.qcow2 -F qcow2 a.qcow2 48M");
         return folder / "a.qcow2";
       },
       DiskImageResult::kDamaged,
       [](const fs::path& folder) {
         return "a qcow2 image over a backing file whose parent, " + (folder / "a.qcow2").string() +
                ", is an image of the chain already (a loop)";
       }},
      {"a chain of 65 images",
       [&](const fs::path& folder) {
         std::string command = "cd " + folder.string() + " && qemu-img create -q -f qcow2 i0.qcow2 48M";
         for (int i = 1; i < 65; ++i) {
           command += " && qemu-img create -q -f qcow2 -b i" + std::to_string(i - 1) + ".qcow2 -F qcow2 i" +
                      std::to_string(i) + ".qcow2";
         }
         MustRun(command);
         return folder / "i64.qcow2";
       },
       DiskImageResult::kDamaged,
       [](const fs::path& folder) {
         return "a qcow2 image over a backing file whose parent, " + (folder / "i0.qcow2").string() +
                ", cannot be read: a chain of more than 64 images, which is not read";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / ("broken" + std::to_string(n++));
    fs::create_directory(folder);
    OpenedChain chain(c.make(folder));
    ASSERT_EQ(chain.opened, 0);
    EXPECT_EQ(chain.result, c.result);
    EXPECT_EQ(std::string(chain.disk.Reason()), c.reason(folder));
    EXPECT_LE(chain.files.Opened(), DISK_IMAGE_MOST_DEPTH);
  }
}

// A VHDX records its logical sector size; 4096 is read as such.
TEST_F(DiskImageTest, AVhdxOf4096ByteSectors) {
  std::vector<std::uint8_t> bytes = FileBytes(Image("vhdx", "subformat=dynamic", "4kn.vhdx"));
  const std::size_t sector = MetadataItem(bytes, kLogicalSectorSize);
  ASSERT_NE(sector, 0u);
  PutLe(bytes, sector, 4096, 4);
  MemorySource memory(bytes);
  DiskImage disk;
  ASSERT_EQ(disk.Open(memory.Source()), DiskImageResult::kOk) << disk.Reason();
  EXPECT_EQ(disk.SectorSize(), 4096u);
  EXPECT_EQ(disk.Disk().size, 48 * MiB);
}

// Damage: each ends in a reason, within the bounds of Open, and a block
// that points outside the file reads as an error, never as zeros.
TEST_F(DiskImageTest, DamagedImages) {
  const std::vector<std::uint8_t> vhd = FileBytes(Image("vpc", "subformat=dynamic", "damaged.vhd"));
  const std::vector<std::uint8_t> vhdx = FileBytes(Image("vhdx", "subformat=dynamic", "damaged.vhdx"));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DiskImageResult open;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    std::vector<std::uint8_t> bytes = vhd;
    bytes[bytes.size() - 512 + 40] ^= 1;  // both copies of the footer, their checksums now wrong
    bytes[40] ^= 1;
    cases.push_back({"a VHD footer's checksum", bytes, DiskImageResult::kDamaged,
                     "a VHD disk image whose footer is damaged (its checksum is wrong)"});
  }
  {
    std::vector<std::uint8_t> bytes = vhd;
    PutBe32(bytes, 512 + 32, 3 * 512 * 1024);  // a block size that is no power of two
    PutBe32(bytes, 512 + 36, VhdChecksum(bytes, 512, 1024, 36));
    cases.push_back({"a VHD block size of 1.5 MiB", bytes, DiskImageResult::kDamaged,
                     "a dynamic VHD whose block size is not a power of two from 512 bytes"});
  }
  {
    std::vector<std::uint8_t> bytes = vhd;
    PutBe32(bytes, 512 + 28, 0x40000000);  // a BAT of a billion entries
    PutBe32(bytes, 512 + 36, VhdChecksum(bytes, 512, 1024, 36));
    cases.push_back({"a VHD BAT beyond the file", bytes, DiskImageResult::kDamaged,
                     "a dynamic VHD whose block table does not fit in the file"});
  }
  {
    std::vector<std::uint8_t> bytes = vhdx;
    bytes[64 * 1024 + 100] ^= 1;
    bytes[128 * 1024 + 100] ^= 1;
    cases.push_back(
        {"both VHDX headers", bytes, DiskImageResult::kDamaged, "a VHDX disk image whose two headers are damaged"});
  }
  {
    std::vector<std::uint8_t> bytes = vhdx;
    bytes[192 * 1024 + 40] ^= 1;
    bytes[256 * 1024 + 40] ^= 1;
    cases.push_back({"both VHDX region tables", bytes, DiskImageResult::kDamaged,
                     "a VHDX disk image whose two region tables are damaged"});
  }
  {
    std::vector<std::uint8_t> bytes = vhdx;
    const std::size_t parameters = MetadataItem(bytes, kFileParameters);
    PutLe(bytes, parameters, 3 * 1024 * 1024, 4);
    cases.push_back({"a VHDX block size of 3 MiB", bytes, DiskImageResult::kDamaged,
                     "a VHDX disk image whose block size is not a power of two from 1 to 256 MiB"});
  }
  {
    std::vector<std::uint8_t> bytes = vhdx;
    PutLe(bytes, MetadataItem(bytes, kLogicalSectorSize), 520, 4);
    cases.push_back({"a VHDX logical sector of 520 bytes", bytes, DiskImageResult::kDamaged,
                     "a VHDX disk image whose logical sector size is neither 512 nor 4096 bytes"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource memory(c.bytes);
    DiskImage disk;
    EXPECT_EQ(disk.Open(memory.Source()), c.open);
    EXPECT_EQ(std::string(disk.Reason()), c.reason);
    EXPECT_LE(memory.Bytes(), 5 * 64 * 1024 + 4096);
  }

  // A block table entry of an allocated block moved past the file's end:
  // reading the block fails, and says why; reading others does not.
  struct Cut {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t entry;  // of the first block, which holds the GPT and is allocated
    std::vector<std::uint8_t> pastTheEnd;
    std::string damage;
  };
  std::vector<Cut> cuts;
  {
    std::uint64_t bat = 0;
    const std::vector<std::uint8_t> batGuid = GuidBytes("2DC27766-F623-4200-9D64-115E9BFD4A08");
    for (std::uint32_t i = 0; i < Le32At(vhdx, 192 * 1024 + 8); ++i) {
      const std::size_t entry = 192 * 1024 + 16 + 32 * i;
      if (std::equal(batGuid.begin(), batGuid.end(), vhdx.begin() + static_cast<std::ptrdiff_t>(entry))) {
        bat = Le64At(vhdx, entry + 16);
      }
    }
    ASSERT_NE(bat, 0u);
    ASSERT_EQ(Le64At(vhdx, bat) & 7, 6u);
    std::vector<std::uint8_t> entry(8);
    PutLe(entry, 0, (std::uint64_t{1} << 40) | 6, 8);
    cuts.push_back(
        {"VHDX", vhdx, bat, entry, "the VHDX's block table points past the end of the file: the image is cut short"});
  }
  {
    // The dynamic header's table offset, big-endian at 16 of the header at 512.
    std::uint64_t bat = 0;
    for (int i = 0; i < 8; ++i) bat = bat << 8 | vhd[512 + 16 + static_cast<std::size_t>(i)];
    ASSERT_NE(Le32At(vhd, bat), 0xFFFFFFFFu);
    std::vector<std::uint8_t> entry(4);
    PutBe32(entry, 0, static_cast<std::uint32_t>(vhd.size() / 512));  // its bitmap at the footer, its data past it
    cuts.push_back(
        {"VHD", vhd, bat, entry, "the VHD's block table points past the end of the file: the image is cut short"});
  }
  for (Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    std::copy(c.pastTheEnd.begin(), c.pastTheEnd.end(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.entry));
    MemorySource memory(c.bytes);
    DiskImage disk;
    ASSERT_EQ(disk.Open(memory.Source()), DiskImageResult::kOk) << disk.Reason();
    const ByteSource source = disk.Disk();
    std::vector<std::uint8_t> sector(512);
    EXPECT_EQ(source.read(source.context, 47 * MiB, sector.data(), 512), 512);
    EXPECT_EQ(std::string(disk.Damage()), "");
    EXPECT_EQ(source.read(source.context, 512, sector.data(), 512), -1);
    EXPECT_EQ(std::string(disk.Damage()), c.damage);
  }
}

// The block table's entries are read through the seam's cache of the
// file's sectors, which the layer keeps no cache beside: reading a block
// piece by piece reads the sector of its entry once.
TEST_F(DiskImageTest, ABlockTableSectorIsReadOnceThroughTheCache) {
  const std::vector<std::uint8_t> bytes = FileBytes(Image("vhdx", "subformat=dynamic,block_size=8M", "cached.vhdx"));
  CountingSource file(bytes, 512);
  BlockCache sectors;
  ASSERT_TRUE(sectors.Open(file.Source(), 512));
  DiskImage disk;
  ASSERT_EQ(disk.Open(sectors.Source()), DiskImageResult::kOk) << disk.Reason();
  const ByteSource source = disk.Disk();
  std::vector<std::uint8_t> piece(4096);
  // The first block holds the GPT, written by sfdisk: allocated.
  ASSERT_EQ(source.read(source.context, 0, piece.data(), piece.size()), 4096);
  const std::uint64_t reads = file.Reads();
  const std::uint64_t pieces = 8;
  for (std::uint64_t i = 1; i <= pieces; ++i) {
    ASSERT_EQ(source.read(source.context, i * 4096, piece.data(), piece.size()), 4096);
  }
  // One read for each piece's data, none for its entry.
  EXPECT_EQ(file.Reads() - reads, pieces);
  const std::vector<std::uint8_t> expected = QemuDisk(dir_ / "cached.vhdx", "vhdx");
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin() + 8 * 4096));
}

}  // namespace
