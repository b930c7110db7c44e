// DiskFormat: which container a disk image is, told from its first and last
// bytes alone, and the words messages name it by. Apart from the readers
// (core/disk/images), so that dpid2key.exe, which only names what it is
// given, links this and nothing more.
#ifndef DPID2KEY_DISK_FORMAT_H
#define DPID2KEY_DISK_FORMAT_H

#include <cstddef>
#include <cstdint>

enum class DiskFormat : std::uint8_t {
  kRaw,  // no container: the bytes are the disk's (or a partition's)
  kVhd,
  kVhdx,
  kQcow2,
  kVmdk,  // a sparse extent (KDMV, COWD, seSparse) or a text descriptor
  kE01,
  kVdi,
};

// The format in a few words, as messages name it: "a VHDX disk image",
// "a VMDK image", "a raw disk image".
const char* DiskFormatWords(DiskFormat format) noexcept;

// The format of an image whose first `headSize` bytes are at `head` and
// whose last `tailSize` bytes are at `tail` (512 of each suffice; a VHD is
// told by its footer, in the last 512). kRaw when no container's signature
// is there, whatever the bytes are. A VMDK descriptor, which has no
// signature, is told by its text: comment lines, then "version=".
DiskFormat RecogniseDiskFormat(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* tail,
                               std::size_t tailSize) noexcept;

// Whether the 512 bytes at `sector` end as a master boot record or a boot
// sector does (0x55 0xAA): a raw disk or partition, as far as one sector
// can tell.
bool LooksLikeBootSector(const std::uint8_t* sector) noexcept;

#endif
