// The EWF segment header, section descriptors, volume and table sections,
// each field by name, and the chunks found through the tables.
#include "disk/images/e01.h"

#include <zlib.h>

#include <cstring>

#include "base/byte_reader.h"
#include "base/checks.h"

// Turns a set of EWF segment files into one readable disk. Open walks the segments in order:
// ReadSegment takes the sizes from the volume section and appends a Table for each table section,
// so that the tables end up sorted by the first chunk they place. A later read comes through
// ReadChunk, which asks ChunkAt where the chunk's stored bytes lie, then reads them plain or goes
// through the compressed_ cache, whose callback InflateChunk asks ChunkAt again. Reads need an
// Open that gave kOk, because they rest on the sizes, tables and cache it set.
struct E01Image::Table {
  ByteSource segment;
  std::uint64_t firstChunk;
  std::uint64_t count;
  std::uint64_t entries;  // the entries' offset in the segment
  std::uint64_t base;     // what the entries' offsets count from
  std::uint64_t dataEnd;  // the end of the chunks' sectors section: where the last chunk ends
};

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kMostVirtualSize = 64 * MiB * MiB;  // 64 TiB
// InflateChunk's buffer is twice a chunk, so this limit holds it to 4 MiB.
constexpr std::uint64_t kMostChunk = 2 * MiB;

// A segment file's header.
constexpr std::uint64_t kFileHeaderBytes = 13;
struct FileHeader {
  const std::uint8_t* signature;  // "EVF\t\r\n\xff\0"
  std::uint16_t segmentNumber;    // from 1
};

FileHeader ImportFileHeader(const RecordView<kFileHeaderBytes>& bytes) {
  return FileHeader{bytes.Bytes<0, 8>(), bytes.U16<9>()};
}

// A section's descriptor, before its data.
constexpr std::uint64_t kDescriptorBytes = 76;
constexpr std::uint64_t kDescriptorChecksumAt = 72;
struct SectionDescriptor {
  const std::uint8_t* type;  // 16 bytes of ASCII, padded with zeros
  std::uint64_t next;        // the next descriptor's offset in the segment; its own for the last
  std::uint64_t size;        // with the descriptor; 0 in some "next" and "done"
  std::uint32_t checksum;    // Adler-32 of the bytes before it
};

SectionDescriptor ImportDescriptor(const RecordView<kDescriptorBytes>& bytes) {
  return SectionDescriptor{bytes.Bytes<0, 16>(), bytes.U64<16>(), bytes.U64<24>(), bytes.U32<kDescriptorChecksumAt>()};
}

// The volume section's data (EnCase's and ewfacquire's layout; "disk" in
// FTK's older files).
constexpr std::uint64_t kVolumeBytes = 1052;
constexpr std::uint64_t kVolumeChecksumAt = 1048;
struct Volume {
  std::uint8_t mediaType;  // 0x0E: logical evidence, not a disk
  std::uint32_t chunkCount;
  std::uint32_t sectorsPerChunk;
  std::uint32_t bytesPerSector;
  std::uint64_t sectorCount;
  std::uint32_t checksum;
};

Volume ImportVolume(const RecordView<kVolumeBytes>& bytes) {
  return Volume{bytes.U8<0>(),   bytes.U32<4>(),  bytes.U32<8>(),
                bytes.U32<12>(), bytes.U64<16>(), bytes.U32<kVolumeChecksumAt>()};
}

// A table section's header; its entries follow: bit 31 a compressed chunk,
// bits 0 to 30 the chunk's offset from the base.
constexpr std::uint64_t kTableHeaderBytes = 24;
constexpr std::uint64_t kTableChecksumAt = 20;
struct TableHeader {
  std::uint32_t entryCount;
  std::uint64_t baseOffset;
  std::uint32_t checksum;
};

TableHeader ImportTableHeader(const RecordView<kTableHeaderBytes>& bytes) {
  return TableHeader{bytes.U32<0>(), bytes.U64<8>(), bytes.U32<kTableChecksumAt>()};
}

constexpr std::uint32_t kCompressedChunk = 0x80000000;
constexpr std::uint8_t kLogicalMedia = 0x0E;

bool Adler(const std::uint8_t* bytes, std::size_t size, std::uint32_t checksum) {
  return adler32(adler32(0, Z_NULL, 0), bytes, static_cast<uInt>(size)) == checksum;
}

// The 16 bytes may hold no zero, so the 17th byte of text ends the string. The whole name must
// match: "table2" is not "table", and ReadSegment walks past it.
bool TypeIs(const std::uint8_t* type, const char* name) {
  char text[17] = {};
  std::memcpy(text, type, 16);
  return std::strcmp(text, name) == 0;
}

const char kCutShort[] = "the E01's tables point past the end of its segment: the image is cut short";

}  // namespace

DiskImageResult E01Image::Open(const ByteSource& file, ImageFiles* files, std::uint32_t fileId,
                               ImageWords words) noexcept {
  file_ = file;
  files_ = files;
  fileId_ = fileId;
  words_ = words;
  std::uint8_t head[kFileHeaderBytes] = {};
  // A file shorter than the header is read as far as it goes and the rest of head stays zero, so
  // that it is refused below rather than reported as a read error.
  if (!ReadWhole(file_, 0, head, file_.size < sizeof head ? file_.size : sizeof head)) {
    return Fail(DiskImageResult::kReadError, "the image could not be read");
  }
  // The four-byte signatures come first: "LVF2" also begins with "LVF" and would otherwise be
  // named an L01.
  if (std::memcmp(head, "EVF2", 4) == 0 || std::memcmp(head, "LVF2", 4) == 0) {
    return Fail(DiskImageResult::kRefused,
                "an Ex01 image (EnCase 7's second format), which is not read: export it to raw first, for example "
                "with ewfexport");
  }
  if (std::memcmp(head, "LVF", 3) == 0) {
    return Fail(DiskImageResult::kRefused, "an L01 image, which holds files copied one by one rather than a disk");
  }
  const FileHeader header = ImportFileHeader(RecordView<kFileHeaderBytes>(head));
  if (file_.size < kFileHeaderBytes || header.segmentNumber != 1) {
    Reason() << "an E01 image's segment " << std::uint32_t{header.segmentNumber}
             << ", not its first: give the first, whose name ends in .E01";
    return DiskImageResult::kRefused;
  }
  tables_.Resize(8);
  if (tables_.Storage() == nullptr) return Fail(DiskImageResult::kNoMemory, "no memory");
  tableCount_ = 0;
  bool last = false;
  DiskImageResult result = ReadSegment(file_, 1, last);
  const char* firstName = files_ != nullptr && files_->path != nullptr ? files_->path(files_->context, fileId_) : "";
  for (std::uint32_t number = 2; result == DiskImageResult::kOk && !last; ++number) {
    char name[IMAGE_NAME_SIZE];
    if (files_ == nullptr || files_->open == nullptr || !SegmentName(firstName, number, name)) {
      return Fail(DiskImageResult::kRefused, "an E01 image of several segments, given without them");
    }
    ImageFile segment;
    const ImageFileResult opened = files_->open(files_->context, fileId_, name, segment);
    if (opened == ImageFileResult::kNoMemory) return Fail(DiskImageResult::kNoMemory, "no memory");
    if (opened != ImageFileResult::kOpened) {
      TextWriter out = Reason();
      out << "an E01 image whose segment " << number << " cannot be read: ";
      AppendShortened(out, segment.path, 160);
      out << (opened == ImageFileResult::kMissing ? ": no such file" : ": it cannot be opened");
      // A segment that is not there is kRefused; one that is there but does not open, or that the
      // set holds already, is kDamaged.
      return opened == ImageFileResult::kMissing ? DiskImageResult::kRefused : DiskImageResult::kDamaged;
    }
    std::uint8_t bytes[kFileHeaderBytes];
    // A file with the right name can be the wrong one: NAME.E02 whose header says 3 fails here,
    // before its tables could place chunks under the wrong numbers.
    if (!ReadWhole(segment.source, 0, bytes, sizeof bytes) || std::memcmp(bytes, head, 8) != 0 ||
        ImportFileHeader(RecordView<kFileHeaderBytes>(bytes)).segmentNumber != number) {
      Reason() << "an E01 image whose segment " << number << " is not the set's (its header gives another number)";
      return DiskImageResult::kDamaged;
    }
    result = ReadSegment(segment.source, number, last);
  }
  if (result != DiskImageResult::kOk) return result;
  if (!volumeFound_) return Fail(DiskImageResult::kDamaged, "an E01 image without its volume section");
  // ChunkAt asserts that a table holds the chunk asked for, and rests on this equality. A disk of
  // no sectors passes with 0 chunks and no table: ReadUnits gives 0 bytes before a chunk is looked
  // up.
  if (placed_ != chunks_) return Fail(DiskImageResult::kDamaged, "an E01 image whose tables do not place its chunks");
  compressed_.Set(chunkBytes_, size_, InflateChunk, this);
  return DiskImageResult::kOk;
}

// Rewrites the extension of the first segment's name, keeping the letter case of its first
// character. False when the name has no three-character extension or the letters would run past Z.
bool E01Image::SegmentName(const char* first, std::uint32_t number, char (&name)[IMAGE_NAME_SIZE]) const noexcept {
  // The last name of the first segment, its extension's three characters
  // counted on: E01 to E99, then EAA to EZZ, FAA, ... ZZZ.
  const char* last = first;
  for (const char* c = first; *c != 0; ++c) {
    if (*c == '/' || *c == '\\') last = c + 1;
  }
  const std::size_t length = std::strlen(last);
  if (length < 4 || length >= IMAGE_NAME_SIZE || last[length - 4] != '.') return false;
  std::memcpy(name, last, length + 1);
  char* extension = name + length - 3;
  const bool lower = extension[0] >= 'a' && extension[0] <= 'z';
  const std::uint32_t a = lower ? 'a' : 'A';
  if (number <= 99) {
    extension[1] = static_cast<char>('0' + number / 10);
    extension[2] = static_cast<char>('0' + number % 10);
    return true;
  }
  // The letters count in base 26 from 100: 100 gives EAA, 126 gives EBA, and 776 (k = 676) carries
  // into the first letter and gives FAA.
  const std::uint32_t k = number - 100;
  const std::uint32_t lead = static_cast<std::uint32_t>(static_cast<unsigned char>(extension[0]) - a) + k / (26 * 26);
  if (lead >= 26) return false;
  extension[0] = static_cast<char>(a + lead);
  extension[1] = static_cast<char>(a + k / 26 % 26);
  extension[2] = static_cast<char>(a + k % 26);
  return true;
}

// Follows the sections' next offsets through one segment, adding to tables_ and placed_, which run
// on from one segment to the next. Only "done" and "next" end it with kOk.
DiskImageResult E01Image::ReadSegment(const ByteSource& segment, std::uint32_t number, bool& last) noexcept {
  const DiskImageResult damaged = DiskImageResult::kDamaged;
  // Kept per segment, as a table places chunks in its own segment only; 0 means no sectors section
  // has come yet.
  std::uint64_t sectorsEnd = 0;  // the end of the last sectors section
  std::uint64_t at = kFileHeaderBytes;
  // Each section lies after the one before it, so a segment of F bytes
  // holds at most F / 76 of them.
  for (std::uint64_t walked = 0; walked <= segment.size / kDescriptorBytes; ++walked) {
    std::uint8_t bytes[kDescriptorBytes];
    if (!ReadWhole(segment, at, bytes, sizeof bytes)) {
      Reason() << "an E01 image whose segment " << number << " is cut short, at its section at " << at;
      return damaged;
    }
    const SectionDescriptor section = ImportDescriptor(RecordView<kDescriptorBytes>(bytes));
    if (!Adler(bytes, kDescriptorChecksumAt, section.checksum)) {
      Reason() << "an E01 image whose section at " << at << " of segment " << number << " is damaged";
      return damaged;
    }
    // Tested before next is checked below, since a final descriptor points at itself and would
    // fail that check.
    if (TypeIs(section.type, "done") || TypeIs(section.type, "next")) {
      last = TypeIs(section.type, "done");
      return DiskImageResult::kOk;
    }
    const std::uint64_t data = at + kDescriptorBytes;
    if ((TypeIs(section.type, "volume") || TypeIs(section.type, "disk")) && number == 1) {
      std::uint8_t volumeBytes[kVolumeBytes];
      if (section.size < kDescriptorBytes + kVolumeBytes || !ReadWhole(segment, data, volumeBytes, kVolumeBytes)) {
        return Fail(DiskImageResult::kRefused, "an E01 image of a volume section not read (SMART's or EnCase 1's)");
      }
      const Volume volume = ImportVolume(RecordView<kVolumeBytes>(volumeBytes));
      if (!Adler(volumeBytes, kVolumeChecksumAt, volume.checksum)) {
        return Fail(damaged, "an E01 image whose volume section is damaged");
      }
      if (volume.mediaType == kLogicalMedia) {
        return Fail(DiskImageResult::kRefused, "an E01 image of files copied one by one rather than a disk");
      }
      // Widened before multiplying, so that two large 32-bit fields cannot wrap into a size that
      // passes; 64 sectors of 512 bytes give 32,768. A zero field gives 0, which is no power of
      // two.
      chunkBytes_ = std::uint64_t{volume.sectorsPerChunk} * volume.bytesPerSector;
      sectorSize_ = volume.bytesPerSector;
      chunks_ = volume.chunkCount;
      if ((sectorSize_ != 512 && sectorSize_ != 4096) || !PowerOfTwo(chunkBytes_) || chunkBytes_ > kMostChunk) {
        return Fail(damaged, "an E01 image whose sectors or chunks are of a size not read");
      }
      // Dividing the limit keeps the multiplication below from overflowing: with 512-byte sectors,
      // at most 2^37 of them pass.
      if (volume.sectorCount > kMostVirtualSize / sectorSize_) return Fail(damaged, "an E01 image beyond 64 TiB");
      size_ = volume.sectorCount * sectorSize_;
      // Rounded up for a short last chunk: 100 sectors of 512 bytes are 51,200 bytes, so chunks of
      // 32,768 must number 2.
      if (chunks_ != (size_ + chunkBytes_ - 1) / chunkBytes_) {
        return Fail(damaged, "an E01 image whose chunks do not cover its sectors");
      }
      volumeFound_ = true;
    } else if (TypeIs(section.type, "sectors")) {
      // The section's size counts its descriptor too, so it is measured from at and not from data.
      if (!InsideFile(at, section.size, segment.size)) {
        Reason() << "the E01's segment " << number << " ends inside its data: the image is cut short";
        return damaged;
      }
      sectorsEnd = at + section.size;
    } else if (TypeIs(section.type, "table")) {
      std::uint8_t tableBytes[kTableHeaderBytes];
      if (!volumeFound_ || !ReadWhole(segment, data, tableBytes, sizeof tableBytes)) {
        return Fail(damaged, "an E01 image whose table comes before its volume, or is cut short");
      }
      const TableHeader table = ImportTableHeader(RecordView<kTableHeaderBytes>(tableBytes));
      if (!Adler(tableBytes, kTableChecksumAt, table.checksum))
        return Fail(damaged, "an E01 image whose table is damaged");
      // Each table holds at least one chunk, so firstChunk rises from table to table. It also
      // needs a sectors section before it, whose end bounds its last chunk. Only the room for the
      // entries is checked here, not their values.
      if (table.entryCount == 0 || table.entryCount > chunks_ - placed_ ||
          !InsideFile(data + kTableHeaderBytes, 4 * std::uint64_t{table.entryCount}, segment.size) || sectorsEnd == 0 ||
          table.baseOffset >= sectorsEnd) {
        return Fail(damaged, "an E01 image whose table does not fit its segment or its chunks");
      }
      if (tableCount_ == tables_.Count()) {
        tables_.Resize(2 * tableCount_);
        if (tables_.Storage() == nullptr) return Fail(DiskImageResult::kNoMemory, "no memory");
      }
      // The Table keeps the segment's source, so the files opened through files_ must stay open
      // while this image is read. Its first chunk is the count placed so far: after tables of 100
      // and 50 chunks, the next starts at 150.
      tables_.Storage()[tableCount_++] =
          Table{segment, placed_, table.entryCount, data + kTableHeaderBytes, table.baseOffset, sectorsEnd};
      placed_ += table.entryCount;
    }
    // The next offset must move forward, or a descriptor that points back would send the walk
    // round again.
    if (section.next <= at || section.next > segment.size) {
      Reason() << "an E01 image whose section at " << at << " of segment " << number << " points outside the segment";
      return damaged;
    }
    at = section.next;
  }
  return Fail(damaged, "an E01 image whose sections do not end");
}

// Finds the chunk's table by halving, then takes its start from its own entry and its length from
// where the next chunk starts, since entries record no length. A failed read gives false with no
// damage noted; entries that do not fit are noted as damage.
bool E01Image::ChunkAt(std::uint64_t chunk, const Table*& found, std::uint64_t& at, std::uint64_t& stored,
                       bool& compressed) noexcept {
  const Table* tables = tables_.Storage();
  std::uint64_t low = 0, high = tableCount_;
  // tables[low] starts at or before the chunk, and the tables from high on start after it. With
  // first chunks 0, 100 and 200, chunk 150 moves low to 1, then high to 2, and ends at table 1.
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (tables[middle].firstChunk <= chunk) {
      low = middle;
    } else {
      high = middle;
    }
  }
  const Table& table = tables[low];
  // Open made sure the tables place every chunk, in order.
  DPID2KEY_ASSERT(chunk >= table.firstChunk && chunk - table.firstChunk < table.count);
  const std::uint64_t index = chunk - table.firstChunk;
  std::uint8_t bytes[8];
  // The table's last chunk has no entry after it, so only 4 bytes are read and dataEnd closes it.
  const std::uint64_t entries = index + 1 < table.count ? 2 : 1;
  if (!ReadWhole(table.segment, table.entries + 4 * index, bytes, 4 * entries)) return false;
  const std::uint32_t entry = Le32(bytes);
  compressed = (entry & kCompressedChunk) != 0;
  // An entry of 0x80001000 is a compressed chunk at base + 0x1000; if the next is 0x3000, stored
  // is 0x2000 bytes.
  at = table.base + (entry & ~kCompressedChunk);
  const std::uint64_t end = entries == 2 ? table.base + (Le32(bytes + 4) & ~kCompressedChunk) : table.dataEnd;
  if (end <= at) return Damage("an E01 image whose table's chunks are out of order");
  stored = end - at;
  found = &table;
  if (!InsideFile(at, stored, table.segment.size)) return Damage(kCutShort);
  return true;
}

bool E01Image::ReadChunk(std::uint64_t chunk, std::uint64_t within, std::uint64_t piece, std::uint8_t* out) noexcept {
  const Table* table = nullptr;
  std::uint64_t at = 0, stored = 0;
  bool compressed = false;
  if (!ChunkAt(chunk, table, at, stored, compressed)) return false;
  if (compressed) {
    bool noMemory = false;
    if (compressed_.Read(chunk, within, piece, out, noMemory)) return true;
    // InflateChunk notes the damage it finds itself, and Damage keeps the first, so only a lack of
    // memory told through noMemory is added here.
    return noMemory ? Damage("no memory") : false;
  }
  // Its bytes, then their Adler-32: the chunk, less the disk's end for the last.
  if (stored < within + piece) return Damage("an E01 image whose chunk stored plain is shorter than a chunk");
  return ReadWhole(table->segment, at + within, out, piece);
}

// Called by compressed_ with the E01Image that Open gave it, to fill into with the inflated chunk.
// It looks the chunk up again because it is given only the number.
bool E01Image::InflateChunk(void* context, std::uint64_t chunk, std::uint8_t* into, std::uint64_t size) {
  E01Image& image = *static_cast<E01Image*>(context);
  const Table* table = nullptr;
  std::uint64_t at = 0, stored = 0;
  bool compressed = false;
  if (!image.ChunkAt(chunk, table, at, stored, compressed)) return false;
  if (!compressed) return image.Damage("an E01 image whose table changed while it was read");
  // The length comes from the tables, so it is bounded before it sizes a read: for chunks of 32
  // KiB, at most 64 KiB. The buffer below is sized for that bound at once, so later chunks fit it
  // too.
  if (stored > 2 * image.chunkBytes_)
    return image.Damage("an E01 image whose compressed chunk claims more bytes than two chunks");
  if (image.stored_.Count() < 2 * image.chunkBytes_) image.stored_.Resize(2 * image.chunkBytes_);
  std::uint8_t* bytes = image.stored_.Storage();
  if (bytes == nullptr) return image.Damage("no memory");
  if (!ReadWhole(table->segment, at, bytes, stored)) return false;
  const InflateResult inflated = Inflate(Compression::kZlib, bytes, stored, into, size);
  if (inflated == InflateResult::kNoMemory) return image.Damage("no memory");
  if (inflated != InflateResult::kOk) return image.Damage("an E01 image whose compressed chunk does not inflate");
  return true;
}
