// E01Image: the disk in an EnCase (EWF) image, a forensic copy: segment
// files NAME.E01, NAME.E02, ... beside each other, each a chain of
// sections; the volume section gives the disk's size and its chunks, and
// the table sections each chunk's place in its segment, stored plain or as
// a zlib stream. EnCase 2 to 7's layout, as ewfacquire writes it, is read;
// Ex01 (EWF2) and logical evidence files (L01) are named and refused.
//
// What it reads. Open: each segment's 13-byte header and its sections'
// 76-byte descriptors (a handful a segment), the volume section (1,052
// bytes) and each table's 24-byte header; nothing of the tables' entries.
// Every segment is opened at open, through the platform's seam
// (image_files.h), each once. A read of n bytes of the disk: for each chunk
// it touches, at most n / chunk size + 2, two table entries (8 bytes), and
// the n bytes of a chunk stored plain; of a compressed chunk, its stored
// bytes (at most two chunks) once, inflated into one chunk of an
// InflatedUnits cache (inflate.h). The tables are never read whole.
//
// Bounds: chunks of 512 bytes to 2 MiB, a power of two; at most
// IMAGE_MOST_FILES segments, numbered in order; tables whose entries add up
// to the volume's chunks, each inside its segment; a disk of at most 64 TiB.
// A chunk whose bytes lie past the end of its segment is damage found by
// the read ("the image is cut short"). The chunks' own checksums are not
// read: a plain chunk's Adler-32 would cost the whole chunk for a sector
// of it; a compressed one's stream carries its own, which zlib checks.
#ifndef DPID2KEY_DISK_IMAGES_E01_H
#define DPID2KEY_DISK_IMAGES_E01_H

#include <cstdint>

#include "base/buffer.h"
#include "disk/images/image_files.h"
#include "disk/images/image_layer.h"
#include "disk/images/inflate.h"

class E01Image : public ImageLayer {
 public:
  // Opens the E01 image whose first segment is `file`, file `fileId` of
  // `files` (null: a set of one segment). kOk: Disk() gives the disk.
  [[nodiscard]] DiskImageResult Open(const ByteSource& file, ImageFiles* files, std::uint32_t fileId,
                                     ImageWords words) noexcept;

  // The disk; valid while this object lives.
  ByteSource Disk() noexcept {
    return ByteSource{ReadLayerUnits<E01Image, &E01Image::chunkBytes_, &E01Image::ReadChunk>, this, size_};
  }

  // Compressed chunks inflated so far.
  std::uint64_t Inflated() const noexcept { return compressed_.Inflated(); }

  // One table section: the chunks it places.
  struct Table;

 private:
  // Walks the sections of segment `number`, `segment`: its tables, and
  // (in the first) the volume; `last` is set at its "done" section.
  DiskImageResult ReadSegment(const ByteSource& segment, std::uint32_t number, bool& last) noexcept;
  // The name of segment `number` beside the first, whose name is `first`.
  bool SegmentName(const char* first, std::uint32_t number, char (&name)[IMAGE_NAME_SIZE]) const noexcept;
  [[nodiscard]] bool ReadChunk(std::uint64_t chunk, std::uint64_t within, std::uint64_t piece,
                               std::uint8_t* out) noexcept;
  // Where chunk `chunk`'s stored bytes lie, and whether they are compressed.
  [[nodiscard]] bool ChunkAt(std::uint64_t chunk, const Table*& table, std::uint64_t& at, std::uint64_t& stored,
                             bool& compressed) noexcept;
  static bool InflateChunk(void* context, std::uint64_t chunk, std::uint8_t* into, std::uint64_t size);

  ImageFiles* files_ = nullptr;
  std::uint32_t fileId_ = 0;
  std::uint64_t chunkBytes_ = 0;
  std::uint64_t chunks_ = 0;
  Buffer<Table> tables_;
  std::uint64_t tableCount_ = 0;
  std::uint64_t placed_ = 0;  // the chunks the tables place so far
  bool volumeFound_ = false;
  InflatedUnits compressed_;
  ByteBuffer stored_;  // a compressed chunk's bytes, while it is inflated
};

#endif
