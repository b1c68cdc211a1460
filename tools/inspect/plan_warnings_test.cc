// bvdb plan tells what bvdb check finds in the old database: the number of
// problems and the first of each of the first few files, and a server
// process still registered; the conversion's own prediction is unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "procenv/fatal.h"
#include "procenv/procenv_test_support.h"
#include "tools/inspect/inspect_testing.h"
#include "tools/inspect/plan.h"
#include "tools/inspect/render.h"

namespace bv::inspect {
namespace {

using testing::Bytes;
using testing::Describe;
using testing::NoServerOptions;
using testing::TestHost;

// Picks the texts of one kind, in the order the report holds them. The kind is matched exactly, so
// a misspelt one gives an empty list, and an expectation that nothing is told would then pass
// without testing anything.
std::vector<std::string> WarningsOf(const PlanReport& r, const std::string& kind) {
  std::vector<std::string> out;
  for (const PlanReport::Warning& w : r.warnings)
    if (w.kind == kind) out.push_back(w.text);
  return out;
}

// Each case runs the check and the plan over the same damaged files and builds the expected
// warning from the check's own result. What is held is that the two agree, so changed wording or
// counts in the check do not need new figures here.
TEST(PlanWarningsTest, WhatCheckFindsInTheOldDatabase) {
  struct Case {
    const char* label;
    std::function<void(Platform&, const sample::SampleDb&)> damage;
    int status;
    size_t files_told;  // files named with their first problem
    const char* last;   // the last line of the warning, when more files have problems
  };
  // The second case overwrites four bytes and the run still ends with 0, so damage alone does not
  // stop a conversion. The third makes it end with 255: four files have problems, three are told
  // with their first one, and the last line counts the remaining 4 - 3 = 1.
  const Case cases[] = {
      {"a sound old database", [](Platform&, const sample::SampleDb&) {}, 0, 0, nullptr},
      {"counts of the current dictionary damaged",
       [](Platform& platform, const sample::SampleDb& db) {
         bv::testing::Patch(platform, db.Path(FID_GLOB1), 4096, Bytes{0xFF, 0xFF, 0xFF, 0xFF});
       },
       0, 1, nullptr},
      {"four files a byte short",
       [](Platform& platform, const sample::SampleDb& db) {
         // The new length is worked out from the present one, so each file ends exactly one byte
         // short whatever length the sample gave it.
         for (int id : {FID_TIME, FID_NAME, FID_DATE, FID_SUBJ})
           bv::testing::Truncate(platform, db.Path(id),
                                 uint64_t(bv::testing::FileLength(platform, db.Path(id))) - 1);
       },
       255, 3, "  and problems in 1 more files: bvdb check lists them all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestHost host;
    const sample::SampleDb db = sample::MakeSampleDb(host.platform(), {});
    host.MakeDir("C:\\NEWSRV");
    host.MakeDir("E:\\NEWDB");
    // The damage has to come before both calls below, since the warnings are compared with what
    // the check found.
    c.damage(host.platform(), db);
    const CheckResult check = CheckDatabase(host.platform(), Describe(db), NoServerOptions());
    const PlanReport r = PlanConversion(host.platform(), "C:\\NEWSRV", "E:\\NEWDB", "6");
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(WarningsOf(r, "server-running").empty());
    const std::vector<std::string> told = WarningsOf(r, "old-database-problems");
    // The sound database ends here. The streamed front() is evaluated only when the expectation
    // fails, that is, when there is a first element.
    if (check.total_problems == 0) {
      EXPECT_TRUE(told.empty()) << told.front();
      continue;
    }
    // One headline, one line per file told, and the closing line if there is one: 1 + 1 + 0 = 2
    // for the second case, 1 + 3 + 1 = 5 for the third. It is an ASSERT because the lines below
    // index into the list.
    ASSERT_EQ(told.size(), 1 + c.files_told + (c.last ? 1 : 0)) << RenderPlanText(r);
    EXPECT_EQ(told[0],
              "bvdb check finds " + GroupedNumber(check.total_problems) +
                  " problems in the old database" +
                  (c.status == 0 ? "; the conversion copies them into the new database" : ""));
    for (size_t i = 0; i < c.files_told; ++i) {
      // The lines are expected in the order of problems_by_file, each with that file's own count
      // and the first listed problem that names the file.
      const auto& [file, n] = check.problems_by_file[i];
      Problem first;
      for (const Problem& p : check.problems) {
        if (p.file == file) {
          first = p;
          break;
        }
      }
      // The warning already begins with the file name, so it is cleared to keep ProblemLine from
      // repeating it, and the line feed is cut: "F: pack 2: text" and its line feed become "pack
      // 2: text".
      first.file.clear();
      std::string line = ProblemLine(first);
      line.pop_back();
      EXPECT_EQ(told[1 + i], "  " + file + ": " + GroupedNumber(n) +
                                 (n == 1 ? " problem" : " problems") + ", the first: " + line);
    }
    if (c.last) {
      EXPECT_EQ(told.back(), c.last);
    }
  }
}

TEST(PlanWarningsTest, AServerProcessStillRegistered) {
  TestHost host;
  sample::MakeSampleDb(host.platform(), {});
  host.MakeDir("C:\\NEWSRV");
  host.MakeDir("E:\\NEWDB");
  bv::testing::TestSegments segments;
  // The slot number and the value stored in it come back in the expected text: slot 1 as "kind 1"
  // and 4242 as the process.
  segments.Create(PID_TABLE_SEGMENT);
  segments.SetSlot(1, 4242);
  std::unique_ptr<Platform> segment_host = bv::testing::MakeTestHostPlatform(segments.prefix());
  testing::SegmentsPlatform platform(&host.platform(), segment_host.get());
  const PlanReport r = PlanConversion(platform, "C:\\NEWSRV", "E:\\NEWDB", "6");
  EXPECT_EQ(WarningsOf(r, "server-running"),
            std::vector<std::string>{"process 4242 is registered as kind 1: a server process may "
                                     "still be running: stop it before the conversion"});
  EXPECT_TRUE(WarningsOf(r, "old-database-problems").empty());
  // The leading line feed in the searched text makes sure that the warning starts a line of its
  // own in the rendered plan.
  EXPECT_NE(RenderPlanText(r).find("\nwarning: process 4242 is registered as kind 1: "),
            std::string::npos);
}

// A new directory of another user: the plan names it, its owner and what to
// run; the conversion's own prediction is unchanged.
TEST(PlanWarningsTest, ANewDirectoryOfAnotherUser) {
  struct Case {
    const char* label;
    const char* dir;  // the other user's
    std::optional<std::string> name;
    std::string user;  // as told; "" when nothing is told
  };
  // Without a name the user is told by number, here 65534. Another owner of the old server
  // directory is no reason for a warning, hence the empty user in the last case.
  const Case cases[] = {
      {"new server directory", "C:\\NEWSRV", "news", "news"},
      {"new data directory, user known by number only", "E:\\NEWDB", std::nullopt, "65534"},
      {"the old server directory", "C:\\SRV", "news", ""},
  };
  // The output of a run with no foreign owner, made on a host of its own. Every case must print
  // the same bytes, which shows that the warning stays out of the predicted output.
  std::string alone;
  {
    TestHost host;
    sample::MakeSampleDb(host.platform(), {});
    host.MakeDir("C:\\NEWSRV");
    host.MakeDir("E:\\NEWDB");
    alone = PlanConversion(host.platform(), "C:\\NEWSRV", "E:\\NEWDB", "6").output;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestHost host;
    sample::MakeSampleDb(host.platform(), {});
    host.MakeDir("C:\\NEWSRV");
    host.MakeDir("E:\\NEWDB");
    bv::testing::OtherOwnerPlatform platform(&host.platform(), c.dir, 65534, c.name);
    const PlanReport r = PlanConversion(platform, "C:\\NEWSRV", "E:\\NEWDB", "6");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, alone);
    const std::vector<std::string> told = WarningsOf(r, "other-users-directory");
    if (c.user.empty()) {
      EXPECT_TRUE(told.empty()) << told.front();
      continue;
    }
    // The warning gives the directory both ways: the DOS path as it was passed to the plan, and
    // the host path that chown needs.
    const std::string path = host.HostPath(c.dir);
    EXPECT_EQ(told, std::vector<std::string>{
                        std::string(c.dir) + " (" + path + ") belongs to user " + c.user +
                        ", not to this run's user; the server likely runs "
                        "as " +
                        c.user + ": give it the new files with chown -R " + c.user + " " + path});
  }
}

}  // namespace
}  // namespace bv::inspect
