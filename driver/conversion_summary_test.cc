#include "driver/conversion_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv {
namespace {

// The last line of a failed run: where it stopped, its error line, and
// whether it had begun to change the directories.
TEST(ConversionSummaryTest, AFailedRunSaysWhetherItChangedAnything) {
  struct Case {
    const char* label;
    bool changed;
    std::string last;
  };
  const std::string error = "  ERROR(0): config.np gives 12 packs, the old database holds 8!\n";
  const Case cases[] = {
      {"refused before any change", false,
       "bvdbconf summary: stopped at config.np: ERROR(0): config.np gives 12 packs, the old "
       "database holds 8!; nothing was written or removed"},
      {"stopped after the directories were cleared", true,
       "bvdbconf summary: stopped at config.np: ERROR(0): config.np gives 12 packs, the old "
       "database holds 8!; the new database is not complete"},
  };
  for (const Case& c : cases) {
    RunState run;
    run.changed_directories = c.changed;
    const std::vector<std::string> lines = ConversionSummary(run, 255, error, "", 0.0, "config.np");
    ASSERT_FALSE(lines.empty()) << c.label;
    EXPECT_EQ(lines.back(), c.last) << c.label;
  }
}

}  // namespace
}  // namespace bv
