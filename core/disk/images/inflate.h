// Inflate: one compressed cluster of a disk image made whole again, by
// Debian's zlib (and libzstd, for qcow2's zstd), into a caller's cluster
// and never a byte past it: what a compressed unit claims to hold cannot
// make the reader write or hold more than one unit.
#ifndef DPID2KEY_DISK_IMAGES_INFLATE_H
#define DPID2KEY_DISK_IMAGES_INFLATE_H

#include <cstddef>
#include <cstdint>

#include "base/block_cache.h"
#include "base/byte_source.h"

enum class Compression : std::uint8_t {
  kZlib,     // a zlib stream (header, deflate, Adler-32): VMDK's grains, E01's chunks
  kDeflate,  // raw deflate, no header: qcow2's clusters
  kZstd,     // zstd frames: qcow2's clusters of compression type 1
};

enum class [[nodiscard]] InflateResult;
enum class InflateResult {
  kOk,
  kDamaged,  // not such a stream, or one that gives fewer bytes than asked
  kNoMemory,
};

// Inflates the `inSize` bytes at `in` into exactly the `outSize` bytes at
// `out`: the stream is read until they are out, and what it holds beyond
// them is never written (a qcow2 cluster's stream may run on into the next
// one's sectors); fewer is damage.
InflateResult Inflate(Compression kind, const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                      std::size_t outSize) noexcept;

// InflatedUnits: an image's compressed units (qcow2's clusters, VMDK's
// grains, E01's chunks) as the seam keeps them: a source of whole units
// (its alignment), each inflated by its layer when it is read, under a
// BlockCache, which holds the last ones inflated. So a unit read in many
// small pieces is inflated once while it is held; the cache holds
// INFLATED_UNITS_BYTES of units, or two where they are larger.
//
// Why more than the seam's other caches: a volume's lookups come back to the
// clusters of its file records between the index blocks they lead to, and
// each return to a cluster no longer held inflates it again. On the
// benchmark's disk (bench/disk_cost.py), 64 KiB clusters: 17 inflated with
// two held, 11 (each once, of 11 asked for) with sixteen.
constexpr std::uint64_t INFLATED_UNITS_BYTES = 1024 * 1024;

class InflatedUnits {
 public:
  // Inflates unit `unit` whole into the `size` bytes at `into` (the unit's
  // size, less for the disk's last): false when it cannot, the layer
  // keeping why.
  using InflateUnit = bool (*)(void* context, std::uint64_t unit, std::uint8_t* into, std::uint64_t size);

  // Units of `unitSize` bytes (a power of two) of a disk of `diskSize`
  // bytes, inflated by `inflate` with `context`. Nothing is held yet.
  void Set(std::uint64_t unitSize, std::uint64_t diskSize, InflateUnit inflate, void* context) noexcept;

  // Reads `piece` bytes from `within` of unit `unit`, inflating it unless
  // it is held: false when it cannot be, or there is no memory for the
  // cache (`noMemory` then set).
  [[nodiscard]] bool Read(std::uint64_t unit, std::uint64_t within, std::uint64_t piece, std::uint8_t* out,
                          bool& noMemory) noexcept;

  // Units inflated so far.
  std::uint64_t Inflated() const noexcept { return inflated_; }

 private:
  static std::int64_t ReadWholeUnits(void* context, std::uint64_t offset, void* into, std::uint64_t size);

  std::uint64_t unitSize_ = 0;
  std::uint64_t diskSize_ = 0;
  InflateUnit inflate_ = nullptr;
  void* context_ = nullptr;
  ByteSource units_;
  BlockCache cache_;
  bool opened_ = false;
  std::uint64_t inflated_ = 0;
};

#endif
