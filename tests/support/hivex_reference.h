// The reference the hive reader is held to: what hivex reads for a value,
// from the same bytes. Shared by the unit tests and the fuzz target.
#ifndef DPID2KEY_TESTS_HIVEX_REFERENCE_H
#define DPID2KEY_TESTS_HIVEX_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What hivex reads for DigitalProductId below the key Microsoft, Windows NT,
// CurrentVersion, in the `size` bytes at `hive`, names matched without
// regard to case; nothing when hivex refuses the file or finds no value.
// `excluded` is set when the bytes are a case where the two readers part
// ways, hivex departing from the format or the reader refusing what it does
// not take:
// - a path that names a key or the value twice (in another case, say):
//   which of the two is meant is not defined;
// - a name on the path with a zero in it: hivex ends names at a zero, while
//   a name's length counts all of it, so "Windows NT" and a zero is another
//   key;
// - a value whose bytes from hivex are not as many as the value's own size
//   says: hivex gives what the segments of big data hold, where the reader
//   refuses the value as damaged;
// - an ri on the path that holds another ri: hivex follows it, the reader
//   refuses an index deeper than Windows writes;
// - a key on the path, its subkey list or a leaf of it, CurrentVersion's
//   values list, the value record, or the value's data cell, big data
//   record, segment list or a segment in a cell larger than 2 MiB, or a
//   value larger than
//   HIVE_MOST_VALUE_BYTES: hivex reads them, the reader refuses them;
// - a value of 16344 bytes or fewer whose data cell is a "db" record too
//   small to hold it: hivex reads it as big data, the reader refuses so
//   small a value in segments, as Windows never writes it;
// - a value larger than 16344 bytes, in a hive of minor version 4 or later,
//   whose data cell is a "db" record large enough to hold the value itself:
//   the reader takes it for big data, as Windows does, hivex for the value;
// - big data (a "db" record the reader reads as such) whose segments, but
//   the last one the value needs, lie in cells of another size than the
//   16352 bytes Windows gives them: hivex takes each cell's bytes but its
//   last 4, the reader 16344 bytes from each; or whose list names one
//   segment twice among those the value needs, which the reader refuses.
std::optional<std::vector<std::uint8_t>> HivexReadsProductId(const std::uint8_t* hive, std::size_t size,
                                                             bool& excluded);

#endif
