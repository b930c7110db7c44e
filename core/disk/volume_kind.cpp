// The signatures of the file systems a PC's disk holds, each field read by
// name from the bytes read.
#include "disk/volume_kind.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/text_writer.h"
#include "disk/guid.h"

namespace {

// A boot sector's fields (NTFS, BitLocker, FAT, exFAT and ReFS alike).
constexpr std::uint64_t kJumpAt = 0;  // 0xEB or 0xE9: an x86 jump over the fields
constexpr std::uint64_t kOemNameAt = 3;
// FAT's BIOS parameter block.
constexpr std::uint64_t kFatBytesPerSectorAt = 11;
constexpr std::uint64_t kFatSectorsPerClusterAt = 13;
constexpr std::uint64_t kFat16TypeAt = 54;  // "FAT12   ", "FAT16   " or "FAT     "
constexpr std::uint64_t kFat32TypeAt = 82;  // "FAT32   "
constexpr std::uint64_t kFatFields = kFat32TypeAt + 8;

// The ext2/3/4 superblock, 1024 bytes into the volume.
constexpr std::uint64_t kExtSuperblockAt = 1024;
constexpr std::uint64_t kExtMagicAt = 56;  // 0xEF53
constexpr std::uint64_t kExtCompatAt = 0x5C;
constexpr std::uint64_t kExtIncompatAt = 0x60;
constexpr std::uint64_t kExtFields = kExtIncompatAt + 4;
constexpr std::uint16_t kExtMagic = 0xEF53;
constexpr std::uint32_t kExtHasJournal = 0x4;                 // compat
constexpr std::uint32_t kExt4Features = 0x40 | 0x80 | 0x200;  // incompat: extents, 64-bit, flexible groups

// BitLocker To Go keeps a FAT32 boot sector for the systems that cannot
// read it, with its own identifier.
constexpr std::uint64_t kToGoIdentifierAt = 424;
constexpr Guid kBitLockerToGo = MakeGuid(0x4967d63b, 0x2e29, 0x4ad8, 0x8399f6a339e3d001);

// Swap's signature ends its first page.
constexpr std::uint64_t kSwapSignatureAt = VOLUME_KIND_BYTES - 10;

bool At(const ByteReader& bytes, std::uint64_t at, const char* text) {
  const std::size_t length = std::strlen(text);
  const std::uint8_t* there = bytes.Bytes(at, length);
  return there != nullptr && std::memcmp(there, text, length) == 0;
}

bool PowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A FAT boot sector: its jump, a sector size of 512 to 4096 bytes (a power
// of two), sectors per cluster a power of two, and the type name that
// mkfs.vfat and Windows write.
VolumeKind FatKind(const ByteReader& bytes) {
  const RecordView<kFatFields> boot(bytes);
  if (!boot.Holds() || (boot.U8<kJumpAt>() != 0xEB && boot.U8<kJumpAt>() != 0xE9)) return VolumeKind::kUnknown;
  const std::uint32_t sectorSize = boot.U16<kFatBytesPerSectorAt>();
  if (sectorSize < 512 || sectorSize > 4096 || !PowerOfTwo(sectorSize)) return VolumeKind::kUnknown;
  if (!PowerOfTwo(boot.U8<kFatSectorsPerClusterAt>())) return VolumeKind::kUnknown;
  if (At(bytes, kFat32TypeAt, "FAT32   ")) return VolumeKind::kFat32;
  if (At(bytes, kFat16TypeAt, "FAT12   ")) return VolumeKind::kFat12;
  if (At(bytes, kFat16TypeAt, "FAT16   ") || At(bytes, kFat16TypeAt, "FAT     ")) return VolumeKind::kFat16;
  return VolumeKind::kUnknown;
}

VolumeKind ExtKind(const ByteReader& bytes) {
  const RecordView<kExtFields> superblock(bytes.Window(kExtSuperblockAt, kExtFields));
  if (!superblock.Holds() || superblock.U16<kExtMagicAt>() != kExtMagic) return VolumeKind::kUnknown;
  if ((superblock.U32<kExtIncompatAt>() & kExt4Features) != 0) return VolumeKind::kExt4;
  return (superblock.U32<kExtCompatAt>() & kExtHasJournal) != 0 ? VolumeKind::kExt3 : VolumeKind::kExt2;
}

constexpr char kKindNames[] = "unknown\0NTFS\0BitLocker\0FAT12\0FAT16\0FAT32\0exFAT\0ReFS\0ext2\0ext3\0ext4\0swap";
static_assert(TextCount(kKindNames) == static_cast<unsigned>(VolumeKind::kSwap) + 1,
              "one name for each VolumeKind, in its order, kSwap the last");

}  // namespace

VolumeKind VolumeKindOf(const std::uint8_t* bytes, std::size_t size) noexcept {
  const ByteReader volume(bytes, size);
  if (At(volume, kOemNameAt, "NTFS    ")) return VolumeKind::kNtfs;
  if (At(volume, kOemNameAt, "-FVE-FS-")) return VolumeKind::kBitLocker;
  if (At(volume, kOemNameAt, "MSWIN4.1")) {
    const std::uint8_t* identifier = volume.Bytes(kToGoIdentifierAt, sizeof kBitLockerToGo.bytes);
    if (identifier != nullptr && IsGuid(identifier, kBitLockerToGo)) return VolumeKind::kBitLocker;
  }
  if (At(volume, kOemNameAt, "EXFAT   ")) return VolumeKind::kExFat;
  if (At(volume, kOemNameAt, "ReFS")) return VolumeKind::kReFs;
  const VolumeKind fat = FatKind(volume);
  if (fat != VolumeKind::kUnknown) return fat;
  const VolumeKind ext = ExtKind(volume);
  if (ext != VolumeKind::kUnknown) return ext;
  if (At(volume, kSwapSignatureAt, "SWAPSPACE2") || At(volume, kSwapSignatureAt, "SWAP-SPACE")) {
    return VolumeKind::kSwap;
  }
  return VolumeKind::kUnknown;
}

bool HasBootSector(VolumeKind kind) noexcept {
  return kind == VolumeKind::kNtfs || kind == VolumeKind::kBitLocker || kind == VolumeKind::kExFat ||
         kind == VolumeKind::kReFs || kind == VolumeKind::kFat12 || kind == VolumeKind::kFat16 ||
         kind == VolumeKind::kFat32;
}

VolumeKind ReadVolumeKind(const ByteSource& volume) noexcept {
  std::uint8_t bytes[VOLUME_KIND_BYTES];
  const std::uint64_t first = volume.size < VOLUME_BOOT_SECTOR_BYTES ? volume.size : VOLUME_BOOT_SECTOR_BYTES;
  if (!ReadWhole(volume, 0, bytes, first)) return VolumeKind::kUnknown;
  const VolumeKind kind = VolumeKindOf(bytes, static_cast<std::size_t>(first));
  if (HasBootSector(kind) || volume.size <= first) return kind;
  // The sector leaves it open: the rest of the first page tells ext and swap.
  const std::uint64_t size = volume.size < sizeof bytes ? volume.size : sizeof bytes;
  if (!ReadWhole(volume, first, bytes + first, size - first)) return VolumeKind::kUnknown;
  return VolumeKindOf(bytes, static_cast<std::size_t>(size));
}

const char* VolumeKindName(VolumeKind kind) noexcept {
  return ListedText(kKindNames, static_cast<unsigned>(kind), static_cast<unsigned>(VolumeKind::kSwap));
}
