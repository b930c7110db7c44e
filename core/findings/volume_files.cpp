// The Files policy of installation.h over an NTFS volume: paths are MFT
// references with the names found on the way, files are NtfsFile's runs.
#include "findings/volume_files.h"

#include <cstring>

#include "disk/ntfs/ntfs_volume.h"
#include "findings/installation.h"

namespace {

constexpr std::size_t kPathText = 1024;

// A file or folder of the volume: its reference, its folder's, its name as
// the folder's index holds it, and its path from the root in UTF-8
// ("\Windows\System32"; empty for the root).
struct VolumePath {
  NtfsReference reference = NTFS_ROOT;
  NtfsReference parent = NTFS_ROOT;
  bool folder = true;
  std::uint16_t name[NTFS_MOST_NAME] = {};
  std::size_t nameLength = 0;
  char path[kPathText] = {};
};

struct VolumeFile {
  ByteSource Seam() noexcept { return data.Source(); }
  NtfsFile data;
};

class VolumeFiles {
 public:
  using Path = VolumePath;
  using File = VolumeFile;
  static constexpr const char* kPermissionHint = nullptr;

  VolumeFiles(NtfsVolume& volume, const char* label) noexcept : volume_(volume), label_(label) {}

  FileError Kind(const Path& path, EntryKind& kind) noexcept {
    kind = path.folder ? EntryKind::kFolder : EntryKind::kFile;
    return FileError::kNone;
  }

  FileError Child(const Path& folder, const char* name, Path& child) noexcept {
    std::uint16_t units[NTFS_MOST_NAME];
    std::size_t length = 0;
    for (; name[length] != 0; ++length) {
      if (length == NTFS_MOST_NAME) return Failed(FileError::kNameTooLong);
      units[length] = static_cast<unsigned char>(name[length]);
    }
    return Look(folder.reference, folder.path, units, length, child);
  }

  FileError Open(const Path& path, File& file) noexcept {
    if (path.folder) return Failed(FileError::kFolder);
    return Failed(volume_.OpenFile(path.reference, file.data));
  }

  FileError Sibling(const Path& file, const char* suffix, Path& sibling) noexcept {
    std::uint16_t units[NTFS_MOST_NAME];
    std::size_t length = file.nameLength;
    std::memcpy(units, file.name, length * sizeof units[0]);
    for (; *suffix != 0; ++suffix) {
      if (length == NTFS_MOST_NAME) return Failed(FileError::kNoSuchFile);
      units[length++] = static_cast<unsigned char>(*suffix);
    }
    // The folder's path is the file's up to its last name.
    char folder[kPathText];
    std::memcpy(folder, file.path, sizeof folder);
    if (char* last = std::strrchr(folder, '\\')) *last = 0;
    Path found;
    const FileError error = Look(file.parent, folder, units, length, found);
    if (error != FileError::kNone) return error;
    if (found.folder) return Failed(FileError::kNoSuchFile);
    sibling = found;
    return FileError::kNone;
  }

  void Label(const Path& path, TextBuffer& label) noexcept {
    TextWriter(label.Sink()) << label_ << ": " << (path.path[0] != 0 ? path.path : "\\");
  }

  void Name(const Path& path, TextWriter& out) noexcept { AppendUtf16(out, path.name, path.nameLength); }

  const char* Detail() const noexcept { return detail_[0] != 0 ? detail_ : nullptr; }

  // The FileError of `result`, with what the volume says about it as the
  // detail.
  FileError Failed(NtfsResult result) noexcept {
    detail_[0] = 0;
    TextWriter detail(detail_, sizeof detail_);
    switch (result) {
      case NtfsResult::kOk:
        return FileError::kNone;
      case NtfsResult::kNotFound:
        return FileError::kNoSuchFile;
      case NtfsResult::kCompressed:
        detail << "the hive is compressed (NTFS compression), which is not read";
        return FileError::kNotSupported;
      case NtfsResult::kEncrypted:
        detail << "the hive is encrypted (EFS), which is not read";
        return FileError::kNotSupported;
      case NtfsResult::kReadError:
        detail << volume_.Reason();
        return FileError::kReadError;
      case NtfsResult::kNoMemory:
        return FileError::kNoMemory;
      case NtfsResult::kNotNtfs:
      case NtfsResult::kDamaged:
        break;
    }
    detail << "on the NTFS volume, " << (volume_.Reason()[0] != 0 ? volume_.Reason() : "the boot sector is not NTFS");
    return FileError::kDamaged;
  }

 private:
  FileError Failed(FileError error) noexcept {
    detail_[0] = 0;
    return error;
  }

  // The entry `name` of the folder `folder`, whose path is `folderPath`.
  FileError Look(NtfsReference folder, const char* folderPath, const std::uint16_t* name, std::size_t length,
                 Path& child) noexcept {
    NtfsEntry entry;
    const FileError error = Failed(volume_.Find(folder, name, length, entry));
    if (error != FileError::kNone) return error;
    child.reference = entry.reference;
    child.parent = folder;
    child.folder = entry.folder;
    child.nameLength = entry.nameLength;
    std::memcpy(child.name, entry.name, entry.nameLength * sizeof entry.name[0]);
    char path[kPathText];
    TextWriter out(path, sizeof path);
    out << folderPath << '\\';
    AppendUtf16(out, entry.name, entry.nameLength);
    std::memcpy(child.path, path, sizeof path);
    return FileError::kNone;
  }

  NtfsVolume& volume_;
  const char* label_;
  char detail_[NTFS_REASON_SIZE + 32] = {};
};

// Why a volume could not be read as far as its config folder, at `where`
// ("partition 4", or a folder of it): the volume's reason, which is no
// hive's, as the words for a file's failure would make it.
Finding Unreadable(const char* where, const NtfsVolume& volume, FileError error) noexcept {
  if (error == FileError::kNoMemory) return CannotServe(where, error);
  TextBuffer why;
  {
    TextWriter out(why.Sink());
    out << "the NTFS volume cannot be read";
    if (volume.Reason()[0] != 0) out << ": " << volume.Reason();
  }
  return NoKeyFinding(FindingState::kUnreadable, where, why.Text());
}

}  // namespace

VolumeOutcome ReadVolumeInstallation(const ByteSource& source, const char* label, bool withPrevious,
                                     Findings& findings) noexcept {
  NtfsVolume volume(source);
  const NtfsResult opened = volume.Open();
  if (opened == NtfsResult::kNotNtfs) return VolumeOutcome::kNotNtfs;
  VolumeFiles files(volume, label);
  if (opened != NtfsResult::kOk) {
    findings.installed = Unreadable(label, volume, files.Failed(opened));
    return VolumeOutcome::kUnreadable;
  }
  // The folders that make an installation, Windows\System32\config: a
  // volume where one is missing holds none, and one where they cannot be
  // read may hold one. The hive is looked up from the last of them, so that
  // the records and index blocks on the path are read once.
  const VolumePath root;
  VolumePath folder;
  for (std::size_t i = 0; i + 1 < SOFTWARE_HIVE_DEPTH; ++i) {
    VolumePath child;
    const FileError error = files.Child(folder, SOFTWARE_HIVE_NAMES[i], child);
    if (error == FileError::kNoSuchFile || (error == FileError::kNone && !child.folder)) {
      return VolumeOutcome::kNoInstallation;
    }
    if (error != FileError::kNone) {
      TextBuffer where;
      files.Label(folder, where);
      findings.installed = Unreadable(where.Text(), volume, error);
      return VolumeOutcome::kUnreadable;
    }
    folder = child;
  }
  VolumePath hive;
  const FileError error = installation_detail::FindHive(files, folder, hive, SOFTWARE_HIVE_DEPTH - 1);
  TextBuffer hiveLabel;
  if (error == FileError::kNone) {
    files.Label(hive, hiveLabel);
  } else {
    TextWriter out(hiveLabel.Sink());
    out << label << ':';
    for (const char* name : SOFTWARE_HIVE_NAMES) out << (name == SOFTWARE_HIVE_NAMES[0] ? " \\" : "\\") << name;
  }
  ReadInstallationBelow(files, root, error, hive, hiveLabel.Text(), withPrevious, findings);
  return VolumeOutcome::kInstallation;
}
