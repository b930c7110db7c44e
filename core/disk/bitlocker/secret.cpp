// The wipe, through mbedTLS's, which writes through a pointer the compiler
// must assume is read; the lock, through POSIX's mlock (this group is the
// offline program's alone, which is built for Linux only).
#include "disk/bitlocker/secret.h"

#include <mbedtls/platform_util.h>
#include <sys/mman.h>

void WipeSecret(void* bytes, std::size_t size) noexcept {
  if (bytes != nullptr && size != 0) mbedtls_platform_zeroize(bytes, size);
}

bool SecretBytes::Resize(std::size_t size) noexcept {
  Clear();
  if (size == 0) return true;
  bytes_.Resize(size);
  if (bytes_.Storage() == nullptr) return false;
  size_ = size;
  return true;
}

void SecretBytes::Clear() noexcept {
  // The buffer may hold more than was asked for: all of it is wiped.
  WipeSecret(bytes_.Storage(), static_cast<std::size_t>(bytes_.Count()));
  bytes_.Resize(0);
  size_ = 0;
}

bool LockSecret(const void* bytes, std::size_t size) noexcept { return mlock(bytes, size) == 0; }

void UnlockSecret(const void* bytes, std::size_t size) noexcept {
  // Unlocking what is locked cannot fail.
  (void)munlock(bytes, size);
}
