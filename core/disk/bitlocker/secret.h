// Secrets in memory: a recovery key's digits, a password, a startup key,
// the keys unwrapped from them. Each is held only as long as it is used,
// in storage that this file wipes before it is let go, with a wipe the
// compiler cannot drop as a store to memory nobody reads again. None is
// ever written anywhere: not to a stream, a log, JSON or a file. The
// volume key, which lives as long as the volume is read, is kept out of
// swap (LockSecret).
#ifndef DPID2KEY_DISK_BITLOCKER_SECRET_H
#define DPID2KEY_DISK_BITLOCKER_SECRET_H

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"

// Overwrites the `size` bytes at `bytes` with zeros, whatever the
// optimiser knows of their later use.
void WipeSecret(void* bytes, std::size_t size) noexcept;

// Keeps the pages that hold the `size` bytes at `bytes` in memory, never
// written to swap, where the key would outlive the process; false when the
// system refuses (past the process's limit of locked memory), and the
// bytes are then held as any others. Pages are locked whole and a lock
// does not nest: UnlockSecret unlocks every page the bytes touch, those
// they share with other bytes too.
[[nodiscard]] bool LockSecret(const void* bytes, std::size_t size) noexcept;
void UnlockSecret(const void* bytes, std::size_t size) noexcept;

// A fixed array of secret bytes, wiped when it goes out of scope.
template <std::size_t size>
struct SecretArray {
  std::uint8_t bytes[size] = {};
  SecretArray() noexcept = default;
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { WipeSecret(bytes, size); }
};

// Secret bytes of a size known only at run time (a key file's content),
// held in a buffer that is wiped before it is released, and on every
// resize.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Clear(); }

  // Room for `size` bytes, zeroed; false when there is no memory. What was
  // held before is wiped.
  [[nodiscard]] bool Resize(std::size_t size) noexcept;
  // Wipes and releases what is held.
  void Clear() noexcept;

  std::uint8_t* Bytes() noexcept { return bytes_.Storage(); }
  const std::uint8_t* Bytes() const noexcept { return bytes_.Storage(); }
  std::size_t Size() const noexcept { return size_; }

 private:
  ByteBuffer bytes_;
  std::size_t size_ = 0;
};

#endif
