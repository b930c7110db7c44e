#include "hivex_reference.h"

#include <hivex.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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

}  // namespace

std::optional<std::vector<std::uint8_t>> HivexReadsProductId(const std::uint8_t* bytes, std::size_t size,
                                                             bool& excluded) {
  // hivex reads files: the bytes go to one in memory, made once.
  static const int fd = memfd_create("hive", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  hive_h* hive = hivex_open(path.c_str(), 0);
  if (hive == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> read;
  hive_node_h node = hivex_root(hive);
  for (const char* name : {"Microsoft", "Windows NT", "CurrentVersion"}) {
    if (node != 0) node = OnlyChild(hive, node, name, excluded);
  }
  if (node != 0) {
    excluded = excluded || ValueExcluded(hive, node, "DigitalProductId");
    const hive_value_h value = hivex_node_get_value(hive, node, "DigitalProductId");
    hive_type type;
    std::size_t declared = 0;
    std::size_t length = 0;
    if (char* data = value != 0 ? hivex_value_value(hive, value, &type, &length) : nullptr) {
      read = std::vector<std::uint8_t>(data, data + length);
      std::free(data);
      excluded = excluded || hivex_value_type(hive, value, &type, &declared) != 0 || declared != length;
    }
  }
  hivex_close(hive);
  return read;
}
