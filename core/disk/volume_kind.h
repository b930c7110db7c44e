// VolumeKind: what a partition's first bytes say it holds, so that only
// NTFS is read, BitLocker is named, and the rest is passed over quietly.
//
// What it reads: the volume's first sector, which tells every kind that
// has a boot sector (NTFS, BitLocker, FAT, exFAT, ReFS); only when that
// sector leaves the kind open, the rest of the first 4 KiB, where ext's
// superblock and swap's signature lie. Never more than VOLUME_KIND_BYTES,
// in at most two reads.
#ifndef DPID2KEY_DISK_VOLUME_KIND_H
#define DPID2KEY_DISK_VOLUME_KIND_H

#include <cstddef>
#include <cstdint>

#include "base/byte_source.h"

enum class VolumeKind : std::uint8_t {
  kUnknown,
  kNtfs,       // "NTFS    " at 3
  kBitLocker,  // "-FVE-FS-" at 3; or To Go's "MSWIN4.1" with BitLocker's identifier at 424
  kFat12,
  kFat16,
  kFat32,
  kExFat,  // "EXFAT   " at 3
  kReFs,   // "ReFS" at 3
  kExt2,   // the ext superblock's magic at 1024 + 56, without a journal
  kExt3,   // with a journal
  kExt4,   // with extents, 64-bit or flexible block groups
  kSwap,   // "SWAPSPACE2" (or the old "SWAP-SPACE") at the end of its first 4 KiB page
};

// Bytes of the first sector, which tell the kinds that have a boot sector.
constexpr std::size_t VOLUME_BOOT_SECTOR_BYTES = 512;
// Bytes every kind is told from: the first 4 KiB.
constexpr std::size_t VOLUME_KIND_BYTES = 4096;

// The kind of the volume whose first `size` bytes are at `bytes` (fewer
// than VOLUME_KIND_BYTES where the volume is smaller, or where only the
// first sector was read: then only the kinds with a boot sector are told).
VolumeKind VolumeKindOf(const std::uint8_t* bytes, std::size_t size) noexcept;

// Whether `kind` is told by a boot sector alone: a disk whose first sector
// is one is that file system, whatever else its first sector holds.
bool HasBootSector(VolumeKind kind) noexcept;

// The kind of `volume`, from its first sector and, only when that leaves it
// open, the rest of its first VOLUME_KIND_BYTES; kUnknown when they cannot
// be read.
VolumeKind ReadVolumeKind(const ByteSource& volume) noexcept;

// Its name, as lsblk -f names it: "NTFS", "BitLocker", "FAT32", "ext4",
// "swap", ...; "unknown".
const char* VolumeKindName(VolumeKind kind) noexcept;

#endif
