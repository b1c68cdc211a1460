// The reading ahead of a run: the plan of reads the host is handed is what
// the bulk steps then read, in the order they read it, no more and no
// less; it is taken back when those steps end and when the run ends early.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "driver/conversion.h"
#include "driver/read_order.h"
#include "procenv/platform/platform.h"
#include "tests/support/cases.h"
#include "tests/support/test_host.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

using testing::FaultOp;
using testing::FileEvent;
using testing::TestHost;

// Keeps every plan of reads the run hands the host.
class PlanRecorder : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  void WillRead(const std::vector<ReadRange>& ranges) override {
    plans.push_back(ranges);
    PlatformWrapper::WillRead(ranges);
  }
  std::vector<std::vector<ReadRange>> plans;
};

struct Shape {
  const char* name;
  int old_packs;
  int new_packs;
  int current;  // -1: the last pack
  int oldest;   // -1: a full ring
  std::vector<int> empty_packs;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class BulkReadOrderTest : public ::testing::TestWithParam<Shape> {
 protected:
  TestHost host_;
};

// Every read of a file the plan names lies in the plan's next ranges, in
// order, and together the reads cover each range whole.
TEST_P(BulkReadOrderTest, IsWhatTheBulkStepsReadInTheOrderTheyReadIt) {
  const Shape& s = GetParam();
  sample::SampleRecipe recipe;
  recipe.npacks = s.old_packs;
  recipe.current = s.current;
  recipe.oldest = s.oldest;
  recipe.empty_packs = s.empty_packs;
  recipe.data_dirs = {"D:\\DB", "D:\\DB2"};
  sample::MakeSampleDb(host_.platform(), recipe);
  host_.MakeDir("E:\\NEWSRV");
  host_.MakeDir("E:\\NEWDB");

  PlanRecorder recorder(&host_.platform());
  const ConversionResult r =
      RunConversion(recorder, {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", std::to_string(s.new_packs)});
  ASSERT_EQ(r.status, 0) << r.error;

  // Handed before the bulk steps, again once the headline counts are known,
  // and taken back when they are done.
  ASSERT_EQ(recorder.plans.size(), 3u);
  EXPECT_TRUE(recorder.plans[2].empty());
  const std::vector<ReadRange>& plan = recorder.plans[1];
  ASSERT_FALSE(plan.empty());
  EXPECT_LT(recorder.plans[0].size(), plan.size()) << "the first plan knows no headline counts";

  std::set<std::string> planned;
  for (const ReadRange& range : plan) planned.insert(range.path);
  std::vector<uint64_t> covered(plan.size(), 0);
  size_t at = 0;
  for (const FileEvent& e : host_.platform().events()) {
    if (e.kind != FileEvent::kRead || planned.count(e.path) == 0 || e.asked == 0) continue;
    while (at < plan.size() && !(plan[at].path == e.path && e.offset >= plan[at].offset &&
                                 e.offset + e.asked <= plan[at].offset + plan[at].length))
      ++at;
    ASSERT_LT(at, plan.size()) << "a read of " << e.path << " at " << e.offset << " (" << e.asked
                               << " bytes) is not in the plan where the run has got to";
    covered[at] += e.asked;
  }
  for (size_t i = 0; i < plan.size(); ++i)
    EXPECT_EQ(covered[i], plan[i].length)
        << plan[i].path << " at " << plan[i].offset << ": the plan names bytes never read";
}

INSTANTIATE_TEST_SUITE_P(Shapes, BulkReadOrderTest,
                         ::testing::Values(Shape{"Grow8To12", 8, 12, -1, -1, {}},
                                           Shape{"Shrink8To5DropsOldPacks", 8, 5, -1, -1, {}},
                                           Shape{"Grow6To9AcrossOldPackFiles", 6, 9, -1, -1, {}},
                                           Shape{"WrappedPartRingWithEmptyPacks", 9, 7, 2, 6, {8}}),
                         testing::ByLabel());

// A run that stops in the middle of the pack files takes its plan back.
TEST(ReadingAheadTest, ARunThatEndsEarlyTakesItsPlanBack) {
  TestHost host;
  sample::SampleRecipe recipe;
  recipe.npacks = 8;
  sample::MakeSampleDb(host.platform(), recipe);
  host.MakeDir("E:\\NEWSRV");
  host.MakeDir("E:\\NEWDB");
  host.platform().Arm({FaultOp::kRead, "np1", 0, false, false});

  PlanRecorder recorder(&host.platform());
  const ConversionResult r = RunConversion(recorder, {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "8"});
  ASSERT_NE(r.status, 0);
  ASSERT_GE(recorder.plans.size(), 2u);
  EXPECT_FALSE(recorder.plans[recorder.plans.size() - 2].empty());
  EXPECT_TRUE(recorder.plans.back().empty());
}

}  // namespace
}  // namespace bv
