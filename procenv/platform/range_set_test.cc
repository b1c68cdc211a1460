/*
 * Checks adding, cutting and measuring ranges, and the gap from an offset, against small sets
 * worked out by hand. The first test carries one set through its steps, so its expectations depend
 * on the calls before them.
 */
#include "procenv/platform/range_set.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

TEST(RangeSetTest, AddedRangesJoinWhereTheyTouchAndRemovedOnesCut) {
  RangeSet set;
  AddRange(set, 10, 20);
  AddRange(set, 30, 40);
  AddRange(set, 20, 25);  // touches the first: one range
  EXPECT_EQ(set, (RangeSet{{10, 25}, {30, 40}}));
  AddRange(set, 5, 35);  // over both
  EXPECT_EQ(set, (RangeSet{{5, 40}}));
  AddRange(set, 50, 50);  // empty
  EXPECT_EQ(set, (RangeSet{{5, 40}}));

  RemoveRange(set, 10, 12);
  RemoveRange(set, 38, 60);
  EXPECT_EQ(set, (RangeSet{{5, 10}, {12, 38}}));
  EXPECT_EQ(TotalLength(set), 31u);
  // [5, 10) covers 5 units and [12, 20) covers 8, which leaves 7 missing.
  EXPECT_EQ(MissingFrom(set, 0, 20), 20u - 5u - 8u);
  EXPECT_EQ(MissingFrom(set, 12, 38), 0u);
}

TEST(RangeSetTest, TheGapFromAnOffsetEndsAtTheNextRange) {
  const RangeSet set{{10, 20}, {30, 40}};
  struct Case {
    uint64_t off, gap;
  };
  // Ends are exclusive: 20 lies outside [10, 20), so its gap is the 10 units up to 30.
  for (const Case c : {Case{0, 10}, Case{10, 0}, Case{19, 0}, Case{20, 10}, Case{29, 1},
                       Case{40, UINT64_MAX}, Case{1000, UINT64_MAX}}) {
    EXPECT_EQ(GapFrom(set, c.off), c.gap) << "from " << c.off;
  }
  EXPECT_EQ(GapFrom(RangeSet{}, 0), UINT64_MAX);
}

}  // namespace
}  // namespace bv
