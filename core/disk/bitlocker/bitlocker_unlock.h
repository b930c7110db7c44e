// UnlockBitLocker: a BitLocker volume opened with what there is, in this
// order: a clear key (protection suspended, or device encryption waiting
// for activation: no secret needed); else the secret its owner gave (a
// recovery key, a startup key, a password), tried on the protectors of its
// kind alone. A secret that names its protector (a saved .TXT's
// identifier, a .BEK's key id) is tried on that one alone, and one that
// names none of the volume's is refused before any work; a recovery key
// or a password costs one stretch (1,048,576 rounds of SHA-256) for each
// protector it is tried on. A TPM, alone or with a PIN, cannot be used off
// the PC's own Windows: such a volume needs its recovery key.
#ifndef DPID2KEY_DISK_BITLOCKER_UNLOCK_H
#define DPID2KEY_DISK_BITLOCKER_UNLOCK_H

#include <cstddef>
#include <cstdint>

#include "disk/bitlocker/bitlocker_volume.h"
#include "disk/bitlocker/key_material.h"

// What opened a volume.
enum class UnlockedBy : std::uint8_t {
  kNone,
  kClearKey,
  kRecoveryKey,
  kStartupKey,
  kPassword,
};

enum class [[nodiscard]] UnlockOutcome;
enum class UnlockOutcome {
  kOpened,
  kNeedsSecret,  // no secret was given, and the volume takes one
  kTpmOnly,      // no protector that can be used here: a TPM's (and a smart card's) alone
  kNotTaken,     // the volume has no protector of the secret's kind
  kOtherVolume,  // the secret names a protector (or a volume) that is not this volume's
  kWrongSecret,  // no protector of its kind opens with it
  kDamaged,      // a protector opened, and the metadata behind it does not fit; the volume's Reason()
  kNoMemory,
};

struct UnlockAttempt {
  UnlockedBy by = UnlockedBy::kNone;
  // The protector that opened the volume, or ProtectorCount().
  std::size_t protector = 0;
  // The stretches made: one for each protector a recovery key or a
  // password was tried on.
  std::uint32_t stretches = 0;
};

// Opens `volume` (Open gave kOk) with its clear key, else with `secret`
// (null: none given). Keys made on the way are wiped.
UnlockOutcome UnlockBitLocker(BitLockerVolume& volume, const KeySecret* secret, UnlockAttempt& attempt) noexcept;

// The name of what opened it, as --json says it: "clear key", "recovery
// key", "startup key", "password"; null for kNone.
const char* UnlockedByName(UnlockedBy by) noexcept;

#endif
