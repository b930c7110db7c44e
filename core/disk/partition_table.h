// PartitionTable: the partitions of a disk, from its GPT or its MBR, read
// as Linux reads them and numbered as Linux numbers them (/dev/sdaN, and as
// fdisk -l lists them): GPT entries and MBR primary slots from 1 by their
// place in the table, an extended partition keeping its slot's number, MBR
// logical partitions from 5 in the order of their chain. A disk without a
// table whose first sector is a file system's (a bare partition, or a disk
// formatted whole) is one partition, numbered 0.
//
// Which table: a GPT only behind a protective MBR, one whose slots hold an
// 0xEE entry (a hybrid MBR, which holds others too, is a GPT disk). An MBR
// without one is an MBR disk even where a GPT's sectors are left from an
// earlier table (StaleGpt() says so): the kernel, fdisk, mmls and partx all
// read only the MBR there.
//
// The logical sector size is the container's or the device's when it gives
// one; where a GPT is found only at the other size (a 4096-byte disk
// converted to VHDX by qemu-img, which records 512; a 512-byte disk in an
// enclosure that reports 4096), the other serves, and SectorSizeOverruled()
// says so. An MBR's slots are taken at the given size unless what they
// point at (a file system, an extended boot record) is there only at the
// other. Sector sizes other than 512 and 4096 are refused.
//
// A partition that runs past the disk's end (an image whose copy stopped
// early) is kept, cut at the end, with the size the table claims for it:
// what lies before the cut can still be read.
//
// Bounds, with D the disk's bytes:
// - GPT: the primary header at LBA 1, or, when it or its entries are
//   damaged (signature, size, CRC-32s, where they lie), the backup at the
//   disk's last LBA, each at both sector sizes. The entries must lie inside
//   the disk, 128 * 2^k bytes each (at most 4 KiB), at most
//   GPT_MOST_ENTRY_BYTES together; they are read once, in pieces of
//   GPT_ENTRY_PIECE, their CRC and their fields taken from the same
//   pieces, so memory stays fixed whatever they claim. At most
//   PARTITIONS_MAX partitions are kept: a table with more in use is damage.
// - GPT headers are read by their first 512 bytes, and the rest of their
//   sector only for a header that says it is larger.
// - MBR: the first sector (its first 512 bytes, at either size); LBA 1 at
//   both sector sizes, for a GPT's leftovers; the first sector of what
//   each slot points at (and, for a slot that is no extended one, the rest
//   of its first 4 KiB when that sector leaves its kind open), at each size
//   tried, until one is found; and the chain of extended boot records in
//   the extended slots: at most MBR_MOST_LOGICAL records in all (a chain
//   that comes back to one it passed is damage, and ends there), the first
//   512 bytes of each read once.
// So Read reads at most TABLE_MOST_BYTES, whatever D is, and keeps
// PARTITIONS_MAX entries of fixed size.
#ifndef DPID2KEY_DISK_PARTITION_TABLE_H
#define DPID2KEY_DISK_PARTITION_TABLE_H

#include <cstddef>
#include <cstdint>

#include "base/byte_source.h"
#include "disk/source_range.h"

constexpr std::size_t PARTITIONS_MAX = 256;  // as many as Linux numbers on a disk
constexpr std::uint64_t GPT_MOST_ENTRY_BYTES = 1024 * 1024;
constexpr std::uint64_t GPT_ENTRY_PIECE = 16 * 1024;
constexpr std::size_t MBR_MOST_LOGICAL = 128;
// The most bytes one Read asks of the disk: the first sector; for a GPT,
// four headers and four sets of entries; else two headers looked for at
// LBA 1, at most 4 KiB at each slot at each size, the extended boot
// records, and the first 4 KiB for a file system without a table.
constexpr std::uint64_t TABLE_MOST_BYTES =
    512 + 4 * (4096 + GPT_MOST_ENTRY_BYTES) + 2 * 4096 + 2 * 4 * 4096 + MBR_MOST_LOGICAL * 512 + 4096;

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
  std::uint64_t claimed = 0;      // the bytes the table gives it, from range.Offset()

  // Whether the disk ends before the partition does.
  bool Cut() const noexcept { return claimed > range.Length(); }
};

// (Formatted by hand: clang-format mangles an enum with an attribute.)
// clang-format off
enum class [[nodiscard]] TableResult {
  kOk,         // Kind() says what was found, kNone among them
  kDamaged,    // Reason() says what did not fit
  kReadError,  // the disk could not be read
};
// clang-format on

class PartitionTable {
 public:
  PartitionTable() noexcept = default;
  PartitionTable(const PartitionTable&) = delete;
  PartitionTable& operator=(const PartitionTable&) = delete;

  // Reads the table of `disk`, whose logical sector size is `sectorSize`
  // when its container or device gives one (512 or 4096), or 0. `disk`
  // must outlive the partitions.
  [[nodiscard]] TableResult Read(const ByteSource& disk, std::uint32_t sectorSize) noexcept;

  TableKind Kind() const noexcept { return kind_; }
  std::uint32_t SectorSize() const noexcept { return sectorSize_; }
  // Whether the table lies in sectors of the other size than the one
  // Read was given.
  bool SectorSizeOverruled() const noexcept { return overruled_; }
  // Whether the primary GPT was damaged and the backup served.
  bool UsedBackup() const noexcept { return usedBackup_; }
  // Whether a disk that is not read as GPT holds a sound GPT header at LBA
  // 1 all the same, without the protective MBR that would make it count.
  bool StaleGpt() const noexcept { return staleGpt_; }
  std::size_t Count() const noexcept { return count_; }
  Partition& At(std::size_t i) noexcept { return partitions_[i]; }
  const Partition& At(std::size_t i) const noexcept { return partitions_[i]; }
  // A doubt that did not stop the table from being read (a chain of logical
  // partitions cut where it looped), or why it could not be: empty for none.
  const char* Reason() const noexcept { return reason_; }
  // Bytes read from the disk.
  std::uint64_t BytesRead() const noexcept { return bytesRead_; }

 private:
  // The disk, its reads counted in BytesRead(): what the table itself reads.
  static std::int64_t CountedRead(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  ByteSource Counted() noexcept;
  TableResult ReadGpt(std::uint32_t sectorSize, bool backup, bool& found) noexcept;
  // Whether a sound GPT header lies at `lba` in sectors of `sectorSize`,
  // into `header`; false too when it cannot be read (`readError` then).
  bool GptHeader(std::uint64_t lba, std::uint32_t sectorSize, std::uint8_t (&header)[4096], bool& readError) noexcept;
  TableResult ReadMbr(const std::uint8_t (&sector)[512]) noexcept;
  // How many of the MBR's slots point at what they should (a file system,
  // an extended boot record) at `sectorSize`, counting up to `enough`.
  int Clues(const std::uint8_t (&sector)[512], std::uint64_t sectorSize, int enough) noexcept;
  bool Add(std::uint32_t number, std::uint64_t offset, std::uint64_t length) noexcept;
  bool ReadAt(std::uint64_t offset, void* into, std::uint64_t size) noexcept;

  ByteSource disk_;
  TableKind kind_ = TableKind::kNone;
  std::uint32_t sectorSize_ = 0;
  bool overruled_ = false;
  bool usedBackup_ = false;
  bool staleGpt_ = false;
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
