// GPT and MBR, read as Linux reads them (block/partitions/efi.c and
// msdos.c): the same entries taken, the same numbers given.
#include "disk/partition_table.h"

#include <cstring>
#include <initializer_list>

#include "base/byte_reader.h"
#include "base/text_writer.h"
#include "disk/checksum.h"
#include "disk/guid.h"
#include "disk/volume_kind.h"

namespace {

constexpr std::uint64_t kPiece = 4096;

bool Extended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The kinds a boot sector tells by itself: a disk whose first sector is one
// of them is that file system, whatever its last bytes look like.
bool BootSectorKind(VolumeKind kind) {
  return kind == VolumeKind::kNtfs || kind == VolumeKind::kBitLocker || kind == VolumeKind::kExFat ||
         kind == VolumeKind::kReFs || kind == VolumeKind::kFat12 || kind == VolumeKind::kFat16 ||
         kind == VolumeKind::kFat32;
}

struct Slot {
  std::uint8_t status;
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t count;
};

Slot SlotAt(const std::uint8_t* sector, int i) {
  const std::uint8_t* entry = sector + 446 + 16 * i;
  return Slot{entry[0], entry[4], Le32(entry + 8), Le32(entry + 12)};
}

// Whether the sector is an MBR (or an extended boot record): its
// signature, and slots whose status is a boot flag or none.
bool IsMbr(const std::uint8_t* sector) {
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t status = SlotAt(sector, i).status;
    if (status != 0 && status != 0x80) return false;
  }
  return true;
}

}  // namespace

bool PartitionTable::ReadAt(std::uint64_t offset, void* into, std::uint64_t size) noexcept {
  if (!ReadWhole(disk_, offset, into, size)) return false;
  bytesRead_ += size;
  return true;
}

bool PartitionTable::Add(std::uint32_t number, std::uint64_t offset, std::uint64_t length) noexcept {
  if (count_ == PARTITIONS_MAX) return false;
  Partition& partition = partitions_[count_++];
  partition = Partition{};
  partition.number = number;
  partition.range = SourceRange(disk_, offset, length);
  return true;
}

TableResult PartitionTable::Read(const ByteSource& disk, std::uint32_t sectorSize) noexcept {
  disk_ = disk;
  kind_ = TableKind::kNone;
  count_ = 0;
  reason_[0] = 0;
  usedBackup_ = false;
  if (sectorSize != 0 && sectorSize != 512 && sectorSize != 4096) {
    TextWriter(reason_, sizeof reason_) << "a logical sector size of " << sectorSize
                                        << " bytes, where 512 or 4096 are read";
    return TableResult::kDamaged;
  }
  if (disk.size < 512) return TableResult::kOk;
  std::uint8_t first[kPiece] = {};
  const std::uint64_t head = disk.size < kPiece ? disk.size : kPiece;
  if (!ReadAt(0, first, head)) return TableResult::kReadError;

  const VolumeKind kind = VolumeKindOf(first, static_cast<std::size_t>(head));
  if (BootSectorKind(kind)) {
    kind_ = TableKind::kBare;
    sectorSize_ = sectorSize != 0 ? sectorSize : 512;
    Add(0, 0, disk.size);
    return TableResult::kOk;
  }

  const std::uint32_t sizes[2] = {sectorSize != 0 ? sectorSize : 512u, 4096u};
  const int tried = sectorSize != 0 ? 1 : 2;
  bool found = false;
  bool protective = false;
  if (IsMbr(first)) {
    for (int i = 0; i < 4; ++i) protective = protective || SlotAt(first, i).type == 0xEE;
  }
  for (const bool backup : {false, true}) {
    if (backup && !protective && !found) {
      // A backup header alone, without a protective MBR, is not looked for:
      // the disk's last sector of an MBR disk can hold anything.
      break;
    }
    for (int i = 0; i < tried && !found; ++i) {
      const TableResult result = ReadGpt(sizes[i], backup, found);
      if (result != TableResult::kOk) return result;
    }
    if (found) return TableResult::kOk;
  }
  if (protective) {
    TextWriter(reason_, sizeof reason_) << "the disk's GPT is damaged: neither its header nor its backup header is "
                                           "sound, with its entries";
    return TableResult::kDamaged;
  }
  if (IsMbr(first)) {
    bool any = false;
    for (int i = 0; i < 4; ++i) any = any || (SlotAt(first, i).type != 0 && SlotAt(first, i).count != 0);
    if (any) {
      sectorSize_ = sizes[0];
      if (sectorSize == 0) {
        // A disk of 4096-byte sectors that only an MBR describes: what its
        // slots point at (a file system, an extended boot record) is there
        // at 4096 bytes a sector, and not at 512.
        std::uint8_t bytes[kPiece];
        const auto clues = [&](std::uint64_t size) {
          int seen = 0;
          for (int i = 0; i < 4; ++i) {
            const Slot slot = SlotAt(first, i);
            const std::uint64_t at = slot.start * size;
            if (slot.type == 0 || slot.count == 0 || at >= disk.size) continue;
            const std::uint64_t length = disk.size - at < kPiece ? disk.size - at : kPiece;
            if (!ReadAt(at, bytes, length)) continue;
            const bool sound = Extended(slot.type)
                                   ? length >= 512 && IsMbr(bytes)
                                   : VolumeKindOf(bytes, static_cast<std::size_t>(length)) != VolumeKind::kUnknown;
            seen += sound ? 1 : 0;
          }
          return seen;
        };
        if (clues(4096) > clues(512)) sectorSize_ = 4096;
      }
      kind_ = TableKind::kMbr;
      return ReadMbr(first);
    }
  }
  if (kind != VolumeKind::kUnknown) {
    kind_ = TableKind::kBare;
    sectorSize_ = sectorSize != 0 ? sectorSize : 512;
    Add(0, 0, disk.size);
  }
  return TableResult::kOk;
}

TableResult PartitionTable::ReadGpt(std::uint32_t sectorSize, bool backup, bool& found) noexcept {
  const std::uint64_t sectors = disk_.size / sectorSize;
  if (sectors < 3) return TableResult::kOk;
  const std::uint64_t lba = backup ? sectors - 1 : 1;
  std::uint8_t header[4096];
  if (!ReadAt(lba * sectorSize, header, sectorSize)) return TableResult::kReadError;
  if (std::memcmp(header, "EFI PART", 8) != 0) return TableResult::kOk;
  const std::uint32_t headerSize = Le32(header + 12);
  if (headerSize < 92 || headerSize > sectorSize) return TableResult::kOk;
  const std::uint8_t zeros[4] = {};
  std::uint32_t crc = Crc32(0, header, 16);
  crc = Crc32(crc, zeros, 4);
  crc = Crc32(crc, header + 20, headerSize - 20);
  if (crc != Le32(header + 16) || Le64(header + 24) != lba) return TableResult::kOk;
  const std::uint64_t entriesLba = Le64(header + 72);
  const std::uint32_t count = Le32(header + 80);
  const std::uint32_t entrySize = Le32(header + 84);
  if (entrySize < 128 || entrySize > kPiece || (entrySize & (entrySize - 1)) != 0) return TableResult::kOk;
  const std::uint64_t bytes = std::uint64_t{count} * entrySize;
  if (bytes > GPT_MOST_ENTRY_BYTES || entriesLba >= sectors || bytes > (sectors - entriesLba) * sectorSize) {
    return TableResult::kOk;
  }
  const std::uint64_t start = entriesLba * sectorSize;
  std::uint8_t piece[kPiece];
  crc = 0;
  for (std::uint64_t done = 0; done < bytes; done += kPiece) {
    const std::uint64_t size = bytes - done < kPiece ? bytes - done : kPiece;
    if (!ReadAt(start + done, piece, size)) return TableResult::kReadError;
    crc = Crc32(crc, piece, static_cast<std::size_t>(size));
  }
  if (crc != Le32(header + 88)) return TableResult::kOk;

  // The entries in pieces that hold whole entries (entrySize divides kPiece).
  static const std::uint8_t kUnused[16] = {};
  count_ = 0;
  for (std::uint64_t done = 0; done < bytes; done += kPiece) {
    const std::uint64_t size = bytes - done < kPiece ? bytes - done : kPiece;
    if (!ReadAt(start + done, piece, size)) return TableResult::kReadError;
    for (std::uint64_t at = 0; at + entrySize <= size; at += entrySize) {
      const std::uint8_t* entry = piece + at;
      const std::uint64_t firstLba = Le64(entry + 32);
      const std::uint64_t lastLba = Le64(entry + 40);
      if (std::memcmp(entry, kUnused, 16) == 0 || lastLba < firstLba || lastLba >= sectors) continue;
      const std::uint64_t index = (done + at) / entrySize;
      if (!Add(static_cast<std::uint32_t>(index + 1), firstLba * sectorSize, (lastLba - firstLba + 1) * sectorSize)) {
        TextWriter(reason_, sizeof reason_)
            << "the disk's GPT has more than " << std::uint64_t{PARTITIONS_MAX} << " partitions";
        return TableResult::kDamaged;
      }
      std::memcpy(partitions_[count_ - 1].gptType, entry, 16);
    }
  }
  found = true;
  kind_ = TableKind::kGpt;
  sectorSize_ = sectorSize;
  usedBackup_ = backup;
  return TableResult::kOk;
}

TableResult PartitionTable::ReadMbr(const std::uint8_t* sector) noexcept {
  const std::uint64_t size = sectorSize_;
  std::uint32_t logical = 5;
  for (int i = 0; i < 4; ++i) {
    const Slot slot = SlotAt(sector, i);
    if (slot.type == 0 || slot.count == 0) continue;
    Add(static_cast<std::uint32_t>(i + 1), slot.start * size, slot.count * size);
    partitions_[count_ - 1].mbrType = slot.type;
    if (!Extended(slot.type)) continue;

    // The chain of extended boot records: each holds a logical partition,
    // placed from itself, and the link to the next, placed from the
    // extended partition's start.
    std::uint64_t visited[MBR_MOST_LOGICAL];
    std::size_t records = 0;
    std::uint64_t ebr = slot.start;
    while (true) {
      bool again = false;
      for (std::size_t k = 0; k < records; ++k) again = again || visited[k] == ebr;
      if (again || records == MBR_MOST_LOGICAL) {
        TextWriter(reason_, sizeof reason_)
            << "the chain of logical partitions " << (again ? "comes back to a record it passed" : "is too long")
            << ", and is cut at sector " << ebr;
        break;
      }
      visited[records++] = ebr;
      std::uint8_t record[kPiece];
      if (ebr * size >= disk_.size || !ReadAt(ebr * size, record, size) || !IsMbr(record)) break;
      std::uint64_t next = 0;
      for (int k = 0; k < 4; ++k) {
        const Slot entry = SlotAt(record, k);
        if (entry.type == 0 || entry.count == 0) continue;
        if (Extended(entry.type)) {
          if (next == 0) next = slot.start + std::uint64_t{entry.start};
          continue;
        }
        if (!Add(logical++, (ebr + entry.start) * size, entry.count * size)) {
          TextWriter(reason_, sizeof reason_)
              << "the disk's MBR has more than " << std::uint64_t{PARTITIONS_MAX} << " partitions";
          return TableResult::kDamaged;
        }
        partitions_[count_ - 1].mbrType = entry.type;
      }
      if (next == 0) break;
      ebr = next;
    }
  }
  return TableResult::kOk;
}

namespace {

struct GptName {
  Guid type;
  const char* name;
};

// The types of a PC's disks, in fdisk's words.
constexpr GptName kGptNames[] = {
    {MakeGuid(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B00A0C93EC93B), "EFI system"},
    {MakeGuid(0xE3C9E316, 0x0B5C, 0x4DB8, 0x817DF92DF00215AE), "Microsoft reserved"},
    {MakeGuid(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7), "Microsoft basic data"},
    {MakeGuid(0xDE94BBA4, 0x06D1, 0x4D40, 0xA16ABFD50179D6AC), "Windows recovery environment"},
    {MakeGuid(0x5808C8AA, 0x7E8F, 0x42E0, 0x85D2E1E90434CFB3), "Microsoft LDM metadata"},
    {MakeGuid(0xAF9B60A0, 0x1431, 0x4F62, 0xBC683311714A69AD), "Microsoft LDM data"},
    {MakeGuid(0xE75CAF8F, 0xF680, 0x4CEE, 0xAFA3B001E56EFC2D), "Microsoft Storage Spaces"},
    {MakeGuid(0x21686148, 0x6449, 0x6E6F, 0x744E656564454649), "BIOS boot"},
    {MakeGuid(0x0FC63DAF, 0x8483, 0x4772, 0x8E793D69D8477DE4), "Linux filesystem"},
    {MakeGuid(0x0657FD6D, 0xA4AB, 0x43C4, 0x84E50933C84B4F4F), "Linux swap"},
    {MakeGuid(0xE6D6D379, 0xF507, 0x44C2, 0xA23C238F2A3DF928), "Linux LVM"},
    {MakeGuid(0xA19D880F, 0x05FC, 0x4D3B, 0xA006743F0F84911E), "Linux RAID"},
    {MakeGuid(0x4F68BCE3, 0xE8CD, 0x4DB1, 0x96E7FBCAF984B709), "Linux root (x86-64)"},
    {MakeGuid(0x933AC7E1, 0x2EB4, 0x4F13, 0xB8440E14E2AEF915), "Linux home"},
    {MakeGuid(0xBC13C2FF, 0x59E6, 0x4262, 0xA352B275FD6F7172), "Linux extended boot"},
    {MakeGuid(0x7C3457EF, 0x0000, 0x11AA, 0xAA1100306543ECAC), "Apple APFS"},
    {MakeGuid(0x48465300, 0x0000, 0x11AA, 0xAA1100306543ECAC), "Apple HFS/HFS+"},
};

struct MbrName {
  std::uint8_t type;
  const char* name;
};

constexpr MbrName kMbrNames[] = {
    {0x01, "FAT12"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS/exFAT"},
    {0x0B, "W95 FAT32"},
    {0x0C, "W95 FAT32 (LBA)"},
    {0x0E, "W95 FAT16 (LBA)"},
    {0x0F, "W95 Ext'd (LBA)"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x1B, "Hidden W95 FAT32"},
    {0x1C, "Hidden W95 FAT32 (LBA)"},
    {0x27, "Hidden NTFS WinRE"},
    {0x42, "SFS"},
    {0x82, "Linux swap / Solaris"},
    {0x83, "Linux"},
    {0x85, "Linux extended"},
    {0x8E, "Linux LVM"},
    {0xA5, "FreeBSD"},
    {0xAF, "HFS / HFS+"},
    {0xEE, "GPT"},
    {0xEF, "EFI (FAT-12/16/32)"},
    {0xFD, "Linux raid autodetect"},
};

}  // namespace

bool IsExtended(const Partition& partition) noexcept { return Extended(partition.mbrType); }

const char* PartitionTypeName(const Partition& partition, TableKind kind) noexcept {
  if (kind == TableKind::kGpt) {
    for (const GptName& known : kGptNames) {
      if (IsGuid(partition.gptType, known.type)) return known.name;
    }
    return nullptr;
  }
  if (kind == TableKind::kMbr) {
    for (const MbrName& known : kMbrNames) {
      if (known.type == partition.mbrType) return known.name;
    }
  }
  return nullptr;
}
