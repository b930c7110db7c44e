// Arbitrary bytes as a SOFTWARE hive, read for DigitalProductId by the hive
// reader and by hivex. The reader never crashes or hangs; it may read a
// value where hivex refuses the file, but whenever hivex reads the value,
// the reader gives the same bytes. Three cases are left out, where hivex
// departs from the format and the reader keeps to it:
// - a path that names a key or the value twice (in another case, say): which
//   of the two is meant is not defined;
// - a name on the path with a zero in it: hivex ends names at a zero, while
//   a name's length counts all of it, so "Windows NT" and a zero is another
//   key;
// - a value whose bytes from hivex are not as many as the value's own size
//   says: hivex gives what the segments of big data hold, where the reader
//   refuses the value as damaged.
#include <hivex.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

#include "hive_finding.h"
#include "hive_reader.h"
#include "memory_hive_file.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
  if (!condition) std::abort();
}

std::optional<Bytes> OurRead(const std::uint8_t* data, std::size_t size) {
  MemoryHiveFile memory(data, size);
  HiveReader reader(memory.Seam());
  HiveKey key;
  std::uint32_t type = 0;
  ByteBuffer value;
  std::uint64_t valueSize = 0;
  if (reader.Open() != HiveResult::kFound || reader.FindKey(HIVE_CURRENT_VERSION, key) != HiveResult::kFound ||
      reader.ReadValue(key, "DigitalProductId", type, value, valueSize) != HiveResult::kFound) {
    return std::nullopt;
  }
  Require(valueSize <= HIVE_MOST_VALUE_BYTES && (valueSize == 0 || value.Storage() != nullptr));
  return Bytes(value.Storage(), value.Storage() + valueSize);
}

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

// Whether more than one value of `node` is named DigitalProductId, or one
// such name holds a zero.
bool ValueExcluded(hive_h* hive, hive_node_h node) {
  hive_value_h* values = hivex_node_values(hive, node);
  if (values == nullptr) return false;
  int named = 0;
  bool zero = false;
  for (hive_value_h* value = values; *value != 0; ++value) {
    char* key = hivex_value_key(hive, *value);
    if (key != nullptr && strcasecmp(key, "DigitalProductId") == 0) {
      ++named;
      zero = zero || hivex_value_key_len(hive, *value) != std::strlen(key);
    }
    std::free(key);
  }
  std::free(values);
  return named > 1 || zero;
}

// What hivex reads, and whether the case is one of those left out.
std::optional<Bytes> HivexRead(const std::uint8_t* data, std::size_t size, bool& excluded) {
  static const int fd = memfd_create("hive", 0);
  Require(fd >= 0);
  Require(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  hive_h* hive = hivex_open(path.c_str(), 0);
  if (hive == nullptr) return std::nullopt;
  std::optional<Bytes> read;
  hive_node_h node = hivex_root(hive);
  for (const char* name : {"Microsoft", "Windows NT", "CurrentVersion"}) {
    if (node != 0) node = OnlyChild(hive, node, name, excluded);
  }
  if (node != 0) {
    excluded = excluded || ValueExcluded(hive, node);
    const hive_value_h value = hivex_node_get_value(hive, node, "DigitalProductId");
    hive_type type;
    std::size_t declared = 0;
    std::size_t length = 0;
    if (char* bytes = value != 0 ? hivex_value_value(hive, value, &type, &length) : nullptr) {
      read = Bytes(bytes, bytes + length);
      std::free(bytes);
      excluded = excluded || hivex_value_type(hive, value, &type, &declared) != 0 || declared != length;
    }
  }
  hivex_close(hive);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Bytes> ours = OurRead(data, size);
  bool excluded = false;
  const std::optional<Bytes> reference = HivexRead(data, size, excluded);
  if (reference.has_value() && !excluded) {
    Require(ours.has_value());
    Require(*ours == *reference);
  }
  return 0;
}
