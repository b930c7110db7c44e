// Reading a Windows installation straight from the bytes of an NTFS volume
// (a partition of a disk or an image), without mounting it: the Files
// policy of installation.h over a volume, and the entry point that reads a
// partition's installation as ReadInstallation reads a root folder.
#ifndef DPID2KEY_VOLUME_FILES_H
#define DPID2KEY_VOLUME_FILES_H

#include "base/byte_source.h"
#include "findings/finding.h"

// What a volume turned out to hold.
// (Formatted by hand: clang-format mangles an enum with an attribute.)
// clang-format off
enum class [[nodiscard]] VolumeOutcome {
  kNotNtfs,         // no NTFS boot sector: findings untouched
  kNoInstallation,  // an NTFS volume without Windows\System32\config: findings untouched
  kUnreadable,      // an NTFS volume that could not be read far enough to tell: findings.installed says why
  kInstallation,    // a volume that holds Windows\System32\config: findings filled
};
// clang-format on

// Reads the installation on the volume `volume` (a partition's bytes) as
// ReadInstallation reads a root folder: `label` names it in messages
// ("partition 3"), and each hive's label is it, ": " and the hive's path on
// the volume ("partition 3: \Windows\System32\config\SOFTWARE").
// Only a volume that holds Windows\System32\config is an installation:
// then findings.installed (and .previous when withPrevious and Windows.old
// holds a hive) are filled, also when the hive is missing, damaged or
// compressed (installed says why, with FileError kDamaged/kNotSupported and
// detail). A volume whose MFT, or whose folders on the way to config,
// cannot be read is kUnreadable, with installed saying why: it may or may
// not hold Windows. Only reads `volume`, within the bounds ntfs_volume.h
// states.
VolumeOutcome ReadVolumeInstallation(const ByteSource& volume, const char* label, bool withPrevious,
                                     Findings& findings) noexcept;

#endif
