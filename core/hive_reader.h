// HiveReader: reads one value out of a Windows registry hive file, touching
// only the records on the path from the root key to that value.
//
// The file is read through HiveFile, a seam that reads bytes at an offset,
// so that the same reader serves POSIX pread and Windows ReadFile; core does
// no I/O of its own. Nothing stored in the file is trusted: every offset,
// size and count is checked against what was read, the hive bins data size
// and the file's size before it is used, and the first thing that does not
// fit stops the reading with a reason. Records away from the path are never
// read, so damage or truncation elsewhere in the file does not matter.
//
// Bounded work: a key path has a fixed number of levels, a subkey list is a
// leaf (li, lf, lh) or one ri of leaves, and every loop runs over a count
// that was checked against its cell. No cell is followed twice on one level.
#ifndef DPID2KEY_HIVE_READER_H
#define DPID2KEY_HIVE_READER_H

#include <cstdint>

#include "buffer.h"

// Where a hive's bytes come from.
struct HiveFile {
  // Reads `size` bytes at `offset` into `into`. Returns how many were read,
  // fewer than `size` only at the end of the file; -1 when the file cannot
  // be read.
  std::int64_t (*read)(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  void* context;
  std::uint64_t size;  // the file's size in bytes
};

enum class HiveResult {
  kFound,
  kNotAHive,      // the file does not start as a hive does, or is a log
  kDamaged,       // a record on the path does not fit; Damage() says which
  kReadError,     // the file could not be read
  kNoMemory,
  kKeyMissing,    // the hive holds no such key
  kValueMissing,  // the key holds no such value
};

// A key node found on a path: its cell offset.
struct HiveKey {
  std::uint32_t cell = 0;
};

// The longest value the reader takes; larger ones are refused as damage.
constexpr std::uint64_t HIVE_MOST_VALUE_BYTES = 1024 * 1024;

class HiveReader {
 public:
  explicit HiveReader(const HiveFile& file) noexcept : file_(file) {}

  // Reads and checks the base block. Must come first, and succeed, before
  // the other calls.
  HiveResult Open() noexcept;

  // Whether the base block's sequence numbers differ: Windows did not finish
  // writing the hive, and its newest changes may be in the logs beside it.
  // The file is read as it stands.
  bool Dirty() const noexcept { return dirty_; }

  // Whether the base block's checksum is wrong; the hive is read all the same.
  bool ChecksumWrong() const noexcept { return checksumWrong_; }

  // Finds the key at `path`, names separated by "\", below the root key.
  // Names are ASCII and compared without regard to case.
  HiveResult FindKey(const char* path, HiveKey& key) noexcept;

  // Reads value `name` (ASCII, compared without regard to case) of `key`:
  // its type, and its bytes into `data` (sized by the Buffer rule, so a zero
  // follows them), with their number in `size`. Inline, plain and big data
  // are read; a value larger than HIVE_MOST_VALUE_BYTES is refused as damage.
  HiveResult ReadValue(HiveKey key, const char* name, std::uint32_t& type, ByteBuffer& data,
                       std::uint64_t& size) noexcept;

  // For kDamaged: what did not fit, in a few words. For kNotAHive: why the
  // file is not one.
  const char* Damage() const noexcept { return damage_; }

  // Bytes read from the file so far, through the seam.
  std::uint64_t BytesRead() const noexcept { return bytesRead_; }

 private:
  HiveResult ReadCell(std::uint32_t offset, ByteBuffer& record, std::uint64_t& size) noexcept;
  HiveResult FindSubkey(const ByteBuffer& parent, std::uint64_t parentSize, const char* name, std::uint64_t nameSize,
                        std::uint32_t& child) noexcept;
  HiveResult SearchLeaf(const ByteBuffer& leaf, std::uint64_t leafSize, const char* name, std::uint64_t nameSize,
                        bool useHints, std::uint32_t& child, bool& skipped) noexcept;
  HiveResult ReadData(const ByteBuffer& vk, std::uint64_t vkSize, ByteBuffer& data, std::uint64_t& size) noexcept;
  HiveResult Damaged(const char* what) noexcept;
  bool ReadAt(std::uint64_t offset, void* into, std::uint64_t size, HiveResult& failure) noexcept;

  HiveFile file_;
  std::uint32_t rootCell_ = 0;
  std::uint32_t binsSize_ = 0;
  std::uint32_t minorVersion_ = 0;
  bool dirty_ = false;
  bool checksumWrong_ = false;
  const char* damage_ = "";
  std::uint64_t bytesRead_ = 0;
};

#endif
