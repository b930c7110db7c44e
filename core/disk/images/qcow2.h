// Qcow2Image: a qcow2 image's virtual disk (QEMU, KVM, Proxmox), versions
// 2 and 3: a big-endian header, an L1 table of L2 tables, whose entries
// give each guest cluster's host cluster, or say it is zero, compressed
// (deflate or zstd), or not allocated (read from the backing file, if
// any, else zeros); extended L2 entries give the same for each of a
// cluster's 32 subclusters. The header's L1 is the current state: internal
// snapshots are not read.
//
// What it reads. Open: the header (at most 112 bytes), its extensions one
// at a time (8 bytes each, and the backing file's format, at most 16
// bytes), the backing file's name (at most 1023 bytes), all inside the
// first cluster, and nothing of the tables. A read of n bytes of the
// virtual disk: for each cluster it touches, at most n / cluster size + 2,
// one L1 entry (8 bytes) and one L2 entry (8 or 16), and the n bytes of
// the clusters stored plain; of a compressed cluster, its stored bytes (at
// most a cluster and a sector) once, inflated into one cluster of an
// InflatedUnits cache (inflate.h), then read from there while it is held.
// The tables are never read whole.
//
// Bounds: clusters of 512 bytes to 2 MiB; a size of at most 64 TiB; an L1
// table inside the file with an entry for every cluster's L2 table, of at
// most 32 MiB (QEMU's limit); every table and cluster cluster-aligned and
// inside the file, never at the header's cluster. A table or cluster past
// the end of the file is damage found by the read ("the image is cut
// short"). Refused and named: encryption (AES, LUKS), an external data
// file, unknown incompatible features, a compression type not known,
// qcow version 1.
#ifndef DPID2KEY_DISK_IMAGES_QCOW2_H
#define DPID2KEY_DISK_IMAGES_QCOW2_H

#include <cstdint>

#include "base/buffer.h"
#include "disk/images/image_layer.h"
#include "disk/images/inflate.h"

class Qcow2Image : public ImageLayer {
 public:
  // Opens the qcow2 image in `file`. kOk: Disk() gives the virtual disk;
  // with a backing file, Parent() names it.
  [[nodiscard]] DiskImageResult Open(const ByteSource& file, ImageWords words) noexcept;

  // The virtual disk; valid while this object lives.
  ByteSource Disk() noexcept {
    return ByteSource{ReadLayerUnits<Qcow2Image, &Qcow2Image::clusterSize_, &Qcow2Image::ReadCluster>, this, size_};
  }

  // Compressed clusters inflated so far.
  std::uint64_t Inflated() const noexcept { return compressed_.Inflated(); }

 private:
  // Reads the header's extensions from `at` to the end of the first cluster:
  // the backing file's format, an external data file's name; false with
  // the reason kept when one does not fit or is refused.
  DiskImageResult ReadExtensions(std::uint64_t at, std::uint64_t incompatible) noexcept;
  [[nodiscard]] bool ReadCluster(std::uint64_t cluster, std::uint64_t within, std::uint64_t piece,
                                 std::uint8_t* out) noexcept;
  // The L2 entry of `cluster` into `entry` (and `bitmap` for extended
  // ones); both 0 for a cluster whose L2 table is not allocated.
  [[nodiscard]] bool L2Entry(std::uint64_t cluster, std::uint64_t& entry, std::uint64_t& bitmap) noexcept;
  static bool InflateCluster(void* context, std::uint64_t cluster, std::uint8_t* into, std::uint64_t size);
  // Where a compressed cluster's bytes lie, from its L2 entry.
  void CompressedAt(std::uint64_t entry, std::uint64_t& at, std::uint64_t& stored) const noexcept;

  std::uint32_t clusterBits_ = 0;
  std::uint64_t clusterSize_ = 0;
  std::uint32_t version_ = 0;
  std::uint64_t l1Offset_ = 0;
  std::uint64_t l1Entries_ = 0;
  bool extendedL2_ = false;
  Compression compression_ = Compression::kDeflate;
  InflatedUnits compressed_;
  ByteBuffer stored_;  // a compressed cluster's stored bytes, while it is inflated
};

#endif
