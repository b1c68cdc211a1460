/*
 * Checks that the pack-count argument is read with strtol's rules and that out-of-range counts
 * come back unclamped.
 */
#include <gtest/gtest.h>

#include "driver/conversion.h"

namespace bv {
namespace {

// 65540 is 65536 + 4: cut to 16 bits it would pass as 4.
TEST(ParsePackCount, ReadsLikeTheCLibrary) {
  struct Case {
    const char* text;
    long value;
  } cases[] = {
      {"8", 8},     {"  16", 16}, {"\t4", 4},       {"+12", 12},  {"-4", -4},
      {"8x", 8},    {"x8", 0},    {"", 0},          {"abc", 0},   {"128", 128},
      {"129", 129}, {"3", 3},     {"65540", 65540}, {"0010", 10}, {"4 5", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, ParsePackCount(c.text)) << '"' << c.text << '"';
}

// Only the side of the range matters here, not the saturated value.
TEST(ParsePackCount, HugeNumbersStayOutOfRange) {
  EXPECT_GT(ParsePackCount("99999999999999999999999"), 128);
  EXPECT_LT(ParsePackCount("-99999999999999999999999"), 4);
}

}  // namespace
}  // namespace bv
