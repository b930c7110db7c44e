// The volume header, the metadata's copies and entries, the unwrapping of
// the volume's keys, and the view that decrypts each sector as it is read.
#include "disk/bitlocker/bitlocker_volume.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/checks.h"
#include "base/text_writer.h"
#include "disk/bitlocker/fve_layout.h"
#include "disk/checksum.h"

namespace {

constexpr std::size_t kHeaderBytes = fve::volume::kBytes;
// BitLocker's identifier, and the one of a volume whose encryption is in
// its encrypt-on-write pass.
constexpr Guid kBitLockerId = MakeGuid(0x4967d63b, 0x2e29, 0x4ad8, 0x8399f6a339e3d001);
constexpr Guid kEncryptOnWriteId = MakeGuid(0x92a84d3b, 0xdd80, 0x4d0e, 0x9e4eb1e3284eaed8);

// The block header and the metadata header that follows it.
constexpr std::uint64_t kBlockHeaderBytes = fve::block::kBytes;
constexpr std::uint64_t kMetadataHeaderBytes = fve::metadata::kBytes;
constexpr std::uint64_t kFirstEntry = kBlockHeaderBytes + kMetadataHeaderBytes;
constexpr std::uint64_t kValidationHeadBytes = fve::validation::kHeadBytes;
constexpr std::uint64_t kValidationEntryBytes = fve::validation::kEntryBytes;

constexpr std::uint64_t kEntryHeaderBytes = fve::entry::kHeaderBytes;
constexpr std::uint64_t kVmkFixedBytes = fve::vmk::kFixedBytes;
constexpr std::uint64_t kStretchKeyFixedBytes = fve::stretch::kFixedBytes;
constexpr std::uint64_t kKeyBytes = 32;
constexpr std::uint64_t kPayloadHeaderBytes = fve::key::kHeaderBytes;
constexpr std::uint16_t kMethodValidationHash = 0x2005;

ProtectorType TypeOf(std::uint16_t protection) {
  if (protection <= 0x00FF) return ProtectorType::kClearKey;
  if (protection == 0x0200) return ProtectorType::kStartupKey;
  if (protection >= 0x0800 && protection <= 0x0FFF) return ProtectorType::kRecoveryKey;
  if (protection == 0x2000) return ProtectorType::kPassword;
  // TPM alone 0x0100, with a PIN 0x0500; its other combinations lie between.
  if (protection >= 0x0100 && protection <= 0x07FF) return ProtectorType::kTpm;
  return ProtectorType::kOther;
}

bool SectorSizeRead(std::uint32_t size) { return size == 512 || size == 1024 || size == 2048 || size == 4096; }

// Zeros over what of [from, from + length) lies within the `size` bytes
// read at `offset` into `into`.
void ZeroOverlap(std::uint64_t offset, std::uint64_t size, std::uint8_t* into, std::uint64_t from,
                 std::uint64_t length) {
  const std::uint64_t start = from > offset ? from : offset;
  const std::uint64_t end = from + length < offset + size ? from + length : offset + size;
  if (start < end) std::memset(into + (start - offset), 0, end - start);
}

}  // namespace

BitLockerVolume::~BitLockerVolume() { WipeSecret(block_.Storage(), static_cast<std::size_t>(block_.Count())); }

BitLockerResult BitLockerVolume::Fail(BitLockerResult result, const char* what) noexcept {
  TextWriter(reason_, sizeof reason_) << what;
  return result;
}

const BitLockerProtector& BitLockerVolume::Protector(std::size_t index) const noexcept {
  DPID2KEY_ASSERT(index < protectorCount_);
  return protectors_[index];
}

std::size_t BitLockerVolume::Find(ProtectorType type, std::size_t from) const noexcept {
  for (std::size_t i = from; i < protectorCount_; ++i) {
    if (protectors_[i].type == type) return i;
  }
  return protectorCount_;
}

BitLockerResult BitLockerVolume::Open(const ByteSource& volume) noexcept {
  DPID2KEY_ASSERT(volume.alignment <= 1);
  below_ = volume;
  unlocked_ = false;
  protectorCount_ = 0;
  reason_[0] = copyNotes_[0] = description_[0] = 0;
  std::uint8_t bytes[kHeaderBytes];
  if (volume.size < kHeaderBytes) return BitLockerResult::kNotBitLocker;
  if (!ReadWhole(volume, 0, bytes, sizeof bytes)) return BitLockerResult::kReadError;
  const RecordView<kHeaderBytes> header(bytes);
  namespace v = fve::volume;
  const std::uint8_t* jump = header.Bytes<v::kJumpAt, 3>();
  const bool signature = std::memcmp(header.Bytes<v::kSignatureAt, 8>(), "-FVE-FS-", 8) == 0;
  std::uint64_t offsetsAt = 0;
  if (signature && std::memcmp(jump, "\xEB\x52\x90", 3) == 0 && header.U64<v::kVistaMetadataAt>() != 0) {
    kind_ = BitLockerKind::kVista;
    return Fail(BitLockerResult::kRefused, "encrypted with the BitLocker of Windows Vista, which is not read");
  }
  if (signature && std::memcmp(jump, "\xEB\x58\x90", 3) == 0) {
    kind_ = BitLockerKind::kWindows;
    const std::uint8_t* id = header.Bytes<v::kIdentifierAt, 16>();
    if (IsGuid(id, kEncryptOnWriteId)) {
      return Fail(BitLockerResult::kRefused,
                  "encrypted with BitLocker, and its encryption has not finished its encrypt-on-write pass, which is "
                  "not read: let Windows finish it, or decrypt the drive there");
    }
    if (!IsGuid(id, kBitLockerId)) {
      return Fail(BitLockerResult::kRefused, "a BitLocker volume whose identifier is not known, which is not read");
    }
    offsetsAt = v::kCopiesAt;
  } else if (std::memcmp(header.Bytes<v::kSignatureAt, 8>(), "MSWIN4.1", 8) == 0 &&
             IsGuid(header.Bytes<v::kToGoIdentifierAt, 16>(), kBitLockerId)) {
    kind_ = BitLockerKind::kToGo;
    offsetsAt = v::kToGoCopiesAt;
  } else {
    return BitLockerResult::kNotBitLocker;
  }
  sectorSize_ = header.U16<v::kSectorSizeAt>();
  if (!SectorSizeRead(sectorSize_)) {
    TextWriter(reason_, sizeof reason_) << "BitLocker's volume header is damaged: its sector size, " << sectorSize_
                                        << ", is none of 512, 1024, 2048 and 4096";
    return BitLockerResult::kDamaged;
  }
  size_ = volume.size / sectorSize_ * sectorSize_;
  // The copies' offsets lie inside the header, at either place.
  static_assert(v::kToGoCopiesAt + 8 * v::kCopies <= kHeaderBytes && v::kCopiesAt + 8 * v::kCopies <= kHeaderBytes,
                "the copies' offsets lie inside the volume header");
  for (std::size_t i = 0; i < v::kCopies; ++i) copies_[i] = Le64(bytes + offsetsAt + 8 * i);

  // The first sound copy serves; the others are compared with it.
  ByteBuffer copies[3];
  std::uint64_t used[3] = {};
  const char* why[3] = {};
  std::size_t serving = 3;
  for (std::size_t i = 0; i < 3; ++i) {
    why[i] = ReadCopy(i, copies[i], used[i]);
    if (why[i] == nullptr) return BitLockerResult::kNoMemory;
    if (serving == 3 && why[i][0] == 0) serving = i;
  }
  if (serving == 3) {
    const bool unread = std::strcmp(why[0], "could not be read") == 0 && std::strcmp(why[1], why[0]) == 0 &&
                        std::strcmp(why[2], why[0]) == 0;
    if (unread) return BitLockerResult::kReadError;
    TextWriter out(reason_, sizeof reason_);
    out << "BitLocker's metadata is damaged in all three copies: ";
    for (std::size_t i = 0; i < 3; ++i) out << (i == 0 ? "" : "; ") << "copy " << std::uint64_t{i + 1} << ' ' << why[i];
    return BitLockerResult::kDamaged;
  }
  {
    TextWriter notes(copyNotes_, sizeof copyNotes_);
    for (std::size_t i = 0; i < 3; ++i) {
      if (i == serving) continue;
      const bool same = why[i][0] == 0 && used[i] == used[serving] &&
                        std::memcmp(copies[i].Storage(), copies[serving].Storage(), used[i]) == 0;
      if (same) continue;
      notes << (copyNotes_[0] != 0 ? "; " : "") << "copy " << std::uint64_t{i + 1} << " of BitLocker's metadata ";
      if (why[i][0] != 0) {
        notes << why[i];
      } else {
        notes << "differs from copy " << std::uint64_t{serving + 1};
      }
      notes << ": copy " << std::uint64_t{serving + 1} << " was read";
    }
  }
  // What is not kept is wiped: a clear key is in every copy.
  WipeSecret(block_.Storage(), static_cast<std::size_t>(block_.Count()));
  block_ = static_cast<ByteBuffer&&>(copies[serving]);
  blockRead_ = used[serving];
  for (ByteBuffer& copy : copies) WipeSecret(copy.Storage(), static_cast<std::size_t>(copy.Count()));
  return TakeEntries();
}

const char* BitLockerVolume::ReadCopy(std::size_t copy, ByteBuffer& into, std::uint64_t& used) noexcept {
  const std::uint64_t at = copies_[copy];
  if (at >= size_ || size_ - at < BITLOCKER_METADATA_AREA) return "lies outside the volume";
  std::uint8_t head[kBlockHeaderBytes];
  if (!ReadWhole(below_, at, head, sizeof head)) return "could not be read";
  const RecordView<kBlockHeaderBytes> block(head);
  namespace b = fve::block;
  if (std::memcmp(block.Bytes<b::kSignatureAt, 8>(), "-FVE-FS-", 8) != 0) return "has no signature";
  if (block.U16<b::kVersionAt>() != 2) return "is of a version other than Windows 7's";
  const std::uint64_t bytes = std::uint64_t{block.U16<b::kSizeAt>()} * b::kSizeUnit;
  if (bytes < kFirstEntry || bytes + kValidationHeadBytes > BITLOCKER_METADATA_AREA) return "has a size out of bounds";
  const std::uint64_t wanted = bytes + kValidationHeadBytes + kValidationEntryBytes;
  used = wanted < BITLOCKER_METADATA_AREA ? wanted : BITLOCKER_METADATA_AREA;
  into.Resize(used);
  if (into.Storage() == nullptr) return nullptr;
  if (!ReadWhole(below_, at, into.Storage(), used)) return "could not be read";
  const ByteReader reader(into.Storage(), used);
  FieldCursor fields(reader);
  namespace m = fve::metadata;
  const std::uint32_t metadataSize = fields.U32(kBlockHeaderBytes + m::kSizeAt);
  const std::uint32_t version = fields.U32(kBlockHeaderBytes + m::kVersionAt);
  const std::uint32_t headerSize = fields.U32(kBlockHeaderBytes + m::kHeaderSizeAt);
  const std::uint32_t sizeCopy = fields.U32(kBlockHeaderBytes + m::kSizeCopyAt);
  const std::uint32_t stored = fields.U32(bytes + fve::validation::kCrcAt);
  if (!fields.Ok() || version != 1 || headerSize != kMetadataHeaderBytes || sizeCopy != metadataSize ||
      metadataSize < kMetadataHeaderBytes || kBlockHeaderBytes + metadataSize > bytes) {
    return "has a metadata header that does not fit";
  }
  if (Crc32(0, into.Storage(), static_cast<std::size_t>(bytes)) != stored) return "is damaged (its checksum is wrong)";
  const std::uint64_t named[fve::volume::kCopies] = {block.U64<b::kCopiesAt>(), block.U64<b::kCopiesAt + 8>(),
                                                     block.U64<b::kCopiesAt + 16>()};
  for (std::size_t i = 0; i < fve::volume::kCopies; ++i) {
    if (named[i] != copies_[i]) return "names other places for the copies than the volume header";
  }
  return "";
}

BitLockerResult BitLockerVolume::TakeEntries() noexcept {
  const std::uint8_t* block = block_.Storage();
  const ByteReader reader(block, blockRead_);
  FieldCursor fields(reader);
  namespace b = fve::block;
  namespace m = fve::metadata;
  blockBytes_ = std::uint64_t{fields.U16(b::kSizeAt)} * b::kSizeUnit;
  encryptedSize_ = fields.U64(b::kEncryptedSizeAt);
  currentState_ = fields.U16(b::kCurrentStateAt);
  nextState_ = fields.U16(b::kNextStateAt);
  const std::uint32_t movedSectors = fields.U32(b::kMovedSectorsAt);
  std::uint64_t movedTo = fields.U64(b::kMovedToAt);
  const std::uint32_t metadataSize = fields.U32(kBlockHeaderBytes + m::kSizeAt);
  std::memcpy(volumeId_.bytes, fields.Bytes(kBlockHeaderBytes + m::kVolumeIdAt, 16), 16);
  method_ = fields.U16(kBlockHeaderBytes + m::kMethodAt);
  DPID2KEY_ASSERT(fields.Ok());  // ReadCopy held all of these to the block
  std::uint64_t movedBytes = std::uint64_t{movedSectors} * sectorSize_;
  fvek_ = fvekSize_ = 0;

  const std::uint64_t end = kBlockHeaderBytes + metadataSize;
  for (std::uint64_t at = kFirstEntry; at + kEntryHeaderBytes <= end;) {
    FieldCursor entry(reader.Window(at, end - at));
    const std::uint16_t size = entry.U16(fve::entry::kSizeAt);
    const std::uint16_t type = entry.U16(fve::entry::kTypeAt);
    const std::uint16_t value = entry.U16(fve::entry::kValueAt);
    if (size < kEntryHeaderBytes) break;
    if (size > end - at) {
      TextWriter(reason_, sizeof reason_) << "BitLocker's metadata is damaged: its entry at " << at << " claims "
                                          << std::uint32_t{size} << " bytes, past the metadata's end at " << end;
      return BitLockerResult::kDamaged;
    }
    if (type == fve::type::kVmk && value == fve::value::kVmk && size >= kVmkFixedBytes) {
      TakeProtector(at, size);
    } else if (type == fve::type::kFvek && value == fve::value::kAesCcm && fvek_ == 0) {
      fvek_ = static_cast<std::uint32_t>(at + kEntryHeaderBytes);
      fvekSize_ = static_cast<std::uint32_t>(size - kEntryHeaderBytes);
    } else if (type == fve::type::kMovedSectors && value == fve::value::kOffsetAndSize &&
               size >= fve::entry::kLengthAt + 8) {
      movedTo = entry.U64(fve::entry::kOffsetAt);
      movedBytes = entry.U64(fve::entry::kLengthAt);
    } else if (type == fve::type::kDescription && value == fve::value::kString) {
      TextWriter out(description_, sizeof description_);
      const std::uint8_t* units = reader.Bytes(at + kEntryHeaderBytes, size - kEntryHeaderBytes);
      std::size_t count = (size - kEntryHeaderBytes) / 2;
      for (std::size_t i = 0; i < count; ++i) {
        if (Le16(units + 2 * i) == 0) count = i;
      }
      std::uint16_t text[64];
      if (count > 64) count = 64;
      for (std::size_t i = 0; i < count; ++i) text[i] = Le16(units + 2 * i);
      AppendUtf16(out, text, count);
    }
    at += size;
  }
  if (MethodKeyBytes(method_) == 0) {
    TextWriter(reason_, sizeof reason_) << "encrypted with BitLocker's method 0x" << Hex{method_, 4}
                                        << ", which is not read (a drive that encrypts itself, or a method not known)";
    return BitLockerResult::kRefused;
  }
  if (fvek_ == 0) return Fail(BitLockerResult::kDamaged, "BitLocker's metadata is damaged: it holds no volume key");
  if (movedTo % sectorSize_ != 0 || movedBytes % sectorSize_ != 0 || movedTo > size_ || movedBytes > size_ - movedTo) {
    TextWriter(reason_, sizeof reason_) << "BitLocker's metadata is damaged: its first sectors are kept at " << movedTo
                                        << " (" << movedBytes << " bytes), outside the volume's " << size_
                                        << " bytes or not in whole sectors";
    return BitLockerResult::kDamaged;
  }
  movedTo_ = movedTo;
  movedBytes_ = movedBytes;
  if (encryptedSize_ > size_) encryptedSize_ = size_;
  return BitLockerResult::kOk;
}

void BitLockerVolume::TakeProtector(std::uint64_t at, std::uint64_t size) noexcept {
  if (protectorCount_ == BITLOCKER_PROTECTORS_MAX) return;
  const ByteReader entry(block_.Storage() + at, size);
  BitLockerProtector protector;
  std::memcpy(protector.id.bytes, entry.Bytes(fve::entry::kGuidAt, 16), 16);
  FieldCursor fields(entry);
  protector.protection = fields.U16(fve::vmk::kProtectionAt);
  protector.type = TypeOf(protector.protection);
  // Its properties; the wrapped VMK is the AES-CCM entry among them, not
  // one nested deeper in a stretch key.
  for (std::uint64_t inner = kVmkFixedBytes; inner + kEntryHeaderBytes <= size;) {
    FieldCursor property(entry.Window(inner, size - inner));
    const std::uint16_t propertySize = property.U16(fve::entry::kSizeAt);
    const std::uint16_t value = property.U16(fve::entry::kValueAt);
    if (propertySize < kEntryHeaderBytes || propertySize > size - inner) break;
    const auto within = static_cast<std::uint32_t>(at + inner);
    if (value == fve::value::kAesCcm && protector.wrapped == 0) {
      protector.wrapped = within + static_cast<std::uint32_t>(kEntryHeaderBytes);
      protector.wrappedSize = propertySize - static_cast<std::uint32_t>(kEntryHeaderBytes);
    } else if (value == fve::value::kStretchKey && propertySize >= kStretchKeyFixedBytes) {
      protector.salt = within + static_cast<std::uint32_t>(fve::stretch::kSaltAt);
    } else if (value == fve::value::kKey && propertySize == kPayloadHeaderBytes + kKeyBytes) {
      protector.clearKey = within + static_cast<std::uint32_t>(kPayloadHeaderBytes);
    }
    inner += propertySize;
  }
  protectors_[protectorCount_++] = protector;
}

bool BitLockerVolume::ClearKey(std::size_t index, SecretArray<32>& key) const noexcept {
  const BitLockerProtector& protector = Protector(index);
  if (protector.type != ProtectorType::kClearKey || protector.clearKey == 0) return false;
  std::memcpy(key.bytes, block_.Storage() + protector.clearKey, kKeyBytes);
  return true;
}

const std::uint8_t* BitLockerVolume::SaltOf(std::size_t index) const noexcept {
  const BitLockerProtector& protector = Protector(index);
  return protector.salt != 0 ? block_.Storage() + protector.salt : nullptr;
}

UnlockResult BitLockerVolume::Damaged(const char* what) noexcept {
  TextWriter(reason_, sizeof reason_) << what;
  return UnlockResult::kDamaged;
}

namespace {

// Whether an unwrapped payload is a key of `bytes` bytes or more, and of
// `method` when that is not 0.
bool IsKeyPayload(const SecretBytes& payload, std::uint64_t bytes, std::uint16_t method) {
  if (payload.Size() < kPayloadHeaderBytes + bytes) return false;
  const RecordView<kPayloadHeaderBytes> header(ByteReader(payload.Bytes(), payload.Size()));
  return header.U16<fve::key::kSizeAt>() == payload.Size() && header.U16<fve::key::kValueAt>() == fve::value::kKey &&
         (method == 0 || header.U16<fve::key::kMethodAt>() == method);
}

}  // namespace

UnlockResult BitLockerVolume::Unlock(std::size_t index, const SecretArray<32>& key) noexcept {
  const BitLockerProtector& protector = Protector(index);
  unlocked_ = false;
  if (protector.wrapped == 0) return Damaged("BitLocker's metadata is damaged: the protector holds no key");
  const std::uint8_t* block = block_.Storage();
  SecretBytes payload;
  UnwrapResult unwrapped = UnwrapKeyEntry(key, block + protector.wrapped, protector.wrappedSize, payload);
  if (unwrapped == UnwrapResult::kNoMemory) return UnlockResult::kNoMemory;
  if (unwrapped == UnwrapResult::kWrongKey) return UnlockResult::kWrongKey;
  if (unwrapped != UnwrapResult::kOk || !IsKeyPayload(payload, kKeyBytes, 0)) {
    return Damaged("BitLocker's metadata is damaged: the protector's key is not one");
  }
  SecretArray<32> vmk;
  std::memcpy(vmk.bytes, payload.Bytes() + kPayloadHeaderBytes, kKeyBytes);

  // The metadata's SHA-256, wrapped by the VMK after the block, when the
  // copy holds one: the one check of the metadata that a key makes.
  const ByteReader read(block, blockRead_);
  FieldCursor validation(read.Window(blockBytes_ + kValidationHeadBytes, kValidationEntryBytes));
  const std::uint16_t validationSize = validation.U16(fve::entry::kSizeAt);
  const std::uint16_t validationValue = validation.U16(fve::entry::kValueAt);
  if (validation.Ok() && validationSize == kValidationEntryBytes && validationValue == fve::value::kAesCcm) {
    unwrapped = UnwrapKeyEntry(vmk, validation.Bytes(kEntryHeaderBytes, kValidationEntryBytes - kEntryHeaderBytes),
                               kValidationEntryBytes - kEntryHeaderBytes, payload);
    if (unwrapped == UnwrapResult::kNoMemory) return UnlockResult::kNoMemory;
    std::uint8_t digest[32];
    Sha256(block, static_cast<std::size_t>(blockBytes_), digest);
    if (unwrapped != UnwrapResult::kOk || !IsKeyPayload(payload, sizeof digest, kMethodValidationHash) ||
        std::memcmp(payload.Bytes() + kPayloadHeaderBytes, digest, sizeof digest) != 0) {
      return Damaged("BitLocker's metadata does not match its validation hash: it was changed after Windows wrote it");
    }
  }

  unwrapped = UnwrapKeyEntry(vmk, block + fvek_, fvekSize_, payload);
  if (unwrapped == UnwrapResult::kNoMemory) return UnlockResult::kNoMemory;
  if (unwrapped != UnwrapResult::kOk) {
    return Damaged("BitLocker's metadata is damaged: its volume key does not open with the protector's key");
  }
  const std::size_t keyBytes = MethodKeyBytes(method_);
  if (!IsKeyPayload(payload, keyBytes, method_)) {
    return Damaged("BitLocker's metadata is damaged: its volume key is not one of the volume's method");
  }
  if (!cipher_.Open(method_, payload.Bytes() + kPayloadHeaderBytes, keyBytes, sectorSize_)) {
    return Damaged("the volume key was refused by its cipher");
  }
  unlocked_ = true;
  return UnlockResult::kOpened;
}

ByteSource BitLockerVolume::Source() noexcept { return ByteSource{Read, this, unlocked_ ? size_ : 0, 0, sectorSize_}; }

std::int64_t BitLockerVolume::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  BitLockerVolume& volume = *static_cast<BitLockerVolume*>(context);
  if (!volume.unlocked_) return -1;
  if (offset >= volume.size_) return 0;
  if (size > volume.size_ - offset) size = volume.size_ - offset;
  const std::uint32_t sectorSize = volume.sectorSize_;
  DPID2KEY_ASSERT(offset % sectorSize == 0 && size % sectorSize == 0);
  std::uint8_t* const out = static_cast<std::uint8_t*>(into);
  // At most two runs: the first sectors, from where they were moved to,
  // and the rest, each from its own place.
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t at = offset + done;
    const bool moved = at < volume.movedBytes_;
    const std::uint64_t physical = moved ? volume.movedTo_ + at : at;
    const std::uint64_t left = size - done;
    const std::uint64_t run = moved && volume.movedBytes_ - at < left ? volume.movedBytes_ - at : left;
    if (!ReadWhole(volume.below_, physical, out + done, run)) return -1;
    for (std::uint64_t sector = 0; sector < run; sector += sectorSize) {
      if (physical + sector < volume.encryptedSize_) volume.cipher_.Decrypt(out + done + sector, physical + sector);
    }
    done += run;
  }
  ZeroOverlap(offset, size, out, volume.movedTo_, volume.movedBytes_);
  for (const std::uint64_t copy : volume.copies_) ZeroOverlap(offset, size, out, copy, BITLOCKER_METADATA_AREA);
  return static_cast<std::int64_t>(size);
}
