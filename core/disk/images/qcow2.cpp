// The qcow2 header and its extensions, each field by name, and the guest
// clusters found through the L1 and L2 tables.
#include "disk/images/qcow2.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/checks.h"

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
// Equal to 2^46. With the size held to this, the rounding sum in Open that adds one L2 table's
// reach stays far below 64 bits.
constexpr std::uint64_t kMostVirtualSize = 64 * MiB * MiB;  // 64 TiB
constexpr std::uint64_t kMostL1Bytes = 32 * MiB;            // QEMU's limit

// The header (big-endian, as every qcow2 field). Version 2's ends at 72;
// version 3's is header_length long, and a field it does not reach is 0.
constexpr std::uint64_t kHeaderBytes = 112;
constexpr std::uint64_t kVersion2Length = 72;
// A header of exactly 104 bytes ends just before the compression type's byte, so that field then
// counts as 0.
constexpr std::uint64_t kVersion3Least = 104;
struct Qcow2Header {
  std::uint32_t version;
  std::uint64_t backingFileOffset;
  std::uint32_t backingFileSize;
  std::uint32_t clusterBits;
  std::uint64_t size;  // the virtual disk's, in bytes
  std::uint32_t cryptMethod;
  std::uint32_t l1Size;  // entries
  std::uint64_t l1TableOffset;
  std::uint64_t incompatibleFeatures;
  std::uint32_t headerLength;
  std::uint8_t compressionType;
};

// The values are listed in the order the struct declares its members, so a field moved or added in
// one must be moved or added in the other. The number in each accessor is the field's byte offset
// in the header.
Qcow2Header ImportHeader(const RecordView<kHeaderBytes>& bytes) {
  return Qcow2Header{bytes.Be32<4>(),  bytes.Be64<8>(),   bytes.Be32<16>(), bytes.Be32<20>(),
                     bytes.Be64<24>(), bytes.Be32<32>(),  bytes.Be32<36>(), bytes.Be64<40>(),
                     bytes.Be64<72>(), bytes.Be32<100>(), bytes.U8<104>()};
}

// A header extension's own header; its data follows, padded to 8 bytes.
constexpr std::uint64_t kExtensionHeader = 8;
struct Qcow2Extension {
  std::uint32_t type;
  std::uint32_t length;
};

Qcow2Extension ImportExtension(const RecordView<kExtensionHeader>& bytes) {
  return Qcow2Extension{bytes.Be32<0>(), bytes.Be32<4>()};
}

constexpr std::uint32_t kEndOfExtensions = 0;
constexpr std::uint32_t kBackingFormat = 0xE2792ACA;
constexpr std::uint32_t kExternalDataFile = 0x44415441;

constexpr std::uint64_t kIncompatibleDirty = 1 << 0;
constexpr std::uint64_t kIncompatibleCorrupt = 1 << 1;
constexpr std::uint64_t kIncompatibleDataFile = 1 << 2;
constexpr std::uint64_t kIncompatibleCompression = 1 << 3;
constexpr std::uint64_t kIncompatibleExtendedL2 = 1 << 4;
constexpr std::uint64_t kIncompatibleKnown = kIncompatibleDirty | kIncompatibleCorrupt | kIncompatibleDataFile |
                                             kIncompatibleCompression | kIncompatibleExtendedL2;

// L1 and L2 entries: a table's or a cluster's offset in bits 9 to 55; an L2
// entry's bit 62 marks a compressed cluster, its bit 0 (version 3) a zero one.
constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00;
constexpr std::uint64_t kCompressed = std::uint64_t{1} << 62;
constexpr std::uint64_t kZeroCluster = 1;
// An extended entry's 64-bit bitmap holds two flags for each subcluster: bit k for allocated, bit
// 32 + k for zero.
constexpr std::uint64_t kSubclusters = 32;

const char kCutShort[] = "the qcow2 image's tables point past the end of the file: the image is cut short";
const char kConvert[] = ", which is not read: convert it to raw first, for example with qemu-img convert";

}  // namespace

// Imports the header in steps, since the version decides the length and the length decides which
// fields count; the last import is the one the rest uses. Each later check leans on those before
// it: the cluster size must be known good before the L1 table, the extensions or the backing name
// can be measured against it.
DiskImageResult Qcow2Image::Open(const ByteSource& file, ImageWords words) noexcept {
  file_ = file;
  words_ = words;
  const DiskImageResult damaged = DiskImageResult::kDamaged;
  std::uint8_t bytes[kHeaderBytes] = {};
  // A file shorter than the full 112 bytes is still read as far as it goes, and the rest of the
  // array stays 0; from 72 bytes on it can be a version 2 image.
  if (!ReadWhole(file_, 0, bytes, file_.size < kHeaderBytes ? file_.size : kHeaderBytes) ||
      file_.size < kVersion2Length) {
    return Fail(damaged, "a qcow2 image whose header is cut short");
  }
  version_ = ImportHeader(RecordView<kHeaderBytes>(bytes)).version;
  if (version_ == 1) {
    Reason() << "a qcow image of version 1" << kConvert;
    return DiskImageResult::kRefused;
  }
  if (version_ != 2 && version_ != 3) return Fail(DiskImageResult::kRefused, "a qcow2 image of a version not known");
  // The fields the header does not reach are 0.
  std::uint64_t length = kVersion2Length;
  if (version_ == 3) {
    // In a file that ends before byte 104 this field comes out as 0 or cut short with zeros, and
    // nothing past the array is touched.
    length = ImportHeader(RecordView<kHeaderBytes>(bytes)).headerLength;
    if (length < kVersion3Least || length % 8 != 0) return Fail(damaged, "a qcow2 image whose header length is wrong");
  }
  // Clears what lies past the declared length, so that extensions or data there are not taken for
  // fields. For version 2 that is bytes 72 to 111, which leaves its feature bits and compression
  // type at 0.
  if (length < kHeaderBytes) std::memset(bytes + length, 0, kHeaderBytes - length);
  const Qcow2Header header = ImportHeader(RecordView<kHeaderBytes>(bytes));

  clusterBits_ = header.clusterBits;
  // Tested before the shift below, which would be undefined for 64 or more. The lower bound also
  // keeps the `clusterBits_ - 8` of CompressedAt at 1 or more.
  if (clusterBits_ < 9 || clusterBits_ > 21)
    return Fail(damaged, "a qcow2 image whose cluster size is not 512 bytes to 2 MiB");
  clusterSize_ = std::uint64_t{1} << clusterBits_;
  if (length > clusterSize_) return Fail(damaged, "a qcow2 image whose header is larger than its cluster");
  if (header.cryptMethod != 0) {
    Reason() << (header.cryptMethod == 2 ? "a qcow2 image encrypted with LUKS" : "a qcow2 image encrypted with AES")
             << ", which is not read: convert it to raw with its password first, for example with qemu-img convert";
    return DiskImageResult::kRefused;
  }
  const std::uint64_t unknown = header.incompatibleFeatures & ~kIncompatibleKnown;
  if (unknown != 0) {
    Reason() << "a qcow2 image with features that are not known (incompatible feature bits 0x" << Hex{unknown} << ")"
             << kConvert;
    return DiskImageResult::kRefused;
  }
  extendedL2_ = (header.incompatibleFeatures & kIncompatibleExtendedL2) != 0;
  // A cluster of 2^14 bytes split in 32 gives subclusters of exactly 512 bytes.
  if (extendedL2_ && clusterBits_ < 14) return Fail(damaged, "a qcow2 image of subclusters smaller than 512 bytes");
  // The feature bit with type 0 is refused, as is any type above 1; type 1 is taken as zstd
  // whether or not the bit is set.
  if ((header.incompatibleFeatures & kIncompatibleCompression) != 0 || header.compressionType != 0) {
    if (header.compressionType != 1) return Fail(DiskImageResult::kRefused, "a qcow2 image of a compression not known");
    compression_ = Compression::kZstd;
  }
  size_ = header.size;
  if (size_ > kMostVirtualSize) return Fail(damaged, "a qcow2 image whose size is beyond 64 TiB");

  // The L1 table: an entry for every L2 table the size needs, inside the file.
  const std::uint64_t l2Entries = clusterSize_ / (extendedL2_ ? 16 : 8);
  // Rounds up to whole L2 tables. With 64 KiB clusters and 8-byte entries one table has 8192
  // entries and covers 512 MiB, so a disk of 1 GiB needs 2 and one byte more needs 3.
  const std::uint64_t needed = (size_ + clusterSize_ * l2Entries - 1) / (clusterSize_ * l2Entries);
  l1Offset_ = header.l1TableOffset;
  l1Entries_ = header.l1Size;
  // `l1Entries_` is 64 bits wide, so the product with 8 cannot wrap. Offset 0 is the header's own
  // cluster, and L2Entry later relies on `needed` entries being there.
  if (l1Entries_ < needed || 8 * l1Entries_ > kMostL1Bytes || l1Offset_ % clusterSize_ != 0 || l1Offset_ == 0 ||
      !InsideFile(l1Offset_, 8 * l1Entries_, file_.size)) {
    return Fail(damaged, "a qcow2 image whose L1 table does not fit in the file or its size");
  }

  const DiskImageResult extensions = ReadExtensions(length, header.incompatibleFeatures);
  if (extensions != DiskImageResult::kOk) return extensions;

  // The backing file's name, inside the first cluster.
  if (header.backingFileOffset != 0) {
    // At most 1023 bytes, so that the zero-filled array of 1024 below still ends the name with a
    // 0.
    if (header.backingFileSize == 0 || header.backingFileSize > 1023 ||
        !InsideFile(header.backingFileOffset, header.backingFileSize,
                    clusterSize_ < file_.size ? clusterSize_ : file_.size)) {
      return Fail(damaged, "a qcow2 image whose backing file's name lies outside its first cluster");
    }
    char name[1024] = {};
    if (!ReadWhole(file_, header.backingFileOffset, name, header.backingFileSize)) {
      return Fail(DiskImageResult::kReadError, "the image could not be read");
    }
    parent_.needed = true;
    parent_.nameCount = 1;
    TextWriter(parent_.names[0], IMAGE_NAME_SIZE) << name;
  }
  sectorSize_ = 0;
  // Set stores `this` and the address of `compressed_` itself, so the image must stay where it is
  // once opened. The size is passed because the disk's last cluster may be a short one.
  compressed_.Set(clusterSize_, size_, InflateCluster, this);
  return DiskImageResult::kOk;
}

// Walks the list from the end of the header until an end marker or until no further extension
// header fits. A list without an end marker is accepted.
DiskImageResult Qcow2Image::ReadExtensions(std::uint64_t at, std::uint64_t incompatible) noexcept {
  const std::uint64_t end = clusterSize_ < file_.size ? clusterSize_ : file_.size;
  char dataFile[IMAGE_NAME_SIZE] = {};
  while (at + kExtensionHeader <= end) {
    std::uint8_t bytes[kExtensionHeader];
    if (!ReadWhole(file_, at, bytes, sizeof bytes))
      return Fail(DiskImageResult::kReadError, "the image could not be read");
    const Qcow2Extension extension = ImportExtension(RecordView<kExtensionHeader>(bytes));
    if (extension.type == kEndOfExtensions) break;
    const std::uint64_t data = at + kExtensionHeader;
    if (!InsideFile(data, extension.length, end)) {
      return Fail(DiskImageResult::kDamaged, "a qcow2 image whose header extensions run past its first cluster");
    }
    if (extension.type == kBackingFormat) {
      char format[16] = {};
      // A format of 16 bytes or more, or one that cannot be read, is passed over and leaves
      // `parent_.raw` as it was.
      if (extension.length < sizeof format && ReadWhole(file_, data, format, extension.length)) {
        parent_.raw = std::strcmp(format, "raw") == 0;
      }
    } else if (extension.type == kExternalDataFile) {
      // The name serves just the message below, so it is cut to fit with its closing 0 rather than
      // refused.
      const std::uint64_t kept = extension.length < sizeof dataFile ? extension.length : sizeof dataFile - 1;
      if (!ReadWhole(file_, data, dataFile, kept)) dataFile[0] = 0;
    }
    // Rounds the data up to 8 bytes: a length of 5 moves on by 8, a length of 0 by none. The
    // header's 8 bytes are added in any case, so the walk always advances, and the length was
    // bounded above, so adding 7 cannot wrap.
    at = data + (extension.length + 7) / 8 * 8;
  }
  // Decided by the feature bit, not by the extension, and after the walk so that the message can
  // give the name found there.
  if ((incompatible & kIncompatibleDataFile) != 0) {
    Reason() << "a qcow2 image whose data is in another file, \"" << dataFile << "\"" << kConvert;
    return DiskImageResult::kRefused;
  }
  return DiskImageResult::kOk;
}

// Looks up two levels, reading one entry of each. With 64 KiB clusters and 8-byte entries, cluster
// 10000 is in L1 entry 1, at entry 1808 of that L2 table, 14464 bytes in.
bool Qcow2Image::L2Entry(std::uint64_t cluster, std::uint64_t& entry, std::uint64_t& bitmap) noexcept {
  entry = bitmap = 0;
  const std::uint64_t entryBytes = extendedL2_ ? 16 : 8;
  const std::uint64_t l2Entries = clusterSize_ / entryBytes;
  const std::uint64_t index = cluster / l2Entries;
  DPID2KEY_ASSERT(index < l1Entries_);  // Open made sure the L1 table covers the size
  std::uint8_t bytes[16];
  if (!ReadWhole(file_, l1Offset_ + 8 * index, bytes, 8)) return false;
  const std::uint64_t table = Be64(bytes) & kOffsetMask;
  if (table == 0) return true;
  // The mask guarantees a multiple of 512 and no more, so larger clusters need this test.
  if (table % clusterSize_ != 0) return Damage("a qcow2 image whose L1 table names an L2 table off a cluster's start");
  if (!InsideFile(table, clusterSize_, file_.size)) return Damage(kCutShort);
  if (!ReadWhole(file_, table + entryBytes * (cluster % l2Entries), bytes, entryBytes)) return false;
  entry = Be64(bytes);
  if (extendedL2_) bitmap = Be64(bytes + 8);
  return true;
}

// The sector count takes `clusterBits_ - 8` bits below bit 62, the byte offset all bits under it.
// With 64 KiB clusters the shift is 54: offset 0x50100 with a count of 2 means 3 sectors, less the
// 256 bytes before the start in the first, so 1280 bytes.
void Qcow2Image::CompressedAt(std::uint64_t entry, std::uint64_t& at, std::uint64_t& stored) const noexcept {
  const std::uint32_t shift = 62 - (clusterBits_ - 8);
  at = entry & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t sectors = (entry >> shift) & ((std::uint64_t{1} << (clusterBits_ - 8)) - 1);
  stored = (sectors + 1) * 512 - (at & 511);
}

bool Qcow2Image::ReadCluster(std::uint64_t cluster, std::uint64_t within, std::uint64_t piece,
                             std::uint8_t* out) noexcept {
  std::uint64_t entry = 0, bitmap = 0;
  if (!L2Entry(cluster, entry, bitmap)) return false;
  const std::uint64_t guest = cluster * clusterSize_;
  // Tested before the entry is read in any other way, because a compressed entry's low bits are a
  // byte offset and a sector count, not a host cluster and a zero flag.
  if ((entry & kCompressed) != 0) {
    bool noMemory = false;
    const bool read = compressed_.Read(cluster, within, piece, out, noMemory);
    // When memory for the cache is lacking no reason has been kept yet, so it is given here;
    // InflateCluster keeps its own for what it finds wrong.
    return read || (noMemory ? Damage("no memory") : false);
  }
  const std::uint64_t host = entry & kOffsetMask;
  if (host % clusterSize_ != 0) return Damage("a qcow2 image whose L2 table names a cluster off a cluster's start");
  if (!extendedL2_) {
    // The zero flag wins over a host offset, so a cluster that has both reads as zeros. In version
    // 2 the bit is ignored.
    if (version_ >= 3 && (entry & kZeroCluster) != 0) {
      std::memset(out, 0, piece);
      return true;
    }
    if (host == 0) return ReadParent(guest + within, out, piece);
    // Checks the piece, not the whole cluster, so a last cluster that the file ends within can be
    // read up to that end.
    if (!InsideFile(host + within, piece, file_.size)) return Damage(kCutShort);
    return ReadWhole(file_, host + within, out, piece);
  }
  // Subcluster by subcluster: allocated, zero, or not allocated.
  const std::uint64_t sub = clusterSize_ / kSubclusters;
  // Each turn stops at a subcluster's end or the piece's. With 64 KiB clusters a subcluster is
  // 2048 bytes: 3000 bytes from 3000 are read as 1096 from subcluster 1, then 1904 from subcluster
  // 2.
  for (std::uint64_t cursor = within; cursor < within + piece;) {
    const std::uint64_t k = cursor / sub;
    std::uint64_t run = (k + 1) * sub - cursor;
    if (run > within + piece - cursor) run = within + piece - cursor;
    const bool allocated = (bitmap >> k & 1) != 0;
    const bool zero = (bitmap >> (kSubclusters + k) & 1) != 0;
    std::uint8_t* to = out + (cursor - within);
    bool read = true;
    if (allocated && (zero || host == 0)) {
      return Damage("a qcow2 image whose subcluster is both allocated and zero, or allocated nowhere");
    } else if (allocated) {
      if (!InsideFile(host + cursor, run, file_.size)) return Damage(kCutShort);
      read = ReadWhole(file_, host + cursor, to, run);
    } else if (zero) {
      std::memset(to, 0, run);
    } else {
      read = ReadParent(guest + cursor, to, run);
    }
    if (!read) return false;
    cursor += run;
  }
  return true;
}

// Called back by `compressed_` when a cluster is not held. It is given just the cluster's number,
// so it looks the entry up for itself.
bool Qcow2Image::InflateCluster(void* context, std::uint64_t cluster, std::uint8_t* into, std::uint64_t size) {
  Qcow2Image& image = *static_cast<Qcow2Image*>(context);
  std::uint64_t entry = 0, bitmap = 0;
  if (!image.L2Entry(cluster, entry, bitmap)) return false;
  // Only a compressed cluster's read comes here; its entry is read again
  // through the sector cache, which holds it.
  if ((entry & kCompressed) == 0) return image.Damage("a qcow2 image whose L2 table changed while it was read");
  std::uint64_t at = 0, stored = 0;
  image.CompressedAt(entry, at, stored);
  // The count's bits can claim up to two clusters, 128 KiB for 64 KiB ones. This limit is also the
  // size of the buffer the bytes are read into.
  if (stored > image.clusterSize_ + 512) {
    return image.Damage("a qcow2 image whose compressed cluster claims more bytes than a cluster");
  }
  // Must come before the subtraction below, which would wrap for an offset past the file's end.
  if (at >= image.file_.size) return image.Damage(kCutShort);
  if (stored > image.file_.size - at)
    stored = image.file_.size - at;  // the last cluster's stream ends before its sectors do
  // Grown at the first compressed cluster and kept for later ones, so an image without any takes
  // no memory for it.
  if (image.stored_.Count() < image.clusterSize_ + 512) image.stored_.Resize(image.clusterSize_ + 512);
  std::uint8_t* bytes = image.stored_.Storage();
  if (bytes == nullptr) return image.Damage("no memory");
  if (!ReadWhole(image.file_, at, bytes, stored)) return false;
  const InflateResult inflated = Inflate(image.compression_, bytes, stored, into, size);
  if (inflated == InflateResult::kNoMemory) return image.Damage("no memory");
  if (inflated != InflateResult::kOk) return image.Damage("a qcow2 image whose compressed cluster does not inflate");
  return true;
}
