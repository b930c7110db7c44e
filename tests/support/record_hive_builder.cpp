// The records' layouts, the bins they are appended to, and the base block.
#include "record_hive_builder.h"

#include <cstring>

namespace {

constexpr std::size_t kBaseBlock = 4096;
constexpr std::size_t kBin = 4096;
constexpr std::size_t kBinHeader = 32;
constexpr std::size_t kSegment = 16344;

std::vector<std::uint8_t> NameBytes(const std::string& name, bool ascii) {
  std::vector<std::uint8_t> bytes;
  for (char c : name) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    if (!ascii) bytes.push_back(0);
  }
  return bytes;
}

}  // namespace

void PutLe(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t LhHash(const std::string& name) {
  std::uint32_t hash = 0;
  for (char c : name) hash = 37 * hash + static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return hash;
}

RecordHiveBuilder::RecordHiveBuilder(std::uint32_t minorVersion) : minorVersion_(minorVersion) {
  // One security record for every key; its links point at itself.
  std::vector<std::uint8_t> sk(0x14 + 20, 0);
  sk[0] = 's';
  sk[1] = 'k';
  PutLe(sk, 0x0C, 1, 4);
  PutLe(sk, 0x10, 20, 4);
  sk[0x14] = 1;
  PutLe(sk, 0x16, 0x8000, 2);
  security_ = Cell(sk);
  PutLe(bins_, security_ + 4 + 4, security_, 4);
  PutLe(bins_, security_ + 4 + 8, security_, 4);
}

std::uint32_t RecordHiveBuilder::Cell(const std::vector<std::uint8_t>& record) {
  const std::size_t size = (4 + record.size() + 7) & ~std::size_t{7};
  if (bins_.empty() || binEnd_ - bins_.size() < size) {
    CloseBin();
    binStart_ = bins_.size();
    const std::size_t binSize = (kBinHeader + size + kBin - 1) / kBin * kBin;
    binEnd_ = binStart_ + binSize;
    bins_.resize(binStart_ + kBinHeader, 0);
    std::memcpy(&bins_[binStart_], "hbin", 4);
    PutLe(bins_, binStart_ + 4, binStart_, 4);
    PutLe(bins_, binStart_ + 8, binSize, 4);
  }
  const std::uint32_t offset = static_cast<std::uint32_t>(bins_.size());
  bins_.resize(bins_.size() + size, 0);
  PutLe(bins_, offset, static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)), 4);
  std::memcpy(&bins_[offset + 4], record.data(), record.size());
  return offset;
}

void RecordHiveBuilder::CloseBin() {
  if (bins_.empty()) return;
  const std::size_t rest = binEnd_ - bins_.size();
  if (rest == 0) return;
  const std::size_t at = bins_.size();
  bins_.resize(binEnd_, 0);
  PutLe(bins_, at, rest, 4);  // a free cell: positive size
}

std::uint32_t RecordHiveBuilder::Key(const std::string& name, bool ascii, std::uint32_t subkeyCount,
                                     std::uint32_t subkeyList, std::uint32_t valueCount, std::uint32_t valueList) {
  return Cell(KeyRecord(name, ascii, subkeyCount, subkeyList, valueCount, valueList));
}

std::vector<std::uint8_t> RecordHiveBuilder::KeyRecord(const std::string& name, bool ascii, std::uint32_t subkeyCount,
                                                       std::uint32_t subkeyList, std::uint32_t valueCount,
                                                       std::uint32_t valueList) const {
  const std::vector<std::uint8_t> nameBytes = NameBytes(name, ascii);
  std::vector<std::uint8_t> nk(0x4C + nameBytes.size(), 0);
  nk[0] = 'n';
  nk[1] = 'k';
  PutLe(nk, 0x02, ascii ? 0x20 : 0, 2);
  PutLe(nk, 0x10, kNoCell, 4);
  PutLe(nk, 0x14, subkeyCount, 4);
  PutLe(nk, 0x1C, subkeyList, 4);
  PutLe(nk, 0x20, kNoCell, 4);
  PutLe(nk, 0x24, valueCount, 4);
  PutLe(nk, 0x28, valueList, 4);
  PutLe(nk, 0x2C, security_, 4);
  PutLe(nk, 0x30, kNoCell, 4);
  PutLe(nk, 0x48, nameBytes.size(), 2);
  std::memcpy(&nk[0x4C], nameBytes.data(), nameBytes.size());
  return nk;
}

std::vector<std::uint8_t> RecordHiveBuilder::ValueRecord(const std::string& name, std::uint32_t type,
                                                         std::uint32_t sizeField, std::uint32_t dataOffset,
                                                         bool ascii) {
  const std::vector<std::uint8_t> nameBytes = NameBytes(name, ascii);
  std::vector<std::uint8_t> vk(0x14 + nameBytes.size(), 0);
  vk[0] = 'v';
  vk[1] = 'k';
  PutLe(vk, 0x02, nameBytes.size(), 2);
  PutLe(vk, 0x04, sizeField, 4);
  PutLe(vk, 0x08, dataOffset, 4);
  PutLe(vk, 0x0C, type, 4);
  PutLe(vk, 0x10, ascii ? 1 : 0, 2);
  std::memcpy(&vk[0x14], nameBytes.data(), nameBytes.size());
  return vk;
}

std::uint32_t RecordHiveBuilder::Value(const std::string& name, std::uint32_t type,
                                       const std::vector<std::uint8_t>& data, bool ascii, bool bigData) {
  if (data.size() <= 4) {
    std::uint32_t inlineData = 0;
    std::memcpy(&inlineData, data.data(), data.size());
    return Cell(ValueRecord(name, type, 0x80000000u | static_cast<std::uint32_t>(data.size()), inlineData, ascii));
  }
  const std::uint32_t size = static_cast<std::uint32_t>(data.size());
  if (!bigData || data.size() <= kSegment) return Cell(ValueRecord(name, type, size, Cell(data), ascii));
  std::vector<std::uint32_t> segments;
  for (std::size_t at = 0; at < data.size(); at += kSegment) {
    const std::size_t take = std::min(kSegment, data.size() - at);
    segments.push_back(Cell(std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                      data.begin() + static_cast<std::ptrdiff_t>(at + take))));
  }
  std::vector<std::uint8_t> list(4 * segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) PutLe(list, 4 * i, segments[i], 4);
  std::vector<std::uint8_t> db(8, 0);
  db[0] = 'd';
  db[1] = 'b';
  PutLe(db, 2, segments.size(), 2);
  PutLe(db, 4, Cell(list), 4);
  return Cell(ValueRecord(name, type, size, Cell(db), ascii));
}

std::uint32_t RecordHiveBuilder::ValueList(const std::vector<std::uint32_t>& values) {
  std::vector<std::uint8_t> list(4 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) PutLe(list, 4 * i, values[i], 4);
  return Cell(list);
}

std::uint32_t RecordHiveBuilder::List(const char* kind,
                                      const std::vector<std::pair<std::uint32_t, std::string>>& keys) {
  const bool li = std::strcmp(kind, "li") == 0;
  const std::size_t width = li ? 4 : 8;
  std::vector<std::uint8_t> list(4 + width * keys.size(), 0);
  list[0] = static_cast<std::uint8_t>(kind[0]);
  list[1] = static_cast<std::uint8_t>(kind[1]);
  PutLe(list, 2, keys.size(), 2);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t at = 4 + width * i;
    PutLe(list, at, keys[i].first, 4);
    if (std::strcmp(kind, "lh") == 0) PutLe(list, at + 4, LhHash(keys[i].second), 4);
    if (std::strcmp(kind, "lf") == 0) {
      for (std::size_t c = 0; c < 4 && c < keys[i].second.size(); ++c) {
        list[at + 4 + c] = static_cast<std::uint8_t>(keys[i].second[c]);
      }
    }
  }
  return Cell(list);
}

std::uint32_t RecordHiveBuilder::Index(const std::vector<std::uint32_t>& lists) {
  std::vector<std::uint8_t> ri(4 + 4 * lists.size(), 0);
  ri[0] = 'r';
  ri[1] = 'i';
  PutLe(ri, 2, lists.size(), 2);
  for (std::size_t i = 0; i < lists.size(); ++i) PutLe(ri, 4 + 4 * i, lists[i], 4);
  return Cell(ri);
}

std::vector<std::uint8_t> RecordHiveBuilder::File(std::uint32_t rootCell, std::uint32_t secondarySequence) {
  CloseBin();
  // The root key is marked as the hive's entry, as Windows marks it.
  const std::size_t rootFlags = rootCell + 4 + 2;
  PutLe(bins_, rootFlags, bins_.at(rootFlags) | 0x0C, 1);

  std::vector<std::uint8_t> file(kBaseBlock + bins_.size(), 0);
  std::memcpy(&file[0], "regf", 4);
  PutLe(file, 0x04, 1, 4);
  PutLe(file, 0x08, secondarySequence, 4);
  PutLe(file, 0x14, 1, 4);
  PutLe(file, 0x18, minorVersion_, 4);
  PutLe(file, 0x1C, 0, 4);
  PutLe(file, 0x20, 1, 4);
  PutLe(file, 0x24, rootCell, 4);
  PutLe(file, 0x28, bins_.size(), 4);
  PutLe(file, 0x2C, 1, 4);
  std::uint32_t checksum = 0;
  for (std::size_t at = 0; at < 0x1FC; at += 4) {
    checksum ^= static_cast<std::uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
  }
  PutLe(file, 0x1FC, checksum, 4);
  std::memcpy(&file[kBaseBlock], bins_.data(), bins_.size());
  return file;
}

std::vector<std::uint8_t> OverlappingListsHive(std::size_t leaves, std::uint32_t claimed) {
  RecordHiveBuilder builder;
  const std::uint32_t under = builder.Cell(std::vector<std::uint8_t>(8 * leaves + claimed, 0));
  std::vector<std::uint32_t> lists;
  for (std::size_t i = 0; i < leaves; ++i) lists.push_back(static_cast<std::uint32_t>(under + 8 + 8 * i));
  const std::uint32_t index = builder.Index(lists);
  std::vector<std::uint8_t> file = builder.File(builder.Key("ROOT", true, 1, index));
  for (const std::uint32_t list : lists) {
    const std::size_t at = kBaseBlock + list;
    PutLe(file, at, 0x100000000 - claimed, 4);
    std::memcpy(&file[at + 4], "li", 2);  // and a count of 0
  }
  return file;
}
