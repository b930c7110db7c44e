// Names compared without regard to case as Windows compares a file's name:
// letters folded one to one by a table of the Basic Multilingual Plane's
// simple case pairs (Latin, Greek, Cyrillic), so that a program that
// lists a folder itself finds what Windows' own file system would.
#ifndef DPID2KEY_CASE_FOLD_H
#define DPID2KEY_CASE_FOLD_H

#include <cstdint>

// `c` folded to its small letter when it is a capital of Latin-1, Latin
// Extended-A, Greek or Cyrillic (and final sigma to sigma); else `c`.
std::uint32_t FoldCase(std::uint32_t c) noexcept;

// Whether the UTF-8 names `a` and `b` are the same with each letter folded
// by FoldCase. A byte that is not part of well-formed UTF-8 matches only
// the same byte.
bool SameNameIgnoringCase(const char* a, const char* b) noexcept;

#endif
