// The signatures of the file systems a PC's disk holds.
#include "disk/volume_kind.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/text_writer.h"
#include "disk/guid.h"
#include "disk/source_range.h"

namespace {

constexpr Guid kBitLockerToGo = MakeGuid(0x4967d63b, 0x2e29, 0x4ad8, 0x8399f6a339e3d001);

bool At(const std::uint8_t* bytes, std::size_t size, std::size_t at, const char* text) {
  const std::size_t length = std::strlen(text);
  return at <= size && length <= size - at && std::memcmp(bytes + at, text, length) == 0;
}

// A FAT boot sector: its jump, a sector size of 512 to 4096 bytes (a power
// of two), sectors per cluster a power of two, and the type name that
// mkfs.vfat and Windows write.
VolumeKind FatKind(const std::uint8_t* bytes, std::size_t size) {
  if (size < 512 || (bytes[0] != 0xEB && bytes[0] != 0xE9)) return VolumeKind::kUnknown;
  const std::uint32_t sectorSize = Le16(bytes + 11);
  const std::uint32_t perCluster = bytes[13];
  if (sectorSize < 512 || sectorSize > 4096 || (sectorSize & (sectorSize - 1)) != 0) return VolumeKind::kUnknown;
  if (perCluster == 0 || (perCluster & (perCluster - 1)) != 0) return VolumeKind::kUnknown;
  if (At(bytes, size, 82, "FAT32   ")) return VolumeKind::kFat32;
  if (At(bytes, size, 54, "FAT12   ")) return VolumeKind::kFat12;
  if (At(bytes, size, 54, "FAT16   ") || At(bytes, size, 54, "FAT     ")) return VolumeKind::kFat16;
  return VolumeKind::kUnknown;
}

}  // namespace

VolumeKind VolumeKindOf(const std::uint8_t* bytes, std::size_t size) noexcept {
  if (At(bytes, size, 3, "NTFS    ")) return VolumeKind::kNtfs;
  if (At(bytes, size, 3, "-FVE-FS-")) return VolumeKind::kBitLocker;
  // BitLocker To Go keeps a FAT32 boot sector for the systems that cannot
  // read it, and its identifier at 424.
  if (At(bytes, size, 3, "MSWIN4.1") && size >= 440 && IsGuid(bytes + 424, kBitLockerToGo)) return VolumeKind::kBitLocker;
  if (At(bytes, size, 3, "EXFAT   ")) return VolumeKind::kExFat;
  if (At(bytes, size, 3, "ReFS")) return VolumeKind::kReFs;
  const VolumeKind fat = FatKind(bytes, size);
  if (fat != VolumeKind::kUnknown) return fat;
  if (size >= 1024 + 0x68 && Le16(bytes + 1024 + 56) == 0xEF53) {
    const std::uint32_t compat = Le32(bytes + 1024 + 0x5C);
    const std::uint32_t incompat = Le32(bytes + 1024 + 0x60);
    if ((incompat & (0x40 | 0x80 | 0x200)) != 0) return VolumeKind::kExt4;
    return (compat & 4) != 0 ? VolumeKind::kExt3 : VolumeKind::kExt2;
  }
  if (At(bytes, size, VOLUME_KIND_BYTES - 10, "SWAPSPACE2") || At(bytes, size, VOLUME_KIND_BYTES - 10, "SWAP-SPACE")) {
    return VolumeKind::kSwap;
  }
  return VolumeKind::kUnknown;
}

VolumeKind ReadVolumeKind(const ByteSource& volume) noexcept {
  std::uint8_t bytes[VOLUME_KIND_BYTES];
  const std::uint64_t size = volume.size < sizeof bytes ? volume.size : sizeof bytes;
  if (!ReadWhole(volume, 0, bytes, size)) return VolumeKind::kUnknown;
  return VolumeKindOf(bytes, static_cast<std::size_t>(size));
}

const char* VolumeKindName(VolumeKind kind) noexcept {
  return ListedText("unknown\0NTFS\0BitLocker\0FAT12\0FAT16\0FAT32\0exFAT\0ReFS\0ext2\0ext3\0ext4\0swap\0",
                    static_cast<unsigned>(kind), 11);
}
