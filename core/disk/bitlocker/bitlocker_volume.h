// BitLockerVolume: a BitLocker volume of Windows 7 and later (and of
// BitLocker To Go), read-only, as the layer between a partition and its
// file system: once unlocked, Source() is the volume as Windows shows it,
// each sector decrypted as it is read, never the whole volume.
//
// What it reads, from the partition's own bytes:
// - the volume header (its first 512 bytes): "-FVE-FS-" with Windows 7's
//   jump, or "MSWIN4.1" and BitLocker's identifier at 424 (To Go); the
//   sector size (512, 1024, 2048 or 4096) and the places of the three
//   copies of the FVE metadata. Vista's header, an encryption still in its
//   encrypt-on-write pass (its own identifier) and any identifier not
//   known are named and refused.
// - each copy's block header and metadata (at most 64 KiB each, of which
//   Windows uses some 1 KiB: only the bytes the block's size says are read,
//   and the validation after them): sound when its signature, versions and
//   sizes fit, its CRC-32 matches, and its offsets are the header's. The
//   first sound copy serves; a copy that is damaged or differs is named
//   (CopyNotes), and only when none is sound is the volume damaged.
// - the metadata's entries, walked by their sizes inside the block: the
//   protectors (VMK entries), the wrapped volume key (FVEK), where the
//   first sectors were moved to, and the description Windows wrote.
// Nothing stored there is trusted: every size and offset is held to the
// block and to the volume, a protector's parts to its own entry, and at
// most BITLOCKER_PROTECTORS_MAX protectors are kept.
//
// Unlocking takes the 32-byte key that opens one protector (a clear key,
// a stretched password or recovery key, a startup key: key_material.h),
// unwraps the VMK, checks the metadata's own SHA-256 under it (its only
// keyed check), and unwraps the FVEK, whose method must be the volume's.
//
// The view: the volume's length (whole sectors of it), read in whole
// sectors (its alignment is the sector size: a BlockCache goes above it).
// Its first sectors are read from where Windows moved them, each decrypted
// as the sector it is; the metadata's three areas and the moved sectors'
// own place read as zeros; a sector at or beyond the metadata's encrypted
// size (a volume part way through encryption or decryption) reads as it
// stands. A read of n bytes reads at most n bytes below, in at most two
// reads, and nothing else.
#ifndef DPID2KEY_DISK_BITLOCKER_VOLUME_H
#define DPID2KEY_DISK_BITLOCKER_VOLUME_H

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "base/byte_source.h"
#include "disk/bitlocker/key_material.h"
#include "disk/bitlocker/sector_cipher.h"
#include "disk/guid.h"

enum class [[nodiscard]] BitLockerResult;
enum class BitLockerResult {
  kOk,
  kNotBitLocker,  // no BitLocker header
  kRefused,       // a kind of volume that is not read; Reason() names it
  kDamaged,       // no copy of the metadata is sound; Reason() says what is wrong with each
  kReadError,
  kNoMemory,
};

enum class BitLockerKind : std::uint8_t {
  kWindows,  // Windows 7 and later, on a fixed disk
  kToGo,     // BitLocker To Go, on a removable drive
  kVista,
};

// Which way a volume part way through a conversion was going, as the
// metadata's next state says: towards encrypted (4), or towards decrypted
// (1). Encryption runs from the volume's start towards its end, decryption
// from its end towards its start: either way, what lies below the
// encrypted size is ciphertext and what lies above it is plain.
enum class BitLockerConversion : std::uint8_t {
  kDone,        // encrypted all through
  kEncrypting,
  kDecrypting,  // Windows keeps a clear key while it decrypts
};

// What opens a protector, as its protection type says.
enum class ProtectorType : std::uint8_t {
  kClearKey,       // none: protection suspended, or device encryption waiting for activation
  kTpm,            // the PC's TPM, alone or with a PIN or a startup key
  kStartupKey,     // a .BEK file
  kRecoveryKey,    // the 48 digits
  kPassword,
  kOther,          // a smart card, or a type not known
};

struct BitLockerProtector {
  Guid id{};                     // the protector's (a recovery key's or a startup key's ID)
  std::uint16_t protection = 0;  // as stored
  ProtectorType type = ProtectorType::kOther;
  // Within the metadata block (0: none): the data of the AES-CCM entry that
  // wraps the VMK, the stretch key's salt (16 bytes), the clear key (32).
  std::uint32_t wrapped = 0;
  std::uint32_t wrappedSize = 0;
  std::uint32_t salt = 0;
  std::uint32_t clearKey = 0;
};

constexpr std::size_t BITLOCKER_PROTECTORS_MAX = 16;
constexpr std::size_t BITLOCKER_REASON_SIZE = 320;
// The area each metadata copy keeps, which reads as zeros.
constexpr std::uint64_t BITLOCKER_METADATA_AREA = 64 * 1024;

enum class [[nodiscard]] UnlockResult;
enum class UnlockResult {
  kOpened,
  kWrongKey,  // the protector's tag does not match the key
  kDamaged,   // the key opened the protector, and what it holds does not fit; Reason() says what
  kNoMemory,
};

class BitLockerVolume {
 public:
  BitLockerVolume() noexcept = default;
  // Wipes the metadata held, whose clear key (when it has one) opens the
  // volume.
  ~BitLockerVolume();
  BitLockerVolume(const BitLockerVolume&) = delete;
  BitLockerVolume& operator=(const BitLockerVolume&) = delete;

  // Reads the header and the metadata of the volume in `volume`, which must
  // outlive this object and take reads of any size (a BlockCache over a
  // device). kOk: the protectors are known; Unlock opens the view.
  BitLockerResult Open(const ByteSource& volume) noexcept;

  BitLockerKind Kind() const noexcept { return kind_; }
  const Guid& VolumeId() const noexcept { return volumeId_; }
  std::uint16_t Method() const noexcept { return method_; }
  std::uint32_t SectorSize() const noexcept { return sectorSize_; }
  // The bytes below which the volume is encrypted: those of the volume
  // (or of the partition, which may hold more) once encryption is done.
  std::uint64_t EncryptedSize() const noexcept { return encryptedSize_; }
  // Whether encryption or decryption stopped part way: the states are not
  // those of a finished volume (4 and 4), and bytes of the partition lie
  // above the encrypted size. A finished volume in a larger partition is
  // not part way: what lies past it is no part of the volume.
  bool PartWay() const noexcept {
    return !(currentState_ == kStateEncrypted && nextState_ == kStateEncrypted) && encryptedSize_ < size_;
  }
  // Which way it was going: kDone when it is not part way.
  BitLockerConversion Conversion() const noexcept {
    return !PartWay() ? BitLockerConversion::kDone
           : nextState_ == kStateDecrypted ? BitLockerConversion::kDecrypting
                                           : BitLockerConversion::kEncrypting;
  }

  std::size_t ProtectorCount() const noexcept { return protectorCount_; }
  const BitLockerProtector& Protector(std::size_t index) const noexcept;
  // The index of the first protector of `type`, or ProtectorCount().
  std::size_t Find(ProtectorType type, std::size_t from = 0) const noexcept;

  // The description Windows wrote (its computer's name, the drive's letter
  // and the day, such as "DESKTOP-NPM7RCA C: 7/4/2019"), UTF-8; "" for none.
  const char* Description() const noexcept { return description_; }
  // When a copy of the metadata is damaged or differs from the one read:
  // which, and why, such as "copy 1 of BitLocker's metadata is damaged (its
  // checksum is wrong): copy 2 was read"; "" when the three agree.
  const char* CopyNotes() const noexcept { return copyNotes_; }
  // Why Open or Unlock failed.
  const char* Reason() const noexcept { return reason_; }

  // Opens the view with `key`, which opens protector `index`.
  UnlockResult Unlock(std::size_t index, const SecretArray<32>& key) noexcept;
  bool Unlocked() const noexcept { return unlocked_; }

  // The 16 bytes of protector `index`'s stretch key salt; null when it has none.
  const std::uint8_t* SaltOf(std::size_t index) const noexcept;

  // The clear key of protector `index` (of type kClearKey), as Unlock takes
  // it; false when it holds none.
  [[nodiscard]] bool ClearKey(std::size_t index, SecretArray<32>& key) const noexcept;

  // The volume as Windows shows it; valid while this object lives, once
  // unlocked (before that, a source that reads nothing).
  ByteSource Source() noexcept;

 private:
  BitLockerResult Fail(BitLockerResult result, const char* what) noexcept;
  // Reads copy `copy` (0 to 2) into `into`; "" when it is sound, else why not.
  const char* ReadCopy(std::size_t copy, ByteBuffer& into, std::uint64_t& used) noexcept;
  // Takes the entries of the copy held.
  BitLockerResult TakeEntries() noexcept;
  void TakeProtector(std::uint64_t at, std::uint64_t size) noexcept;
  UnlockResult Damaged(const char* what) noexcept;
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);

  ByteSource below_;
  BitLockerKind kind_ = BitLockerKind::kWindows;
  std::uint32_t sectorSize_ = 0;
  std::uint64_t size_ = 0;  // whole sectors
  std::uint64_t copies_[3] = {};
  Guid volumeId_{};
  std::uint16_t method_ = 0;
  std::uint64_t encryptedSize_ = 0;
  // The metadata's states: where a conversion is, and where it goes.
  static constexpr std::uint16_t kStateDecrypted = 1;
  static constexpr std::uint16_t kStateEncrypted = 4;
  std::uint16_t currentState_ = 0;
  std::uint16_t nextState_ = 0;
  std::uint64_t movedTo_ = 0;     // where the first sectors are kept
  std::uint64_t movedBytes_ = 0;  // how many bytes of them
  ByteBuffer block_;              // the copy that serves: block, metadata, validation
  std::uint64_t blockBytes_ = 0;  // its block header and metadata, which its CRC covers
  std::uint64_t blockRead_ = 0;   // what was read of it: those and the validation
  std::uint32_t fvek_ = 0;        // the FVEK's AES-CCM data within the block
  std::uint32_t fvekSize_ = 0;
  BitLockerProtector protectors_[BITLOCKER_PROTECTORS_MAX];
  std::size_t protectorCount_ = 0;
  bool unlocked_ = false;
  SectorCipher cipher_;
  char description_[128] = {};
  char copyNotes_[BITLOCKER_REASON_SIZE] = {};
  char reason_[BITLOCKER_REASON_SIZE] = {};
};

#endif
