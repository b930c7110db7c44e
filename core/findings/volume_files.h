// Reading a Windows installation straight from the bytes of an NTFS volume
// (a partition of a disk or an image), without mounting it: the Files
// policy of installation.h over a volume, and the entry point that reads a
// partition's installation as ReadInstallation reads a root folder.
#ifndef DPID2KEY_VOLUME_FILES_H
#define DPID2KEY_VOLUME_FILES_H

#include "base/byte_source.h"
#include "findings/finding.h"

enum class VolumeOutcome { kNotNtfs, kNoInstallation, kInstallation };

// Reads the installation on the volume `volume` (a partition's bytes) as
// ReadInstallation reads a root folder: `label` names it in messages
// ("partition 3"), and each hive's label is it, ": " and the hive's path on
// the volume ("partition 3: \Windows\System32\config\SOFTWARE").
// kNotNtfs: no NTFS boot sector (findings untouched). kNoInstallation: an
// NTFS volume with no Windows\System32\config\SOFTWARE (findings
// untouched). kInstallation: findings.installed (and .previous when
// withPrevious and Windows.old holds a hive) filled, including when the
// volume or the hive is damaged or compressed (then installed says why,
// with FileError kDamaged/kNotSupported and detail). Only reads `volume`,
// within the bounds ntfs_volume.h states.
[[nodiscard]] VolumeOutcome ReadVolumeInstallation(const ByteSource& volume, const char* label, bool withPrevious,
                                                   Findings& findings) noexcept;

#endif
