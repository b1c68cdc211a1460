// Real conversions, run in-process on sample databases, held to what the
// inspection says: the plan's placement, verify's byte-for-byte reading,
// and check of both databases afterwards.
#include "driver/conversion.h"

#include <gtest/gtest.h>

#include "procenv/registration.h"
#include "tools/inspect/check.h"
#include "tools/inspect/inspect_testing.h"
#include "tools/inspect/plan.h"
#include "tools/inspect/render.h"
#include "tools/inspect/verify.h"

namespace bv::inspect {
namespace {

using testing::Describe;
using testing::NoServerOptions;
using testing::TestHost;

// The new database of a conversion into E:\NEW (and F:\NEW2 when its
// data.dir lists it) with the server directory E:\NEWSRV.
DbDescription NewDatabase(bool two_dirs) {
  DbDescription d;
  d.data_dirs = {"E:\\NEW\\"};
  if (two_dirs) d.data_dirs.push_back("F:\\NEW2\\");
  d.server_dir = "E:\\NEWSRV\\";
  d.kind = DbKind::kNew;
  return d;
}

// q is the pack count of the sample database, p the count asked of the conversion, and current
// goes into the sample's recipe.
struct Conversion {
  int q, p, current;
};

// Names a case in test listings.
void PrintTo(const Conversion& d, std::ostream* os) {
  *os << d.q << " to " << d.p << " packs, current " << d.current;
}

class ConversionTest : public ::testing::TestWithParam<Conversion> {};

// The sample is made first, then converted, and only then read back. Verify needs both databases
// in place, since it holds the new files against the old ones.
TEST_P(ConversionTest, VerifiesAndChecksClean) {
  const Conversion& run = GetParam();
  TestHost host;
  sample::SampleRecipe recipe;
  recipe.npacks = run.q;
  recipe.current = run.current;
  const sample::SampleDb db = sample::MakeSampleDb(host.platform(), recipe);
  // The conversion makes no directory.
  host.MakeDir("E:\\NEW");
  // Both target directories must stand before the run, which would otherwise have nowhere to
  // write.
  host.MakeDir("E:\\NEWSRV");

  const int status =
      RunBvdbconf(host.platform(), {"bvdbconf", "E:\\NEWSRV", "E:\\NEW", std::to_string(run.p)});
  // A failed run ends the case here, because the checks below would only report the files it did
  // not finish.
  ASSERT_EQ(status, 0) << host.platform().out();

  const VerifyResult v = VerifyConversion(host.platform(), Describe(db), NewDatabase(false));
  EXPECT_EQ(ExitStatus(v), 0) << RenderVerifyText(v);
  const CheckResult fresh = CheckDatabase(host.platform(), NewDatabase(false), NoServerOptions());
  EXPECT_EQ(fresh.total_problems, 0u) << RenderCheckText(fresh);
  // The source is checked again after the run, to show that converting left it sound.
  const CheckResult old = CheckDatabase(host.platform(), Describe(db), NoServerOptions());
  EXPECT_EQ(old.total_problems, 0u) << RenderCheckText(old);
}

// The cases cover doubling, halving, and a change by one pack down and up. The last has current at
// 7, the highest value below its 8 packs.
INSTANTIATE_TEST_SUITE_P(Runs, ConversionTest,
                         ::testing::Values(Conversion{4, 8, 2}, Conversion{8, 4, 1},
                                           Conversion{5, 4, 1}, Conversion{8, 9, 7}),
                         [](const ::testing::TestParamInfo<Conversion>& c) {
                           // Test names may hold only letters, digits and underscores, so the case
                           // reads 4to8. Two cases with equal q and p would clash, even if current
                           // differed.
                           return std::to_string(c.param.q) + "to" + std::to_string(c.param.p);
                         });

// The plan is made first on the same host, then the real run must print the same text and leave
// the same files in the same directories.
TEST(ConversionPlacementTest, FilesLandWhereThePlanSaid) {
  TestHost host;
  sample::SampleRecipe recipe;
  recipe.npacks = 8;
  recipe.current = 1;
  const sample::SampleDb db = sample::MakeSampleDb(host.platform(), recipe);
  // This list adds the second data directory, and it must be there before the plan as well as
  // before the run.
  host.WriteText("E:\\NEW\\data.dir", "F:\\NEW2\r\n");
  host.MakeDir("F:\\NEW2");
  host.MakeDir("E:\\NEWSRV");
  host.platform().SetDriveFree('C', 1ull << 32);
  // The shortage on E is what pushes files over to F; with ample room there the test would show
  // nothing about placement.
  host.platform().SetDriveFree('E', 40000000);  // room for some of the files only
  host.platform().SetDriveFree('F', 1ull << 32);

  const PlanReport plan = PlanConversion(host.platform(), "E:\\NEWSRV", "E:\\NEW", "4");
  ASSERT_EQ(ExitStatus(plan), 0) << RenderPlanText(plan);
  bv::ResetRegistration();

  // The output is emptied so that the comparison below sees the text of the run alone.
  host.platform().ClearOut();
  ASSERT_EQ(RunBvdbconf(host.platform(), {"bvdbconf", "E:\\NEWSRV", "E:\\NEW", "4"}), 0)
      << host.platform().out();
  EXPECT_EQ(plan.output, host.platform().out());
  int on_f = 0;
  for (const PlanReport::Created& f : plan.created) {
    // A file the plan lists as created but not kept must be gone after the run, so existence is
    // compared with kept in both directions.
    EXPECT_EQ(f.kept, host.Exists(f.dir + f.name)) << f.dir << f.name;
    for (const std::string other : {"E:\\NEW\\", "F:\\NEW2\\"}) {
      // data.dir is left out because the test itself wrote one into E:\NEW.
      if (other != f.dir && f.name != "data.dir") {
        EXPECT_FALSE(host.Exists(other + f.name)) << f.name << " in " << other;
      }
    }
    on_f += f.dir == "F:\\NEW2\\";
  }
  // This guards the test's own setup: at least one file must have gone to the second directory.
  EXPECT_GT(on_f, 0) << RenderPlanText(plan);
  const VerifyResult v = VerifyConversion(host.platform(), Describe(db), NewDatabase(true));
  EXPECT_EQ(ExitStatus(v), 0) << RenderVerifyText(v);
}

}  // namespace
}  // namespace bv::inspect
