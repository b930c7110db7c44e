// The order in which a volume's protectors are tried.
#include "disk/bitlocker/bitlocker_unlock.h"

#include <cstring>

namespace {

ProtectorType TypeOfSecret(SecretKind kind) {
  switch (kind) {
    case SecretKind::kRecoveryKey:
      return ProtectorType::kRecoveryKey;
    case SecretKind::kStartupKey:
      return ProtectorType::kStartupKey;
    default:
      return ProtectorType::kPassword;
  }
}

UnlockedBy ByOfSecret(SecretKind kind) {
  switch (kind) {
    case SecretKind::kRecoveryKey:
      return UnlockedBy::kRecoveryKey;
    case SecretKind::kStartupKey:
      return UnlockedBy::kStartupKey;
    default:
      return UnlockedBy::kPassword;
  }
}

bool SameGuid(const Guid& a, const Guid& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

// The key that `secret` makes for `protector`: a startup key as it is, a
// recovery key or a password stretched with the protector's salt. False
// when the protector has no salt to stretch with.
bool KeyFor(const KeySecret& secret, const std::uint8_t* salt, SecretArray<32>& key, UnlockAttempt& attempt) {
  if (secret.kind == SecretKind::kStartupKey) {
    std::memcpy(key.bytes, secret.startupKey.bytes, sizeof key.bytes);
    return true;
  }
  if (salt == nullptr) return false;
  ++attempt.stretches;
  if (secret.kind == SecretKind::kRecoveryKey) {
    StretchRecoveryKey(secret.recoveryKey, salt, key);
  } else {
    StretchPassword(secret.password.Bytes(), secret.password.Size(), salt, key);
  }
  return true;
}

}  // namespace

UnlockOutcome UnlockBitLocker(BitLockerVolume& volume, const KeySecret* secret, UnlockAttempt& attempt) noexcept {
  attempt = UnlockAttempt{};
  attempt.protector = volume.ProtectorCount();
  const std::size_t count = volume.ProtectorCount();
  bool damaged = false;
  for (std::size_t i = volume.Find(ProtectorType::kClearKey); i < count; i = volume.Find(ProtectorType::kClearKey, i + 1)) {
    SecretArray<32> key;
    if (!volume.ClearKey(i, key)) continue;
    const UnlockResult result = volume.Unlock(i, key);
    if (result == UnlockResult::kNoMemory) return UnlockOutcome::kNoMemory;
    if (result == UnlockResult::kOpened) {
      attempt.by = UnlockedBy::kClearKey;
      attempt.protector = i;
      return UnlockOutcome::kOpened;
    }
    damaged = damaged || result == UnlockResult::kDamaged;
  }
  const bool usable = volume.Find(ProtectorType::kRecoveryKey) < count || volume.Find(ProtectorType::kPassword) < count ||
                      volume.Find(ProtectorType::kStartupKey) < count;
  if (secret == nullptr || secret->kind == SecretKind::kNone) {
    if (damaged) return UnlockOutcome::kDamaged;
    return usable ? UnlockOutcome::kNeedsSecret : UnlockOutcome::kTpmOnly;
  }
  const ProtectorType type = TypeOfSecret(secret->kind);
  // A startup key that names another volume is that volume's, whatever
  // this one holds; a secret whose ID is none of this volume's protectors
  // of its kind is another volume's too (a TPM-only volume's among them),
  // unless it names this volume itself: then it is an old key of this one.
  if (secret->hasVolumeId && !SameGuid(secret->volumeId, volume.VolumeId())) return UnlockOutcome::kOtherVolume;
  bool named = !secret->hasId;
  for (std::size_t i = volume.Find(type); i < count; i = volume.Find(type, i + 1)) {
    named = named || SameGuid(volume.Protector(i).id, secret->id);
  }
  if (!named) return secret->hasVolumeId ? UnlockOutcome::kWrongSecret : UnlockOutcome::kOtherVolume;
  if (volume.Find(type) == count) return usable ? UnlockOutcome::kNotTaken : UnlockOutcome::kTpmOnly;
  for (std::size_t i = volume.Find(type); i < count; i = volume.Find(type, i + 1)) {
    const BitLockerProtector& protector = volume.Protector(i);
    if (secret->hasId && !SameGuid(protector.id, secret->id)) continue;
    SecretArray<32> key;
    if (!KeyFor(*secret, volume.SaltOf(i), key, attempt)) continue;
    const UnlockResult result = volume.Unlock(i, key);
    if (result == UnlockResult::kNoMemory) return UnlockOutcome::kNoMemory;
    if (result == UnlockResult::kDamaged) return UnlockOutcome::kDamaged;
    if (result == UnlockResult::kOpened) {
      attempt.by = ByOfSecret(secret->kind);
      attempt.protector = i;
      return UnlockOutcome::kOpened;
    }
  }
  return UnlockOutcome::kWrongSecret;
}

const char* UnlockedByName(UnlockedBy by) noexcept {
  switch (by) {
    case UnlockedBy::kClearKey:
      return "clear key";
    case UnlockedBy::kRecoveryKey:
      return "recovery key";
    case UnlockedBy::kStartupKey:
      return "startup key";
    case UnlockedBy::kPassword:
      return "password";
    case UnlockedBy::kNone:
      break;
  }
  return nullptr;
}
