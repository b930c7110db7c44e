// The walk over a disk's partitions, and the words for a disk that holds no
// Windows.
#include "disk_read.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/block_cache.h"
#include "bitlocker_read.h"
#include "disk/disk_image.h"
#include "disk/partition_table.h"
#include "disk/volume_kind.h"
#include "findings/volume_files.h"
#include "posix_error.h"

namespace {

// "partition 3: EFI system (FAT32)", as the list of what a disk holds says it.
std::string Described(const Partition& partition, TableKind table, VolumeKind kind, bool ntfsWithoutWindows) {
  std::string text;
  if (partition.number != 0) text = "partition " + std::to_string(partition.number) + ": ";
  const char* type = PartitionTypeName(partition, table);
  if (type != nullptr) {
    text += type;
  } else if (table == TableKind::kMbr) {
    static const char kDigits[] = "0123456789abcdef";
    text += std::string("type 0x") + kDigits[partition.mbrType >> 4] + kDigits[partition.mbrType & 15];
  } else if (table == TableKind::kGpt) {
    text += "a type not known";
  }
  const bool named = table != TableKind::kBare && !text.empty();
  if (kind != VolumeKind::kUnknown) {
    text += named ? std::string(" (") + VolumeKindName(kind) : std::string("a file system of ") + VolumeKindName(kind);
    if (ntfsWithoutWindows && named) text += ", no Windows";
    if (named) text += ")";
  } else if (!named) {
    text += "no file system that is known";
  }
  return text;
}

Finding Unreadable(const char* path, const std::string& why) {
  return NoKeyFinding(FindingState::kUnreadable, path, why.c_str());
}

// Whether the regular file at the start of `disk` is a registry hive or
// one of its logs.
bool IsHive(const ByteSource& disk) {
  std::uint8_t magic[4];
  if (!ReadWhole(disk, 0, magic, sizeof magic)) return false;
  return std::memcmp(magic, "regf", 4) == 0 || std::memcmp(magic, "HvLE", 4) == 0 || std::memcmp(magic, "DIRT", 4) == 0;
}

}  // namespace

DiskFindings ReadDisk(PosixFile& file, const char* path, bool withPrevious, unsigned partition,
                      BitLockerKeys& keys) noexcept {
  DiskFindings result;
  // Every layer reads the file through one cache of its sectors.
  BlockCache sectors;
  const std::uint32_t sectorSize = file.SectorSize() > 512 ? file.SectorSize() : 512;
  if (!sectors.Open(file.Source(), sectorSize)) {
    result.isDisk = file.BlockDevice();
    result.problem = CannotServe(path, FileError::kNoMemory);
    return result;
  }
  const ByteSource source = sectors.Source();
  // A hive or one of its logs is no disk, whatever its last bytes say.
  if (!file.BlockDevice() && IsHive(source)) return result;

  DiskImage image;
  const DiskImageResult opened = image.Open(source);
  if (opened == DiskImageResult::kReadError || opened == DiskImageResult::kNoMemory) {
    result.isDisk = file.BlockDevice();
    result.problem =
        CannotServe(path, opened == DiskImageResult::kNoMemory ? FileError::kNoMemory : FileError::kReadError);
    return result;
  }
  if (opened != DiskImageResult::kOk) {
    result.isDisk = true;
    result.problem = Unreadable(path, image.Reason());
    return result;
  }
  const ByteSource disk = image.Disk();
  PartitionTable table;
  const TableResult read = table.Read(disk, image.SectorSize() != 0 ? image.SectorSize() : file.SectorSize());
  const bool container = image.Format() != DiskFormat::kRaw;
  if (read == TableResult::kReadError) {
    result.isDisk = file.BlockDevice() || container;
    result.problem = CannotServe(path, FileError::kReadError);
    return result;
  }
  if (read == TableResult::kDamaged) {
    result.isDisk = true;
    result.problem = Unreadable(path, table.Reason());
    return result;
  }
  if (table.Kind() == TableKind::kNone) {
    result.isDisk = file.BlockDevice() || container;
    result.problem = Unreadable(path, "the disk holds no partition table and no file system that is known");
    return result;
  }
  result.isDisk = true;

  std::string found;    // what the disk holds, for a disk without Windows
  std::string numbers;  // the partitions' numbers, for one asked for that is not there
  std::string asked;    // the partition asked for, when it holds no Windows
  bool askedFound = false;
  std::vector<std::uint32_t>& encrypted = result.encrypted;
  for (std::size_t i = 0; i < table.Count(); ++i) {
    Partition& each = table.At(i);
    if (IsExtended(each)) continue;
    numbers += (numbers.empty() ? "" : ", ") + std::to_string(each.number);
    if (partition != 0 && each.number != partition) continue;
    askedFound = true;
    const ByteSource volume = each.range.Source();
    const VolumeKind kind = ReadVolumeKind(volume);
    const std::string label = each.number != 0 ? "partition " + std::to_string(each.number) : std::string(path);
    bool ntfsWithoutWindows = false;
    if (kind == VolumeKind::kNtfs) {
      Findings findings;
      const VolumeOutcome outcome = ReadVolumeInstallation(volume, label.c_str(), withPrevious, findings);
      if (outcome == VolumeOutcome::kInstallation) {
        findings.installed.partition = each.number;
        findings.previous.partition = each.number;
        result.installations.push_back(findings);
        continue;
      }
      ntfsWithoutWindows = outcome == VolumeOutcome::kNoInstallation;
    } else if (kind == VolumeKind::kBitLocker) {
      Findings findings;
      const BitLockerRead unlocked = ReadBitLockerPartition(volume, label, withPrevious, keys, findings, result.notes);
      if (unlocked == BitLockerRead::kInstallation || unlocked == BitLockerRead::kNotOpened) {
        findings.installed.partition = each.number;
        findings.previous.partition = each.number;
        result.installations.push_back(findings);
        if (unlocked == BitLockerRead::kNotOpened) encrypted.push_back(each.number);
        continue;
      }
      ntfsWithoutWindows = unlocked == BitLockerRead::kNoInstallation;
    }
    const std::string described = Described(each, table.Kind(), kind, ntfsWithoutWindows);
    found += (found.empty() ? "" : ", ") + described;
    asked = described;
  }

  if (!result.installations.empty()) return result;
  if (partition != 0 && !askedFound) {
    result.problem = Unreadable(path, "the disk has no partition " + std::to_string(partition) +
                                          (numbers.empty() ? "" : " (its partitions: " + numbers + ")"));
  } else if (partition != 0) {
    result.problem = Unreadable(path, asked + ", which holds no Windows installation");
  } else if (table.Kind() == TableKind::kBare) {
    result.problem = Unreadable(path, found + ", which holds no Windows installation");
  } else if (found.empty()) {
    result.problem = Unreadable(path, "no Windows installation on this disk, which holds no partitions");
  } else {
    result.problem = Unreadable(path, "no Windows installation on this disk: " + found);
  }
  return result;
}
