// NtfsVolume: reads files out of an NTFS volume's bytes, read-only and
// lazily: the boot sector, the MFT records and index blocks on the path to a
// file, and of a file only the clusters asked for.
//
// The volume is read through a ByteSource (a partition of a disk, an
// image), so core does no I/O of its own; nothing the volume holds is
// trusted. The boot sector's geometry must be sane (bytes per sector a
// power of two from 256 to 4096; a cluster of a power of two sectors, at
// most 2 MiB; MFT records and index blocks of a power of two from 512 to
// 65,536 bytes), and every run of every file must lie inside the volume.
// Each MFT record and index block is checked against its update sequence
// (a torn one is damage) and its own number. The MFT is found through the
// runs of record 0's $DATA, with the mirror's record 0 when record 0 is
// damaged; a file whose attributes spill into other records is read
// through its $ATTRIBUTE_LIST (the MFT's own too, whose extension records
// must lie in the part of the MFT that the extents before them map). Names
// are compared through the volume's own $UpCase table, and a folder is
// looked up by descending its $I30 index's B+ tree from $INDEX_ROOT through
// $INDEX_ALLOCATION, never by a scan. A file's data is its unnamed $DATA:
// resident, or its runs (sparse runs and bytes past the initialized size
// read as zeros). Compressed and encrypted data are refused with their
// reason, as are runs that overlap one another.
//
// Bounded work, whatever the volume claims. Let R be the record size, B
// an index block's size (each at most 65,536), L = NTFS_MOST_LIST_BYTES
// the longest attribute list taken and E = L / 32 the most entries it
// holds (each at least 32 bytes), A the source's alignment. A file's
// attribute is gathered from its base record, its attribute list (at most
// L bytes) and one record per list entry that names an extent of it: at
// most E records and L bytes besides the base record. So:
//   Open reads the boot sector, record 0 and its extension records, once
//   more from the mirror when record 0's copy will not serve, $UpCase's
//   record and the root's: at most 4 + 3E records and
//   512 + (4 + 3E) R + 3L bytes. Of $UpCase's data it reads nothing yet:
//   its pages of 4096 bytes are read when a name needs them, each at most
//   once, 128 KiB in the volume's life.
//   Find reads the folder's record, its $INDEX_ROOT and $INDEX_ALLOCATION
//   and the entry's record: at most 2 + 2E records, and at most
//   NTFS_MOST_INDEX_DEPTH index blocks, each at most once (a descent that
//   comes back to a block is damage); so at most (2 + 2E) R + 2L + 32 B
//   bytes. Each node's entries are walked once, each at least 16 bytes.
//   OpenFile reads at most 1 + E records and L + (1 + E) R bytes.
//   A read of n bytes of an opened file reads at most n bytes of the
//   volume's runs it covers, nothing of its sparse runs or past its
//   initialized size.
// Every read of n bytes from the source asks for at most n + 2A - 2. Memory:
// the runs of the attributes gathered (each run at least two bytes of a
// record), a few records of R, one index block of B, the attribute list,
// the 64 KiB block buffer, and $UpCase's table of 128 KiB once a name needs
// it. No file may claim more bytes than its volume holds.
//
// Alignment: the source's alignment must be a power of two of at most
// 65,536, and its size a multiple of it (as a device's is). Reads at
// aligned offsets of aligned sizes go straight to the source; the others
// ask it for the whole aligned blocks around them, through a buffer of
// 64 KiB, and copy out the bytes asked for. Memory alignment is the
// source's own affair.
#ifndef DPID2KEY_NTFS_VOLUME_H
#define DPID2KEY_NTFS_VOLUME_H

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "base/byte_source.h"

enum class NtfsResult {
  kOk,
  kNotNtfs,    // no NTFS boot sector
  kNotFound,   // no such entry in the folder, or not a folder
  kDamaged,    // a structure on the path does not fit; Reason() says which
  kReadError,  // the source could not be read
  kNoMemory,
  kCompressed,  // the file's data is compressed (NTFS compression)
  kEncrypted,   // the file's data is encrypted (EFS)
};

// The longest attribute list the reader takes (Windows keeps them far
// smaller); a longer one is damage.
constexpr std::uint64_t NTFS_MOST_LIST_BYTES = 256 * 1024;

// The most levels of index blocks a lookup descends: a balanced tree of
// this depth holds more names than any MFT has records.
constexpr unsigned NTFS_MOST_INDEX_DEPTH = 32;

// The longest name NTFS holds, in UTF-16 code units.
constexpr std::size_t NTFS_MOST_NAME = 255;

// Room for a reason, with its terminating zero.
constexpr std::size_t NTFS_REASON_SIZE = 160;

// A file on the volume: its MFT record and the sequence number the
// reference to it carries (0: not checked).
struct NtfsReference {
  std::uint64_t record = 0;
  std::uint16_t sequence = 0;
};

// The root folder's record.
constexpr NtfsReference NTFS_ROOT{5, 0};

// What Find found: the entry's file and its name as the folder's index
// holds it.
struct NtfsEntry {
  NtfsReference reference;
  bool folder = false;
  std::uint16_t name[NTFS_MOST_NAME] = {};
  std::size_t nameLength = 0;
};

// One run of a file: `length` clusters from VCN `vcn` at LCN `lcn`, or
// sparse.
struct NtfsRun {
  std::uint64_t vcn;
  std::uint64_t lcn;
  std::uint64_t length;
  bool sparse;
};

// An attribute's value: its bytes when resident, else its runs.
struct NtfsStream {
  bool resident = false;
  ByteBuffer bytes;      // resident: the value
  Buffer<NtfsRun> runs;  // non-resident: in VCN order, without gaps
  std::uint64_t runCount = 0;
  std::uint64_t nextVcn = 0;  // the first VCN no run maps yet
  std::uint64_t size = 0;
  std::uint64_t initialized = 0;  // bytes from here to `size` read as zeros
  std::uint16_t flags = 0;        // the attribute's flags (compression, encryption, sparse)
};

class NtfsVolume;
struct NtfsAttribute;  // an attribute's header (ntfs_volume.cpp)

// The data of a file opened on a volume, read through its runs; it reads
// through the volume, which must outlive it.
class NtfsFile {
 public:
  NtfsFile() noexcept = default;
  NtfsFile(const NtfsFile&) = delete;
  NtfsFile& operator=(const NtfsFile&) = delete;

  // The file's bytes as a source of alignment 1: each read reads only the
  // clusters it covers. Valid while this file and its volume live.
  ByteSource Source() noexcept;

  std::uint64_t Size() const noexcept { return stream_.size; }

 private:
  friend class NtfsVolume;
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);

  NtfsVolume* volume_ = nullptr;
  NtfsStream stream_;
};

class NtfsVolume {
 public:
  explicit NtfsVolume(const ByteSource& source) noexcept : source_(source) {}
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;

  // Reads the boot sector, the MFT's runs and $UpCase's runs. Must come
  // first, and succeed, before the other calls. kNotNtfs when the source
  // does not start with an NTFS boot sector; kDamaged when it does but its
  // geometry or MFT cannot be used.
  [[nodiscard]] NtfsResult Open() noexcept;

  // Looks up `name` (`length` UTF-16 units) in the folder `folder`,
  // compared through the volume's $UpCase, whatever namespace the index
  // entry is of (a Win32 name is found beside its DOS name). kNotFound when
  // there is none, or `folder` is no folder.
  [[nodiscard]] NtfsResult Find(NtfsReference folder, const std::uint16_t* name, std::size_t length,
                                NtfsEntry& entry) noexcept;

  // Opens the unnamed data of the file `file` for reading.
  [[nodiscard]] NtfsResult OpenFile(NtfsReference file, NtfsFile& data) noexcept;

  // Why the last call did not give kOk, in a few words with the record or
  // cluster where it was found. Empty when there is nothing to say.
  const char* Reason() const noexcept { return reason_; }

  // Bytes read from the source so far, MFT records read (each check of a
  // record's update sequence), and index blocks read.
  std::uint64_t BytesRead() const noexcept { return bytesRead_; }
  std::uint64_t RecordsRead() const noexcept { return recordsRead_; }
  std::uint64_t IndexBlocksRead() const noexcept { return indexBlocksRead_; }

 private:
  friend class NtfsFile;
  struct Record;

  // Gives `result`, with `before`, `number` and `after` as the reason.
  NtfsResult Fail(NtfsResult result, const char* before, std::uint64_t number, const char* after = "") noexcept;
  NtfsResult Damage(const char* before, std::uint64_t number, const char* after = "") noexcept {
    return Fail(NtfsResult::kDamaged, before, number, after);
  }
  // `size` bytes at byte `offset` of the volume, in whole aligned blocks.
  NtfsResult ReadVolume(std::uint64_t offset, void* into, std::uint64_t size) noexcept;
  // `size` bytes at `offset` of `stream`'s value.
  NtfsResult ReadStream(const NtfsStream& stream, std::uint64_t offset, void* into, std::uint64_t size) noexcept;
  NtfsResult ReadRecord(std::uint64_t number, Record& record) noexcept;
  // Checks the update sequence of the `size` bytes at `bytes` (a record or
  // an index block, named by `what` and `number`) and puts back the bytes
  // it stands for.
  NtfsResult ApplyFixups(std::uint8_t* bytes, std::uint64_t size, const char* what, std::uint64_t number) noexcept;
  // The header of the record `number` whose checked bytes `record` holds.
  NtfsResult ParseRecord(std::uint64_t number, Record& record) noexcept;
  // Record 0 of the copy of the MFT's start at `lcn`, read whole.
  NtfsResult ReadFirstRecord(std::uint64_t lcn, Record& record) noexcept;
  // The MFT's data, from its record 0 at `lcn`.
  NtfsResult LoadMft(std::uint64_t lcn) noexcept;
  // Reads the base record `reference` names, in use and of its sequence.
  NtfsResult ReadFile(NtfsReference reference, Record& record) noexcept;
  // Gathers the attribute of `type` and `name` of the file whose base
  // record is `base` into `stream`. kNotFound when it has none.
  NtfsResult Gather(const Record& base, std::uint32_t type, const std::uint16_t* name, std::size_t nameLength,
                    NtfsStream& stream) noexcept;
  NtfsResult AddExtent(const Record& record, const NtfsAttribute& attribute, NtfsStream& stream) noexcept;
  // The checks of a gathered non-resident `stream` of record `number`.
  NtfsResult Finish(NtfsStream& stream, std::uint64_t number) noexcept;
  NtfsResult CheckOverlap(const NtfsStream& stream, std::uint64_t record) noexcept;
  // Walks the entries of one index node (`size` bytes at `node`) of the
  // folder `folder` for `name`: `found` with it in `entry`, else whether to
  // `descend` into the subnode at `vcn`.
  NtfsResult SearchNode(const std::uint8_t* node, std::uint64_t size, std::uint64_t folder, const std::uint16_t* name,
                        std::size_t length, NtfsEntry& entry, bool& found, bool& descend, std::uint64_t& vcn) noexcept;
  // The up-case of `unit`; a page that cannot be read sets `upcaseFailure_`.
  std::uint16_t UpCase(std::uint16_t unit) noexcept;

  ByteSource source_;
  std::uint64_t volumeBytes_ = 0;
  std::uint32_t sectorSize_ = 0;
  std::uint64_t clusterSize_ = 0;
  std::uint64_t clusters_ = 0;
  std::uint32_t recordSize_ = 0;
  std::uint32_t indexBlockSize_ = 0;
  std::uint64_t mirrorLcn_ = 0;
  NtfsStream mft_;
  NtfsStream upcase_;
  ByteBuffer upcaseTable_;
  std::uint32_t upcasePages_ = 0;  // a bit for each page of 2048 units read
  NtfsResult upcaseFailure_ = NtfsResult::kOk;
  ByteBuffer bounce_;
  ByteBuffer cached_;  // the last record read, checked, and its number
  std::uint64_t cachedNumber_ = ~std::uint64_t{0};
  char reason_[NTFS_REASON_SIZE] = {};
  std::uint64_t bytesRead_ = 0;
  std::uint64_t recordsRead_ = 0;
  std::uint64_t indexBlocksRead_ = 0;
};

#endif
