// Arbitrary bytes as a SOFTWARE hive, read for DigitalProductId by the hive
// reader and by hivex. The reader never crashes or hangs; it may read a
// value where hivex refuses the file, but whenever hivex reads the value,
// the reader gives the same bytes, but for the cases hivex_reference.h
// leaves out, where hivex departs from the format and the reader keeps to it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

#include "hive_finding.h"
#include "hive_reader.h"
#include "hivex_reference.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Bytes> ours = OurRead(data, size);
  bool excluded = false;
  const std::optional<Bytes> reference = HivexReadsProductId(data, size, excluded);
  if (reference.has_value() && !excluded) {
    Require(ours.has_value());
    Require(*ours == *reference);
  }
  return 0;
}
