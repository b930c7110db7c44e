// The walk over a disk's partitions, and the words for a disk that holds no
// Windows.
#include "disk_read.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/block_cache.h"
#include "bitlocker_read.h"
#include "device_names.h"
#include "disk/images/disk_image.h"
#include "disk/partition_table.h"
#include "disk/volume_kind.h"
#include "findings/volume_files.h"
#include "image_files.h"
#include "posix_error.h"

namespace {

// `kind` as a sentence names it: "an ext4 file system".
std::string PlainKind(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::kBitLocker:
      return "a BitLocker-encrypted volume";
    case VolumeKind::kSwap:
      return "a swap area";
    case VolumeKind::kNtfs:
    case VolumeKind::kExFat:
    case VolumeKind::kExt2:
    case VolumeKind::kExt3:
    case VolumeKind::kExt4:
      return std::string("an ") + VolumeKindName(kind) + " file system";
    default:
      return std::string("a ") + VolumeKindName(kind) + " file system";
  }
}

constexpr char kNothingKnown[] = "no file system that this program reads";

// "partition 3: EFI system (FAT32)", as the list of what a disk holds says
// it: the partition's type where the table names one, with its file system;
// else the file system alone, "partition 4: an ext4 file system".
std::string Described(const Partition& partition, TableKind table, VolumeKind kind, bool ntfsWithoutWindows) {
  std::string text;
  if (partition.number != 0) text = "partition " + std::to_string(partition.number) + ": ";
  std::string type;
  if (const char* name = PartitionTypeName(partition, table)) {
    type = name;
  } else if (table == TableKind::kMbr) {
    static const char kDigits[] = "0123456789abcdef";
    type = std::string("type 0x") + kDigits[partition.mbrType >> 4] + kDigits[partition.mbrType & 15];
  }
  if (kind == VolumeKind::kUnknown) return text + (type.empty() ? kNothingKnown : type);
  if (type.empty()) return text + PlainKind(kind) + (ntfsWithoutWindows && partition.number != 0 ? ", no Windows" : "");
  return text + type + " (" + VolumeKindName(kind) + (ntfsWithoutWindows ? ", no Windows" : "") + ")";
}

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

// For a partition of Windows Vista's BitLocker, which this program does not
// read (`partition`'s number 0: the whole of `path`), the steps of Debian's
// dislocker, which reads it (cryptsetup does not: "BITLK version 1 is
// currently not supported"): it shows the plain volume as a file in a FUSE
// mount, read-only, asking for the recovery key, and this program reads
// that file. A device's partition is named as the kernel names it, and
// made first where the kernel has not made it; an image's is found by its
// offset in the raw image (a VHD or VHDX converted to one first).
std::string VistaSteps(const char* path, const PosixFile& file, DiskFormat format, const Partition& partition,
                       const std::string& mount) {
  std::string attach;
  std::string volume;
  if (file.BlockDevice()) {
    const PartitionDevice found = FindPartitionDevice(file.Status().st_rdev, path, partition.number);
    if (!found.exists) attach = "    sudo partx --add " + ShellWord(found.disk.c_str()) + "\n";
    volume = ShellWord(found.node.c_str());
  } else {
    volume = ShellWord(path);
    if (format != DiskFormat::kRaw) {
      attach = "    qemu-img convert -O raw " + volume + " disk.raw\n";
      volume = "disk.raw";
    }
    if (partition.number != 0) volume += " -O " + std::to_string(partition.range.Offset());
  }
  const std::string what = partition.number == 0 ? std::string("it") : "partition " + std::to_string(partition.number);
  return "Debian's dislocker reads " + what + " read-only (it asks for the recovery key), and this program then reads "
         "the plain volume it shows:\n" + attach + "    sudo mkdir -p " + mount + "\n    sudo dislocker -r -V " +
         volume + " -p -- " + mount + "\n    sudo ./dpid2key-offline --all " + mount + "/dislocker-file\n";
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

// `words` added to the doubts of `finding`, after those it has.
void AddWarning(Finding& finding, const std::string& words) {
  if (words.empty()) return;
  const std::size_t used = std::strlen(finding.warning);
  TextWriter out(finding.warning + used, sizeof finding.warning - used);
  out << (used != 0 ? "; " : "") << words.c_str();
}

// A partition's bytes as its table claims them: those past the end of the
// disk are holes, whose reads end short, so that what lies before the cut
// can still be read, and the readers see where the volume was meant to
// end. Whether a read reached the cut tells whether the cut is why a read
// failed.
class ClaimedVolume {
 public:
  explicit ClaimedVolume(Partition& partition) noexcept : below_(partition.range.Source()) {
    claimed_ = partition.claimed > below_.size ? partition.claimed : below_.size;
  }

  ByteSource Source() noexcept { return ByteSource{Read, this, claimed_, claimed_ - below_.size, below_.alignment}; }
  bool ReachedTheCut() const noexcept { return reached_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    ClaimedVolume& volume = *static_cast<ClaimedVolume*>(context);
    const std::uint64_t there = volume.below_.size;
    if (offset >= there || size > there - offset) volume.reached_ = true;
    if (offset >= there) return 0;
    return volume.below_.Read(offset, into, size < there - offset ? size : there - offset);
  }

  ByteSource below_;
  std::uint64_t claimed_ = 0;
  bool reached_ = false;
};

// "partition 3 is cut short by the end of the image", for a partition that
// runs past the end of the disk, or "partition 4 lies past the end of the
// device".
std::string CutWords(const Partition& partition, bool device) {
  return "partition " + std::to_string(partition.number) +
         (partition.range.Length() == 0 ? " lies past the end of the " : " is cut short by the end of the ") +
         (device ? "device" : "image");
}

// What the user of a cut image is asked, after the partitions it cut.
std::string CutQuestion(bool device) { return device ? "" : ": was the copy finished?"; }

// What the table itself leaves in doubt, as a warning of each installation
// read from it: `who` is what gave the sector size it was read with.
std::string TableDoubts(const PartitionTable& table, std::uint32_t given, const char* who) {
  std::string doubts;
  const auto add = [&doubts](const std::string& words) { doubts += (doubts.empty() ? "" : "; ") + words; };
  if (table.UsedBackup()) add("the disk's primary GPT is damaged: its backup, at the disk's end, was read");
  if (table.SectorSizeOverruled()) {
    add("the disk's partitions lie in sectors of " + std::to_string(table.SectorSize()) + " bytes, where " + who +
        " says " + std::to_string(given) + ": they are read in sectors of " + std::to_string(table.SectorSize()));
  }
  if (table.StaleGpt() && table.Kind() == TableKind::kMbr) {
    add("the disk also holds an older GPT, without the protective MBR that makes it count: it is read by its MBR, "
        "as Linux reads it");
  }
  if (table.Kind() == TableKind::kMbr && table.Reason()[0] != 0) add(table.Reason());
  return doubts;
}

// "5, 6 and 7".
std::string Listed(const std::vector<std::uint32_t>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    text += i == 0 ? "" : i + 1 == numbers.size() ? " and " : ", ";
    text += std::to_string(numbers[i]);
  }
  return text;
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
    if (installed.state != FindingState::kUnreadable || installed.encrypted) continue;
    const std::uint32_t number = installed.partition;
    installed = Unreadable(number != 0 ? ("partition " + std::to_string(number)).c_str() : path, damage);
    installed.partition = number;
  }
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
  if (file.BlockDevice() && source.size == 0) {
    // A card reader without its card, a loop device without its file.
    result.isDisk = true;
    result.problem = Unreadable(path, "the device is empty (0 bytes)");
    return result;
  }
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
  const std::uint32_t given = image.SectorSize() != 0 ? image.SectorSize() : file.SectorSize();
  const TableResult read = table.Read(disk, given);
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
    result.problem = Unreadable(path, table.StaleGpt() ? "the disk holds a GPT without the protective MBR that makes "
                                                         "it count, and Linux reads no partitions there"
                                                       : std::string("the disk holds no partition table, and ") +
                                                             kNothingKnown);
    return result;
  }
  result.isDisk = true;
  if (table.Kind() == TableKind::kBare && partition != 0) {
    result.problem = Unreadable(path, "a single volume, without a partition table");
    return result;
  }
  const char* who = image.Format() == DiskFormat::kVhdx  ? "the VHDX image"
                    : image.Format() == DiskFormat::kVhd ? "the VHD image"
                                                         : "the device";
  const std::string doubts = TableDoubts(table, given, who);

  std::string found;    // what the disk holds, for a disk without Windows
  std::string numbers;  // the partitions' numbers, for one asked for that is not there
  std::string asked;    // the partition asked for, when it holds no Windows
  bool askedFound = false;
  // The partitions that may hold Windows but could not be read, and what
  // the installations are warned of: the partitions cut short by the end of
  // the disk, and those that could not be read for another reason.
  std::vector<Findings> unread;
  std::string cutWarnings;
  std::string unreadWarnings;
  const auto mayHold = [&](const Findings& findings, const std::string& warning, bool cut) {
    unread.push_back(findings);
    std::string& warnings = cut ? cutWarnings : unreadWarnings;
    warnings += (warnings.empty() ? "" : "; ") + warning;
  };
  // An installation read from a partition: what lay before a cut served,
  // and the key comes with the cut said, or the cut is why there is none.
  const auto installation = [&](Findings& findings, const ClaimedVolume& claimed, const Partition& each,
                                const std::string& cut, const std::string& cutReason) {
    if (claimed.ReachedTheCut() && findings.installed.state != FindingState::kKey) {
      findings.installed = NoKeyFinding(FindingState::kUnreadable, cutReason.c_str());
      findings.installed.partition = each.number;
    } else if (each.Cut()) {
      cutWarnings += (cutWarnings.empty() ? "" : "; ") + cut;
    }
    result.installations.push_back(findings);
  };
  std::vector<const Partition*> vista;  // BitLocker partitions of Windows Vista's
  for (std::size_t i = 0; i < table.Count(); ++i) {
    Partition& each = table.At(i);
    if (IsExtended(each)) {
      if (partition == 0 || each.number != partition) continue;
      // Asked for by its number, as fdisk lists it: it holds the logical ones.
      std::vector<std::uint32_t> logical;
      for (std::size_t k = 0; k < table.Count(); ++k) {
        if (table.At(k).number >= 5) logical.push_back(table.At(k).number);
      }
      result.problem =
          Unreadable(path, "partition " + std::to_string(each.number) + " is an extended partition, which " +
                               (logical.empty()
                                    ? std::string("holds no logical partitions")
                                    : "holds the logical partition" + std::string(logical.size() > 1 ? "s " : " ") +
                                          Listed(logical) + ": pick one of those with --partition=N"));
      return result;
    }
    numbers += (numbers.empty() ? "" : ", ") + std::to_string(each.number);
    if (partition != 0 && each.number != partition) continue;
    askedFound = true;
    ClaimedVolume claimed(each);
    const ByteSource volume = claimed.Source();
    const VolumeKind kind = ReadVolumeKind(volume);
    const std::string label = each.number != 0 ? "partition " + std::to_string(each.number) : std::string(path);
    const std::string cut = each.Cut() ? CutWords(each, file.BlockDevice()) : std::string();
    const std::string cutReason = cut + CutQuestion(file.BlockDevice());
    bool ntfsWithoutWindows = false;
    if (kind == VolumeKind::kNtfs) {
      Findings findings;
      const VolumeOutcome outcome = ReadVolumeInstallation(volume, label.c_str(), withPrevious, findings);
      findings.installed.partition = each.number;
      findings.previous.partition = each.number;
      if (outcome == VolumeOutcome::kInstallation) {
        installation(findings, claimed, each, cut, cutReason);
        continue;
      }
      if (outcome == VolumeOutcome::kUnreadable) {
        // It may hold Windows: named, never counted, and no withholder of
        // another partition's key.
        const bool reachedTheCut = claimed.ReachedTheCut();
        if (reachedTheCut) findings.installed = NoKeyFinding(FindingState::kUnreadable, cutReason.c_str());
        findings.installed.partition = each.number;
        mayHold(findings, reachedTheCut ? cut : label + " (NTFS) could not be read and may hold another Windows",
                reachedTheCut);
        continue;
      }
      ntfsWithoutWindows = outcome == VolumeOutcome::kNoInstallation;
    } else if (kind == VolumeKind::kBitLocker) {
      Findings findings;
      const BitLockerRead unlocked = ReadBitLockerPartition(volume, label, withPrevious, keys, findings, result.notes);
      findings.installed.partition = each.number;
      findings.previous.partition = each.number;
      if (unlocked == BitLockerRead::kInstallation) {
        installation(findings, claimed, each, cut, cutReason);
        continue;
      }
      if (unlocked == BitLockerRead::kNotOpened || unlocked == BitLockerRead::kNotRead ||
          unlocked == BitLockerRead::kVista) {
        // It may hold Windows: named with what opens it, never counted.
        mayHold(findings, label + " (BitLocker) could not be opened and may hold another Windows", false);
        if (unlocked == BitLockerRead::kVista) vista.push_back(&each);
        continue;
      }
      if (unlocked == BitLockerRead::kOpenedOther && findings.installed.state != FindingState::kNotAsked) {
        mayHold(findings, label + " (BitLocker) could not be read and may hold another Windows", false);
        continue;
      }
      ntfsWithoutWindows = unlocked == BitLockerRead::kNoInstallation;
    } else if (kind == VolumeKind::kUnknown && claimed.ReachedTheCut()) {
      // What it holds lay past the end: it may be the Windows partition.
      Findings findings;
      findings.installed = NoKeyFinding(FindingState::kUnreadable, cutReason.c_str());
      findings.installed.partition = each.number;
      mayHold(findings, cut, true);
      continue;
    }
    const std::string described = Described(each, table.Kind(), kind, ntfsWithoutWindows);
    found += (found.empty() ? "" : ", ") + described;
    asked = described;
  }

  // How dislocker reads each partition of Vista's BitLocker: mounted on
  // /mnt/vista, or /mnt/vistaN when there are several.
  for (const Partition* each : vista) {
    const std::string mount = "/mnt/vista" + (vista.size() > 1 ? std::to_string(each->number) : std::string());
    result.notes += VistaSteps(path, file, image.Format(), *each, mount);
  }

  // The installations first, each warned of the table's doubts and of the
  // partitions that could not be read; then those partitions, which are
  // never counted as installations.
  result.counted = result.installations.size();
  if (!cutWarnings.empty()) cutWarnings += CutQuestion(file.BlockDevice());
  for (Findings& each : result.installations) {
    AddWarning(each.installed, doubts);
    AddWarning(each.installed, cutWarnings);
    AddWarning(each.installed, unreadWarnings);
  }
  for (Findings& each : unread) {
    AddWarning(each.installed, doubts);
    result.installations.push_back(each);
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
    result.problem = Unreadable(path, found + ": no Windows here");
  } else if (found.empty()) {
    result.problem = Unreadable(path, "no Windows installation on this disk, which holds no partitions");
  } else {
    result.problem = Unreadable(path, "no Windows installation on this disk: " + found);
  }
  AddWarning(result.problem, doubts);
  NameImageDamage(image, path, result);
  return result;
}
