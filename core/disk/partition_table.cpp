// GPT and MBR, read as Linux reads them (block/partitions/efi.c and
// msdos.c, and fdisk beside them): the same table taken, the same entries,
// the same numbers given. Every field is read by name through a checked
// view of the sector or entry that holds it.
#include "disk/partition_table.h"

#include <cstring>
#include <initializer_list>

#include "base/byte_reader.h"
#include "base/checks.h"
#include "base/text_writer.h"
#include "disk/checksum.h"
#include "disk/guid.h"
#include "disk/volume_kind.h"

namespace {

// The MBR, and each extended boot record: the first 512 bytes of a sector,
// as the GPT header is.
constexpr std::uint64_t kMbrBytes = 512;
constexpr std::uint64_t kMbrSlotsAt = 446;
constexpr std::uint64_t kMbrSlotBytes = 16;
constexpr std::size_t kMbrSlots = 4;
constexpr std::uint64_t kMbrSignatureAt = 510;
constexpr std::uint16_t kMbrSignature = 0xAA55;  // 0x55 0xAA
// A slot's fields.
constexpr std::uint64_t kSlotStatusAt = 0;  // 0x80 for the one booted, else 0
constexpr std::uint64_t kSlotTypeAt = 4;
constexpr std::uint64_t kSlotFirstSectorAt = 8;
constexpr std::uint64_t kSlotSectorsAt = 12;
constexpr std::uint8_t kStatusBoot = 0x80;
constexpr std::uint8_t kTypeProtective = 0xEE;  // the whole disk, for its GPT

// The GPT header, in the sector at LBA 1 (and its backup at the last).
constexpr std::uint64_t kGptSignatureAt = 0;  // "EFI PART"
constexpr std::uint64_t kGptHeaderSizeAt = 12;
constexpr std::uint64_t kGptHeaderCrcAt = 16;  // over the header's size, this field as zeros
constexpr std::uint64_t kGptMyLbaAt = 24;
constexpr std::uint64_t kGptEntriesLbaAt = 72;
constexpr std::uint64_t kGptEntryCountAt = 80;
constexpr std::uint64_t kGptEntrySizeAt = 84;
constexpr std::uint64_t kGptEntriesCrcAt = 88;
constexpr std::uint64_t kGptHeaderFields = 92;
constexpr std::uint64_t kGptLeastEntry = 128;
constexpr std::uint64_t kGptMostEntry = 4096;
// An entry's fields.
constexpr std::uint64_t kEntryTypeAt = 0;  // a GUID; all zeros for an unused entry
constexpr std::uint64_t kEntryFirstLbaAt = 32;
constexpr std::uint64_t kEntryLastLbaAt = 40;  // inclusive
constexpr std::uint64_t kEntryFields = 48;
static_assert(GPT_ENTRY_PIECE % kGptMostEntry == 0, "a piece of the entries holds whole entries");

bool Extended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct Slot {
  std::uint8_t status;
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t count;
  // An empty slot has no type or no sectors.
  bool Used() const { return type != 0 && count != 0; }
};

Slot SlotAt(const std::uint8_t (&sector)[kMbrBytes], std::size_t i) {
  DPID2KEY_ASSERT(i < kMbrSlots);
  const RecordView<kMbrSlotBytes> slot(
      ByteReader(sector, sizeof sector).Window(kMbrSlotsAt + kMbrSlotBytes * i, kMbrSlotBytes));
  DPID2KEY_ASSERT(slot.Holds());  // the four slots lie inside the sector
  return Slot{slot.U8<kSlotStatusAt>(), slot.U8<kSlotTypeAt>(), slot.U32<kSlotFirstSectorAt>(),
              slot.U32<kSlotSectorsAt>()};
}

bool HasMbrSignature(const std::uint8_t (&sector)[kMbrBytes]) {
  return RecordView<kMbrBytes>(sector).U16<kMbrSignatureAt>() == kMbrSignature;
}

// Whether the sector is an MBR (or an extended boot record): its
// signature, and slots whose status is a boot flag or none, as Linux's
// msdos.c asks before it reads one.
bool IsMbr(const std::uint8_t (&sector)[kMbrBytes]) {
  if (!HasMbrSignature(sector)) return false;
  for (std::size_t i = 0; i < kMbrSlots; ++i) {
    const std::uint8_t status = SlotAt(sector, i).status;
    if (status != 0 && status != kStatusBoot) return false;
  }
  return true;
}

// `sectors` sectors of `size` bytes, as bytes; the most a number holds when
// they are more (an entry's LBA is any 64-bit number).
std::uint64_t SectorBytes(std::uint64_t sectors, std::uint64_t size) {
  return sectors > ~std::uint64_t{0} / size ? ~std::uint64_t{0} : sectors * size;
}

}  // namespace

std::int64_t PartitionTable::CountedRead(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  PartitionTable& table = *static_cast<PartitionTable*>(context);
  table.bytesRead_ += size;
  return table.disk_.Read(offset, into, size);
}

ByteSource PartitionTable::Counted() noexcept {
  ByteSource counted = disk_;
  counted.read = CountedRead;
  counted.context = this;
  return counted;
}

bool PartitionTable::ReadAt(std::uint64_t offset, void* into, std::uint64_t size) noexcept {
  return ReadWhole(Counted(), offset, into, size);
}

bool PartitionTable::Add(std::uint32_t number, std::uint64_t offset, std::uint64_t length) noexcept {
  if (count_ == PARTITIONS_MAX) return false;
  Partition& partition = partitions_[count_++];
  partition = Partition{};
  partition.number = number;
  partition.range = SourceRange(disk_, offset, length);
  partition.claimed = length;
  return true;
}

TableResult PartitionTable::Read(const ByteSource& disk, std::uint32_t sectorSize) noexcept {
  disk_ = disk;
  kind_ = TableKind::kNone;
  sectorSize_ = 0;
  overruled_ = false;
  usedBackup_ = false;
  staleGpt_ = false;
  count_ = 0;
  reason_[0] = 0;
  if (sectorSize != 0 && sectorSize != 512 && sectorSize != 4096) {
    TextWriter(reason_, sizeof reason_) << "a logical sector size of " << sectorSize
                                        << " bytes, where 512 or 4096 are read";
    return TableResult::kDamaged;
  }
  if (disk.size < kMbrBytes) return TableResult::kOk;
  std::uint8_t first[kMbrBytes];
  if (!ReadAt(0, first, sizeof first)) return TableResult::kReadError;
  const std::uint32_t given = sectorSize != 0 ? sectorSize : 512;
  const std::uint32_t other = given == 512 ? 4096 : 512;

  // A boot sector is a file system's, whatever its last bytes look like.
  if (HasBootSector(VolumeKindOf(first, sizeof first))) {
    kind_ = TableKind::kBare;
    sectorSize_ = given;
    Add(0, 0, disk.size);
    return TableResult::kOk;
  }

  // A GPT counts only behind an 0xEE slot that starts at LBA 1, as Linux's
  // efi.c and fdisk take it (a hybrid MBR's other slots too); the status
  // bytes do not matter. An 0xEE slot elsewhere leaves Linux reading no
  // partitions at all: msdos.c passes over any disk that has one.
  bool protective = false;
  bool otherGptSlot = false;
  if (HasMbrSignature(first)) {
    for (std::size_t i = 0; i < kMbrSlots; ++i) {
      const Slot slot = SlotAt(first, i);
      protective = protective || (slot.type == kTypeProtective && slot.start == 1);
      otherGptSlot = otherGptSlot || slot.type == kTypeProtective;
    }
  }
  if (otherGptSlot && !protective) {
    TextWriter(reason_, sizeof reason_) << "the disk's MBR has a GPT slot (0xEE) that does not start at sector 1, "
                                           "and Linux reads no partitions on it";
    return TableResult::kDamaged;
  }
  if (protective) {
    for (const bool backup : {false, true}) {
      for (const std::uint32_t size : {given, other}) {
        bool found = false;
        const TableResult result = ReadGpt(size, backup, found);
        if (result != TableResult::kOk) return result;
        if (found) {
          overruled_ = sectorSize != 0 && size != sectorSize;
          return TableResult::kOk;
        }
      }
    }
    count_ = 0;
    TextWriter(reason_, sizeof reason_) << "the disk's GPT is damaged: neither its header nor its backup header is "
                                           "sound, with its entries";
    return TableResult::kDamaged;
  }

  // A GPT's header left behind an MBR that does not protect it (a disk
  // relabelled with sfdisk --wipe never, as older tools did): Linux reads
  // the MBR alone, and so does this; the leftover is only noted. A read
  // that fails here says nothing of the MBR, which is read all the same.
  std::uint8_t header[kGptMostEntry];
  bool readError = false;
  staleGpt_ = GptHeader(1, given, header, readError) || GptHeader(1, other, header, readError);

  if (IsMbr(first)) {
    bool any = false;
    for (std::size_t i = 0; i < kMbrSlots; ++i) any = any || SlotAt(first, i).Used();
    if (any) {
      // What the slots point at lies there at the size the disk is laid
      // out in; the given size serves unless only the other finds it.
      sectorSize_ = given;
      if (Clues(first, given, 1) == 0 && Clues(first, other, 1) != 0) {
        sectorSize_ = other;
        overruled_ = sectorSize != 0;
      }
      kind_ = TableKind::kMbr;
      return ReadMbr(first);
    }
  }
  // No table: a file system that its boot sector did not tell (ext, swap).
  if (ReadVolumeKind(Counted()) != VolumeKind::kUnknown) {
    kind_ = TableKind::kBare;
    sectorSize_ = given;
    Add(0, 0, disk.size);
  }
  return TableResult::kOk;
}

bool PartitionTable::GptHeader(std::uint64_t lba, std::uint32_t sectorSize, std::uint8_t (&header)[kGptMostEntry],
                               bool& readError) noexcept {
  DPID2KEY_ASSERT(sectorSize <= sizeof header);
  if (disk_.size / sectorSize < 3 || lba >= disk_.size / sectorSize) return false;
  // The header's first 512 bytes hold all of a header as tools write it;
  // the rest of its sector is read only for one that says it is larger.
  if (!ReadAt(lba * sectorSize, header, kMbrBytes)) {
    readError = true;
    return false;
  }
  const RecordView<kGptHeaderFields> fields(header);
  if (std::memcmp(fields.Bytes<kGptSignatureAt, 8>(), "EFI PART", 8) != 0) return false;
  const std::uint32_t headerSize = fields.U32<kGptHeaderSizeAt>();
  if (headerSize < kGptHeaderFields || headerSize > sectorSize) return false;
  if (headerSize > kMbrBytes && !ReadAt(lba * sectorSize + kMbrBytes, header + kMbrBytes, headerSize - kMbrBytes)) {
    readError = true;
    return false;
  }
  const std::uint8_t zeros[4] = {};
  const ByteReader whole(header, headerSize);
  std::uint32_t crc = Crc32(0, whole.Bytes(0, kGptHeaderCrcAt), kGptHeaderCrcAt);
  crc = Crc32(crc, zeros, sizeof zeros);
  const std::uint64_t after = kGptHeaderCrcAt + sizeof zeros;
  crc = Crc32(crc, whole.Bytes(after, headerSize - after), static_cast<std::size_t>(headerSize - after));
  return crc == fields.U32<kGptHeaderCrcAt>() && fields.U64<kGptMyLbaAt>() == lba;
}

TableResult PartitionTable::ReadGpt(std::uint32_t sectorSize, bool backup, bool& found) noexcept {
  const std::uint64_t sectors = disk_.size / sectorSize;
  if (sectors < 3) return TableResult::kOk;
  std::uint8_t header[kGptMostEntry];
  bool readError = false;
  if (!GptHeader(backup ? sectors - 1 : 1, sectorSize, header, readError)) {
    return readError ? TableResult::kReadError : TableResult::kOk;
  }
  const RecordView<kGptHeaderFields> fields(header);
  const std::uint64_t entriesLba = fields.U64<kGptEntriesLbaAt>();
  const std::uint32_t count = fields.U32<kGptEntryCountAt>();
  const std::uint32_t entrySize = fields.U32<kGptEntrySizeAt>();
  if (entrySize < kGptLeastEntry || entrySize > kGptMostEntry || (entrySize & (entrySize - 1)) != 0) {
    return TableResult::kOk;
  }
  const std::uint64_t bytes = std::uint64_t{count} * entrySize;
  if (bytes > GPT_MOST_ENTRY_BYTES || entriesLba >= sectors || bytes > (sectors - entriesLba) * sectorSize) {
    return TableResult::kOk;
  }

  // The entries, read once: their CRC and their fields from the same
  // pieces, each of whole entries. Those in use are kept as they come, and
  // given up when the CRC does not match.
  const std::uint64_t start = entriesLba * sectorSize;
  std::uint8_t piece[GPT_ENTRY_PIECE];
  std::uint32_t crc = 0;
  bool tooMany = false;
  count_ = 0;
  for (std::uint64_t done = 0; done < bytes; done += GPT_ENTRY_PIECE) {
    const std::uint64_t size = bytes - done < GPT_ENTRY_PIECE ? bytes - done : GPT_ENTRY_PIECE;
    if (!ReadAt(start + done, piece, size)) {
      count_ = 0;
      return TableResult::kReadError;
    }
    crc = Crc32(crc, piece, static_cast<std::size_t>(size));
    const ByteReader entries(piece, size);
    for (std::uint64_t at = 0; at + entrySize <= size; at += entrySize) {
      const RecordView<kEntryFields> entry(entries.Window(at, entrySize));
      DPID2KEY_ASSERT(entry.Holds());  // entrySize is at least kGptLeastEntry
      static const std::uint8_t kUnused[16] = {};
      const std::uint64_t firstLba = entry.U64<kEntryFirstLbaAt>();
      const std::uint64_t lastLba = entry.U64<kEntryLastLbaAt>();
      if (std::memcmp(entry.Bytes<kEntryTypeAt, 16>(), kUnused, 16) == 0 || lastLba < firstLba) continue;
      // An entry that runs past the disk's end is kept, cut there (Linux
      // drops it; fdisk and mmls list it, and icat reads what lies before
      // the end).
      const std::uint64_t index = (done + at) / entrySize;
      const std::uint64_t length = SectorBytes(lastLba - firstLba, sectorSize);
      if (tooMany || !Add(static_cast<std::uint32_t>(index + 1), SectorBytes(firstLba, sectorSize),
                          length > ~std::uint64_t{0} - sectorSize ? length : length + sectorSize)) {
        tooMany = true;
        continue;
      }
      std::memcpy(partitions_[count_ - 1].gptType, entry.Bytes<kEntryTypeAt, 16>(), 16);
    }
  }
  if (crc != fields.U32<kGptEntriesCrcAt>()) {
    count_ = 0;
    return TableResult::kOk;
  }
  if (tooMany) {
    count_ = 0;
    TextWriter(reason_, sizeof reason_) << "the disk's GPT has more than " << std::uint64_t{PARTITIONS_MAX}
                                        << " partitions";
    return TableResult::kDamaged;
  }
  found = true;
  kind_ = TableKind::kGpt;
  sectorSize_ = sectorSize;
  usedBackup_ = backup;
  return TableResult::kOk;
}

int PartitionTable::Clues(const std::uint8_t (&sector)[kMbrBytes], std::uint64_t sectorSize, int enough) noexcept {
  int seen = 0;
  for (std::size_t i = 0; i < kMbrSlots && seen < enough; ++i) {
    const Slot slot = SlotAt(sector, i);
    const std::uint64_t at = slot.start * sectorSize;
    if (!slot.Used() || at >= disk_.size) continue;
    if (Extended(slot.type)) {
      std::uint8_t record[kMbrBytes];
      seen += disk_.size - at >= sizeof record && ReadAt(at, record, sizeof record) && IsMbr(record) ? 1 : 0;
    } else {
      SourceRange volume(Counted(), at, slot.count * sectorSize);
      seen += ReadVolumeKind(volume.Source()) != VolumeKind::kUnknown ? 1 : 0;
    }
  }
  return seen;
}

TableResult PartitionTable::ReadMbr(const std::uint8_t (&sector)[kMbrBytes]) noexcept {
  const std::uint64_t size = sectorSize_;
  std::uint32_t logical = 5;
  // The extended boot records passed, in every chain.
  std::uint64_t visited[MBR_MOST_LOGICAL];
  std::size_t records = 0;
  for (std::size_t i = 0; i < kMbrSlots; ++i) {
    const Slot slot = SlotAt(sector, i);
    if (!slot.Used()) continue;
    Add(static_cast<std::uint32_t>(i + 1), slot.start * size, slot.count * size);
    partitions_[count_ - 1].mbrType = slot.type;
    if (!Extended(slot.type)) continue;

    // The chain of extended boot records: each holds a logical partition,
    // placed from itself, and the link to the next, placed from the
    // extended partition's start.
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
      if (ebr * size >= disk_.size) {
        TextWriter(reason_, sizeof reason_)
            << "the chain of logical partitions is cut short by the end of the disk, at sector " << ebr;
        break;
      }
      std::uint8_t record[kMbrBytes];
      if (disk_.size - ebr * size < sizeof record || !ReadAt(ebr * size, record, sizeof record) || !IsMbr(record)) {
        break;
      }
      std::uint64_t next = 0;
      for (std::size_t k = 0; k < kMbrSlots; ++k) {
        const Slot entry = SlotAt(record, k);
        if (!entry.Used()) continue;
        if (Extended(entry.type)) {
          if (next == 0) next = slot.start + std::uint64_t{entry.start};
          continue;
        }
        if (!Add(logical++, (ebr + entry.start) * size, entry.count * size)) {
          count_ = 0;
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

// Each type is named once: the MBR's in the order of their numbers, and
// no GPT type twice.
constexpr bool MbrNamesInOrder() {
  for (std::size_t i = 1; i < sizeof kMbrNames / sizeof kMbrNames[0]; ++i) {
    if (kMbrNames[i - 1].type >= kMbrNames[i].type) return false;
  }
  return true;
}
static_assert(MbrNamesInOrder(), "the MBR's type names in the order of their types, each once");

constexpr bool GptNamesOnce() {
  constexpr std::size_t count = sizeof kGptNames / sizeof kGptNames[0];
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = i + 1; j < count; ++j) {
      bool same = true;
      for (std::size_t k = 0; k < 16; ++k) same = same && kGptNames[i].type.bytes[k] == kGptNames[j].type.bytes[k];
      if (same) return false;
    }
  }
  return true;
}
static_assert(GptNamesOnce(), "each GPT type named once");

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
