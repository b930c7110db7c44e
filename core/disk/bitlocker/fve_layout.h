// BitLocker's on-disk records, each field named at its offset: the volume
// header, a metadata copy's block header and metadata header, the entries
// and properties of the metadata (and of a .BEK file), and the payload of
// an unwrapped key. Only the BitLocker layer includes it; each read of these
// goes through a checked view (byte_reader.h) whose extent holds the field.
#ifndef DPID2KEY_DISK_BITLOCKER_FVE_LAYOUT_H
#define DPID2KEY_DISK_BITLOCKER_FVE_LAYOUT_H

#include <cstdint>

namespace fve {

// The volume header, the partition's first 512 bytes.
namespace volume {
constexpr std::uint64_t kBytes = 512;
constexpr std::uint64_t kJumpAt = 0;              // 3 bytes: EB 58 90 (Windows 7 on), EB 52 90 (Vista)
constexpr std::uint64_t kSignatureAt = 3;         // 8 bytes: "-FVE-FS-", or "MSWIN4.1" (To Go)
constexpr std::uint64_t kSectorSizeAt = 11;       // u16: bytes per sector
constexpr std::uint64_t kVistaMetadataAt = 56;    // u64: Vista's metadata cluster, 0 on later volumes
constexpr std::uint64_t kIdentifierAt = 160;      // 16 bytes: BitLocker's GUID (Windows 7 on)
constexpr std::uint64_t kCopiesAt = 176;          // 3 x u64: the metadata copies' offsets (Windows 7 on)
constexpr std::uint64_t kToGoIdentifierAt = 424;  // 16 bytes: BitLocker's GUID (To Go)
constexpr std::uint64_t kToGoCopiesAt = 440;      // 3 x u64 (To Go)
constexpr std::uint64_t kCopies = 3;
}  // namespace volume

// A metadata copy's block header, its first 64 bytes.
namespace block {
constexpr std::uint64_t kBytes = 64;
constexpr std::uint64_t kSignatureAt = 0;       // 8 bytes: "-FVE-FS-"
constexpr std::uint64_t kSizeAt = 8;            // u16: the block's bytes / 16
constexpr std::uint64_t kVersionAt = 10;        // u16: 2 (Windows 7 on)
constexpr std::uint64_t kCurrentStateAt = 12;   // u16
constexpr std::uint64_t kNextStateAt = 14;      // u16
constexpr std::uint64_t kEncryptedSizeAt = 16;  // u64: bytes encrypted from the volume's start
constexpr std::uint64_t kMovedSectorsAt = 28;   // u32: the first sectors moved away
constexpr std::uint64_t kCopiesAt = 32;         // 3 x u64: the copies' offsets, as the volume header's
constexpr std::uint64_t kMovedToAt = 56;        // u64: where the first sectors were moved to
constexpr std::uint64_t kSizeUnit = 16;
}  // namespace block

// The metadata header, after the block header.
namespace metadata {
constexpr std::uint64_t kBytes = 48;
constexpr std::uint64_t kSizeAt = 0;        // u32: the header and its entries
constexpr std::uint64_t kVersionAt = 4;     // u32: 1
constexpr std::uint64_t kHeaderSizeAt = 8;  // u32: 48
constexpr std::uint64_t kSizeCopyAt = 12;   // u32: kSizeAt's again
constexpr std::uint64_t kVolumeIdAt = 16;   // 16 bytes
constexpr std::uint64_t kMethodAt = 36;     // u16: the encryption method
}  // namespace metadata

// After the block: the validation's head, then its AES-CCM entry, which
// wraps the metadata's SHA-256.
namespace validation {
constexpr std::uint64_t kHeadBytes = 8;
constexpr std::uint64_t kCrcAt = 4;  // u32: the CRC-32 of the block, in the head
constexpr std::uint64_t kEntryBytes = 0x50;
}  // namespace validation

// An entry of the metadata or of a .BEK, and a property inside one: the
// same header.
namespace entry {
constexpr std::uint64_t kHeaderBytes = 8;
constexpr std::uint64_t kSizeAt = 0;     // u16: the entry's bytes, header included
constexpr std::uint64_t kTypeAt = 2;     // u16: what the entry is
constexpr std::uint64_t kValueAt = 4;    // u16: how its value is laid out
constexpr std::uint64_t kGuidAt = 8;     // 16 bytes: a VMK's or an external key's id; a GUID value
constexpr std::uint64_t kOffsetAt = 8;   // u64: an offset-and-size value's offset
constexpr std::uint64_t kLengthAt = 16;  // u64: and its size
}  // namespace entry

// What an entry (or a property) is: its type.
namespace type {
constexpr std::uint16_t kVmk = 0x0002;
constexpr std::uint16_t kFvek = 0x0003;
constexpr std::uint16_t kStartupKey = 0x0006;
constexpr std::uint16_t kDescription = 0x0007;
constexpr std::uint16_t kMovedSectors = 0x000F;
constexpr std::uint16_t kVolumeId = 0x0019;
}  // namespace type

// How an entry's (or a property's) value is laid out.
namespace value {
constexpr std::uint16_t kKey = 0x0001;
constexpr std::uint16_t kString = 0x0002;
constexpr std::uint16_t kStretchKey = 0x0003;
constexpr std::uint16_t kAesCcm = 0x0005;
constexpr std::uint16_t kVmk = 0x0008;
constexpr std::uint16_t kExternalKey = 0x0009;
constexpr std::uint16_t kOffsetAndSize = 0x000F;
constexpr std::uint16_t kGuid = 0x0017;
}  // namespace value

// A VMK entry's fields after its header and id.
namespace vmk {
constexpr std::uint64_t kProtectionAt = entry::kHeaderBytes + 26;  // u16: what opens it
constexpr std::uint64_t kFixedBytes = 0x24;                        // header, id, time, 0, protection
}  // namespace vmk

// A stretch key's property: its header, method, 0 and salt.
namespace stretch {
constexpr std::uint64_t kSaltAt = 12;  // 16 bytes
constexpr std::uint64_t kFixedBytes = 0x1C;
}  // namespace stretch

// A key, as a property or as an unwrapped payload: its size, type and value
// type and version, its method and 0, then the key.
namespace key {
constexpr std::uint64_t kHeaderBytes = 12;
constexpr std::uint64_t kSizeAt = 0;    // u16
constexpr std::uint64_t kValueAt = 4;   // u16: 1, a key
constexpr std::uint64_t kMethodAt = 8;  // u16
}  // namespace key

// A .BEK file's header.
namespace bek {
constexpr std::uint64_t kBytes = 48;
constexpr std::uint64_t kSizeAt = 0;                    // u32: the file's bytes
constexpr std::uint64_t kVersionAt = 4;                 // u32: 1
constexpr std::uint64_t kHeaderSizeAt = 8;              // u32: 48
constexpr std::uint64_t kExternalKeyFixedBytes = 0x20;  // an external key entry: header, key id, time
}  // namespace bek

}  // namespace fve

#endif
