// ProductKey() on a 164-byte product id value, as one run of the tool does it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "product_key.h"

namespace {

void BM_ProductKey164(benchmark::State& state) {
  ProductIdValue value;
  value.data.Resize(164);
  std::uint8_t* bytes = value.data.Storage();
  for (int i = 0; i < 164; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  bytes[4] = 3;
  bytes[5] = 0;
  value.dataSize = 164;
  value.readOk = true;
  value.build = 7601;
  for (auto _ : state) {
    WideBuffer key = ProductKey(value);
    benchmark::DoNotOptimize(key.Storage());
  }
}
BENCHMARK(BM_ProductKey164);

}  // namespace

BENCHMARK_MAIN();
