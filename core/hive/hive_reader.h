// HiveReader: reads one value out of a Windows registry hive file, touching
// only the records on the path from the root key to that value.
//
// The file is read through ByteSource, the seam that reads bytes at an
// offset, so that the same reader serves POSIX pread, Windows ReadFile, a
// file on an NTFS volume and an overlay of a dirty hive's logs; core does no I/O of its own. Nothing
// stored in the file is trusted: every offset, size and count is checked
// against what was read, the hive bins data size and the file's size before
// it is used, and the first thing that does not fit gives the reason, with
// the offset of its cell. Records away from the path are never read, so
// damage or truncation elsewhere in the file does not matter.
//
// Bounded work, whatever the lists in the file say. A key path has a fixed
// number of levels, and a subkey list is a leaf (li, lf, lh) or one ri of
// leaves, never deeper. On each level FindKey follows the key's subkey
// list, that list's leaves and the keys they name, each cell at most once:
// an entry that names a cell already followed on the level is damage, and
// is skipped without a read. Entries whose hint or hash rules them out are
// kept, and followed only when no entry that fits is the key. A cell
// followed on a level above (a key whose subkey list is its parent's, a
// list that names its own key) is followed again, since the key looked for
// can still be there, and is damage if it is not. The cells a level follows
// must fit side by side in the hive bins that the file holds, as those of a
// sound hive always do: cells whose sizes add up to more lie over one
// another, and are damage that ends the level. ReadValue follows the key
// node, its values list, each value record that list names at most once
// (these too must fit side by side), and the value's data: one cell, or a
// big data record, its segment list and each segment once, at most 65 for
// HIVE_MOST_VALUE_BYTES. Of a key node or value record only its fixed
// fields and the name looked for are read, of a subkey list at most what
// 65,535 entries need, of a values list or a segment list what its count
// needs, of data what its size says; never the rest of a cell that claims
// to be larger.
//
// So, with B the bytes of hive bins that the file holds (the smaller of the
// base block's bins size and the bytes that exist less 4096: for a file,
// its size; for a hive recovered from its logs, its size less the holes a
// log's claim leaves) and every cell at least 8 bytes: FindKey of a path of
// n names reads at most
// 1 + n * (B / 8 + 1) cells and 80 + n * (B + 4) bytes; ReadValue at most
// B / 8 + 70 cells and 5 * B + 344 bytes; Open 4100 bytes. Their memory
// grows only with the cells and entries followed.
#ifndef DPID2KEY_HIVE_READER_H
#define DPID2KEY_HIVE_READER_H

#include <cstdint>

#include "base/buffer.h"
#include "base/byte_source.h"

enum class [[nodiscard]] HiveResult;
enum class HiveResult {
  kFound,
  kNotAHive,   // the file does not start as a hive does, or is a log; Reason() says which
  kDamaged,    // a record on the path does not fit; Reason() says which, and where
  kReadError,  // the file could not be read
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

// Room for a reason, with its terminating zero.
constexpr std::uint64_t HIVE_REASON_SIZE = 128;

class HiveReader {
 public:
  // Where a key node or value record keeps its name (hive_reader.cpp).
  struct NamedRecord;

  explicit HiveReader(const ByteSource& file) noexcept : file_(file) {}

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
  // are read, big data whatever the hive's minor version where its records
  // are sound; a value larger than HIVE_MOST_VALUE_BYTES is refused as damage.
  HiveResult ReadValue(HiveKey key, const char* name, std::uint32_t& type, ByteBuffer& data,
                       std::uint64_t& size) noexcept;

  // Why the last call did not give kFound, in a few words: for kDamaged
  // what did not fit and the offset of its cell ("... at cell 0x1a20"), for
  // kNotAHive why the file is not one, for kReadError that the file cannot
  // be read. Empty when there is nothing to say.
  const char* Reason() const noexcept { return reason_; }

  // Bytes read from the file so far, through the seam.
  std::uint64_t BytesRead() const noexcept { return bytesRead_; }

  // Cells read so far: a measure of the work done, whatever their sizes.
  std::uint64_t CellsRead() const noexcept { return cellsRead_; }

 private:
  class Cell;
  class CellSet;
  struct Name;
  struct Level;

  // Reads the cell at `offset` and the first `wanted` bytes of its record.
  // With `room`, the cell's size is taken from it first: a cell larger
  // than what is left is damage, and leaves no room for another.
  HiveResult ReadCell(std::uint32_t offset, std::uint64_t wanted, Cell& cell, std::uint64_t* room = nullptr) noexcept;
  // ReadCell of a key node at `offset`; a record of another kind is damage
  // `notAKey`.
  HiveResult ReadKeyNode(std::uint32_t offset, const char* notAKey, Cell& node) noexcept;
  // ReadCell of a list of `count` cell offsets at `offset`; a cell too small
  // for them is damage `tooFew`.
  HiveResult ReadOffsets(std::uint32_t offset, std::uint64_t count, const char* tooFew, Cell& list) noexcept;
  // The bytes of hive bins that the file holds: what cells that do not lie
  // over one another add up to at most.
  std::uint64_t Room() const noexcept;
  // Marks `cell` as followed on `level`. kFound: it is to be read, as it
  // is when a level above followed it (which is damage `above`, where
  // `list` names it); kDamaged: this level followed it already (damage
  // `twice`); or kNoMemory.
  HiveResult Follow(std::uint32_t cell, Level& level, const char* twice, const char* above,
                    std::uint32_t list) noexcept;
  HiveResult FindSubkey(const Cell& parent, Level& level, Cell& child) noexcept;
  HiveResult SearchLeaf(const Cell& leaf, Level& level, Cell& child) noexcept;
  // Follows the record at `offset`, which `list` names, on `level`: kFound
  // with it in `found` when it is of `layout`'s kind and carries the
  // level's name, kKeyMissing when it carries another.
  HiveResult FollowNamed(std::uint32_t offset, std::uint32_t list, const NamedRecord& layout, Level& level,
                         Cell& found) noexcept;
  HiveResult ReadCellData(Cell& cell, std::uint64_t wanted, ByteBuffer& data, std::uint64_t& size) noexcept;
  HiveResult ReadBigData(const Cell& db, std::uint64_t wanted, ByteBuffer& data, std::uint64_t& size) noexcept;
  // Keeps `what`, at `cell` (kNone: none), as the reason, unless one is
  // kept already: the first thing that did not fit is the one to report.
  void NoteDamage(const char* what, std::uint32_t cell) noexcept;
  // NoteDamage, then kDamaged.
  HiveResult Damaged(const char* what, std::uint32_t cell) noexcept;
  // Gives `result`, with `why` as the reason.
  HiveResult Fail(HiveResult result, const char* why) noexcept;
  [[nodiscard]] bool ReadAt(std::uint64_t offset, void* into, std::uint64_t size, HiveResult& failure) noexcept;

  ByteSource file_;
  std::uint32_t rootCell_ = 0;
  std::uint32_t binsSize_ = 0;
  std::uint32_t minorVersion_ = 0;
  bool dirty_ = false;
  bool checksumWrong_ = false;
  char reason_[HIVE_REASON_SIZE] = {};
  std::uint64_t bytesRead_ = 0;
  std::uint64_t cellsRead_ = 0;
};

#endif
