// Writes the seeds of disk_fuzz into a folder: small disks laid out field
// by field (an MBR with a chain of logical partitions, a GPT of 512- and of
// 4096-byte sectors, each partition starting with a file system's
// signature), and one of them inside a fixed VHD, a dynamic VHD of small
// blocks and a VHDX, so that the fuzzer starts from inputs every layer
// takes.
//   make_disk_seeds FOLDER
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disk/checksum.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutBe(Bytes& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
  }
}

void PutText(Bytes& bytes, std::size_t at, const char* text) { std::memcpy(&bytes[at], text, std::strlen(text)); }

void Slot(Bytes& bytes, std::size_t sector, int slot, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
  const std::size_t at = sector + 446 + 16 * static_cast<std::size_t>(slot);
  bytes[at + 4] = type;
  Put(bytes, at + 8, start, 4);
  Put(bytes, at + 12, count, 4);
  bytes[sector + 510] = 0x55;
  bytes[sector + 511] = 0xAA;
}

// The first bytes of an NTFS, a FAT32, an ext4 and a BitLocker volume at `at`.
void Ntfs(Bytes& bytes, std::size_t at) { PutText(bytes, at + 3, "NTFS    "); }
void Fat32(Bytes& bytes, std::size_t at) {
  bytes[at] = 0xEB;
  Put(bytes, at + 11, 512, 2);
  bytes[at + 13] = 1;
  PutText(bytes, at + 82, "FAT32   ");
}
void Ext4(Bytes& bytes, std::size_t at) {
  Put(bytes, at + 1024 + 56, 0xEF53, 2);
  Put(bytes, at + 1024 + 0x60, 0x40, 4);
}
void BitLocker(Bytes& bytes, std::size_t at) { PutText(bytes, at + 3, "-FVE-FS-"); }

Bytes Mbr() {
  Bytes disk(64 * 1024);
  Slot(disk, 0, 0, 0x07, 8, 24);
  Ntfs(disk, 8 * 512);
  Slot(disk, 0, 1, 0x05, 32, 96);
  Slot(disk, 32 * 512, 0, 0x83, 2, 24);
  Ext4(disk, 34 * 512);
  Slot(disk, 32 * 512, 1, 0x05, 32, 64);
  Slot(disk, 64 * 512, 0, 0x07, 2, 24);
  BitLocker(disk, 66 * 512);
  return disk;
}

const std::uint8_t kEfi[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                               0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const std::uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                     0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// A GPT disk of 64 KiB in sectors of `sector` bytes: an EFI system
// partition and a basic data one, its header and backup both sound.
Bytes Gpt(std::uint32_t sector) {
  Bytes disk(64 * 1024);
  const std::uint64_t sectors = disk.size() / sector;
  Slot(disk, 0, 0, 0xEE, 1, static_cast<std::uint32_t>(sectors - 1));
  const std::uint64_t first[2] = {4, 8};
  const std::uint64_t last[2] = {7, sectors - 4};
  Bytes entries(4 * 128);
  for (int i = 0; i < 2; ++i) {
    std::memcpy(&entries[128 * static_cast<std::size_t>(i)], i == 0 ? kEfi : kBasicData, 16);
    entries[128 * static_cast<std::size_t>(i) + 16] = static_cast<std::uint8_t>(i + 1);
    Put(entries, 128 * static_cast<std::size_t>(i) + 32, first[i], 8);
    Put(entries, 128 * static_cast<std::size_t>(i) + 40, last[i], 8);
  }
  Fat32(disk, first[0] * sector);
  Ntfs(disk, first[1] * sector);
  const std::uint32_t entriesCrc = Crc32(0, entries.data(), entries.size());
  for (const bool backup : {false, true}) {
    const std::uint64_t lba = backup ? sectors - 1 : 1;
    const std::uint64_t entriesLba = backup ? sectors - 2 : 2;
    std::memcpy(&disk[entriesLba * sector], entries.data(), entries.size());
    const std::size_t at = lba * sector;
    PutText(disk, at, "EFI PART");
    Put(disk, at + 8, 0x10000, 4);
    Put(disk, at + 12, 92, 4);
    Put(disk, at + 24, lba, 8);
    Put(disk, at + 32, backup ? 1 : sectors - 1, 8);
    Put(disk, at + 40, 3, 8);
    Put(disk, at + 48, sectors - 3, 8);
    Put(disk, at + 72, entriesLba, 8);
    Put(disk, at + 80, 4, 4);
    Put(disk, at + 84, 128, 4);
    Put(disk, at + 88, entriesCrc, 4);
    Put(disk, at + 16, Crc32(0, &disk[at], 92), 4);
  }
  return disk;
}

std::uint32_t VhdChecksum(const Bytes& bytes, std::size_t at, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += bytes[at + i];
  return ~sum;
}

Bytes VhdFooter(std::uint64_t size, std::uint32_t type, std::uint64_t header) {
  Bytes footer(512);
  PutText(footer, 0, "conectix");
  PutBe(footer, 8, 2, 4);
  PutBe(footer, 12, 0x10000, 4);
  PutBe(footer, 16, header, 8);
  PutBe(footer, 40, size, 8);
  PutBe(footer, 48, size, 8);
  PutBe(footer, 60, type, 4);
  PutBe(footer, 64, VhdChecksum(footer, 0, 512), 4);
  return footer;
}

Bytes FixedVhd(const Bytes& disk) {
  Bytes image = disk;
  const Bytes footer = VhdFooter(disk.size(), 2, ~std::uint64_t{0});
  image.insert(image.end(), footer.begin(), footer.end());
  return image;
}

// Blocks of 4 KiB, each its sector bitmap (512 bytes) and its data; blocks
// of zeros are not allocated.
Bytes DynamicVhd(const Bytes& disk) {
  const std::uint64_t blockSize = 4096;
  const std::uint64_t blocks = disk.size() / blockSize;
  const Bytes footer = VhdFooter(disk.size(), 3, 512);
  Bytes image(2048);
  std::memcpy(image.data(), footer.data(), 512);
  PutText(image, 512, "cxsparse");
  PutBe(image, 512 + 8, ~std::uint64_t{0}, 8);
  PutBe(image, 512 + 16, 1536, 8);
  PutBe(image, 512 + 24, 0x10000, 4);
  PutBe(image, 512 + 28, blocks, 4);
  PutBe(image, 512 + 32, blockSize, 4);
  PutBe(image, 512 + 36, VhdChecksum(image, 512, 1024), 4);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    bool zero = true;
    for (std::uint64_t i = 0; i < blockSize; ++i) zero = zero && disk[b * blockSize + i] == 0;
    if (zero) {
      PutBe(image, 1536 + 4 * b, 0xFFFFFFFF, 4);
      continue;
    }
    PutBe(image, 1536 + 4 * b, image.size() / 512, 4);
    Bytes bitmap(512);
    bitmap[0] = 0xFF;
    image.insert(image.end(), bitmap.begin(), bitmap.end());
    image.insert(image.end(), disk.begin() + static_cast<std::ptrdiff_t>(b * blockSize),
                 disk.begin() + static_cast<std::ptrdiff_t>((b + 1) * blockSize));
  }
  image.insert(image.end(), footer.begin(), footer.end());
  return image;
}

void Guid(Bytes& bytes, std::size_t at, std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint64_t d) {
  Put(bytes, at, a, 4);
  Put(bytes, at + 4, b, 2);
  Put(bytes, at + 6, c, 2);
  PutBe(bytes, at + 8, d, 8);
}

void VhdxChecksum(Bytes& bytes, std::size_t at, std::size_t size) {
  Put(bytes, at + 4, 0, 4);
  Put(bytes, at + 4, Crc32c(0, &bytes[at], size), 4);
}

// A VHDX laid out as tightly as it allows: its one block of 1 MiB
// `state` (6: fully present, at the file's start).
Bytes Vhdx(std::uint64_t state, std::uint32_t sectorSize) {
  const std::size_t KiB = 1024;
  Bytes image(452 * KiB);
  PutText(image, 0, "vhdxfile");
  for (const std::size_t at : {64 * KiB, 128 * KiB}) {
    PutText(image, at, "head");
    Put(image, at + 8, at == 64 * KiB ? 1 : 2, 8);
    Put(image, at + 66, 1, 2);
    Put(image, at + 68, 1024 * 1024, 4);
    Put(image, at + 72, 1024 * 1024, 8);
    VhdxChecksum(image, at, 4 * KiB);
  }
  const std::size_t metadata = 320 * KiB;
  const std::size_t bat = 448 * KiB;
  for (const std::size_t at : {192 * KiB, 256 * KiB}) {
    PutText(image, at, "regi");
    Put(image, at + 8, 2, 4);
    Guid(image, at + 16, 0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
    Put(image, at + 32, bat, 8);
    Put(image, at + 40, 4 * KiB, 4);
    Put(image, at + 44, 1, 4);
    Guid(image, at + 48, 0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);
    Put(image, at + 64, metadata, 8);
    Put(image, at + 72, 128 * KiB, 4);
    Put(image, at + 76, 1, 4);
    VhdxChecksum(image, at, 64 * KiB);
  }
  PutText(image, metadata, "metadata");
  Put(image, metadata + 10, 3, 2);
  struct Item {
    std::uint32_t a;
    std::uint16_t b, c;
    std::uint64_t d;
    std::uint64_t value;
    int size;
  };
  const Item items[] = {
      {0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B, 1024 * 1024, 8},
      {0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8, 64 * KiB, 8},
      {0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F, sectorSize, 4},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t entry = metadata + 32 + 32 * i;
    const std::size_t offset = 64 * KiB + 64 * i;
    Guid(image, entry, items[i].a, items[i].b, items[i].c, items[i].d);
    Put(image, entry + 16, offset, 4);
    Put(image, entry + 20, static_cast<std::uint64_t>(items[i].size), 4);
    Put(image, entry + 24, 4 | 2, 4);
    Put(image, metadata + offset, items[i].value, items[i].size);
  }
  Put(image, bat, state, 8);
  return image;
}

void Write(const std::string& folder, const char* name, const Bytes& bytes) {
  std::ofstream(folder + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_disk_seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  Write(folder, "mbr.img", Mbr());
  Write(folder, "gpt.img", Gpt(512));
  Write(folder, "gpt-4096.img", Gpt(4096));
  Write(folder, "fixed.vhd", FixedVhd(Gpt(512)));
  Write(folder, "dynamic.vhd", DynamicVhd(Mbr()));
  Write(folder, "zero.vhdx", Vhdx(2, 512));
  Write(folder, "present.vhdx", Vhdx(6, 4096));
  return 0;
}
