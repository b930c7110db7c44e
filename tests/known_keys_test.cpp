// The known keys against data/known-keys.tsv read on its own: every row is
// found with its kind and editions, and a key one symbol off is not.
#include "key/known_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "key/product_key_decoder.h"

namespace {

struct Row {
  std::string key;
  std::string kind;
  std::string editions;
};

// The rows of the table the programs are built with, read here on their own.
std::vector<Row> TableRows() {
  std::ifstream file(DPID2KEY_KNOWN_KEYS_TSV);
  std::vector<Row> rows;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("key\t", 0) == 0) continue;
    std::istringstream fields(line);
    Row row;
    std::getline(fields, row.key, '\t');
    std::getline(fields, row.kind, '\t');
    std::getline(fields, row.editions);
    rows.push_back(row);
  }
  return rows;
}

TEST(KnownKeysTest, EveryRowOfTheTableIsFound) {
  const std::vector<Row> rows = TableRows();
  ASSERT_FALSE(rows.empty()) << "cannot read " << DPID2KEY_KNOWN_KEYS_TSV;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_TRUE(IsProductKeyText(row.key.data(), row.key.size()));
    KnownKey found{};
    ASSERT_TRUE(FindKnownKey(row.key.c_str(), found));
    EXPECT_EQ(KnownKindName(found.kind), row.kind);
    EXPECT_EQ(found.editions, row.editions);
  }
}

TEST(KnownKeysTest, AKeyOneSymbolOffIsNotFound) {
  for (const Row& row : TableRows()) {
    for (std::size_t at : {std::size_t{0}, std::size_t{14}, std::size_t{28}}) {
      std::string off = row.key;
      off[at] = off[at] == 'B' ? 'C' : 'B';
      SCOPED_TRACE(off);
      KnownKey found{KnownKind::kKms, "untouched"};
      EXPECT_FALSE(FindKnownKey(off.c_str(), found));
      EXPECT_STREQ(found.editions, "untouched");
    }
  }
}

}  // namespace
