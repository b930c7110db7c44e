// Disk images: VHD (big-endian footer and dynamic header, a BAT of sector
// numbers, a sector bitmap before each block) and VHDX (little-endian
// headers and tables guarded by CRC-32C, a BAT of 64-bit entries with a
// sector bitmap entry after each chunk), read block by block on demand.
#include "disk/disk_image.h"

#include <cstring>
#include <initializer_list>

#include "base/buffer.h"
#include "base/byte_reader.h"
#include "base/text_writer.h"
#include "base/utf8.h"
#include "disk/checksum.h"
#include "disk/guid.h"

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t kMostVirtualSize = 64 * MiB * MiB;  // 64 TiB
constexpr std::uint64_t kUnallocated = ~std::uint64_t{0};

std::uint32_t Be32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

std::uint64_t Be64(const std::uint8_t* bytes) { return std::uint64_t{Be32(bytes)} << 32 | Be32(bytes + 4); }

bool PowerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

constexpr Guid kBatRegion = MakeGuid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
constexpr Guid kMetadataRegion = MakeGuid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);
constexpr Guid kFileParameters = MakeGuid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B);
constexpr Guid kVirtualDiskSize = MakeGuid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8);
constexpr Guid kLogicalSectorSize = MakeGuid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F);
constexpr Guid kParentLocator = MakeGuid(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0C);

// VHD's checksum: the ones' complement of the sum of the bytes, but for
// the checksum's own four at `field`.
std::uint32_t VhdChecksum(const std::uint8_t* bytes, std::size_t size, std::size_t field) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i < field || i >= field + 4) sum += bytes[i];
  }
  return ~sum;
}

// Whether the 512 bytes at `footer` are a VHD footer whose checksum holds.
bool SoundVhdFooter(const std::uint8_t* footer) {
  return std::memcmp(footer, "conectix", 8) == 0 && VhdChecksum(footer, 512, 64) == Be32(footer + 64);
}

// VHDX's CRC-32C over `size` bytes, with the checksum's own four at 4 taken
// as zeros.
bool SoundVhdxChecksum(const std::uint8_t* bytes, std::size_t size) {
  const std::uint8_t zeros[4] = {};
  std::uint32_t crc = Crc32c(0, bytes, 4);
  crc = Crc32c(crc, zeros, 4);
  crc = Crc32c(crc, bytes + 8, size - 8);
  return crc == Le32(bytes + 4);
}

// UTF-16 text of `units` code units at `bytes`, big-endian or little, up to
// a zero, as UTF-8.
void Utf16Text(TextWriter& out, const std::uint8_t* bytes, std::size_t units, bool bigEndian) {
  auto unit = [&](std::size_t i) -> std::uint32_t {
    return bigEndian ? static_cast<std::uint32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]) : Le16(bytes + 2 * i);
  };
  for (std::size_t i = 0; i < units && unit(i) != 0; ++i) {
    bool paired = false;
    const std::uint32_t c = DecodeUtf16(unit(i), i + 1 < units ? unit(i + 1) : 0, paired);
    if (paired) ++i;
    char encoded[4];
    out.Append(encoded, EncodeUtf8(c, encoded));
  }
}

const char kRefusedFormat[] = ": convert it to raw or VHDX first, for example with qemu-img";

}  // namespace

DiskImageResult DiskImage::Fail(DiskImageResult result, const char* what) noexcept {
  TextWriter(reason_, sizeof reason_) << what;
  return result;
}

DiskImageResult DiskImage::Open(const ByteSource& file) noexcept {
  file_ = file;
  reason_[0] = 0;
  std::uint8_t head[512] = {};
  std::uint8_t tail[512] = {};
  const std::uint64_t headSize = file.size < sizeof head ? file.size : sizeof head;
  const std::uint64_t tailSize = headSize;
  if (!ReadWhole(file, 0, head, headSize) || !ReadWhole(file, file.size - tailSize, tail, tailSize)) {
    return Fail(DiskImageResult::kReadError, "the image could not be read");
  }
  format_ = RecogniseDiskFormat(head, headSize, tail, tailSize);
  switch (format_) {
    case DiskFormat::kRaw:
      sectorSize_ = file.alignment > 1 ? file.alignment : 0;
      virtualSize_ = file.size;
      return DiskImageResult::kOk;
    case DiskFormat::kVhd: {
      // The footer at the end is the one in force; a dynamic disk's copy at
      // its start serves when the end's is damaged.
      const bool endSound = tailSize == 512 && SoundVhdFooter(tail);
      if (!endSound && !(headSize == 512 && SoundVhdFooter(head))) {
        return Fail(DiskImageResult::kDamaged, "a VHD disk image whose footer is damaged (its checksum is wrong)");
      }
      return OpenVhd(endSound ? tail : head);
    }
    case DiskFormat::kVhdx:
      return OpenVhdx();
    default:
      break;
  }
  TextWriter(reason_, sizeof reason_) << DiskFormatWords(format_) << kRefusedFormat;
  return DiskImageResult::kRefused;
}

DiskImageResult DiskImage::OpenVhd(const std::uint8_t* footer) noexcept {
  sectorSize_ = 512;
  virtualSize_ = Be64(footer + 48);
  const std::uint32_t type = Be32(footer + 60);
  if (virtualSize_ > kMostVirtualSize) return Fail(DiskImageResult::kDamaged, "a VHD whose size is beyond 64 TiB");
  if (type == 2) {
    if (file_.size < 512 || virtualSize_ > file_.size - 512) {
      return Fail(DiskImageResult::kDamaged, "a fixed VHD that holds fewer bytes than its size");
    }
    fixed_ = SourceRange(file_, 0, virtualSize_);
    return DiskImageResult::kOk;
  }
  if (type != 3 && type != 4) return Fail(DiskImageResult::kRefused, "a VHD disk image of an unknown type");

  std::uint8_t header[1024];
  const std::uint64_t at = Be64(footer + 16);
  if (!ReadWhole(file_, at, header, sizeof header)) {
    return Fail(DiskImageResult::kDamaged, "a dynamic VHD whose header lies outside the file");
  }
  if (std::memcmp(header, "cxsparse", 8) != 0 || VhdChecksum(header, sizeof header, 36) != Be32(header + 36)) {
    return Fail(DiskImageResult::kDamaged, "a dynamic VHD whose header is damaged");
  }
  if (type == 4) {
    // The parent as the disk names it: a locator's path (absolute, then
    // relative, each UTF-16LE), else its file name (UTF-16BE).
    TextWriter out(reason_, sizeof reason_);
    out << "a differencing VHD (a checkpoint): the rest of its disk is in its parent, \"";
    std::uint8_t path[512];
    std::uint64_t pathSize = 0;
    for (const char* code : {"W2ku", "W2ru"}) {
      for (int i = 0; i < 8 && pathSize == 0; ++i) {
        const std::uint8_t* locator = header + 576 + 24 * i;
        const std::uint32_t length = Be32(locator + 8);
        if (std::memcmp(locator, code, 4) != 0 || length == 0 || length > sizeof path) continue;
        if (ReadWhole(file_, Be64(locator + 16), path, length)) pathSize = length;
      }
    }
    if (pathSize != 0) {
      Utf16Text(out, path, pathSize / 2, false);
    } else {
      Utf16Text(out, header + 64, 256, true);
    }
    out << "\"; merge them into one disk first, for example with qemu-img convert";
    return DiskImageResult::kRefused;
  }

  blockSize_ = Be32(header + 32);
  batOffset_ = Be64(header + 16);
  batEntries_ = Be32(header + 28);
  if (!PowerOfTwo(blockSize_) || blockSize_ < 512 || blockSize_ > 256 * MiB) {
    return Fail(DiskImageResult::kDamaged, "a dynamic VHD whose block size is not a power of two from 512 bytes");
  }
  const std::uint64_t blocks = (virtualSize_ + blockSize_ - 1) / blockSize_;
  if (batEntries_ < blocks || batOffset_ > file_.size || batEntries_ > (file_.size - batOffset_) / 4) {
    return Fail(DiskImageResult::kDamaged, "a dynamic VHD whose block table does not fit in the file");
  }
  bitmapBytes_ = (blockSize_ / 512 / 8 + 511) / 512 * 512;
  throughBat_ = true;
  return DiskImageResult::kOk;
}

DiskImageResult DiskImage::OpenVhdx() noexcept {
  const DiskImageResult damaged = DiskImageResult::kDamaged;
  ByteBuffer buffer;
  buffer.Resize(64 * KiB);
  std::uint8_t* bytes = buffer.Storage();
  if (bytes == nullptr) return Fail(DiskImageResult::kNoMemory, "no memory");

  // The header in force: the sound one of the higher sequence number.
  std::uint64_t sequence = 0;
  bool found = false;
  std::uint8_t header[4096];
  for (const std::uint64_t at : {64 * KiB, 128 * KiB}) {
    if (!ReadWhole(file_, at, bytes, 4096)) continue;
    if (std::memcmp(bytes, "head", 4) != 0 || !SoundVhdxChecksum(bytes, 4096) || Le16(bytes + 66) != 1) continue;
    if (found && Le64(bytes + 8) <= sequence) continue;
    found = true;
    sequence = Le64(bytes + 8);
    std::memcpy(header, bytes, sizeof header);
  }
  if (!found) return Fail(damaged, "a VHDX disk image whose two headers are damaged");
  static const std::uint8_t kNoLog[16] = {};
  if (std::memcmp(header + 48, kNoLog, 16) != 0) {
    return Fail(DiskImageResult::kRefused,
                "a VHDX disk image that was not closed cleanly (its log holds changes not yet written): attach it "
                "once in Windows, or repair a copy with qemu-img check -r all, and read that");
  }

  // The region table, or its copy.
  std::uint64_t batRegion = 0, batLength = 0, metadata = 0, metadataLength = 0;
  found = false;
  for (const std::uint64_t at : {192 * KiB, 256 * KiB}) {
    if (found || !ReadWhole(file_, at, bytes, 64 * KiB)) continue;
    const std::uint32_t count = Le32(bytes + 8);
    if (std::memcmp(bytes, "regi", 4) != 0 || !SoundVhdxChecksum(bytes, 64 * KiB) || count > 2047) continue;
    found = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* entry = bytes + 16 + 32 * i;
      const std::uint64_t offset = Le64(entry + 16);
      const std::uint64_t length = Le32(entry + 24);
      if (IsGuid(entry, kBatRegion)) {
        batRegion = offset;
        batLength = length;
      } else if (IsGuid(entry, kMetadataRegion)) {
        metadata = offset;
        metadataLength = length;
      } else if ((Le32(entry + 28) & 1) != 0) {
        return Fail(DiskImageResult::kRefused, "a VHDX disk image with a region of a kind that is not read");
      }
    }
  }
  if (!found) return Fail(damaged, "a VHDX disk image whose two region tables are damaged");
  if (batLength == 0 || metadataLength < 64 * KiB || batRegion > file_.size || batLength > file_.size - batRegion ||
      metadata > file_.size || metadataLength > file_.size - metadata) {
    return Fail(damaged, "a VHDX disk image whose block table or metadata lies outside the file");
  }

  // The metadata table, and the items the disk is read by.
  if (!ReadWhole(file_, metadata, bytes, 32) || std::memcmp(bytes, "metadata", 8) != 0) {
    return Fail(damaged, "a VHDX disk image whose metadata table is damaged");
  }
  const std::uint32_t items = Le16(bytes + 10);
  if (items > 2047 || !ReadWhole(file_, metadata, bytes, 32 + 32 * std::uint64_t{items})) {
    return Fail(damaged, "a VHDX disk image whose metadata table is damaged");
  }
  std::uint64_t parametersAt = 0, sizeAt = 0, sectorAt = 0, locatorAt = 0, locatorLength = 0;
  for (std::uint32_t i = 0; i < items; ++i) {
    const std::uint8_t* entry = bytes + 32 + 32 * i;
    const std::uint64_t offset = Le32(entry + 16);
    const std::uint64_t length = Le32(entry + 20);
    if (offset < 64 * KiB || offset > metadataLength || length > metadataLength - offset) {
      return Fail(damaged, "a VHDX disk image whose metadata item lies outside its region");
    }
    const std::uint64_t at = metadata + offset;
    if (IsGuid(entry, kFileParameters) && length >= 8) {
      parametersAt = at;
    } else if (IsGuid(entry, kVirtualDiskSize) && length >= 8) {
      sizeAt = at;
    } else if (IsGuid(entry, kLogicalSectorSize) && length >= 4) {
      sectorAt = at;
    } else if (IsGuid(entry, kParentLocator)) {
      locatorAt = at;
      locatorLength = length < 64 * KiB ? length : 64 * KiB;
    } else if ((Le32(entry + 24) & 4) != 0 && !IsGuid(entry, kFileParameters) && !IsGuid(entry, kVirtualDiskSize) &&
               !IsGuid(entry, kLogicalSectorSize)) {
      // Page 83 data and the physical sector size are required too, and say
      // nothing the reader needs; anything else required is unknown.
      static constexpr Guid kPage83 = MakeGuid(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746);
      static constexpr Guid kPhysical = MakeGuid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556);
      if (!IsGuid(entry, kPage83) && !IsGuid(entry, kPhysical)) {
        return Fail(DiskImageResult::kRefused, "a VHDX disk image with required metadata of a kind that is not read");
      }
    }
  }
  std::uint8_t parameters[8], size[8], sector[4];
  if (parametersAt == 0 || sizeAt == 0 || sectorAt == 0 || !ReadWhole(file_, parametersAt, parameters, 8) ||
      !ReadWhole(file_, sizeAt, size, 8) || !ReadWhole(file_, sectorAt, sector, 4)) {
    return Fail(damaged, "a VHDX disk image without its block size, size or sector size");
  }
  if ((Le32(parameters + 4) & 2) != 0) {
    // The parent as its locator names it: the path relative to this file,
    // else the absolute one, else the volume's.
    TextWriter out(reason_, sizeof reason_);
    out << "a differencing VHDX (a checkpoint): the rest of its disk is in its parent, \"";
    bool named = false;
    if (locatorLength >= 20 && ReadWhole(file_, locatorAt, bytes, locatorLength)) {
      const ByteReader locator(bytes, locatorLength);
      const std::uint32_t pairs = Le16(bytes + 18);
      for (const char* wanted : {"relative_path", "absolute_win32_path", "volume_path"}) {
        for (std::uint32_t i = 0; i < pairs && !named; ++i) {
          FieldCursor pair(locator.Window(20 + 12 * std::uint64_t{i}, 12));
          const std::uint32_t keyAt = pair.U32(0), valueAt = pair.U32(4);
          const std::uint16_t keyLength = pair.U16(8), valueLength = pair.U16(10);
          const std::uint8_t* key = locator.Bytes(keyAt, keyLength);
          const std::uint8_t* value = locator.Bytes(valueAt, valueLength);
          if (!pair.Ok() || key == nullptr || value == nullptr || keyLength != 2 * std::strlen(wanted)) continue;
          bool same = true;
          for (std::size_t k = 0; wanted[k] != 0; ++k) same = same && Le16(key + 2 * k) == wanted[k];
          if (!same) continue;
          Utf16Text(out, value, valueLength / 2, false);
          named = true;
        }
      }
    }
    if (!named) out << "(not named)";
    out << "\"; merge them into one disk first, for example with qemu-img convert";
    return DiskImageResult::kRefused;
  }

  blockSize_ = Le32(parameters);
  virtualSize_ = Le64(size);
  sectorSize_ = Le32(sector);
  if (!PowerOfTwo(blockSize_) || blockSize_ < MiB || blockSize_ > 256 * MiB) {
    return Fail(damaged, "a VHDX disk image whose block size is not a power of two from 1 to 256 MiB");
  }
  if (sectorSize_ != 512 && sectorSize_ != 4096) {
    return Fail(damaged, "a VHDX disk image whose logical sector size is neither 512 nor 4096 bytes");
  }
  if (virtualSize_ == 0 || virtualSize_ > kMostVirtualSize || virtualSize_ % sectorSize_ != 0) {
    return Fail(damaged, "a VHDX disk image whose size is not a number of sectors up to 64 TiB");
  }
  chunkRatio_ = (std::uint64_t{1} << 23) * sectorSize_ / blockSize_;
  const std::uint64_t blocks = (virtualSize_ + blockSize_ - 1) / blockSize_;
  batEntries_ = blocks + (blocks - 1) / chunkRatio_;
  batOffset_ = batRegion;
  if (batEntries_ > batLength / 8)
    return Fail(damaged, "a VHDX disk image whose block table is too small for its size");
  throughBat_ = true;  // fixed or dynamic, a VHDX is read through its BAT
  return DiskImageResult::kOk;
}

ByteSource DiskImage::Disk() noexcept {
  if (format_ == DiskFormat::kRaw) return file_;
  if (format_ == DiskFormat::kVhd && !throughBat_) return fixed_.Source();
  return ByteSource{ReadBlocks, this, virtualSize_, 1};
}

bool DiskImage::BatEntry(std::uint64_t block, std::uint64_t& entry) noexcept {
  if (block == cachedBlock_) {
    entry = cachedEntry_;
    return true;
  }
  std::uint8_t bytes[8];
  if (format_ == DiskFormat::kVhd) {
    if (block >= batEntries_ || !ReadWhole(file_, batOffset_ + 4 * block, bytes, 4)) return false;
    const std::uint32_t sector = Be32(bytes);
    entry = sector == 0xFFFFFFFF ? kUnallocated : std::uint64_t{sector} * 512;
  } else {
    const std::uint64_t index = block + block / chunkRatio_;
    if (index >= batEntries_ || !ReadWhole(file_, batOffset_ + 8 * index, bytes, 8)) return false;
    entry = Le64(bytes);
  }
  cachedBlock_ = block;
  cachedEntry_ = entry;
  return true;
}

std::int64_t DiskImage::ReadBlocks(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  DiskImage& image = *static_cast<DiskImage*>(context);
  if (offset >= image.virtualSize_) return 0;
  if (size > image.virtualSize_ - offset) size = image.virtualSize_ - offset;
  std::uint8_t* out = static_cast<std::uint8_t*>(into);
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    const std::uint64_t within = at % image.blockSize_;
    std::uint64_t piece = image.blockSize_ - within;
    if (piece > size - done) piece = size - done;
    std::uint64_t entry = 0;
    if (!image.BatEntry(at / image.blockSize_, entry)) return -1;
    const bool read = image.format_ == DiskFormat::kVhd ? image.ReadVhdBlock(entry, within, piece, out + done)
                                                        : image.ReadVhdxBlock(entry, within, piece, out + done);
    if (!read) return -1;
    done += piece;
  }
  return static_cast<std::int64_t>(done);
}

bool DiskImage::ReadVhdBlock(std::uint64_t block, std::uint64_t within, std::uint64_t piece,
                             std::uint8_t* out) noexcept {
  if (block == kUnallocated) {
    std::memset(out, 0, piece);
    return true;
  }
  // Sector by sector as the bitmap says: a clear bit is a sector never
  // written, which reads as zeros. Runs of one bit are read at once.
  const std::uint64_t data = block + bitmapBytes_;
  std::uint64_t sector = within / 512;
  const std::uint64_t end = within + piece;
  std::uint64_t cursor = within;
  while (cursor < end) {
    std::uint8_t bits[64];
    const std::uint64_t first = sector / 8;
    const std::uint64_t last = ((end - 1) / 512) / 8;
    const std::uint64_t count = last - first + 1 < sizeof bits ? last - first + 1 : sizeof bits;
    if (!ReadWhole(file_, block + first, bits, count)) return false;
    const std::uint64_t covered = (first + count) * 8 * 512;  // the block offset the bits read reach
    while (cursor < end && cursor < covered) {
      const bool written = (bits[sector / 8 - first] & (0x80 >> (sector % 8))) != 0;
      std::uint64_t runEnd = (sector + 1) * 512;
      while (runEnd < end && runEnd < covered) {
        const std::uint64_t next = runEnd / 512;
        if (((bits[next / 8 - first] & (0x80 >> (next % 8))) != 0) != written) break;
        runEnd += 512;
      }
      if (runEnd > end) runEnd = end;
      std::uint8_t* to = out + (cursor - within);
      if (written) {
        if (!ReadWhole(file_, data + cursor, to, runEnd - cursor)) return false;
      } else {
        std::memset(to, 0, runEnd - cursor);
      }
      cursor = runEnd;
      sector = cursor / 512;
    }
  }
  return true;
}

bool DiskImage::ReadVhdxBlock(std::uint64_t entry, std::uint64_t within, std::uint64_t piece,
                              std::uint8_t* out) noexcept {
  switch (entry & 7) {
    case 0:  // not present
    case 1:  // undefined
    case 2:  // zero
    case 3:  // unmapped
      std::memset(out, 0, piece);
      return true;
    case 6:  // fully present
      return ReadWhole(file_, (entry & ~(MiB - 1)) + within, out, piece);
    default:  // partly present belongs to a differencing disk; the rest are no state
      return false;
  }
}
