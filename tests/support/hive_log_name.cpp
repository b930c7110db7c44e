// Which log of a hive a file name is, for the tests that list a folder as a
// program would.
#include "hive_recovery_words.h"

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `text` starts with `prefix` without regard to ASCII case; its
// length goes to `length`.
bool StartsWith(const char* text, const char* prefix, std::size_t& length) {
  std::size_t i = 0;
  for (; prefix[i] != 0; ++i) {
    if (Upper(text[i]) != Upper(prefix[i])) return false;
  }
  length = i;
  return true;
}

}  // namespace

bool HiveLogKindOf(const char* hive, const char* entry, HiveLogKind& kind) noexcept {
  std::size_t name = 0;
  if (hive == nullptr || entry == nullptr || hive[0] == 0 || !StartsWith(entry, hive, name)) return false;
  for (std::size_t i = 0; i < HIVE_LOG_KINDS; ++i) {
    const HiveLogKind candidate = static_cast<HiveLogKind>(i);
    std::size_t suffix = 0;
    if (StartsWith(entry + name, HiveLogSuffix(candidate), suffix) && entry[name + suffix] == 0) {
      kind = candidate;
      return true;
    }
  }
  return false;
}
