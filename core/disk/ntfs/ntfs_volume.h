// NtfsVolume: reads files out of an NTFS volume's bytes, read-only and
// lazily: the boot sector, the MFT records and index blocks on the path to a
// file, and of a file only the clusters asked for, with the extension
// records that map them.
//
// The volume is read through a ByteSource (a partition of a disk, an
// image) that takes reads of any offset and size: a source that gives only
// whole blocks is read through a BlockCache (base/block_cache.h), the one
// place where reads are rounded to blocks and recently read blocks are
// kept. The volume keeps no blocks of its own: each of its reads asks the
// source for exactly the bytes it needs. Core does no I/O of its own;
// nothing the volume holds is trusted. Every field is read by name through
// a checked view (ntfs_volume.cpp holds the layouts). The boot sector's
// geometry must be sane (bytes per sector a power of two from 256 to 4096;
// a cluster of a power of two sectors, at most 2 MiB; MFT records and index
// blocks of a power of two from 512 to 65,536 bytes), and every run of
// every file must lie inside the volume. Each MFT record and index block is
// checked against its update sequence (a torn one is damage) and its own
// number. The MFT is found through the runs of record 0's $DATA, with the
// mirror's record 0 when record 0 is damaged; a file whose attributes
// spill into other records is read through its $ATTRIBUTE_LIST (the MFT's
// own too, whose extension records must lie in the part of the MFT that the
// extents brought in before them map). Names are compared through the volume's
// own $UpCase table, and a folder is looked up by descending its $I30
// index's B+ tree from $INDEX_ROOT through $INDEX_ALLOCATION, never by a
// scan. A file's data is its unnamed $DATA: resident, or its runs (sparse
// runs and bytes past the initialized size read as zeros). Compressed and
// encrypted data are refused with their reason, as are runs that overlap
// the runs read before them.
//
// An attribute named by an attribute list is brought in lazily: the list
// says which record holds the extent that maps each range of VCNs, and an
// extension record is read only when a read needs a cluster of an extent it
// holds (the one that starts at VCN 0, which gives the attribute's size, at
// once). Reading one brings in every extent of the attribute it holds, so
// each is read at most once for an attribute, however the list's entries
// rotate through its records.
//
// Bounded work, whatever the volume claims. Let R be the record size, B
// an index block's size (each at most 65,536), L = NTFS_MOST_LIST_BYTES
// the longest attribute list taken, E = L / 32 the most entries it holds
// (each at least 32 bytes), and so at most E extension records named for
// one attribute. Gathering an attribute reads its base record's attribute
// list (at most L bytes, once for all the attributes a call gathers of that
// record) and the record that holds its first extent; the others are read
// as reads need them, each at most once for the attribute. So:
//   Open reads the boot sector, record 0, its list and every extension
//   record it names for the MFT's data, once more from the mirror when
//   record 0's copy will not serve, then $UpCase's record and its first
//   extent's: at most 2 (1 + E) + 2 records and 512 + (2 (1 + E) + 2) R +
//   3L bytes. Of $UpCase's data it reads nothing yet: its pages of
//   NTFS_UPCASE_PAGE bytes are read when a name needs them, each at most
//   once, 128 KiB and E records in the volume's life.
//   Find reads the folder's record, its list once, the record of
//   $INDEX_ROOT and those of the extents of $INDEX_ALLOCATION that the
//   descent needs (at most E), and at most NTFS_MOST_INDEX_DEPTH index
//   blocks, each at most once (a descent that comes back to a block is
//   damage), and of a block only the strides of 512 bytes that its header
//   and its entries lie in: so at most 2 + E records and (2 + E) R + L +
//   32 B bytes. Each node's entries are walked once, each at least 16
//   bytes. The entry's own record is not read: whether it is a folder is
//   the index's to say, as Linux's readers take it.
//   OpenFile reads the file's record, its list and its first extent's
//   record: at most 2 records and 2R + L bytes.
//   A read of n bytes of an opened file reads at most n bytes of the
//   volume's runs it covers, nothing of its sparse runs or past its
//   initialized size, and the extension records that map them that were
//   not read before: at most E records in the file's life.
// The runs an extension record brings in are merged, by LCN, with those
// brought in before: a step for each run held, so at most E steps a run.
// Memory: the runs of the extents brought in, twice (each run at least two
// bytes of a record read), the extents an attribute list names (at most E
// an attribute), a few records of R, one index block of B, the attribute
// list, and $UpCase's table of 128 KiB once a name needs it. No file may
// claim more bytes than its volume holds.
#ifndef DPID2KEY_NTFS_VOLUME_H
#define DPID2KEY_NTFS_VOLUME_H

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "base/byte_source.h"

// (Declared first, then defined: clang-format mangles an enum with an attribute.)
enum class [[nodiscard]] NtfsResult;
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

// The part of $UpCase read at a time: the table of the first 256 UTF-16
// units (ASCII and Latin-1, all that Windows' own names need) is one page.
constexpr std::uint64_t NTFS_UPCASE_PAGE = 512;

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

// What Find found: the entry's file, whether it is a folder and its name,
// as the folder's index holds them.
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

// One extent of a non-resident attribute: the VCNs from `vcn` (to the next
// extent's) that record `record` holds as its attribute `id`, and, once that
// record has been read, where its runs lie in the stream's.
struct NtfsExtent {
  std::uint64_t vcn;
  std::uint64_t record;
  std::uint16_t id;
  bool loaded;
  std::uint64_t firstRun;
  std::uint64_t runCount;
};

// An attribute's value: its bytes when resident, else its extents and the
// runs of those brought in so far.
struct NtfsStream {
  bool resident = false;
  ByteBuffer bytes;  // resident: the value
  // Which attribute of which file: its type, its name (static storage, or
  // null for none) and its base record.
  std::uint32_t type = 0;
  const std::uint16_t* name = nullptr;
  std::size_t nameLength = 0;
  std::uint64_t base = 0;
  Buffer<NtfsExtent> extents;  // in VCN order, the first at VCN 0
  std::uint64_t extentCount = 0;
  Buffer<NtfsRun> runs;  // each extent's, one after the other as they were brought in
  std::uint64_t runCount = 0;
  Buffer<NtfsRun> byLcn;  // the runs brought in that are not sparse, by LCN
  std::uint64_t byLcnCount = 0;
  std::uint64_t size = 0;
  std::uint64_t initialized = 0;  // bytes from here to `size` read as zeros
  std::uint16_t flags = 0;        // the attribute's flags (compression, encryption, sparse)
  bool lazy = true;               // whether a read may bring in an extent (not while the MFT is gathered)
};

class ByteReader;
class NtfsVolume;

// The data of a file opened on a volume, read through its runs; it reads
// through the volume, which must outlive it.
class NtfsFile {
 public:
  NtfsFile() noexcept = default;
  NtfsFile(const NtfsFile&) = delete;
  NtfsFile& operator=(const NtfsFile&) = delete;

  // The file's bytes as a source of no alignment: each read reads only the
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

  // Reads the boot sector, the MFT's runs and $UpCase's first extent. Must
  // come first, and succeed, before the other calls; the root is read by
  // the first Find in it (a root that is no folder is damage). kNotNtfs when the
  // source does not start with an NTFS boot sector; kDamaged when it does
  // but its geometry or MFT cannot be used; kReadError, without a read,
  // when the source takes only aligned reads.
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

  // MFT records read so far (each check of a record's update sequence),
  // and index blocks read.
  std::uint64_t RecordsRead() const noexcept { return recordsRead_; }
  std::uint64_t IndexBlocksRead() const noexcept { return indexBlocksRead_; }

 private:
  friend class NtfsFile;
  struct Record;
  struct Attribute;
  struct List;

  // Gives `result`, with `before`, `number` and `after` as the reason.
  NtfsResult Fail(NtfsResult result, const char* before, std::uint64_t number, const char* after = "") noexcept;
  NtfsResult Damage(const char* before, std::uint64_t number, const char* after = "") noexcept {
    return Fail(NtfsResult::kDamaged, before, number, after);
  }
  // `size` bytes at byte `offset` of the volume.
  [[nodiscard]] NtfsResult ReadVolume(std::uint64_t offset, void* into, std::uint64_t size) noexcept;
  // `size` bytes at `offset` of `stream`'s value, bringing in the extents
  // that map them.
  [[nodiscard]] NtfsResult ReadStream(NtfsStream& stream, std::uint64_t offset, void* into,
                                      std::uint64_t size) noexcept;
  // The run of `stream` that maps `vcn`, its extent brought in first.
  [[nodiscard]] NtfsResult Locate(NtfsStream& stream, std::uint64_t vcn, const NtfsRun*& run) noexcept;
  [[nodiscard]] NtfsResult ReadRecord(std::uint64_t number, Record& record) noexcept;
  // Checks the update sequence of the `size` bytes at `bytes` (a record or
  // an index block, named by `what` and `number`), of which the first
  // `held` (whole strides) were read, and puts back the bytes it stands
  // for in those.
  [[nodiscard]] NtfsResult ApplyFixups(std::uint8_t* bytes, std::uint64_t size, std::uint64_t held, const char* what,
                                       std::uint64_t number) noexcept;
  // The header of the record `number` whose bytes `record` holds: its
  // signature, update sequence and fields.
  [[nodiscard]] NtfsResult CheckRecord(std::uint64_t number, Record& record) noexcept;
  // Record 0 of the copy of the MFT's start at `lcn`, read whole.
  [[nodiscard]] NtfsResult ReadFirstRecord(std::uint64_t lcn, Record& record) noexcept;
  // The MFT's data, from its record 0 at `lcn`.
  [[nodiscard]] NtfsResult LoadMft(std::uint64_t lcn) noexcept;
  // Reads the base record `reference` names, in use and of its sequence.
  [[nodiscard]] NtfsResult ReadFile(NtfsReference reference, Record& record) noexcept;
  // Reads `base`'s attribute list into `list`, unless it holds it already.
  [[nodiscard]] NtfsResult ReadList(const Record& base, List& list) noexcept;
  // Gathers the attribute of `type` and `name` (static storage) of the file
  // whose base record is `base` into `stream`, through `list` (read here
  // when the record has one and `list` does not hold it yet): its first
  // extent brought in. kNotFound when it has none.
  [[nodiscard]] NtfsResult Gather(const Record& base, List& list, std::uint32_t type, const std::uint16_t* name,
                                  std::size_t nameLength, NtfsStream& stream) noexcept;
  // Brings in every extent of `stream` that `record` holds.
  [[nodiscard]] NtfsResult Take(NtfsStream& stream, const Record& record) noexcept;
  // Reads the extension record `number` of `stream`'s file and takes its extents.
  [[nodiscard]] NtfsResult BringIn(NtfsStream& stream, std::uint64_t number) noexcept;
  [[nodiscard]] NtfsResult AddExtent(const Record& record, const Attribute& attribute, NtfsStream& stream,
                                     std::uint64_t extent) noexcept;
  // The checks of the runs `stream` brought in from `firstNew` on, against
  // its size and the runs brought in before them.
  [[nodiscard]] NtfsResult CheckRuns(NtfsStream& stream, std::uint64_t firstNew, std::uint64_t record) noexcept;
  // Walks the entries of one index node of the folder `folder` for
  // `name`: `found` with it in `entry`, else whether to `descend` into the
  // subnode at `vcn`.
  [[nodiscard]] NtfsResult SearchNode(const ByteReader& entries, std::uint64_t folder, const std::uint16_t* name,
                                      std::size_t length, NtfsEntry& entry, bool& found, bool& descend,
                                      std::uint64_t& vcn) noexcept;
  // Reads the index block at `vcn` of `allocation` (blocks of `blockSize`)
  // of the folder `folder` into `block`, checked.
  [[nodiscard]] NtfsResult ReadIndexBlock(NtfsStream& allocation, std::uint64_t folder, std::uint64_t vcn,
                                          std::uint32_t blockSize, ByteBuffer& block) noexcept;
  // The up-case of `unit`; a page that cannot be read sets `upcaseFailure_`.
  std::uint16_t UpCase(std::uint16_t unit) noexcept;

  ByteSource source_;
  std::uint64_t volumeBytes_ = 0;
  std::uint64_t clusterSize_ = 0;
  std::uint64_t clusters_ = 0;
  std::uint32_t recordSize_ = 0;
  NtfsStream mft_;
  NtfsStream upcase_;
  ByteBuffer upcaseTable_;
  std::uint64_t upcasePages_[4] = {};  // a bit for each page read
  NtfsResult upcaseFailure_ = NtfsResult::kOk;
  char reason_[NTFS_REASON_SIZE] = {};
  std::uint64_t recordsRead_ = 0;
  std::uint64_t indexBlocksRead_ = 0;
};

#endif
