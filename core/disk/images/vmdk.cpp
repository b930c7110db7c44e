// The VMDK descriptor's lines, the sparse extent's header, footer and grain
// markers, each field by name, and the grains found through the grain
// directory and tables.
#include "disk/images/vmdk.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/checks.h"

// One run of the disk's bytes and where they come from. The extents lie end to end in the order
// they were added: each starts where the one before it ends, the first at 0, and ExtentAt's search
// depends on that. For a descriptor's extents, `bytes` is the size their line gives, even when a
// sparse file could hold more.
struct VmdkImage::Extent {
  enum class Kind : std::uint8_t { kFlat, kSparse, kZero };
  Kind kind;
  std::uint64_t start;  // the disk's byte where it begins
  std::uint64_t bytes;
  // The image's own file when it is itself sparse, else the one the descriptor's line named; unset
  // for a kZero extent, which has no file.
  ByteSource file;
  std::uint64_t fileOffset;  // a flat extent's first byte in its file
  // A sparse extent's.
  std::uint64_t grainBytes;
  std::uint64_t tableEntries;  // in each grain table
  std::uint64_t directory;     // the grain directory's offset in bytes
  std::uint64_t directoryEntries;
  bool zeroedGrains;  // a table entry of 1 is a grain of zeros
  bool compressed;    // its grains are compressed behind markers
};

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kMostVirtualSize = 64 * MiB * MiB;  // 64 TiB
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kMostGrainSectors = 4096;  // 2 MiB
constexpr std::uint64_t kMostTableEntries = 512;

// A hosted sparse extent's header ("KDMV"), in its first sector; a stream
// whose directory is written at its end keeps a copy there (the footer),
// 1 KiB before its end.
constexpr std::uint64_t kHeaderBytes = 512;
// The header's fields in host order. The two pointers are not copies, so the sector they were
// imported from must outlive this struct.
struct SparseHeader {
  const std::uint8_t* magic;  // "KDMV"
  std::uint32_t version;      // 1 to 3
  std::uint32_t flags;
  std::uint64_t capacity;          // sectors
  std::uint64_t grainSize;         // sectors
  std::uint64_t descriptorOffset;  // sectors; 0: none embedded
  std::uint64_t descriptorSize;    // sectors
  std::uint32_t numGTEsPerGT;
  std::uint64_t gdOffset;            // sectors; all ones: in the footer
  const std::uint8_t* newlineBytes;  // "\n \r\n", unless copied as text
  std::uint16_t compressAlgorithm;   // 1: deflate
};

// Takes each field by its byte offset in the packed sector. The last two sit at the odd offsets 73
// and 77, so a plain struct laid over the bytes would not match them. Bytes 48 to 55 and 64 to 72
// are not taken.
SparseHeader ImportHeader(const RecordView<kHeaderBytes>& bytes) {
  return SparseHeader{bytes.Bytes<0, 4>(), bytes.U32<4>(),       bytes.U32<8>(),  bytes.U64<12>(),
                      bytes.U64<20>(),     bytes.U64<28>(),      bytes.U64<36>(), bytes.U32<44>(),
                      bytes.U64<56>(),     bytes.Bytes<73, 4>(), bytes.U16<77>()};
}

constexpr std::uint32_t kNewlineValid = 0x1;
constexpr std::uint32_t kZeroedGrains = 0x4;
constexpr std::uint32_t kCompressedGrains = 0x10000;
constexpr std::uint32_t kMarkers = 0x20000;
constexpr std::uint64_t kDirectoryAtEnd = ~std::uint64_t{0};

// A stream's marker: a grain's (its size not 0, its compressed bytes
// after it) or one of metadata (the footer's, of one sector).
constexpr std::uint64_t kMarkerBytes = 16;
// A grain's compressed bytes begin here, not at kMarkerBytes: its marker has no type, and the four
// bytes at 12 are already data.
constexpr std::uint64_t kGrainMarkerHeader = 12;
struct Marker {
  std::uint64_t lba;  // a grain's: its first sector in the extent; metadata's: the sectors that follow
  std::uint32_t size;
  std::uint32_t type;  // metadata's: 0 end of stream, 3 footer
};

// For a grain's marker `type` is filled from its first compressed bytes and means nothing; only a
// marker whose size is 0 has one.
Marker ImportMarker(const RecordView<kMarkerBytes>& bytes) {
  return Marker{bytes.U64<0>(), bytes.U32<8>(), bytes.U32<12>()};
}

constexpr std::uint32_t kEndOfStream = 0, kFooter = 3;

const char kCutShort[] = "the VMDK's grain tables point past the end of the file: the image is cut short";
// Appended to a reason that already names the kind of image, hence the leading comma.
const char kConvert[] = ", which is not read: convert it to raw first, for example with qemu-img convert";

// The carriage return counts as a space, so lines ended by "\r\n" parse like those ended by "\n".
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The text's next word into `word`: a quoted one whole, else up to a space.
const char* Word(const char* at, const char* end, char* word, std::size_t room) {
  while (at < end && Space(*at)) ++at;
  // `room` counts the closing zero, so it must be at least 1. A longer word is cut to room - 1
  // characters without an error, but the text is still consumed to the word's end, which keeps the
  // next word in step.
  std::size_t length = 0;
  if (at < end && *at == '"') {
    for (++at; at < end && *at != '"'; ++at) {
      if (length + 1 < room) word[length++] = *at;
    }
    // Steps over the closing quote. A quote that is never closed takes the rest of the line.
    if (at < end) ++at;
  } else {
    // Stopping at '=' is what splits CID=1234abcd into key and value. Inside quotes '=' and spaces
    // are ordinary characters, so file names keep them.
    for (; at < end && !Space(*at) && *at != '='; ++at) {
      if (length + 1 < room) word[length++] = *at;
    }
  }
  word[length] = 0;
  return at;
}

// Parses the whole text as an unsigned number in base 10 or 16. An empty text, a sign, a 0x prefix
// or a trailing character makes it fail, and `value` then holds no usable number.
bool Number(const char* text, unsigned base, std::uint64_t& value) {
  value = 0;
  if (*text == 0) return false;
  for (const char* c = text; *c != 0; ++c) {
    unsigned digit = 0;
    if (*c >= '0' && *c <= '9') {
      digit = static_cast<unsigned>(*c - '0');
    } else if (base == 16 && *c >= 'a' && *c <= 'f') {
      digit = static_cast<unsigned>(*c - 'a' + 10);
    } else if (base == 16 && *c >= 'A' && *c <= 'F') {
      digit = static_cast<unsigned>(*c - 'A' + 10);
    } else {
      return false;
    }
    // Tests before multiplying, so that nothing wraps. In base 10, 1844674407370955161 followed by
    // a 5 passes and gives the largest 64-bit value; followed by a 6 the limit drops to
    // 1844674407370955160 and the number is refused.
    if (value > (~std::uint64_t{0} - digit) / base) return false;
    value = value * base + digit;
  }
  return true;
}

// Stores the ID with its highest byte first, whatever the host's order: 0x12345678 becomes 12 34
// 56 78. An image's own ID and the parent ID it asks for both pass through here, so the two can be
// compared byte by byte.
void ContentId(std::uint32_t cid, ImageIdentity& identity) {
  identity.kind = ImageIdentity::Kind::kVmdkContentId;
  for (int i = 0; i < 4; ++i) identity.bytes[i] = static_cast<std::uint8_t>(cid >> (24 - 8 * i));
}

}  // namespace

// Tells the kinds apart by the first bytes: two sparse kinds are refused by name, "KDMV" is a
// sparse file that is the whole disk, and anything else is taken for a descriptor in text. `files`
// is needed only for a descriptor whose extents are in other files.
DiskImageResult VmdkImage::Open(const ByteSource& file, ImageFiles* files, std::uint32_t fileId,
                                ImageWords words) noexcept {
  file_ = file;
  files_ = files;
  fileId_ = fileId;
  words_ = words;
  const DiskImageResult damaged = DiskImageResult::kDamaged;
  // Room for one extent from the start: the sparse path fills element 0 directly, and AddExtent
  // grows the array by doubling, which could not get away from 0.
  extents_.Resize(1);
  if (extents_.Storage() == nullptr) return Fail(DiskImageResult::kNoMemory, "no memory");
  extentCount_ = 0;

  std::uint8_t first[kHeaderBytes] = {};
  // A descriptor may be shorter than a sector, so only the bytes that exist are read; the tests
  // below check firstSize before they compare.
  const std::uint64_t firstSize = file_.size < sizeof first ? file_.size : sizeof first;
  if (!ReadWhole(file_, 0, first, firstSize)) return Fail(DiskImageResult::kReadError, "the image could not be read");
  if (firstSize >= 4 && std::memcmp(first, "COWD", 4) == 0) {
    Reason() << "a VMDK extent of ESX's sparse kind (vmfsSparse)" << kConvert;
    return DiskImageResult::kRefused;
  }
  if (firstSize >= 8 && Le64(first) == 0xCAFEBABE) {
    Reason() << "a VMDK extent of kind seSparse (an ESXi snapshot)" << kConvert;
    return DiskImageResult::kRefused;
  }

  ByteBuffer text;
  if (firstSize == kHeaderBytes && std::memcmp(first, "KDMV", 4) == 0) {
    // A sparse file: the disk's one extent, and the descriptor it embeds.
    Extent& extent = extents_.Storage()[0];
    extent = Extent{};
    extent.kind = Extent::Kind::kSparse;
    extent.file = file_;
    extentCount_ = 1;
    const DiskImageResult sparse = OpenSparse(extent);
    if (sparse != DiskImageResult::kOk) return sparse;
    // OpenSparse must come first: it sets extent.bytes from the header's capacity, and with no
    // extent lines to add up that is the disk's whole size.
    size_ = extent.bytes;
    if (compressedGrain_ != 0) compressed_.Set(compressedGrain_, size_, InflateGrain, this);
    // The descriptor's place is taken from the first sector, even for a stream where OpenSparse
    // went on to use the footer's copy of the header.
    const SparseHeader header = ImportHeader(RecordView<kHeaderBytes>(first));
    const std::uint64_t sectors = header.descriptorSize;
    // A sparse file without a descriptor is still a complete extent. It opens without a content ID
    // and names no parent.
    if (header.descriptorOffset == 0 || sectors == 0) return DiskImageResult::kOk;
    if (sectors > VMDK_MOST_DESCRIPTOR / kSector ||
        !InsideFile(header.descriptorOffset * kSector, sectors * kSector, file_.size)) {
      return Fail(damaged, "a VMDK image whose descriptor lies outside the file");
    }
    text.Resize(sectors * kSector);
    if (text.Storage() == nullptr) return Fail(DiskImageResult::kNoMemory, "no memory");
    if (!ReadWhole(file_, header.descriptorOffset * kSector, text.Storage(), sectors * kSector)) {
      return Fail(DiskImageResult::kReadError, "the image could not be read");
    }
    if (compressedGrain_ != 0) compressed_.Set(compressedGrain_, size_, InflateGrain, this);
    // Passing true keeps the descriptor's extent line from adding a second extent: the one built
    // from the header already covers the disk.
    return ReadDescriptor(reinterpret_cast<const char*>(text.Storage()), sectors * kSector, true);
  }
  // A descriptor of its own, whose extents are files beside it.
  if (file_.size > VMDK_MOST_DESCRIPTOR) return Fail(damaged, "a VMDK descriptor larger than 1 MiB");
  text.Resize(file_.size);
  if (text.Storage() == nullptr) return Fail(DiskImageResult::kNoMemory, "no memory");
  if (!ReadWhole(file_, 0, text.Storage(), file_.size)) {
    return Fail(DiskImageResult::kReadError, "the image could not be read");
  }
  const DiskImageResult read = ReadDescriptor(reinterpret_cast<const char*>(text.Storage()), file_.size, false);
  if (read != DiskImageResult::kOk) return read;
  if (extentCount_ == 0) return Fail(damaged, "a VMDK descriptor that lists no extent");
  // Set only once every extent has been added, as the cache needs the final disk size and the one
  // grain size that all compressed extents share.
  if (compressedGrain_ != 0) compressed_.Set(compressedGrain_, size_, InflateGrain, this);
  return DiskImageResult::kOk;
}

// Goes through the text line by line: key=value pairs give the IDs, the parent's name and the
// kind; lines that begin with an access word give extents. Unknown keys and lines are passed over.
// The IDs are handed on only after the last line, so their order in the text does not matter.
DiskImageResult VmdkImage::ReadDescriptor(const char* text, std::uint64_t size, bool embedded) noexcept {
  const char* end = text + size;
  // All ones as the parent's ID means there is no parent, so a descriptor without a parentCID line
  // counts as a base disk.
  std::uint64_t cid = 0, parentCid = 0xFFFFFFFF;
  char hint[IMAGE_NAME_SIZE] = {};
  // A zero byte where a line would begin ends the text, which is how the zeros that fill up an
  // embedded descriptor's last sector are left unparsed.
  for (const char* line = text; line < end && *line != 0;) {
    const char* lineEnd = line;
    while (lineEnd < end && *lineEnd != '\n' && *lineEnd != 0) ++lineEnd;
    char key[32], value[IMAGE_NAME_SIZE];
    const char* at = Word(line, lineEnd, key, sizeof key);
    while (at < lineEnd && Space(*at)) ++at;
    if (key[0] == '#' || key[0] == 0) {
      // A comment or a blank line.
    } else if (at < lineEnd && *at == '=') {
      Word(at + 1, lineEnd, value, sizeof value);
      std::uint64_t number = 0;
      if (std::strcmp(key, "CID") == 0 && Number(value, 16, number)) cid = number;
      if (std::strcmp(key, "parentCID") == 0 && Number(value, 16, number)) parentCid = number;
      if (std::strcmp(key, "parentFileNameHint") == 0) std::memcpy(hint, value, sizeof hint);
      // These kinds are refused here, before the extent lines that normally follow are reached, so
      // the reason names the image's kind instead of a problem with one of its files.
      if (std::strcmp(key, "createType") == 0) {
        static const char* const kRefused[] = {"vmfsSparse", "seSparse",   "vmfsRDM",          "vmfsRDMP",
                                               "vmfsRaw",    "fullDevice", "partitionedDevice"};
        for (const char* kind : kRefused) {
          if (std::strcmp(value, kind) != 0) continue;
          Reason() << "a VMDK image of kind " << kind << kConvert;
          return DiskImageResult::kRefused;
        }
      }
    } else if (std::strcmp(key, "RW") == 0 || std::strcmp(key, "RDONLY") == 0 || std::strcmp(key, "NOACCESS") == 0) {
      // An extent line reads: access, sectors, type, "file name", first sector in the file. The
      // last two may be absent, as in RW 2048 ZERO; Word then yields empty strings, and an empty
      // start leaves `first` at 0.
      char sectors[24], type[16], name[IMAGE_NAME_SIZE], start[24];
      at = Word(at, lineEnd, sectors, sizeof sectors);
      at = Word(at, lineEnd, type, sizeof type);
      at = Word(at, lineEnd, name, sizeof name);
      Word(at, lineEnd, start, sizeof start);
      std::uint64_t count = 0, first = 0;
      if (!Number(sectors, 10, count) || (start[0] != 0 && !Number(start, 10, first))) {
        return Fail(DiskImageResult::kDamaged, "a VMDK descriptor whose extent line is not one");
      }
      // An embedded descriptor's extent lines are still checked for form, but only a separate
      // descriptor adds them.
      if (!embedded) {
        const DiskImageResult added = AddExtent(key, count, type, name, first);
        if (added != DiskImageResult::kOk) return added;
      }
    }
    line = lineEnd < end ? lineEnd + 1 : end;
  }
  ContentId(static_cast<std::uint32_t>(cid), identity_);
  // The parent is marked as needed even without a file name hint, so it can still be recognised by
  // its content ID.
  if (parentCid != 0xFFFFFFFF) {
    parent_.needed = true;
    ContentId(static_cast<std::uint32_t>(parentCid), parent_.identity);
    if (hint[0] != 0) {
      std::memcpy(parent_.names[0], hint, IMAGE_NAME_SIZE);
      parent_.nameCount = 1;
    }
  }
  return DiskImageResult::kOk;
}

// Adds one extent at the current end of the disk. size_ moves on only in the last step: until then
// it is this extent's start, which OpenSparse relies on too.
DiskImageResult VmdkImage::AddExtent(const char* access, std::uint64_t sectors, const char* type, const char* name,
                                     std::uint64_t start) noexcept {
  const DiskImageResult damaged = DiskImageResult::kDamaged;
  if (std::strcmp(access, "NOACCESS") == 0) {
    return Fail(DiskImageResult::kRefused, "a VMDK image with an extent that is not to be read (NOACCESS)");
  }
  Extent extent{};
  if (std::strcmp(type, "FLAT") == 0 || std::strcmp(type, "VMFS") == 0) {
    extent.kind = Extent::Kind::kFlat;
  } else if (std::strcmp(type, "SPARSE") == 0) {
    extent.kind = Extent::Kind::kSparse;
  } else if (std::strcmp(type, "ZERO") == 0) {
    extent.kind = Extent::Kind::kZero;
  } else {
    Reason() << "a VMDK image with an extent of kind " << type << kConvert;
    return DiskImageResult::kRefused;
  }
  // The count is bounded before it is multiplied, so sectors * kSector and its sum with size_ stay
  // far below 64 bits. A count of 0 is refused as well: an empty extent would share its start with
  // the next one, and ExtentAt could not tell them apart.
  if (sectors == 0 || sectors > kMostVirtualSize / kSector || size_ + sectors * kSector > kMostVirtualSize) {
    return Fail(damaged, "a VMDK image whose extents add up to more than 64 TiB");
  }
  extent.start = size_;
  extent.bytes = sectors * kSector;
  if (extent.kind != Extent::Kind::kZero) {
    char beside[IMAGE_NAME_SIZE];
    if (!BesideName(name, beside)) return Fail(damaged, "a VMDK descriptor whose extent names no file");
    // Without a way to open other files a descriptor alone holds no data. This is a refusal, not
    // damage: the image may be sound and only its files not given.
    if (files_ == nullptr || files_->open == nullptr) {
      Reason() << "a VMDK descriptor, whose extents are other files (\"" << beside << "\"), given alone";
      return DiskImageResult::kRefused;
    }
    ImageFile opened;
    const ImageFileResult result = files_->open(files_->context, fileId_, beside, opened);
    if (result == ImageFileResult::kNoMemory) return Fail(DiskImageResult::kNoMemory, "no memory");
    if (result != ImageFileResult::kOpened) {
      TextWriter out = Reason();
      out << "a VMDK image whose extent \"" << beside << "\" cannot be read: ";
      AppendShortened(out, opened.path, 120);
      out << (result == ImageFileResult::kMissing    ? ": no such file"
              : result == ImageFileResult::kTwice    ? ": a file it names already"
              : result == ImageFileResult::kTooMany  ? ": one file too many"
              : result == ImageFileResult::kNotAFile ? ": not a regular file"
                                                     : ": it cannot be opened");
      // A missing file is refused, since the user may still supply it; the other failures are
      // reported as damage. Lack of memory was already returned above.
      return result == ImageFileResult::kMissing ? DiskImageResult::kRefused : DiskImageResult::kDamaged;
    }
    extent.file = opened.source;
    extent.fileOffset = start * kSector;
    // `start` is compared in sectors, so a value too large to be multiplied is rejected here,
    // before fileOffset is ever used. Whether the file also holds all the extent's bytes is found
    // out by ReadExtent.
    if (start > extent.file.size / kSector) return Fail(damaged, "a VMDK flat extent that starts past its file");
  }
  if (extent.kind == Extent::Kind::kSparse) {
    std::uint8_t magic[8] = {};
    // Checked here because OpenSparse does not look at the first sector's magic. A file shorter
    // than 8 bytes leaves zeros in the buffer and fails the comparison.
    if (!ReadWhole(extent.file, 0, magic, extent.file.size < 8 ? extent.file.size : 8) ||
        std::memcmp(magic, "KDMV", 4) != 0) {
      Reason() << "a VMDK image whose sparse extent is not of the hosted kind (KDMV)" << kConvert;
      return DiskImageResult::kRefused;
    }
    const DiskImageResult sparse = OpenSparse(extent);
    if (sparse != DiskImageResult::kOk) return sparse;
    if (extent.bytes < sectors * kSector) return Fail(damaged, "a VMDK sparse extent smaller than its line says");
    // The line's size wins over a larger capacity: with 100 sectors in the line and 128 in the
    // header, the disk goes on with the next extent after sector 100. The directory was sized for
    // the capacity, so it still covers all that is read.
    extent.bytes = sectors * kSector;
  }
  if (extentCount_ == extents_.Count()) {
    extents_.Resize(2 * extentCount_);
    if (extents_.Storage() == nullptr) return Fail(DiskImageResult::kNoMemory, "no memory");
  }
  extents_.Storage()[extentCount_++] = extent;
  size_ += extent.bytes;
  return DiskImageResult::kOk;
}

// Fills in a sparse extent from its header and checks that the header is usable. The caller has
// set `file`, and size_ must still be the extent's start on the disk. Only the directory's place
// is checked here; tables and grains are checked when they are read, so damage to them shows up
// late.
DiskImageResult VmdkImage::OpenSparse(Extent& extent) noexcept {
  const DiskImageResult damaged = DiskImageResult::kDamaged;
  std::uint8_t bytes[kHeaderBytes];
  if (!ReadWhole(extent.file, 0, bytes, sizeof bytes)) return Fail(damaged, "a VMDK sparse extent cut short");
  SparseHeader header = ImportHeader(RecordView<kHeaderBytes>(bytes));
  if (header.version == 0 || header.version > 3) return Fail(DiskImageResult::kRefused, "a VMDK of a version not read");
  if ((header.flags & kNewlineValid) != 0 && std::memcmp(header.newlineBytes, "\n \r\n", 4) != 0) {
    return Fail(damaged, "a VMDK image whose line ends were changed, as a copy as text changes them");
  }
  // Declared outside the block below because `header` may end up pointing into it.
  std::uint8_t footer[kHeaderBytes];
  if (header.gdOffset == kDirectoryAtEnd) {
    // A stream written with its directory after its grains: the footer's
    // copy of the header, behind its marker and before the end of stream.
    std::uint8_t markers[2][kMarkerBytes];
    const std::uint64_t size = extent.file.size;
    // The last three sectors are the footer's marker, the footer and the end marker: in a file of
    // 10240 bytes they begin at 8704, 9216 and 9728. The size is tested first so that the
    // subtractions cannot go below 0.
    if (size < 3 * kSector || !ReadWhole(extent.file, size - 2 * kSector, footer, sizeof footer) ||
        !ReadWhole(extent.file, size - 3 * kSector, markers[0], kMarkerBytes) ||
        !ReadWhole(extent.file, size - kSector, markers[1], kMarkerBytes)) {
      return Fail(damaged, "a VMDK stream whose footer is cut short");
    }
    const Marker footerMarker = ImportMarker(RecordView<kMarkerBytes>(markers[0]));
    const Marker end = ImportMarker(RecordView<kMarkerBytes>(markers[1]));
    if (footerMarker.size != 0 || footerMarker.type != kFooter || end.lba != 0 || end.size != 0 ||
        end.type != kEndOfStream || std::memcmp(footer, "KDMV", 4) != 0) {
      return Fail(damaged, "a VMDK stream whose footer is damaged");
    }
    // From here on all fields come from the footer. If its gdOffset is all ones again, the
    // directory's bounds check below rejects it.
    header = ImportHeader(RecordView<kHeaderBytes>(footer));
  }
  const std::uint64_t grain = header.grainSize;
  if (!PowerOfTwo(grain) || grain > kMostGrainSectors) {
    return Fail(damaged, "a VMDK image whose grain is not a power of two from 512 bytes to 2 MiB");
  }
  if (header.numGTEsPerGT == 0 || header.numGTEsPerGT > kMostTableEntries) {
    return Fail(damaged, "a VMDK image whose grain tables are not of 1 to 512 entries");
  }
  if (header.capacity == 0 || header.capacity > kMostVirtualSize / kSector) {
    return Fail(damaged, "a VMDK image whose size is beyond 64 TiB");
  }
  extent.grainBytes = grain * kSector;
  extent.tableEntries = header.numGTEsPerGT;
  extent.bytes = header.capacity * kSector;
  // Rounds up, so a partly used last table has its entry. With grains of 128 sectors and 512
  // entries a table covers 65536 sectors; a capacity of 100000 gives 165535 / 65536 = 2 entries.
  extent.directoryEntries = (header.capacity + grain * extent.tableEntries - 1) / (grain * extent.tableEntries);
  extent.zeroedGrains = (header.flags & kZeroedGrains) != 0;
  extent.compressed = (header.flags & kCompressedGrains) != 0;
  // The offset is compared in sectors first, so the multiplication in the second test cannot wrap.
  if (header.gdOffset > extent.file.size / kSector ||
      !InsideFile(header.gdOffset * kSector, 4 * extent.directoryEntries, extent.file.size)) {
    return Fail(damaged, "a VMDK image whose grain directory lies outside the file");
  }
  extent.directory = header.gdOffset * kSector;
  if (extent.compressed) {
    // Markers are required because InflateGrain learns a compressed grain's length from its
    // marker; the grain table gives only where it begins.
    if (header.compressAlgorithm != 1 || (header.flags & kMarkers) == 0) {
      Reason() << "a VMDK image of a compression not known" << kConvert;
      return DiskImageResult::kRefused;
    }
    // One cache serves the whole image and has a single unit size, so all compressed extents must
    // agree on it.
    if (compressedGrain_ != 0 && compressedGrain_ != extent.grainBytes) {
      return Fail(DiskImageResult::kRefused, "a VMDK image whose compressed extents differ in their grains");
    }
    // The cache numbers its units from the disk's start, not the extent's, so the two grids must
    // coincide. With grains of 64 KiB an extent at 128 KiB begins with unit 2; one at 96 KiB would
    // begin in the middle of a unit.
    if ((size_ % extent.grainBytes) != 0) return Fail(damaged, "a VMDK compressed extent off its grains");
    compressedGrain_ = extent.grainBytes;
  }
  return DiskImageResult::kOk;
}

// Binary search for the last extent that starts at or before `offset`, which must be below size_.
// Throughout, `low` starts at or before it and `high` starts after it or is the count. With starts
// 0, 100 and 300, offset 150 moves low to 1, then high to 2, and extent 1 is the answer.
VmdkImage::Extent* VmdkImage::ExtentAt(std::uint64_t offset) noexcept {
  Extent* extents = extents_.Storage();
  std::uint64_t low = 0, high = extentCount_;
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (extents[middle].start <= offset) {
      low = middle;
    } else {
      high = middle;
    }
  }
  DPID2KEY_ASSERT(extentCount_ != 0 && offset >= extents[low].start &&
                  offset - extents[low].start < extents[low].bytes);
  return &extents[low];
}

// Reads across extent borders, one piece per extent. A read that runs past the disk's end is
// shortened, and one that starts there gives 0. On -1 the buffer may already hold the pieces read
// before the failure.
std::int64_t VmdkImage::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  VmdkImage& image = *static_cast<VmdkImage*>(context);
  if (offset >= image.size_) return 0;
  if (size > image.size_ - offset) size = image.size_ - offset;
  std::uint8_t* out = static_cast<std::uint8_t*>(into);
  for (std::uint64_t done = 0; done < size;) {
    Extent& extent = *image.ExtentAt(offset + done);
    const std::uint64_t at = offset + done - extent.start;
    std::uint64_t piece = extent.bytes - at;
    if (piece > size - done) piece = size - done;
    if (!image.ReadExtent(extent, at, piece, out + done)) return -1;
    done += piece;
  }
  return static_cast<std::int64_t>(size);
}

// Two steps: the directory gives the table's sector, the table the grain's. With 512 entries per
// table, grain 1000 is entry 488 of table 1. True with `entry` 0 means that the grain or its whole
// table is not stored; false means that the lookup failed.
bool VmdkImage::GrainEntry(const Extent& extent, std::uint64_t grain, std::uint32_t& entry) noexcept {
  entry = 0;
  const std::uint64_t index = grain / extent.tableEntries;
  DPID2KEY_ASSERT(index < extent.directoryEntries);  // OpenSparse sized the directory for the extent
  std::uint8_t bytes[4];
  if (!ReadWhole(extent.file, extent.directory + 4 * index, bytes, sizeof bytes)) return false;
  // Widened before the multiplication: a 32-bit product would wrap for tables at 4 GiB and beyond.
  const std::uint64_t table = std::uint64_t{Le32(bytes)} * kSector;
  if (table == 0) return true;
  if (!InsideFile(table, 4 * extent.tableEntries, extent.file.size)) return Damage(kCutShort);
  if (!ReadWhole(extent.file, table + 4 * (grain % extent.tableEntries), bytes, sizeof bytes)) return false;
  entry = Le32(bytes);
  return true;
}

bool VmdkImage::ReadExtent(Extent& extent, std::uint64_t at, std::uint64_t piece, std::uint8_t* out) noexcept {
  switch (extent.kind) {
    case Extent::Kind::kZero:
      std::memset(out, 0, piece);
      return true;
    case Extent::Kind::kFlat:
      // Checked for each read, as Open does not compare a flat file's length with its line. A file
      // cut short can still be read up to where it ends.
      if (!InsideFile(extent.fileOffset + at, piece, extent.file.size)) {
        return Damage("a VMDK flat extent holds fewer bytes than its line says: the image is cut short");
      }
      return ReadWhole(extent.file, extent.fileOffset + at, out, piece);
    case Extent::Kind::kSparse:
      break;
  }
  const std::int64_t read =
      ReadUnits(extent.bytes, extent.grainBytes, at, out, piece,
                [&](std::uint64_t grain, std::uint64_t within, std::uint64_t bytes, std::uint8_t* to) {
                  // Called for the part of each grain the read touches. `grain` and `within` count
                  // from the extent's start, which suits the tables; the parent and the cache are
                  // addressed by the disk's own offset, hence diskAt.
                  std::uint32_t entry = 0;
                  if (!GrainEntry(extent, grain, entry)) return false;
                  const std::uint64_t diskAt = extent.start + grain * extent.grainBytes + within;
                  if (entry == 0) return ReadParent(diskAt, to, bytes);
                  // Only the header's flag gives 1 this meaning; without it the entry is a sector
                  // number like any other. Unlike 0, it hides what the parent holds there.
                  if (entry == 1 && extent.zeroedGrains) {
                    std::memset(to, 0, bytes);
                    return true;
                  }
                  if (extent.compressed) {
                    bool noMemory = false;
                    if (compressed_.Read(diskAt / extent.grainBytes, diskAt % extent.grainBytes, bytes, to, noMemory)) {
                      return true;
                    }
                    // When the cache reports no lack of memory, InflateGrain or the read beneath
                    // it has failed, and false is passed on without a new reason that would hide
                    // the first.
                    return noMemory ? Damage("no memory") : false;
                  }
                  const std::uint64_t data = std::uint64_t{entry} * kSector + within;
                  if (!InsideFile(data, bytes, extent.file.size)) return Damage(kCutShort);
                  return ReadWhole(extent.file, data, to, bytes);
                });
  return read >= 0;
}

// Called by the cache to fill one whole unit with a grain's inflated bytes. `context` is the image
// given to Set, and `unit` counts grains from the disk's start.
bool VmdkImage::InflateGrain(void* context, std::uint64_t unit, std::uint8_t* into, std::uint64_t size) {
  VmdkImage& image = *static_cast<VmdkImage*>(context);
  const std::uint64_t offset = unit * image.compressedGrain_;
  const Extent& extent = *image.ExtentAt(offset);
  // Only a compressed extent's grains come here; their entries are read
  // again through the cache of the file's sectors, which holds them.
  const std::uint64_t grain = (offset - extent.start) / extent.grainBytes;
  std::uint32_t entry = 0;
  if (!image.GrainEntry(extent, grain, entry)) return false;
  // ReadExtent answers an entry of 0 from the parent without asking the cache, so finding 0 here
  // means the second lookup differs from the first.
  if (!extent.compressed || entry <= 1) return image.Damage("a VMDK image whose grain table changed while it was read");
  std::uint8_t bytes[kMarkerBytes];
  const std::uint64_t marker = std::uint64_t{entry} * kSector;
  if (!InsideFile(marker, kMarkerBytes, extent.file.size)) return image.Damage(kCutShort);
  if (!ReadWhole(extent.file, marker, bytes, sizeof bytes)) return false;
  const Marker header = ImportMarker(RecordView<kMarkerBytes>(bytes));
  // The marker repeats which grain it belongs to, in sectors from the extent's start: grain 3 of
  // 128 sectors must say 384. This catches a table entry that points at another grain's data.
  if (header.lba != grain * (extent.grainBytes / kSector)) {
    return image.Damage("a VMDK image whose grain marker names another grain");
  }
  // The upper limit is also the size of stored_, so it must be tested before the compressed bytes
  // are read into that buffer. It leaves room for data that grew when it was compressed.
  if (header.size == 0 || header.size > 2 * extent.grainBytes) {
    return image.Damage("a VMDK image whose compressed grain claims more bytes than two grains");
  }
  if (!InsideFile(marker + kGrainMarkerHeader, header.size, extent.file.size)) return image.Damage(kCutShort);
  // The buffer belongs to the image and is kept from one grain to the next, so it is allocated
  // once, not for each grain.
  if (image.stored_.Count() < 2 * extent.grainBytes) image.stored_.Resize(2 * extent.grainBytes);
  std::uint8_t* stored = image.stored_.Storage();
  if (stored == nullptr) return image.Damage("no memory");
  if (!ReadWhole(extent.file, marker + kGrainMarkerHeader, stored, header.size)) return false;
  const InflateResult inflated = Inflate(Compression::kZlib, stored, header.size, into, size);
  if (inflated == InflateResult::kNoMemory) return image.Damage("no memory");
  if (inflated != InflateResult::kOk) return image.Damage("a VMDK image whose compressed grain does not inflate");
  return true;
}
