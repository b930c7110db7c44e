// What hivex reads of the value, and the tells of the cases in which the
// two are not compared (hivex_reference.h lists them).
#include "hivex_reference.h"

#include <hivex.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hive/hive_reader.h"

namespace {

constexpr std::size_t kBaseBlock = 0x1000;
constexpr std::uint32_t kSegment = 16344;
// A segment's cell as Windows sizes it: the segment, the size field, and 4
// bytes more to a multiple of 8.
constexpr std::uint32_t kSegmentCell = 16352;
constexpr std::uint32_t kMostRecord = 2 * 1024 * 1024;

// The file's own bytes, for what hivex's interface does not show: the
// records behind its handles, which are the offsets of cells in the file.
struct RawHive {
  const std::uint8_t* bytes;
  std::size_t size;

  std::uint32_t U32(std::size_t at) const {
    if (at > size || size - at < 4) return 0;
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  }
  std::uint16_t U16(std::size_t at) const { return static_cast<std::uint16_t>(U32(at) & 0xFFFF); }

  // The file offset of the cell at cell offset `cell`.
  static std::size_t At(std::uint32_t cell) { return kBaseBlock + cell; }

  // The size of the cell at file offset `at` (0 when it is not one in use),
  // and whether its record begins with `signature`.
  std::uint32_t Extent(std::size_t at) const {
    const std::uint32_t raw = U32(at);
    return raw >= 0x80000000u ? ~raw + 1 : 0;
  }
  bool Is(std::size_t at, const char* signature) const {
    return at + 6 <= size && bytes[at + 4] == signature[0] && bytes[at + 5] == signature[1];
  }
  bool Oversized(std::size_t at) const { return Extent(at) > kMostRecord + 4; }
};

// The child of `node` named `name` without regard to case, or 0. `excluded`
// is set when there is more than one, or its name holds a zero.
hive_node_h OnlyChild(hive_h* hive, hive_node_h node, const char* name, bool& excluded) {
  hive_node_h* children = hivex_node_children(hive, node);
  if (children == nullptr) return 0;
  hive_node_h found = 0;
  for (hive_node_h* child = children; *child != 0; ++child) {
    char* childName = hivex_node_name(hive, *child);
    if (childName != nullptr && strcasecmp(childName, name) == 0) {
      excluded = excluded || found != 0 || hivex_node_name_len(hive, *child) != std::strlen(childName);
      found = *child;
    }
    std::free(childName);
  }
  std::free(children);
  return found;
}

// Whether the subkey list of the key at `node` is an ri that holds another
// ri, which hivex follows and the reader refuses; or a record of it, or the
// key's, lies in a cell larger than the reader takes.
bool ListExcluded(const RawHive& raw, hive_node_h node) {
  const std::size_t list = RawHive::At(raw.U32(node + 4 + 0x1C));
  if (raw.Oversized(node) || raw.Oversized(list)) return true;
  if (!raw.Is(list, "ri")) return false;
  for (std::uint32_t i = 0, count = raw.U16(list + 6); i < count; ++i) {
    const std::size_t leaf = RawHive::At(raw.U32(list + 8 + 4 * i));
    if (raw.Is(leaf, "ri") || raw.Oversized(leaf)) return true;
  }
  return false;
}

// Whether more than one value of `node` is named `name`, or one such name
// holds a zero.
bool ValueExcluded(hive_h* hive, hive_node_h node, const char* name) {
  hive_value_h* values = hivex_node_values(hive, node);
  if (values == nullptr) return false;
  int named = 0;
  bool zero = false;
  for (hive_value_h* value = values; *value != 0; ++value) {
    char* key = hivex_value_key(hive, *value);
    if (key != nullptr && strcasecmp(key, name) == 0) {
      ++named;
      zero = zero || hivex_value_key_len(hive, *value) != std::strlen(key);
    }
    std::free(key);
  }
  std::free(values);
  return named > 1 || zero;
}

// Whether the data of the value record at `value` is where the two readers
// part ways: a value larger than the reader takes; a record of it in a cell
// larger than it takes; data of a segment or less behind a "db" record,
// which hivex reads as big data; a "db" record of a hive of minor version 4
// or later in a cell that could hold the data itself, which hivex reads as
// that data; or big data whose segments, but the last, lie in cells of
// another size than Windows gives them (hivex takes each cell's bytes but
// its last 4, the reader 16344 from each), or name one segment twice.
bool DataExcluded(const RawHive& raw, hive_value_h value) {
  const std::uint32_t length = raw.U32(value + 4 + 4);
  if ((length & 0x80000000u) != 0) return false;
  if (length > HIVE_MOST_VALUE_BYTES || raw.Oversized(value)) return true;
  const std::size_t cell = RawHive::At(raw.U32(value + 4 + 8));
  if (raw.Oversized(cell)) return true;
  if (!raw.Is(cell, "db")) return false;  // both read the cell, or neither
  if (raw.Extent(cell) >= length + 4) return length > kSegment && raw.U32(0x18) >= 4;
  if (length <= kSegment) return true;
  const std::size_t list = RawHive::At(raw.U32(cell + 4 + 4));
  if (raw.Oversized(list)) return true;
  const std::uint32_t needed = (length + kSegment - 1) / kSegment;
  const std::uint32_t count = raw.U16(cell + 4 + 2);
  for (std::uint32_t i = 0; i < needed && i < count; ++i) {
    const std::uint32_t segment = raw.U32(list + 4 + 4 * i);
    if (raw.Oversized(RawHive::At(segment))) return true;
    if (i + 1 < needed && raw.Extent(RawHive::At(segment)) != kSegmentCell) return true;
    for (std::uint32_t j = 0; j < i; ++j) {
      if (raw.U32(list + 4 + 4 * j) == segment) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> HivexReadsProductId(const std::uint8_t* bytes, std::size_t size,
                                                             bool& excluded) {
  // hivex reads files: the bytes go to one in memory, made once.
  static const int fd = memfd_create("hive", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  hive_h* hive = hivex_open(path.c_str(), 0);
  if (hive == nullptr) return std::nullopt;
  const RawHive raw{bytes, size};
  std::optional<std::vector<std::uint8_t>> read;
  hive_node_h node = hivex_root(hive);
  for (const char* name : {"Microsoft", "Windows NT", "CurrentVersion"}) {
    if (node == 0) break;
    excluded = excluded || ListExcluded(raw, node);
    node = OnlyChild(hive, node, name, excluded);
  }
  if (node != 0) {
    excluded = excluded || raw.Oversized(node) || raw.Oversized(RawHive::At(raw.U32(node + 4 + 0x28))) ||
               ValueExcluded(hive, node, "DigitalProductId");
    const hive_value_h value = hivex_node_get_value(hive, node, "DigitalProductId");
    hive_type type;
    std::size_t declared = 0;
    std::size_t length = 0;
    if (char* data = value != 0 ? hivex_value_value(hive, value, &type, &length) : nullptr) {
      read = std::vector<std::uint8_t>(data, data + length);
      std::free(data);
      excluded = excluded || hivex_value_type(hive, value, &type, &declared) != 0 || declared != length ||
                 DataExcluded(raw, value);
    }
  }
  hivex_close(hive);
  return read;
}
