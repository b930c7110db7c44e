// The reference the hive reader is held to: what hivex reads for a value,
// from the same bytes. Shared by the unit tests and the fuzz target.
#ifndef DPID2KEY_TESTS_HIVEX_REFERENCE_H
#define DPID2KEY_TESTS_HIVEX_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What hivex reads for DigitalProductId below Microsoft\Windows NT\
// CurrentVersion in the `size` bytes at `hive`, names matched without regard
// to case; nothing when hivex refuses the file or finds no value. `excluded`
// is set when the bytes are a case where hivex departs from the format and
// the two readers may differ:
// - a path that names a key or the value twice (in another case, say): which
//   of the two is meant is not defined;
// - a name on the path with a zero in it: hivex ends names at a zero, while
//   a name's length counts all of it, so "Windows NT" and a zero is another
//   key;
// - a value whose bytes from hivex are not as many as the value's own size
//   says: hivex gives what the segments of big data hold, where the reader
//   refuses the value as damaged.
std::optional<std::vector<std::uint8_t>> HivexReadsProductId(const std::uint8_t* hive, std::size_t size,
                                                             bool& excluded);

#endif
