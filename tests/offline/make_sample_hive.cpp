// Writes the sample installation (sample_installation.h) for scripts/run.sh:
//   make_sample_hive HIVE        its SOFTWARE hive
//   make_sample_hive --reg FILE  the same values as a registry file for
//                                Wine's reg import
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "sample_installation.h"

namespace {

bool WriteFile(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const bool reg = argc == 3 && std::strcmp(argv[1], "--reg") == 0;
  if (!reg && argc != 2) {
    std::fprintf(stderr, "usage: make_sample_hive HIVE | make_sample_hive --reg FILE\n");
    return 2;
  }
  const char* out = argv[argc - 1];
  if (!WriteFile(out, reg ? SampleRegistryFile() : SampleHive())) {
    std::fprintf(stderr, "make_sample_hive: %s: cannot write it\n", out);
    return 1;
  }
  return 0;
}
