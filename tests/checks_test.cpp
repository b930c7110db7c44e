// DPID2KEY_ASSERT in the builds that test: a condition that holds goes on,
// one that does not ends the program, naming where it stands.
#include <gtest/gtest.h>

#include "base/checks.h"

namespace {

TEST(ChecksTest, AHoldingConditionGoesOn) {
  int evaluated = 0;
  DPID2KEY_ASSERT(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
}

TEST(ChecksDeathTest, AFailingConditionAbortsWithItsPlace) {
  const int cells = 3;
  EXPECT_DEATH(DPID2KEY_ASSERT(cells == 4), "checks_test\\.cpp:[0-9]+: assertion failed: cells == 4");
}

}  // namespace
