// PartitionTable: the partitions of a disk, from its GPT or its MBR, each
// numbered as Linux numbers it (/dev/sdaN, and as fdisk -l lists it): GPT
// entries and MBR primary slots from 1 by their place in the table, MBR
// logical partitions from 5 in the order of their chain. A disk without a
// table whose first sector is a file system's (a bare partition, or a disk
// formatted whole) is one partition, numbered 0.
//
// The logical sector size is the image's when it records one (VHDX), or
// the device's. Else GPT tells: its header lies in LBA 1, at 512 or at
// 4096 bytes; and an MBR's partitions are taken in sectors of 512 bytes
// unless only 4096 makes them lie inside the disk and begin with a file
// system. Sector sizes other than 512 and 4096 are refused.
//
// Bounds, with D the disk's bytes:
// - GPT: the primary header at LBA 1, or, when it or its entries are
//   damaged (signature, size, CRC-32s, where they lie), the backup at the
//   disk's last LBA, for each sector size tried. The entries must lie
//   inside the disk, 128 * 2^k bytes each, at most GPT_MOST_ENTRY_BYTES
//   together; they are read twice in pieces of 4 KiB (their CRC, then
//   their fields), so memory stays fixed whatever they claim. At most
//   PARTITIONS_MAX partitions are kept: a table with more in use is
//   damage.
// - MBR: the four slots (and, when the sector size is not known, the first
//   4 KiB each points at, for both sizes), and the chain of extended boot
//   records in each extended slot: at most MBR_MOST_LOGICAL records (a chain that comes
//   back to one it passed is damage, and ends there), each a sector read
//   once.
// So Read reads at most 2 * (2 * 4 KiB + 2 * 2 * GPT_MOST_ENTRY_BYTES) +
// (9 + MBR_MOST_LOGICAL) * 4 KiB bytes, whatever D is, and keeps
// PARTITIONS_MAX entries of fixed size.
#ifndef DPID2KEY_DISK_PARTITION_TABLE_H
#define DPID2KEY_DISK_PARTITION_TABLE_H

#include <cstddef>
#include <cstdint>

#include "base/byte_source.h"
#include "disk/source_range.h"

constexpr std::size_t PARTITIONS_MAX = 256;  // as many as Linux numbers on a disk
constexpr std::uint64_t GPT_MOST_ENTRY_BYTES = 1024 * 1024;
constexpr std::size_t MBR_MOST_LOGICAL = 128;

enum class TableKind : std::uint8_t {
  kNone,  // no table, and no file system in the first sector
  kBare,  // no table: the disk is one file system
  kMbr,
  kGpt,
};

struct Partition {
  std::uint32_t number = 0;       // as Linux numbers it; 0 for a bare file system
  std::uint8_t mbrType = 0;       // MBR: the slot's type byte
  std::uint8_t gptType[16] = {};  // GPT: the type GUID, as the entry holds it
  SourceRange range;              // its bytes on the disk, cut to the disk's end
};

enum class TableResult {
  kOk,         // Kind() says what was found, kNone among them
  kDamaged,    // Reason() says what did not fit
  kReadError,  // the disk could not be read
};

class PartitionTable {
 public:
  PartitionTable() noexcept = default;
  PartitionTable(const PartitionTable&) = delete;
  PartitionTable& operator=(const PartitionTable&) = delete;

  // Reads the table of `disk`, whose logical sector size is `sectorSize`
  // when known (512 or 4096), or 0. `disk` must outlive the partitions.
  [[nodiscard]] TableResult Read(const ByteSource& disk, std::uint32_t sectorSize) noexcept;

  TableKind Kind() const noexcept { return kind_; }
  std::uint32_t SectorSize() const noexcept { return sectorSize_; }
  // Whether the primary GPT header was damaged and the backup served.
  bool UsedBackup() const noexcept { return usedBackup_; }
  std::size_t Count() const noexcept { return count_; }
  Partition& At(std::size_t i) noexcept { return partitions_[i]; }
  const Partition& At(std::size_t i) const noexcept { return partitions_[i]; }
  // A doubt that did not stop the table from being read (a chain of logical
  // partitions cut where it looped), or why it could not be: empty for none.
  const char* Reason() const noexcept { return reason_; }
  // Bytes read from the disk.
  std::uint64_t BytesRead() const noexcept { return bytesRead_; }

 private:
  TableResult ReadGpt(std::uint32_t sectorSize, bool backup, bool& found) noexcept;
  TableResult ReadMbr(const std::uint8_t* sector) noexcept;
  bool Add(std::uint32_t number, std::uint64_t offset, std::uint64_t length) noexcept;
  bool ReadAt(std::uint64_t offset, void* into, std::uint64_t size) noexcept;

  ByteSource disk_{nullptr, nullptr, 0, 1};
  TableKind kind_ = TableKind::kNone;
  std::uint32_t sectorSize_ = 0;
  bool usedBackup_ = false;
  std::size_t count_ = 0;
  Partition partitions_[PARTITIONS_MAX];
  char reason_[160] = {};
  std::uint64_t bytesRead_ = 0;
};

// The name of a partition's type as fdisk gives it: for GPT "EFI system",
// "Microsoft reserved", "Microsoft basic data", "Windows recovery
// environment", "Linux filesystem", "Linux swap", ...; for MBR
// "HPFS/NTFS/exFAT", "W95 FAT32 (LBA)", "Linux", "Linux swap", ...; null
// when the type is not one of those known.
const char* PartitionTypeName(const Partition& partition, TableKind kind) noexcept;

// Whether `partition` is an MBR extended partition: a container of logical
// ones, listed with them, that holds no file system of its own.
bool IsExtended(const Partition& partition) noexcept;

#endif
