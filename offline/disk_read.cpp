// The walk over a disk's partitions, the words for a disk that holds no
// Windows, and how to unlock a BitLocker partition from a shell.
#include "disk_read.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/block_cache.h"
#include "disk/images/disk_image.h"
#include "disk/partition_table.h"
#include "disk/volume_kind.h"
#include "findings/volume_files.h"
#include "image_files.h"
#include "posix_error.h"

namespace {

// `path` as a shell word: as it is when it is plain, else in single quotes.
std::string ShellWord(const char* path) {
  bool plain = *path != 0;
  for (const char* c = path; *c != 0; ++c) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(*c)) || std::strchr("/._-+,:@", *c) != nullptr);
  }
  if (plain) return path;
  std::string word = "'";
  for (const char* c = path; *c != 0; ++c) word += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
  return word + "'";
}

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

// How to unlock BitLocker partition `number` (0: the whole of `path`) of
// the disk at `path`, and read it then.
std::string UnlockNotes(const char* path, bool blockDevice, DiskFormat format, std::uint32_t number,
                        const std::string& name) {
  std::string attach;
  std::string device;
  const std::string digits = std::to_string(number);
  if (number == 0) {
    device = ShellWord(path);
  } else if (blockDevice) {
    const std::size_t length = std::strlen(path);
    const bool endsInDigit = length != 0 && std::isdigit(static_cast<unsigned char>(path[length - 1]));
    device = ShellWord((std::string(path) + (endsInDigit ? "p" : "") + digits).c_str());
  } else if (format == DiskFormat::kRaw) {
    attach = "    LOOP=$(sudo losetup --find --show --read-only --partscan " + ShellWord(path) + ")\n";
    device = "\"${LOOP}p" + digits + "\"";
  } else {
    attach = "    sudo modprobe nbd && sudo qemu-nbd --read-only --connect=/dev/nbd0 " + ShellWord(path) + "\n";
    device = "/dev/nbd0p" + digits;
  }
  const std::string what = number == 0 ? std::string("the partition") : "partition " + digits;
  return what + " is encrypted with BitLocker: unlock it read-only, then read the unlocked device:\n" + attach +
         "    sudo cryptsetup open --type bitlk --readonly " + device + " " + name + "\n" +
         "    sudo dpid2key-offline --all /dev/mapper/" + name + "\n" +
         "cryptsetup asks for the BitLocker recovery key (48 digits): it is on the recovery-key page of the "
         "Microsoft account the PC was set up with (https://account.microsoft.com/devices/recoverykey), or on a "
         "printout or USB stick saved when BitLocker was turned on\n";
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

// A read that failed on damage the image's layer found says what it found
// ("the image is cut short"), in place of a read error of the disk: the
// disk's problem, and each installation that could not be read.
void NameImageDamage(const DiskImage& image, const char* path, DiskFindings& result) {
  const char* damage = image.Damage();
  if (damage[0] == 0) return;
  if (result.installations.empty()) {
    result.problem = Unreadable(path, damage);
    return;
  }
  for (Findings& each : result.installations) {
    Finding& installed = each.installed;
    bool encrypted = false;
    for (const std::uint32_t number : result.encrypted) encrypted = encrypted || number == installed.partition;
    if (installed.state != FindingState::kUnreadable || encrypted) continue;
    const std::uint32_t number = installed.partition;
    installed = Unreadable(number != 0 ? ("partition " + std::to_string(number)).c_str() : path, damage);
    installed.partition = number;
  }
}

}  // namespace

DiskFindings ReadDisk(PosixFile& file, const char* path, bool withPrevious, unsigned partition) noexcept {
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

  // The image's other files (extents, segments, parents) beside it.
  PosixImageFiles files(path, file);
  ImageFiles seam = files.Seam();
  DiskImage image;
  const DiskImageResult opened = image.Open(source, &seam);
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
  if (image.Depth() > 1) {
    for (std::size_t i = 0; i < image.Depth(); ++i)
      result.chainPaths.push_back(seam.path(seam.context, image.LevelFile(i)));
    for (std::size_t i = 0; i < image.Depth(); ++i) {
      result.chain.push_back(ChainImage{DiskFormatName(image.LevelFormat(i)), result.chainPaths[i].c_str()});
    }
  }
  const ByteSource disk = image.Disk();
  PartitionTable table;
  const TableResult read = table.Read(disk, image.SectorSize() != 0 ? image.SectorSize() : file.SectorSize());
  const bool container = image.Format() != DiskFormat::kRaw;
  if (read == TableResult::kReadError) {
    result.isDisk = file.BlockDevice() || container;
    result.problem = CannotServe(path, FileError::kReadError);
    NameImageDamage(image, path, result);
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
      findings.installed = Unreadable(label.c_str(), "encrypted with BitLocker (standard error says how to unlock it)");
      findings.installed.partition = each.number;
      result.installations.push_back(findings);
      encrypted.push_back(each.number);
      continue;
    }
    const std::string described = Described(each, table.Kind(), kind, ntfsWithoutWindows);
    found += (found.empty() ? "" : ", ") + described;
    asked = described;
  }

  // How to unlock each encrypted partition: the device mapper's names are
  // "windows", or "windowsN" when there are several.
  for (const std::uint32_t number : encrypted) {
    const std::string name = encrypted.size() > 1 ? "windows" + std::to_string(number) : std::string("windows");
    result.notes += UnlockNotes(path, file.BlockDevice(), image.Format(), number, name);
  }

  if (!result.installations.empty()) {
    NameImageDamage(image, path, result);
    return result;
  }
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
  NameImageDamage(image, path, result);
  return result;
}
