// The Elephant diffuser of BitLocker's AES-CBC methods 0x8000 and 0x8001
// (Windows Vista and 7), in the direction that decrypts: an unkeyed mixing
// of a sector's 32-bit words that Windows applies after the sector key and
// before AES-CBC. Written from its published description (two diffusers,
// A with 5 passes and B with 3, and their rotations), checked on a volume
// that Windows encrypted with it.
#ifndef DPID2KEY_DISK_BITLOCKER_ELEPHANT_DIFFUSER_H
#define DPID2KEY_DISK_BITLOCKER_ELEPHANT_DIFFUSER_H

#include <cstddef>
#include <cstdint>

// Undoes both diffusers over the `size` bytes at `sector` (a multiple of
// 4, at least 32): Diffuser B's 3 passes, then Diffuser A's 5.
void UndoElephantDiffuser(std::uint8_t* sector, std::size_t size) noexcept;

#endif
