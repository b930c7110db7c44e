// The offline program's reading of a hive, measured from inside: the bytes
// that the hive reader asks of the file through its seam, as the offline
// program reads a hive file (through a cache of its blocks), and the time of a
// whole reading (open, find the key, read the value and the build) with the
// file in the page cache.
//   hive_read_benchmark HIVE [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "findings/hive_finding.h"
#include "posix_file.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hive_read_benchmark HIVE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  std::uint64_t bytes = 0;
  Finding finding;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    PosixHiveFile file;
    if (file.Open(argv[1]) != 0) {
      std::fprintf(stderr, "hive_read_benchmark: cannot open %s\n", argv[1]);
      return 1;
    }
    finding = HiveFinding(file.Seam(), argv[1]);
    bytes = file.BytesRead();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("key %s, %llu bytes read through the seam, %.1f us a reading (%d warm runs)\n",
              finding.state == FindingState::kKey ? finding.key : finding.reason,
              static_cast<unsigned long long>(bytes), seconds / runs * 1e6, runs);
  return finding.state == FindingState::kKey ? 0 : 1;
}
