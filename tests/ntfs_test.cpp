// The NTFS reader against volumes made by mkntfs and ntfs-3g
// (ntfs/make_ntfs_images.py), with sleuthkit's icat as the reference for
// every file's bytes, and against byte edits of those volumes that damage
// each structure the reader follows: each ends with its reason, within the
// bounds ntfs_volume.h states, counted through the seam.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/block_cache.h"
#include "base/utf8.h"
#include "counting_source.h"
#include "disk/ntfs/ntfs_volume.h"
#include "findings/hive_finding.h"
#include "findings/volume_files.h"
#include "key_field.h"
#include "memory_hive_file.h"
#include "ntfs_volume_builder.h"
#include "software_hive.h"

namespace {

const std::string kImages = NTFS_IMAGES;
const char* const kHive = "Windows\\System32\\config\\SOFTWARE";

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in) << path;
  std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The key make_ntfs_images.py wrote into the hive at `path` ("/" between
// names) of `image`.
std::string KeyOf(const std::string& image, const std::string& path) {
  std::ifstream keys(kImages + "/keys.txt");
  std::string name, at, key;
  while (keys >> name >> at >> key) {
    if (name == image && at == path) return key;
  }
  ADD_FAILURE() << "no key for " << image << " " << path;
  return "";
}

// A volume's bytes behind the seam, counted, as the disk reader gives
// them: a source that takes only whole blocks of `alignment` bytes under
// the one BlockCache that rounds reads to them, or (alignment 1) a source
// that takes any read, straight. It keeps how often each byte was read.
class Seam {
 public:
  explicit Seam(std::vector<std::uint8_t> bytes, std::uint32_t alignment = 1)
      : counted_(std::move(bytes), alignment > 1 ? alignment : 0), times_(counted_.Bytes().size()) {
    const ByteSource below = counted_.Source();
    marked_ = ByteSource{Mark, this, below.size, 0, below.alignment};
    if (alignment > 1) {
      EXPECT_TRUE(cache_.Open(marked_, alignment));
      aligned_ = true;
    }
  }
  Seam(const std::string& image, std::uint32_t alignment) : Seam(ReadBytes(image), alignment) {}
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  ByteSource Source() { return aligned_ ? cache_.Source() : marked_; }
  std::uint64_t BytesRead() const { return counted_.BytesRead(); }
  std::uint64_t Reads() const { return counted_.Reads(); }

  // How many of the bytes from `from` to `to` were read more than once.
  std::uint64_t ReadTwice(std::uint64_t from, std::uint64_t to) const {
    std::uint64_t twice = 0;
    for (std::uint64_t at = from; at < to && at < times_.size(); ++at) twice += times_[at] > 1 ? 1 : 0;
    return twice;
  }

 private:
  static std::int64_t Mark(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    Seam& seam = *static_cast<Seam*>(context);
    const ByteSource below = seam.counted_.Source();
    const std::int64_t got = below.Read(offset, into, size);
    for (std::int64_t i = 0; i < got; ++i) {
      std::uint8_t& times = seam.times_[offset + static_cast<std::uint64_t>(i)];
      times = times < 2 ? times + 1 : 2;
    }
    return got;
  }

  CountingSource counted_;
  std::vector<std::uint8_t> times_;
  ByteSource marked_;
  BlockCache cache_;
  bool aligned_ = false;
};

// The UTF-16 units of the UTF-8 `name`.
std::vector<std::uint16_t> Units(const std::string& name) {
  std::vector<std::uint16_t> units;
  for (std::size_t at = 0; at < name.size();) {
    std::size_t length = 0;
    const std::uint32_t point = DecodeUtf8(name.data() + at, name.size() - at, length);
    if (point >= 0x10000) {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(point));
    }
    at += length;
  }
  return units;
}

// Follows `path` ("\" between names) from the root: kOk with the last
// entry in `entry`, or the first result that is not kOk.
NtfsResult Walk(NtfsVolume& volume, const std::string& path, NtfsEntry& entry) {
  NtfsReference folder = NTFS_ROOT;
  std::stringstream names(path);
  std::string name;
  while (std::getline(names, name, '\\')) {
    const std::vector<std::uint16_t> units = Units(name);
    const NtfsResult result = volume.Find(folder, units.data(), units.size(), entry);
    if (result != NtfsResult::kOk) return result;
    folder = entry.reference;
  }
  return NtfsResult::kOk;
}

// The whole of `file`, read through its seam in pieces of `piece` bytes.
std::vector<std::uint8_t> ReadAll(NtfsFile& file, std::uint64_t piece) {
  const ByteSource source = file.Source();
  std::vector<std::uint8_t> bytes(source.size);
  for (std::uint64_t at = 0; at < source.size; at += piece) {
    const std::uint64_t size = piece < source.size - at ? piece : source.size - at;
    EXPECT_EQ(source.read(source.context, at, bytes.data() + at, size), static_cast<std::int64_t>(size)) << at;
  }
  return bytes;
}

std::string Slashed(std::string path) {
  for (char& c : path) c = c == '\\' ? '/' : c;
  return path;
}

// ---------------------------------------------------------------------------
// Files on sound volumes: the same bytes as icat's, whatever the case of the
// names, the namespace they were found in and the source's alignment.

struct FileCase {
  const char* name;
  const char* image;
  const char* path;       // as looked up
  const char* reference;  // the path of icat's copy ("/" between names), when not `path`
  std::uint32_t alignment;
  bool hive;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class FileTest : public testing::TestWithParam<FileCase> {};

TEST_P(FileTest, ReadsWhatIcatReads) {
  const FileCase& c = GetParam();
  Seam source(kImages + "/" + c.image + ".img", c.alignment);
  NtfsVolume volume(source.Source());
  ASSERT_EQ(volume.Open(), NtfsResult::kOk) << volume.Reason();
  NtfsEntry entry;
  ASSERT_EQ(Walk(volume, c.path, entry), NtfsResult::kOk) << volume.Reason();
  EXPECT_FALSE(entry.folder);
  NtfsFile file;
  ASSERT_EQ(volume.OpenFile(entry.reference, file), NtfsResult::kOk) << volume.Reason();
  const std::string reference = Slashed(c.reference != nullptr ? c.reference : c.path);
  std::string flat = reference;
  for (char& ch : flat) ch = ch == '/' ? '_' : ch;
  const std::vector<std::uint8_t> expected = ReadBytes(kImages + "/" + c.image + "." + flat + ".ref");
  ASSERT_FALSE(expected.empty());
  // Pieces that cross clusters and runs at odd places, and one whole read.
  for (const std::uint64_t piece : {std::uint64_t{4096}, std::uint64_t{1000}, std::uint64_t{1} << 30}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(ReadAll(file, piece) == expected);
  }

  if (!c.hive) return;
  // The key of the file read on the volume is the key of icat's bytes, and
  // the one the hive was written with (a dirty hive's, before its log).
  MemoryHiveFile referenceHive(expected);
  const Finding ofReference = HiveFinding(referenceHive.Seam(), "reference");
  ASSERT_EQ(ofReference.state, FindingState::kKey) << ofReference.reason;
  const ByteSource seam = file.Source();
  EXPECT_STREQ(HiveFinding(ByteSource{seam.read, seam.context, seam.size}, "volume").key, ofReference.key);
  if (ofReference.warning[0] == 0) {
    EXPECT_STREQ(ofReference.key, KeyOf(c.image, reference).c_str());
  }
}

const FileCase kFiles[] = {
    {"hive", "windows", kHive, nullptr, 1, true},
    {"hive_through_4096_byte_blocks", "windows", kHive, nullptr, 4096, true},
    {"names_in_other_cases", "windows", "WINDOWS\\system32\\Config\\software", kHive, 1, true},
    {"log_beside_its_dos_name", "windows", "Windows\\System32\\config\\SOFTWARE.LOG1", nullptr, 512, false},
    {"folder_by_its_dos_name", "windows", "WINDOW~1.OLD\\Windows\\System32\\config\\SOFTWARE",
     "Windows.old\\Windows\\System32\\config\\SOFTWARE", 1, true},
    {"previous_installation", "windows", "Windows.old\\Windows\\System32\\config\\SOFTWARE", nullptr, 1, true},
    {"sectors_of_4096_bytes", "upper", "Windows\\System32\\config\\SOFTWARE", "WINDOWS\\SYSTEM32\\CONFIG\\software",
     4096, true},
    {"index_blocks_smaller_than_a_cluster", "bigcluster", kHive, nullptr, 1, true},
    {"hive_through_an_attribute_list", "fragmented", kHive, nullptr, 1, true},
    {"fragmented_hive_through_aligned_blocks", "fragmented", kHive, nullptr, 4096, true},
    {"a_sparse_run", "data", "Documents\\sparse.bin", nullptr, 512, false},
    // Through the volume's $UpCase beyond ASCII: ä to Ä, Ü to ü, and ß, which has no capital there.
    {"names_beyond_ascii", "data", "documents\\\u00e4RGER \u00dcBER \u00df.TXT",
     "Documents\\\u00c4rger \u00fcber \u00df.txt", 1, false},
};

// A file of no bytes (its $DATA resident and empty) opens as one, and
// reads as one.
TEST(EmptyFile, OpensAndReadsNothing) {
  Seam source(kImages + "/windows.img", 1);
  NtfsVolume volume(source.Source());
  ASSERT_EQ(volume.Open(), NtfsResult::kOk) << volume.Reason();
  NtfsEntry entry;
  ASSERT_EQ(Walk(volume, "Windows\\System32\\config\\SOFTWARE.LOG2", entry), NtfsResult::kOk) << volume.Reason();
  NtfsFile file;
  ASSERT_EQ(volume.OpenFile(entry.reference, file), NtfsResult::kOk) << volume.Reason();
  EXPECT_EQ(file.Size(), 0u);
  const ByteSource seam = file.Source();
  std::uint8_t byte = 0;
  EXPECT_EQ(seam.read(seam.context, 0, &byte, 1), 0);
}

// A source that takes only whole blocks is refused before a read: the
// volume asks for the bytes it needs, and a BlockCache below rounds them.
TEST(Seam, ASourceOfBlocksIsRefusedUnread) {
  CountingSource blocks(ReadBytes(kImages + "/windows.img"), 512);
  NtfsVolume volume(blocks.Source());
  EXPECT_EQ(volume.Open(), NtfsResult::kReadError);
  EXPECT_STREQ(volume.Reason(),
               "the volume's source reads only whole blocks of 512 bytes (a block cache must round its reads)");
  EXPECT_EQ(blocks.Reads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FileTest, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<FileCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// ReadVolumeInstallation, as the disk reader calls it.

TEST(VolumeInstallation, ReadsTheInstalledAndThePreviousHive) {
  Seam source(kImages + "/windows.img", 512);
  Findings findings;
  ASSERT_EQ(ReadVolumeInstallation(source.Source(), "partition 3", true, findings), VolumeOutcome::kInstallation);
  EXPECT_EQ(findings.installed.state, FindingState::kKey) << findings.installed.reason;
  // The hive is dirty; its log, found beside it whatever its DOS name, gives the newer key.
  EXPECT_STREQ(findings.installed.key, KeyOf("windows", "Windows/System32/config/SOFTWARE").c_str());
  EXPECT_TRUE(findings.installed.recovery.applied) << findings.installed.warning;
  EXPECT_STREQ(findings.installed.recovery.logs[0], "SOFTWARE.LOG1");
  // SOFTWARE.LOG2 beside it is empty, as Windows leaves a log it has not
  // used yet: the same as no log, no doubt about the key.
  EXPECT_STREQ(findings.installed.warning, "");
  EXPECT_EQ(findings.previous.state, FindingState::kKey) << findings.previous.reason;
  EXPECT_STREQ(findings.previous.key, KeyOf("windows", "Windows.old/Windows/System32/config/SOFTWARE").c_str());
  EXPECT_EQ(findings.firmware.state, FindingState::kNotAsked);
}

struct OutcomeCase {
  const char* name;
  const char* image;  // null: a source that is no volume
  VolumeOutcome outcome;
  FindingState state;
  const char* reason;  // a part of installed's reason
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class OutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, SaysWhatTheVolumeHolds) {
  const OutcomeCase& c = GetParam();
  const std::vector<std::uint8_t> zeros(1 << 20);
  std::unique_ptr<Seam> source =
      c.image != nullptr ? std::make_unique<Seam>(kImages + "/" + c.image + ".img", 1) : std::make_unique<Seam>(zeros);
  Findings findings;
  EXPECT_EQ(ReadVolumeInstallation(source->Source(), "partition 2", false, findings), c.outcome);
  EXPECT_EQ(findings.installed.state, c.state);
  EXPECT_NE(std::strstr(findings.installed.reason, c.reason), nullptr) << findings.installed.reason;
  EXPECT_EQ(findings.previous.state, FindingState::kNotAsked);
}

const OutcomeCase kOutcomes[] = {
    {"no_ntfs", nullptr, VolumeOutcome::kNotNtfs, FindingState::kNotAsked, ""},
    {"ntfs_without_windows", "data", VolumeOutcome::kNoInstallation, FindingState::kNotAsked, ""},
    {"compressed_hive", "compressed", VolumeOutcome::kInstallation, FindingState::kUnreadable,
     "partition 2: \\Windows\\System32\\config\\SOFTWARE: the system does not support it: the hive is compressed "
     "(NTFS compression), which is not read"},
    {"hive_in_an_attribute_list", "fragmented", VolumeOutcome::kInstallation, FindingState::kKey, ""},
};

INSTANTIATE_TEST_SUITE_P(Volumes, OutcomeTest, testing::ValuesIn(kOutcomes),
                         [](const testing::TestParamInfo<OutcomeCase>& param) { return param.param.name; });

// The cost of finding the hive below a System32 of thousands of names: the
// descent reads a few index blocks, far less than System32's index holds.
TEST(VolumeCost, FindingTheHiveDescendsTheIndexes) {
  Seam source(kImages + "/windows.img", 1);
  NtfsVolume volume(source.Source());
  ASSERT_EQ(volume.Open(), NtfsResult::kOk) << volume.Reason();
  const std::uint64_t openBytes = source.BytesRead();
  const std::uint64_t openRecords = volume.RecordsRead();
  NtfsEntry entry;
  ASSERT_EQ(Walk(volume, kHive, entry), NtfsResult::kOk) << volume.Reason();
  std::cout << "open: " << openBytes << " bytes, " << openRecords
            << " records; Windows\\System32\\config\\SOFTWARE: " << source.BytesRead() - openBytes << " bytes, "
            << volume.RecordsRead() - openRecords << " records, " << volume.IndexBlocksRead() << " index blocks\n";
  // 4000 names of about 140 bytes each: System32's index holds over 500 KiB.
  EXPECT_LT(source.BytesRead(), 64u * 1024);
  EXPECT_LE(volume.IndexBlocksRead(), 6u);

  // The whole read: the dirty hive, its log and the previous installation's
  // hive; and a hive of 4.7 MiB in hundreds of runs.
  for (const char* image : {"windows", "fragmented"}) {
    Seam whole(kImages + "/" + image + ".img", 1);
    Findings findings;
    ASSERT_EQ(ReadVolumeInstallation(whole.Source(), "partition 3", true, findings), VolumeOutcome::kInstallation);
    EXPECT_EQ(findings.installed.state, FindingState::kKey) << findings.installed.reason;
    std::cout << image << ": ReadVolumeInstallation read " << whole.BytesRead() << " bytes in " << whole.Reads()
              << " reads\n";
    EXPECT_LT(whole.BytesRead(), 1024u * 1024);
  }
}

// ---------------------------------------------------------------------------
// Damage: byte edits of the made volume, each ending with its reason within
// the stated bounds.

// An image in memory, with what the edits need to find in it.
class Image {
 public:
  explicit Image(const std::string& name) : bytes_(ReadBytes(kImages + "/" + name + ".img")) {
    clusterSize_ = std::uint64_t{Le16(0x0B)} * bytes_[0x0D];
    recordSize_ = 1024;
  }

  std::vector<std::uint8_t>& Bytes() { return bytes_; }
  std::uint64_t ClusterSize() const { return clusterSize_; }

  std::uint16_t Le16(std::uint64_t at) const { return static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8); }
  std::uint32_t Le32(std::uint64_t at) const { return Le16(at) | static_cast<std::uint32_t>(Le16(at + 2)) << 16; }
  std::uint64_t Le64(std::uint64_t at) const { return Le32(at) | std::uint64_t{Le32(at + 4)} << 32; }

  // The offset of MFT record `number` (the first copy, not the mirror's).
  std::uint64_t Record(std::uint64_t number) const {
    for (std::uint64_t at = 0; at + recordSize_ <= bytes_.size(); at += recordSize_) {
      if (std::memcmp(&bytes_[at], "FILE", 4) == 0 && Le32(at + 0x2C) == number) return at;
    }
    ADD_FAILURE() << "no record " << number;
    return 0;
  }

  // The offset of the first attribute of `type` in the record at `record`.
  std::uint64_t Attribute(std::uint64_t record, std::uint32_t type) const {
    for (std::uint64_t at = record + Le16(record + 0x14); Le32(at) != 0xFFFFFFFF; at += Le32(at + 4)) {
      if (Le32(at) == type) return at;
    }
    ADD_FAILURE() << "no attribute " << type;
    return record;
  }

  // Writes `value` (`size` bytes, little-endian) at `at` of the structure
  // protected by an update sequence at `structure`: a byte at the end of a
  // 512-byte stride is written into the update sequence array, where the
  // reader finds it.
  void Poke(std::uint64_t structure, std::uint64_t at, std::uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i, value >>= 8) {
      std::uint64_t place = structure + at + i;
      const std::uint64_t within = (at + i) % 512;
      if (within >= 510) place = structure + Le16(structure + 4) + 2 * ((at + i) / 512 + 1) + (within - 510);
      bytes_[place] = static_cast<std::uint8_t>(value);
    }
  }

  // The reference of the file at `path`, found by the reader on the sound image.
  NtfsReference Find(const std::string& path) {
    Seam source(bytes_);
    NtfsVolume volume(source.Source());
    EXPECT_EQ(volume.Open(), NtfsResult::kOk);
    NtfsEntry entry;
    EXPECT_EQ(Walk(volume, path, entry), NtfsResult::kOk) << volume.Reason();
    return entry.reference;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t clusterSize_;
  std::uint64_t recordSize_;
};

struct DamageCase {
  const char* name;
  const char* image;
  std::function<void(Image&)> edit;
  NtfsResult result;  // of opening the volume, finding the hive and opening it
  const char* reason;
  // What the disk reader hears: damage before Windows\System32\config
  // leaves it unable to tell whether the volume holds Windows.
  VolumeOutcome outcome = VolumeOutcome::kInstallation;
};

// Opens the volume and the hive at `path`: the first result that is not kOk.
NtfsResult OpenHive(NtfsVolume& volume, const std::string& path) {
  NtfsResult result = volume.Open();
  NtfsEntry entry;
  if (result == NtfsResult::kOk) result = Walk(volume, path, entry);
  NtfsFile file;
  if (result == NtfsResult::kOk) result = volume.OpenFile(entry.reference, file);
  if (result == NtfsResult::kOk && file.Size() > 0) {
    std::vector<std::uint8_t> bytes(file.Size());
    const ByteSource seam = file.Source();
    if (seam.read(seam.context, 0, bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size())) {
      result = NtfsResult::kReadError;
    }
  }
  return result;
}

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class DamageTest : public testing::TestWithParam<DamageCase> {};

TEST_P(DamageTest, EndsWithItsReasonWithinTheBounds) {
  const DamageCase& c = GetParam();
  Image image(c.image);
  c.edit(image);
  Seam source(image.Bytes());
  NtfsVolume volume(source.Source());
  EXPECT_EQ(OpenHive(volume, kHive), c.result) << volume.Reason();
  EXPECT_NE(std::strstr(volume.Reason(), c.reason), nullptr) << volume.Reason();
  // The bounds of ntfs_volume.h for Open, four lookups, OpenFile and a
  // read of the whole file (at most the volume), with R = 1024, B = 4096.
  const std::uint64_t R = 1024, B = 4096, L = NTFS_MOST_LIST_BYTES, E = L / 32;
  const std::uint64_t openRecords = 2 * (1 + E) + 2 + E;  // and $UpCase's extents in the volume's life
  const std::uint64_t findRecords = 2 + E;
  const std::uint64_t fileRecords = 2 + E;  // OpenFile, and the extents a read of the file brings in
  const std::uint64_t open = 512 + openRecords * R + 3 * L + 128 * 1024;
  const std::uint64_t find = findRecords * R + L + NTFS_MOST_INDEX_DEPTH * B;
  const std::uint64_t file = fileRecords * R + L + image.Bytes().size();
  EXPECT_LE(source.BytesRead(), open + 4 * find + file);
  EXPECT_LE(volume.RecordsRead(), openRecords + 4 * findRecords + fileRecords);
  EXPECT_LE(volume.IndexBlocksRead(), 4 * NTFS_MOST_INDEX_DEPTH);

  // The disk reader hears of it as the installation's reason, or the volume's.
  Seam again(image.Bytes(), 512);
  Findings findings;
  EXPECT_EQ(ReadVolumeInstallation(again.Source(), "partition 1", true, findings), c.outcome);
  EXPECT_EQ(findings.installed.state, FindingState::kUnreadable);
  EXPECT_EQ(std::strncmp(findings.installed.reason, "partition 1: ", 13), 0) << findings.installed.reason;
  EXPECT_NE(std::strstr(findings.installed.reason, c.reason), nullptr) << findings.installed.reason;
}

// The hive's $DATA attribute in `image`.
std::uint64_t HiveData(Image& image, std::uint64_t& record) {
  record = image.Record(image.Find(kHive).record);
  return image.Attribute(record, 0x80);
}

// Every subnode of every index block that has subnodes made to point at
// the block itself.
void IndexBlocksPointAtThemselves(Image& image) {
  auto& bytes = image.Bytes();
  int edited = 0;
  for (std::uint64_t at = 0; at + 4096 <= bytes.size(); at += 4096) {
    if (std::memcmp(&bytes[at], "INDX", 4) != 0 || (bytes[at + 0x18 + 0x0C] & 1) == 0) continue;
    const std::uint64_t own = image.Le64(at + 0x10);
    const std::uint64_t end = 0x18 + image.Le32(at + 0x18 + 4);
    for (std::uint64_t entry = 0x18 + image.Le32(at + 0x18); entry < end;) {
      // The fields read here lie before any stride's end, or are read as the reader reads them.
      const std::uint16_t length = image.Le16(at + entry + 8);
      const std::uint16_t flags = image.Le16(at + entry + 12);
      if ((flags & 1) != 0) image.Poke(at, entry + length - 8, own, 8);
      if ((flags & 2) != 0 || length == 0) break;
      entry += length;
    }
    ++edited;
  }
  EXPECT_GT(edited, 0);
}

// The offset of the root folder's index block (the one that holds the
// system files' names) in `image`.
std::uint64_t RootIndexBlock(Image& image) {
  const auto& bytes = image.Bytes();
  const std::uint8_t name[] = {'$', 0, 'A', 0, 't', 0, 't', 0, 'r', 0, 'D', 0, 'e', 0, 'f', 0};
  for (std::uint64_t at = 0; at + 4096 <= bytes.size(); at += 4096) {
    if (std::memcmp(&bytes[at], "INDX", 4) == 0 &&
        std::search(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 4096), name,
                    name + sizeof name) != bytes.begin() + static_cast<std::ptrdiff_t>(at + 4096)) {
      return at;
    }
  }
  ADD_FAILURE() << "no index block of the root";
  return 0;
}

const DamageCase kDamage[] = {
    {"torn_index_block", "windows",
     // Its second stride holds entries the walk passes.
     [](Image& image) { image.Bytes()[RootIndexBlock(image) + 1022] ^= 0xFF; }, NtfsResult::kDamaged,
     "record 5's index block at VCN 0 is torn (its update sequence does not match at byte 1022)",
     VolumeOutcome::kUnreadable},
    {"torn_hive_record", "windows",
     [](Image& image) {
       std::uint64_t record = 0;
       HiveData(image, record);
       image.Bytes()[record + 1022] ^= 0xFF;
     },
     NtfsResult::kDamaged, "is torn (its update sequence does not match at byte 1022)"},
    {"torn_mft_record_0_and_its_mirror", "windows",
     [](Image& image) {
       const std::uint64_t first = image.Le64(0x30) * image.ClusterSize();
       const std::uint64_t mirror = image.Le64(0x38) * image.ClusterSize();
       image.Bytes()[first + 510] ^= 0xFF;
       image.Bytes()[mirror + 510] ^= 0xFF;
     },
     NtfsResult::kDamaged, "record 0 is torn (its update sequence does not match at byte 510), and its mirror's",
     VolumeOutcome::kUnreadable},
    {"an_index_root_that_is_not_resident", "windows",
     [](Image& image) {
       // The root's $INDEX_ROOT made non-resident, of 100 bytes in one
       // sparse cluster, its name $I30 kept after its runs.
       const std::uint64_t record = image.Record(5);
       const std::uint64_t root = image.Attribute(record, 0x90) - record;
       const std::uint8_t name[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
       image.Poke(record, root + 0x08, 1, 1);
       image.Poke(record, root + 0x0A, 0x48, 2);
       image.Poke(record, root + 0x10, 0, 8);
       image.Poke(record, root + 0x18, 0, 8);
       image.Poke(record, root + 0x20, 0x40, 2);
       image.Poke(record, root + 0x22, 0, 6);
       image.Poke(record, root + 0x28, image.ClusterSize(), 8);
       image.Poke(record, root + 0x30, 100, 8);
       image.Poke(record, root + 0x38, 100, 8);
       image.Poke(record, root + 0x40, 0x000101, 3);
       for (unsigned i = 0; i < sizeof name; ++i) image.Poke(record, root + 0x48 + i, name[i], 1);
     },
     NtfsResult::kDamaged, "record 5's index root is not an index of names", VolumeOutcome::kUnreadable},
    {"runs_that_overlap", "windows",
     [](Image& image) {
       std::uint64_t record = 0;
       const std::uint64_t data = HiveData(image, record);
       const std::uint64_t pairs = data + image.Le16(data + 0x20);
       // Two clusters at LCN 1000, then one at 1001: the 3 clusters of the hive.
       const std::uint8_t runs[] = {0x21, 0x02, 0xE8, 0x03, 0x11, 0x01, 0x01, 0x00};
       for (unsigned i = 0; i < sizeof runs; ++i) image.Poke(record, pairs - record + i, runs[i], 1);
     },
     NtfsResult::kDamaged, "holds runs that overlap at cluster 1001"},
    {"a_size_of_terabytes", "windows",
     [](Image& image) {
       std::uint64_t record = 0;
       const std::uint64_t data = HiveData(image, record);
       for (const unsigned field : {0x28u, 0x30u, 0x38u}) image.Poke(record, data - record + field, 1ull << 41, 8);
     },
     NtfsResult::kDamaged, "claims 2199023255552 bytes, more than its volume holds"},
    {"an_encrypted_hive", "windows",
     [](Image& image) {
       std::uint64_t record = 0;
       const std::uint64_t data = HiveData(image, record);
       image.Poke(record, data - record + 0x0C, 0x4000, 2);
     },
     NtfsResult::kEncrypted, "is encrypted (EFS)"},
    {"sectors_of_1000_bytes", "windows", [](Image& image) { image.Poke(0, 0x0B, 1000, 2); }, NtfsResult::kDamaged,
     "bytes per sector (1000) are not a power of two", VolumeOutcome::kUnreadable},
    {"index_blocks_that_point_at_themselves", "windows", IndexBlocksPointAtThemselves, NtfsResult::kDamaged,
     "'s index blocks lead back to the block at VCN", VolumeOutcome::kUnreadable},
    {"an_attribute_list_that_lists_itself", "fragmented",
     [](Image& image) {
       const NtfsReference hive = image.Find(kHive);
       // The list's first entry, of $STANDARD_INFORMATION in the base record, made one of an attribute list.
       auto& bytes = image.Bytes();
       for (std::uint64_t at = 0; at + 0x20 <= bytes.size(); at += 8) {
         if (image.Le32(at) == 0x10 && image.Le16(at + 4) == 0x20 && image.Le64(at + 8) == 0 &&
             (image.Le64(at + 0x10) & 0xFFFFFFFFFFFF) == hive.record && bytes[at + 6] == 0) {
           bytes[at] = 0x20;
           return;
         }
       }
       ADD_FAILURE() << "no attribute list";
     },
     NtfsResult::kDamaged, "'s attribute list lists itself"},
};

INSTANTIATE_TEST_SUITE_P(Volumes, DamageTest, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase>& param) { return param.param.name; });

// Of an index block only the strides that hold its entries are read: a
// stride past them, torn or not, is neither read nor in the way.
TEST(VolumeRepair, AnIndexBlockIsReadAsFarAsItsEntries) {
  Image image("windows");
  const std::uint64_t block = RootIndexBlock(image);
  const std::uint64_t entriesEnd = 0x18 + image.Le32(block + 0x18 + 4);
  ASSERT_LT(entriesEnd, 4096u - 512);
  image.Bytes()[block + 4094] ^= 0xFF;
  Seam source(image.Bytes());
  NtfsVolume volume(source.Source());
  EXPECT_EQ(OpenHive(volume, kHive), NtfsResult::kOk) << volume.Reason();
  EXPECT_EQ(source.ReadTwice(0, image.Bytes().size()), 0u);
  Seam again(image.Bytes());
  NtfsVolume counted(again.Source());
  ASSERT_EQ(counted.Open(), NtfsResult::kOk);
  const std::uint64_t opened = again.BytesRead();
  NtfsEntry entry;
  const std::vector<std::uint16_t> windows = Units("Windows");
  ASSERT_EQ(counted.Find(NTFS_ROOT, windows.data(), windows.size(), entry), NtfsResult::kOk) << counted.Reason();
  // The root's record, the up-case table's first page, and the block's strides up to its entries' end.
  EXPECT_EQ(again.BytesRead() - opened, 1024 + NTFS_UPCASE_PAGE + (entriesEnd + 511) / 512 * 512);
}

// A damaged record 0 is read from the MFT's mirror.
TEST(VolumeRepair, TornRecordZeroIsReadFromTheMirror) {
  Image image("windows");
  image.Bytes()[image.Le64(0x30) * image.ClusterSize() + 510] ^= 0xFF;
  Seam source(image.Bytes());
  NtfsVolume volume(source.Source());
  EXPECT_EQ(OpenHive(volume, kHive), NtfsResult::kOk) << volume.Reason();
}

// ---------------------------------------------------------------------------
// Volumes laid out structure by structure: the MFT's own runs through an
// attribute list, and an extension record the MFT's first runs do not map.

// A SOFTWARE hive that holds the key 7CFYR-2KVTG-W9QXM-H4D36-BJP8T.
std::vector<std::uint8_t> KeyedHive() {
  SoftwareLayout software;
  software.value = ProductIdBlob(3, 164, 52, EncodeKeyField("7CFYR-2KVTG-W9QXM-H4D36-BJP8T"));
  return BuildSoftwareHive(software).file;
}

struct BuiltCase {
  const char* name;
  bool hiveListed;
  bool mftListed;
  std::uint32_t mftExtension;
  std::uint64_t tail;
  bool sparseTail;
  NtfsResult result;
  const char* reason;
};

void PrintTo(const BuiltCase& c, std::ostream* out) { *out << c.name; }

class BuiltTest : public testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltTest, ReadsTheHiveItHolds) {
  const BuiltCase& c = GetParam();
  NtfsLayout layout;
  layout.hive = KeyedHive();
  layout.hiveListed = c.hiveListed;
  layout.mftListed = c.mftListed;
  layout.mftExtension = c.mftExtension;
  layout.tail = c.tail;
  layout.sparseTail = c.sparseTail;
  const std::vector<std::uint8_t> bytes = BuildNtfsVolume(layout);
  Seam source(bytes, 512);
  NtfsVolume volume(source.Source());
  EXPECT_EQ(OpenHive(volume, kHive), c.result) << volume.Reason();
  EXPECT_NE(std::strstr(volume.Reason(), c.reason), nullptr) << volume.Reason();
  if (c.result != NtfsResult::kOk) return;

  Findings findings;
  ASSERT_EQ(ReadVolumeInstallation(source.Source(), "partition 1", false, findings), VolumeOutcome::kInstallation);
  EXPECT_STREQ(findings.installed.key, "7CFYR-2KVTG-W9QXM-H4D36-BJP8T") << findings.installed.reason;
  // The path is walked once: read straight, without a cache to hide a
  // second walk, no byte of the MFT is read twice (the look for a
  // Windows.old, which --all makes, reads the root's record again).
  Seam straight(bytes);
  Findings again;
  ASSERT_EQ(ReadVolumeInstallation(straight.Source(), "partition 1", false, again), VolumeOutcome::kInstallation);
  EXPECT_STREQ(again.installed.key, "7CFYR-2KVTG-W9QXM-H4D36-BJP8T") << again.installed.reason;
  EXPECT_EQ(straight.ReadTwice(NTFS_BUILT_MFT, NTFS_BUILT_MFT + NTFS_BUILT_RECORDS * layout.recordSize), 0u);
  NtfsVolume volume2(source.Source());
  ASSERT_EQ(volume2.Open(), NtfsResult::kOk);
  NtfsEntry entry;
  ASSERT_EQ(Walk(volume2, kHive, entry), NtfsResult::kOk);
  NtfsFile file;
  ASSERT_EQ(volume2.OpenFile(entry.reference, file), NtfsResult::kOk);
  // The hive's bytes, and zeros for its last cluster's rest and its tail.
  std::vector<std::uint8_t> expected = layout.hive;
  if (c.tail > 0) expected.resize((layout.hive.size() + 511) / 512 * 512 + c.tail * 512);
  EXPECT_TRUE(ReadAll(file, 700) == expected);
}

const BuiltCase kBuilt[] = {
    {"plain", false, false, 11, 0, true, NtfsResult::kOk, ""},
    {"hive_through_its_attribute_list", true, false, 11, 0, true, NtfsResult::kOk, ""},
    {"mft_through_its_attribute_list", false, true, 11, 0, true, NtfsResult::kOk, ""},
    {"a_sparse_run", false, false, 11, 9, true, NtfsResult::kOk, ""},
    {"a_sparse_run_in_an_extension", true, false, 11, 9, true, NtfsResult::kOk, ""},
    {"clusters_past_the_initialized_size", false, false, 11, 5, false, NtfsResult::kOk, ""},
    {"mft_extension_its_runs_do_not_map", false, true, 20, 0, true, NtfsResult::kDamaged,
     "an attribute's cluster at VCN 40 is mapped by none of its runs, and its mirror's record 0 too"},
};

INSTANTIATE_TEST_SUITE_P(Built, BuiltTest, testing::ValuesIn(kBuilt),
                         [](const testing::TestParamInfo<BuiltCase>& param) { return param.param.name; });

// A hive of 6.7 MB whose thousands of extents rotate through 10 to 12
// extension records of 64 KiB: each record is read once, when a read first
// needs an extent it holds, however often the list names it, and the work
// stays within ten times the volume's bytes.
struct RotationCase {
  const char* name;
  std::uint32_t rotation;
};

void PrintTo(const RotationCase& c, std::ostream* out) { *out << c.name; }

class RotationTest : public testing::TestWithParam<RotationCase> {};

TEST_P(RotationTest, ReadsEachExtensionRecordOnce) {
  const RotationCase& c = GetParam();
  NtfsLayout layout;
  layout.hive = KeyedHive();
  layout.hive.resize(6700 * 1000);  // the rest of the file past the hive's bins, as a file grown larger holds
  layout.recordSize = 65536;
  layout.extents = 6000;
  layout.rotation = c.rotation;
  const std::vector<std::uint8_t> bytes = BuildNtfsVolume(layout);

  // As the disk reader reads it, through a cache of sectors.
  Seam sectors(bytes, 512);
  Findings findings;
  ASSERT_EQ(ReadVolumeInstallation(sectors.Source(), "partition 1", false, findings), VolumeOutcome::kInstallation);
  EXPECT_STREQ(findings.installed.key, "7CFYR-2KVTG-W9QXM-H4D36-BJP8T") << findings.installed.reason;
  std::cout << c.name << ": ReadVolumeInstallation read " << sectors.BytesRead() << " bytes in " << sectors.Reads()
            << " reads, of a volume of " << bytes.size() << " bytes\n";
  EXPECT_LE(sectors.BytesRead(), 10 * bytes.size());

  // The whole file, straight: Open reads records 0 and 10, the walk the
  // four folders' records, OpenFile the hive's and its first extent's; the
  // reads bring in the other extension records, each once.
  Seam straight(bytes);
  NtfsVolume volume(straight.Source());
  ASSERT_EQ(volume.Open(), NtfsResult::kOk) << volume.Reason();
  NtfsEntry entry;
  ASSERT_EQ(Walk(volume, kHive, entry), NtfsResult::kOk) << volume.Reason();
  NtfsFile file;
  ASSERT_EQ(volume.OpenFile(entry.reference, file), NtfsResult::kOk) << volume.Reason();
  EXPECT_EQ(volume.RecordsRead(), 8u);
  EXPECT_TRUE(ReadAll(file, 4096) == layout.hive);
  EXPECT_EQ(volume.RecordsRead(), 7u + c.rotation);
  EXPECT_LE(straight.BytesRead(), 10 * bytes.size());
  const std::uint64_t mft = NTFS_BUILT_MFT;
  EXPECT_EQ(straight.ReadTwice(mft, mft + (NTFS_BUILT_RECORDS + c.rotation) * layout.recordSize), 0u);
}

const RotationCase kRotations[] = {{"ten_records", 10}, {"eleven_records", 11}, {"twelve_records", 12}};

INSTANTIATE_TEST_SUITE_P(Built, RotationTest, testing::ValuesIn(kRotations),
                         [](const testing::TestParamInfo<RotationCase>& param) { return param.param.name; });

}  // namespace
