// Reading a Windows installation that is not running, the same way in both
// programs: given its root folder (such as D:\ or /mnt/windows) or its
// SOFTWARE hive file itself. The policy is here, once: the names that lead
// from a root to the SOFTWARE hive and to that of the installation it was
// upgraded from (Windows.old), when that previous installation is a source,
// the labels that name each in messages, and every reason. The platform
// only looks at its file system, through `Files`:
//
//   struct Files {
//     using Path = ...;  // a path it can look at; default-constructible, movable
//     using File = ...;  // a file opened for reading; File::Seam() gives a ByteSource
//     // A hint that follows "permission denied", or null.
//     static constexpr const char* kPermissionHint = ...;
//     // Whether `path` is a file or a folder.
//     FileError Kind(const Path& path, EntryKind& kind);
//     // The entry `name` (ASCII) of the folder `folder`, matched without
//     // regard to case as Windows matches it; kNoSuchFile when there is none.
//     // `child` may be `folder` itself.
//     FileError Child(const Path& folder, const char* name, Path& child);
//     // Opens `path` for reading only, never for writing.
//     FileError Open(const Path& path, File& file);
//     // The file beside the file `file` whose name is `file`'s and `suffix`
//     // (ASCII), matched without regard to case; kNoSuchFile when there is
//     // none.
//     FileError Sibling(const Path& file, const char* suffix, Path& sibling);
//     // `path` as the user would write it, in UTF-8, for messages; and its
//     // last name alone.
//     void Label(const Path& path, TextBuffer& label);
//     void Name(const Path& path, TextWriter& out);
//     // What more there is to say about why the last call failed (what is
//     // damaged, say), or null.
//     const char* Detail() const;
//   };
//
// A hive file is read as the newest state its transaction logs beside it
// give, when Windows left it dirty (hive_recovery.h); a clean hive's logs
// are not opened.
#ifndef DPID2KEY_INSTALLATION_H
#define DPID2KEY_INSTALLATION_H

#include <cstddef>

#include "base/file_error.h"
#include "base/text_writer.h"
#include "findings/finding.h"
#include "findings/hive_finding.h"
#include "hive/logs/hive_recovery.h"

enum class EntryKind { kFile, kFolder };

// From an installation's root to its SOFTWARE hive, one folder at a time.
constexpr const char* SOFTWARE_HIVE_NAMES[] = {"Windows", "System32", "config", "SOFTWARE"};

// The folder below the root that holds the installation upgraded from.
constexpr const char PREVIOUS_INSTALLATION[] = "Windows.old";

constexpr std::size_t SOFTWARE_HIVE_DEPTH = sizeof SOFTWARE_HIVE_NAMES / sizeof SOFTWARE_HIVE_NAMES[0];

namespace installation_detail {

// The SOFTWARE hive below the installation root `root`: kNoSuchFile when
// there is none. With `from`, `root` is the folder that the first `from`
// names lead to (a caller that walked them already), and the walk goes on
// from there.
template <typename Files>
FileError FindHive(Files& files, const typename Files::Path& root, typename Files::Path& hive,
                   std::size_t from = 0) noexcept {
  const typename Files::Path* folder = &root;
  for (std::size_t i = from; i < SOFTWARE_HIVE_DEPTH; ++i) {
    const FileError error = files.Child(*folder, SOFTWARE_HIVE_NAMES[i], hive);
    if (error != FileError::kNone) return error;
    folder = &hive;
  }
  EntryKind kind = EntryKind::kFile;
  const FileError error = files.Kind(hive, kind);
  if (error != FileError::kNone) return error;
  return kind == EntryKind::kFile ? FileError::kNone : FileError::kNoSuchFile;
}

// The finding of the hive file at `hive`, named `label` in its reasons:
// recovered from its logs when it is dirty. When `error` says why there is
// no hive to read, or the hive cannot be opened, the finding is that
// reason; the one place that gives it, so that each reason reads the same.
template <typename Files>
Finding HiveFileFinding(Files& files, FileError error, const typename Files::Path& hive, const char* label) noexcept {
  typename Files::File file;
  if (error == FileError::kNone) error = files.Open(hive, file);
  if (error != FileError::kNone) {
    return CannotServe(label, error, error == FileError::kPermissionDenied ? Files::kPermissionHint : files.Detail());
  }
  HiveRecovery recovery(file.Seam());
  // The logs and their names live as long as the recovery reads them.
  typename Files::File logs[HIVE_LOG_KINDS];
  typename Files::Path paths[HIVE_LOG_KINDS];
  char names[HIVE_LOG_KINDS][LOG_NAME_SIZE];  // each written before it is used
  if (recovery.Inspect()) {
    const char* found[HIVE_LOG_KINDS] = {};
    for (std::size_t k = 0; k < HIVE_LOG_KINDS; ++k) {
      if (files.Sibling(hive, HiveLogSuffix(static_cast<HiveLogKind>(k)), paths[k]) != FileError::kNone) continue;
      // A long name keeps its start and its suffix, which tells the logs
      // apart.
      TextBuffer whole;
      {
        TextWriter name(whole.Sink());
        files.Name(paths[k], name);
      }
      TextWriter name(names[k], sizeof names[k]);
      AppendShortened(name, whole.Text(), sizeof names[k] - 1);
      found[k] = names[k];
    }
    recovery.Found(found[0], found[1], found[2]);
    for (std::size_t k = 0; k < HIVE_LOG_KINDS; ++k) {
      const HiveLogKind kind = static_cast<HiveLogKind>(k);
      if (!recovery.Wants(kind)) continue;
      const FileError opened = files.Open(paths[k], logs[k]);
      if (opened == FileError::kNone) {
        recovery.Give(kind, logs[k].Seam());
      } else {
        recovery.CouldNotOpen(kind, opened);
      }
    }
    recovery.Recover();
  }
  return HiveFinding(recovery.Hive(), label, &recovery.Report());
}

}  // namespace installation_detail

// The findings of the installation below the root folder `root` whose
// SOFTWARE hive the caller looked up with FindHive: `hive`, or `error` when
// it could not (kNoSuchFile: there is none, "no Windows installation in
// this folder"), named by `label`; then, when `withPrevious`, `previous`
// as ReadInstallation says. The path to the hive is not walked again.
template <typename Files>
void ReadInstallationBelow(Files& files, const typename Files::Path& root, FileError error,
                           const typename Files::Path& hive, const char* label, bool withPrevious,
                           Findings& findings) noexcept {
  using installation_detail::FindHive;
  using installation_detail::HiveFileFinding;
  if (error == FileError::kNoSuchFile) error = FileError::kNotAnInstallation;
  findings.installed = HiveFileFinding(files, error, hive, label);
  if (!withPrevious) return;

  // Named by its hive when there is one, else by the folder that could not
  // be looked into.
  typename Files::Path old;
  typename Files::Path oldHive;
  const typename Files::Path* named = &root;
  error = files.Child(root, PREVIOUS_INSTALLATION, old);
  if (error == FileError::kNone) {
    named = &old;
    error = FindHive(files, old, oldHive);
  }
  if (error == FileError::kNoSuchFile) return;
  if (error == FileError::kNone) named = &oldHive;
  TextBuffer previousLabel;
  files.Label(*named, previousLabel);
  findings.previous = HiveFileFinding(files, error, oldHive, previousLabel.Text());
}

// The findings of the installation at `path`: `installed` from its SOFTWARE
// hive (below the root folder `path`, else `path` itself), named by `label`
// in its reasons (the path as the user wrote it); and, below a root and
// when `withPrevious` (the forms that show it), `previous` from the
// SOFTWARE hive below Windows.old, named by that hive's path. A Windows.old
// without a hive is no source (such a folder may hold only the old users'
// files); one that cannot be looked into is a source that says why. A root
// without the hive is "no Windows installation in this folder".
template <typename Files>
void ReadInstallation(Files& files, const typename Files::Path& path, const char* label, bool withPrevious,
                      Findings& findings) noexcept {
  EntryKind kind = EntryKind::kFile;
  const FileError error = files.Kind(path, kind);
  if (error != FileError::kNone || kind != EntryKind::kFolder) {
    findings.installed = installation_detail::HiveFileFinding(files, error, path, label);
    return;
  }
  typename Files::Path hive;
  const FileError found = installation_detail::FindHive(files, path, hive);
  ReadInstallationBelow(files, path, found, hive, label, withPrevious, findings);
}

#endif
