// Arbitrary bytes as a SOFTWARE hive, read for DigitalProductId by the hive
// reader and by hivex. The reader never crashes or hangs, and reads no more
// cells and bytes than hive_reader.h bounds them by for a file of that
// size; it may read a value where hivex refuses the file, but whenever
// hivex reads the value, the reader gives the same bytes, but for the cases
// hivex_reference.h leaves out, where the two readers part ways.
#include <strings.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "findings/hive_finding.h"
#include "hive/hive_reader.h"
#include "hivex_reference.h"
#include "memory_hive_file.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
  if (!condition) std::abort();
}

// The most cells and bytes that Open, FindKey of `path` and one ReadValue
// may read in a file of `size` bytes, as hive_reader.h bounds them.
struct Bound {
  std::uint64_t cells;
  std::uint64_t bytes;
};

Bound MostRead(std::size_t size, const char* path) {
  const std::uint64_t bins = size > 4096 ? size - 4096 : 0;
  std::uint64_t names = 1;
  for (const char* c = path; *c != 0; ++c) names += *c == '\\' ? 1 : 0;
  return {1 + names * (bins / 8 + 1) + bins / 8 + 70, 4100 + 80 + names * (bins + 4) + 5 * bins + 344};
}

std::optional<Bytes> OurRead(const std::uint8_t* data, std::size_t size) {
  MemoryHiveFile memory(data, size);
  HiveReader reader(memory.Seam());
  HiveKey key;
  std::uint32_t type = 0;
  ByteBuffer value;
  std::uint64_t valueSize = 0;
  std::optional<Bytes> read;
  if (reader.Open() == HiveResult::kFound && reader.FindKey(HIVE_CURRENT_VERSION, key) == HiveResult::kFound &&
      reader.ReadValue(key, "DigitalProductId", type, value, valueSize) == HiveResult::kFound) {
    Require(valueSize <= HIVE_MOST_VALUE_BYTES && (valueSize == 0 || value.Storage() != nullptr));
    read = Bytes(value.Storage(), value.Storage() + valueSize);
  }
  const Bound most = MostRead(size, HIVE_CURRENT_VERSION);
  Require(reader.CellsRead() <= most.cells);
  Require(memory.BytesRead() <= most.bytes && memory.BytesRead() == reader.BytesRead());
  return read;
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
