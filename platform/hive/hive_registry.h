// Controls of the hive-file registry: the registry calls answered from a
// Windows SOFTWARE hive file on disk, standing in for HKEY_LOCAL_MACHINE\SOFTWARE.
#ifndef DPID2KEY_HIVE_REGISTRY_H
#define DPID2KEY_HIVE_REGISTRY_H

namespace hive_registry {

enum class MountResult {
  kMounted,
  kNoSuchFile,
  kPermissionDenied,
  kNotAHive,  // the file does not start as a registry hive does
  kDamaged,   // it does, but it cannot be read as one
};

// Opens the hive file at `path` read-only; it is never written. From then on
// RegOpenKeyExW on HKEY_LOCAL_MACHINE with "SOFTWARE\..." reads the hive,
// until Unmount. A hive already mounted is unmounted first.
MountResult Mount(const char* path);

// Closes the hive; handles opened from it must not be used after.
void Unmount();

}  // namespace hive_registry

#endif
