// RecordHiveBuilder: lays out registry hive files record by record, for
// tests that need what hivex does not write: each kind of subkey list, ri
// indexes, names in UTF-16, big data, and damage placed exactly.
//
// Cells are appended to hive bins of 4096 bytes (more for a larger cell);
// each bin's rest is one free cell, so that the bins are well formed and
// hivex opens what is built here. Offsets are cell offsets: from the start
// of the hive bins data.
#ifndef DPID2KEY_TESTS_RECORD_HIVE_BUILDER_H
#define DPID2KEY_TESTS_RECORD_HIVE_BUILDER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr std::uint32_t kNoCell = 0xFFFFFFFF;

class RecordHiveBuilder {
 public:
  explicit RecordHiveBuilder(std::uint32_t minorVersion = 5);

  // A cell in use holding `record`; returns its offset.
  std::uint32_t Cell(const std::vector<std::uint8_t>& record);

  // A key node. `ascii`: the name is stored one byte a character, else in UTF-16LE.
  std::uint32_t Key(const std::string& name, bool ascii = true, std::uint32_t subkeyCount = 0,
                    std::uint32_t subkeyList = kNoCell, std::uint32_t valueCount = 0,
                    std::uint32_t valueList = kNoCell);

  // The record Key lays out, for a test that puts it into a cell of its own
  // making (a larger one, say).
  std::vector<std::uint8_t> KeyRecord(const std::string& name, bool ascii = true, std::uint32_t subkeyCount = 0,
                                      std::uint32_t subkeyList = kNoCell, std::uint32_t valueCount = 0,
                                      std::uint32_t valueList = kNoCell) const;

  // A value record whose data size field and data offset field are as
  // given (the size field's top bit: the data is kept in the offset field).
  static std::vector<std::uint8_t> ValueRecord(const std::string& name, std::uint32_t type, std::uint32_t sizeField,
                                               std::uint32_t dataOffset, bool ascii = true);

  // A value record with its data: inline for 4 bytes or fewer, big data
  // (a "db" record and segments of 16344 bytes) above 16344 bytes when
  // `bigData`, else one data cell.
  std::uint32_t Value(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data,
                      bool ascii = true, bool bigData = true);

  // A values list holding `values`.
  std::uint32_t ValueList(const std::vector<std::uint32_t>& values);

  // A subkey list of `kind` ("li", "lf" or "lh") over the keys, given as
  // their offset and name (for the hint or hash).
  std::uint32_t List(const char* kind, const std::vector<std::pair<std::uint32_t, std::string>>& keys);

  // An "ri" index over other lists.
  std::uint32_t Index(const std::vector<std::uint32_t>& lists);

  // The whole file, with `rootCell` as the root key. The base block's
  // checksum adds up; `secondarySequence` other than 1 makes the hive dirty.
  std::vector<std::uint8_t> File(std::uint32_t rootCell, std::uint32_t secondarySequence = 1);

  // File offset of the record in the cell at `cell` (past its size field),
  // for tests that damage a record after building it.
  static std::size_t RecordAt(std::uint32_t cell) { return 4096 + cell + 4; }

 private:
  void CloseBin();

  std::uint32_t minorVersion_;
  std::uint32_t security_ = kNoCell;
  std::vector<std::uint8_t> bins_;
  std::size_t binStart_ = 0;
  std::size_t binEnd_ = 0;
};

// The lh hash of an ASCII name.
std::uint32_t LhHash(const std::string& name);

// A hive whose root key's subkey list is an ri index of `leaves` lists,
// each claiming a cell of `claimed` bytes (by default room for 65,535
// entries) and holding none; the cells lie 8 bytes apart, over one another, in one cell
// of the bins. Finding a key below the root reads each list the room of
// the hive lets it follow: a hive whose room is claimed rather than held
// makes it read that room's worth. Clean at 1/1.
std::vector<std::uint8_t> OverlappingListsHive(std::size_t leaves, std::uint32_t claimed = 4 + 4 + 65535 * 4 + 4);

// Sets the little-endian field at `at` of `bytes`.
void PutLe(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width);

#endif
