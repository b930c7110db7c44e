// BlockCache: the one place where reads are rounded to whole blocks, and
// the one small cache of recently read blocks, for a source that can only
// be read in blocks: a device read in its logical sectors, a volume whose
// sectors are decrypted one at a time, an image whose clusters are
// inflated. Over such a source it gives one that takes any read.
//
// What it reads: the whole blocks that hold the bytes asked for, and no
// others; a block it holds is never read again while it is held. The
// blocks missing from one request are read from below in as few reads as
// they allow: one for each run of neighbouring blocks that are not held.
// It holds at most BLOCK_CACHE_BYTES (or what its opener asks, or two
// blocks, where they are larger), and replaces the block read longest ago. Bounds: a read of n
// bytes reads at most n + 2 B - 2 bytes below (B the block size), in at
// most n / B + 2 reads, and copies each byte at most twice. A block of the
// source that ends short (its last) is held as far as it goes.
//
// A request larger than the cache goes straight into the caller's bytes,
// and the cache keeps its last blocks, so that a neighbouring small read
// finds them.
#ifndef DPID2KEY_BLOCK_CACHE_H
#define DPID2KEY_BLOCK_CACHE_H

#include <cstdint>

#include "base/buffer.h"
#include "base/byte_source.h"

// The most bytes a cache holds.
constexpr std::uint64_t BLOCK_CACHE_BYTES = 64 * 1024;

class BlockCache {
 public:
  BlockCache() noexcept = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Reads `below` in blocks of `blockSize` bytes: a power of two, and a
  // multiple of `below`'s alignment, holding at most `bytes` of them (two
  // blocks at the least). `below` must outlive the cache. False when
  // `blockSize` is not one, or there is no memory for the blocks: the cache
  // then reads nothing.
  [[nodiscard]] bool Open(const ByteSource& below, std::uint32_t blockSize,
                          std::uint64_t bytes = BLOCK_CACHE_BYTES) noexcept;

  // The source, of no alignment; valid while this object lives.
  ByteSource Source() noexcept;

  std::uint32_t BlockSize() const noexcept { return blockSize_; }

  // Reads made below so far, and the bytes they asked for.
  std::uint64_t Reads() const noexcept { return reads_; }
  std::uint64_t BytesRead() const noexcept { return bytesRead_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  // The slot that holds block `block`, or `slots_` when none does.
  std::uint64_t Find(std::uint64_t block) const noexcept;
  // Reads `count` blocks from `block` into `into`, in one read below;
  // false when it fails or ends short of their bytes.
  [[nodiscard]] bool ReadBelow(std::uint64_t block, std::uint64_t count, std::uint8_t* into) noexcept;
  // The bytes of block `block` that the source holds: B, or fewer for its last.
  std::uint64_t BlockBytes(std::uint64_t block) const noexcept;
  // Takes the `count` (at most slots_) blocks from `block` into neighbouring
  // slots, the oldest, and returns the first; their bytes are then read
  // into it.
  std::uint64_t Claim(std::uint64_t block, std::uint64_t count) noexcept;

  ByteSource below_;
  std::uint32_t blockSize_ = 0;
  std::uint64_t slots_ = 0;
  std::uint64_t next_ = 0;  // the slot to claim next: the oldest
  ByteBuffer bytes_;        // slots_ blocks, one after the other
  Buffer<std::uint64_t> held_;  // each slot's block number, plus one; 0 for none
  std::uint64_t reads_ = 0;
  std::uint64_t bytesRead_ = 0;
};

#endif
