// The logs' layouts, their hashes and checksums, and the knobs that
// damage them.
#include "hive_log_writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "hive/logs/marvin32.h"

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kBaseBlock = 4096;
constexpr std::uint64_t kSeed = 0x82EF4D887A4E55C5;

void Put(LogBytes& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Get32(const LogBytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16) |
         static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
}

// The log's first 512 bytes: the primary's, changed as a log's copy is.
LogBytes BaseBlockCopy(const LogBytes& primary, const LogBaseBlock& base) {
  if (primary.size() < kBlock) throw std::invalid_argument("a primary needs a base block");
  LogBytes block(primary.begin(), primary.begin() + kBlock);
  Put(block, 4, base.sequence, 4);
  Put(block, 8, base.secondary.value_or(base.sequence), 4);
  if (base.timestamp) Put(block, 12, *base.timestamp, 8);
  Put(block, 28, base.type, 4);
  if (base.binsSize) Put(block, 40, *base.binsSize, 4);
  Put(block, 44, base.clustering, 4);
  if (base.badSignature) block[3] = 'x';
  Put(block, 508, BaseBlockChecksum(block.data()) + (base.badChecksum ? 1 : 0), 4);
  return block;
}

LogBytes Entry(const LogBytes& primary, const LogEntry& entry) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> references;
  std::size_t pageBytes = 0;
  for (const LogPage& page : entry.pages) {
    references.emplace_back(page.offset, static_cast<std::uint32_t>(page.bytes.size()));
    pageBytes += page.bytes.size();
  }
  if (entry.references) references = *entry.references;
  const std::size_t used = 40 + 8 * references.size() + pageBytes;
  const std::size_t size = (used + entry.alignment - 1) / entry.alignment * entry.alignment;
  LogBytes bytes(size, 0);
  std::memcpy(bytes.data(), "HvLE", 4);
  Put(bytes, 4, size, 4);
  Put(bytes, 8, entry.flags, 4);
  Put(bytes, 12, entry.sequence, 4);
  Put(bytes, 16, entry.binsSize != 0 ? entry.binsSize : Get32(primary, 40), 4);
  Put(bytes, 20, entry.count.value_or(static_cast<std::uint32_t>(references.size())), 4);
  std::size_t at = 40;
  for (const auto& [offset, length] : references) {
    Put(bytes, at, offset, 4);
    Put(bytes, at + 4, length, 4);
    at += 8;
  }
  for (const LogPage& page : entry.pages) {
    std::copy(page.bytes.begin(), page.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += page.bytes.size();
  }
  Put(bytes, 24, Marvin32Hash(kSeed, bytes.data() + 40, size - 40) ^ (entry.badHash1 ? 1 : 0), 8);
  Put(bytes, 32, Marvin32Hash(kSeed, bytes.data(), 32) ^ (entry.badHash2 ? 1 : 0), 8);
  if (entry.size) Put(bytes, 4, *entry.size, 4);
  if (entry.badSignature) bytes[3] = 'x';
  return bytes;
}

}  // namespace

std::uint32_t BaseBlockChecksum(const std::uint8_t* block) {
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < 508; at += 4) {
    sum ^= static_cast<std::uint32_t>(block[at] | block[at + 1] << 8 | block[at + 2] << 16) |
           static_cast<std::uint32_t>(block[at + 3]) << 24;
  }
  return sum == 0 ? 1 : sum == 0xFFFFFFFF ? 0xFFFFFFFE : sum;
}

void FixBaseBlockChecksum(LogBytes& hive) { Put(hive, 508, BaseBlockChecksum(hive.data()), 4); }

void SetTimestamp(LogBytes& hive, std::uint64_t timestamp) {
  Put(hive, 12, timestamp, 8);
  FixBaseBlockChecksum(hive);
}

void SetSequences(LogBytes& hive, std::uint32_t primary, std::uint32_t secondary) {
  Put(hive, 4, primary, 4);
  Put(hive, 8, secondary, 4);
  FixBaseBlockChecksum(hive);
}

void SetBinsSize(LogBytes& hive, std::uint32_t size) {
  Put(hive, 40, size, 4);
  FixBaseBlockChecksum(hive);
}

LogBytes NewFormatLog(const LogBytes& primary, const LogBaseBlock& base, const std::vector<LogEntry>& entries,
                      std::size_t zerosAfter, std::optional<std::size_t> cutTo) {
  LogBytes log = BaseBlockCopy(primary, base);
  for (const LogEntry& entry : entries) {
    const LogBytes bytes = Entry(primary, entry);
    log.insert(log.end(), bytes.begin(), bytes.end());
  }
  log.resize(log.size() + zerosAfter, 0);
  if (cutTo) log.resize(std::min(log.size(), *cutTo));
  return log;
}

LogBytes OldFormatLog(const LogBytes& primary, const LogBaseBlock& base, const std::vector<LogPage>& pages,
                      const OldLogDamage& damage) {
  LogBytes log = BaseBlockCopy(primary, base);
  const std::size_t binsSize = Get32(log, 40);
  const std::size_t bitmap = binsSize / 4096;
  std::map<std::size_t, const std::uint8_t*> sectors;  // by sector, the last page's bytes
  for (const LogPage& page : pages) {
    if (page.offset % kBlock != 0 || page.bytes.size() % kBlock != 0) {
      throw std::invalid_argument("old-format pages are whole sectors");
    }
    for (std::size_t s = 0; s < page.bytes.size() / kBlock; ++s) {
      const std::size_t sector = page.offset / kBlock + s;
      if (sector >= 8 * bitmap) throw std::invalid_argument("a sector past the bins the bitmap covers");
      sectors[sector] = page.bytes.data() + s * kBlock;
    }
  }
  log.insert(log.end(), {'D', 'I', 'R', 'T'});
  if (damage.noDirt) std::memcpy(&log[kBlock], "\0\0\0\0", 4);
  log.resize(log.size() + bitmap, 0);
  for (const auto& [sector, bytes] : sectors)
    log[kBlock + 4 + sector / 8] |= static_cast<std::uint8_t>(1 << (sector % 8));
  log.resize((log.size() + kBlock - 1) / kBlock * kBlock, 0);
  for (const auto& [sector, bytes] : sectors) log.insert(log.end(), bytes, bytes + kBlock);
  log.resize(log.size() - std::min(log.size(), damage.sectorsLeftOff * kBlock));
  log.resize(log.size() + damage.remnants, 0xAB);
  return log;
}

std::vector<LogPage> ChangedPages(const LogBytes& older, const LogBytes& newer, std::size_t block) {
  std::vector<LogPage> pages;
  for (std::size_t at = kBaseBlock; at < newer.size(); at += block) {
    const std::size_t end = std::min(at + block, newer.size());
    const bool changed = end > older.size() || !std::equal(newer.begin() + static_cast<std::ptrdiff_t>(at),
                                                           newer.begin() + static_cast<std::ptrdiff_t>(end),
                                                           older.begin() + static_cast<std::ptrdiff_t>(at));
    if (!changed) continue;
    const std::uint32_t offset = static_cast<std::uint32_t>(at - kBaseBlock);
    if (!pages.empty() && pages.back().offset + pages.back().bytes.size() == offset) {
      pages.back().bytes.insert(pages.back().bytes.end(), newer.begin() + static_cast<std::ptrdiff_t>(at),
                                newer.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      pages.push_back({offset, LogBytes(newer.begin() + static_cast<std::ptrdiff_t>(at),
                                        newer.begin() + static_cast<std::ptrdiff_t>(end))});
    }
  }
  return pages;
}

std::vector<LogPage> WithBytesOf(std::vector<LogPage> pages, const LogBytes& hive) {
  for (LogPage& page : pages) {
    const auto at = hive.begin() + static_cast<std::ptrdiff_t>(kBaseBlock + page.offset);
    page.bytes.assign(at, at + static_cast<std::ptrdiff_t>(page.bytes.size()));
  }
  return pages;
}

LogBaseBlock LogBase(std::uint32_t sequence, std::uint32_t type) {
  LogBaseBlock base;
  base.sequence = sequence;
  base.type = type;
  return base;
}
