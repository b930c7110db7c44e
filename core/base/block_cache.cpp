// Whole blocks read once, in runs, into slots taken oldest first.
#include "base/block_cache.h"

#include <cstddef>
#include <cstring>

#include "base/checks.h"

bool BlockCache::Open(const ByteSource& below, std::uint32_t blockSize, std::uint64_t bytes) noexcept {
  slots_ = 0;
  if (below.read == nullptr || blockSize == 0 || (blockSize & (blockSize - 1)) != 0) return false;
  if (below.alignment > 1 && blockSize % below.alignment != 0) return false;
  const std::uint64_t slots = bytes / blockSize > 2 ? bytes / blockSize : 2;
  bytes_.Resize(slots * blockSize);
  held_.Resize(slots);
  if (bytes_.Storage() == nullptr || held_.Storage() == nullptr) return false;
  below_ = below;
  blockSize_ = blockSize;
  slots_ = slots;
  next_ = 0;
  return true;
}

ByteSource BlockCache::Source() noexcept { return ByteSource{Read, this, slots_ != 0 ? below_.size : 0}; }

std::uint64_t BlockCache::Find(std::uint64_t block) const noexcept {
  const std::uint64_t* held = held_.Storage();
  for (std::uint64_t slot = 0; slot < slots_; ++slot) {
    if (held[slot] == block + 1) return slot;
  }
  return slots_;
}

std::uint64_t BlockCache::BlockBytes(std::uint64_t block) const noexcept {
  const std::uint64_t at = block * blockSize_;
  return below_.size - at < blockSize_ ? below_.size - at : blockSize_;
}

bool BlockCache::ReadBelow(std::uint64_t block, std::uint64_t count, std::uint8_t* into) noexcept {
  const std::uint64_t at = block * blockSize_;
  const std::uint64_t left = below_.size - at;
  const std::uint64_t bytes = count * blockSize_ < left ? count * blockSize_ : left;
  ++reads_;
  bytesRead_ += bytes;
  const std::int64_t got = below_.Read(at, into, bytes);
  return got >= 0 && static_cast<std::uint64_t>(got) == bytes;
}

std::uint64_t BlockCache::Claim(std::uint64_t block, std::uint64_t count) noexcept {
  DPID2KEY_ASSERT(count >= 1 && count <= slots_);
  const std::uint64_t first = next_ + count <= slots_ ? next_ : 0;
  std::uint64_t* held = held_.Storage();
  for (std::uint64_t i = 0; i < count; ++i) held[first + i] = block + i + 1;
  next_ = (first + count) % slots_;
  return first;
}

std::int64_t BlockCache::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  BlockCache& cache = *static_cast<BlockCache*>(context);
  const std::uint64_t end = cache.below_.size;
  if (cache.slots_ == 0) return -1;
  if (offset >= end) return 0;
  if (size > end - offset) size = end - offset;
  const std::uint64_t blockSize = cache.blockSize_;
  std::uint8_t* const out = static_cast<std::uint8_t*>(into);
  std::uint8_t* const slotBytes = cache.bytes_.Storage();
  std::uint64_t* const held = cache.held_.Storage();
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    const std::uint64_t block = at / blockSize;
    const std::uint64_t within = at % blockSize;
    const std::uint64_t slot = cache.Find(block);
    if (slot != cache.slots_) {
      std::uint64_t piece = cache.BlockBytes(block) - within;
      if (piece > size - done) piece = size - done;
      std::memcpy(out + done, slotBytes + slot * blockSize + within, static_cast<std::size_t>(piece));
      done += piece;
      continue;
    }
    // The run of blocks from here that the request needs and none holds.
    const std::uint64_t last = (offset + size - 1) / blockSize;
    std::uint64_t run = 1;
    while (block + run <= last && cache.Find(block + run) == cache.slots_) ++run;
    if (within == 0 && run > cache.slots_) {
      // Too many for the slots: the blocks that the request wants whole go
      // straight to the caller, and the slots keep the last of them.
      const std::uint64_t runEnd = (block + run) * blockSize < end ? (block + run) * blockSize : end;
      const std::uint64_t whole = runEnd <= offset + size ? run : run - 1;
      if (!cache.ReadBelow(block, whole, out + done)) return -1;
      const std::uint64_t keep = whole < cache.slots_ ? whole : cache.slots_;
      const std::uint64_t first = cache.Claim(block + whole - keep, keep);
      const std::uint64_t kept = (whole - keep) * blockSize;
      std::uint64_t read = whole * blockSize;
      if (read > end - at) read = end - at;
      std::memcpy(slotBytes + first * blockSize, out + done + kept, static_cast<std::size_t>(read - kept));
      done += read < size - done ? read : size - done;
      continue;
    }
    const std::uint64_t count = run < cache.slots_ ? run : cache.slots_;
    const std::uint64_t first = cache.Claim(block, count);
    if (!cache.ReadBelow(block, count, slotBytes + first * blockSize)) {
      for (std::uint64_t i = 0; i < count; ++i) held[first + i] = 0;
      return -1;
    }
  }
  return static_cast<std::int64_t>(done);
}
