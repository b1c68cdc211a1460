/*
 * Plans conversions of sample databases on a test host and compares the report, its text and its
 * JSON with worked figures. Make chooses the pack count and current pack, and Request asks for
 * data directories on D and E with the server directory on C. The fixture first gives the drives
 * plenty of room, so a test about space lowers a drive's figure before it plans.
 */
#include "tools/inspect/plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "bv/fatal.h"
#include "tools/inspect/inspect_testing.h"
#include "tools/inspect/render.h"

namespace bv::inspect {
namespace {

using testing::Describe;
using testing::OfKindCount;
using testing::TestHost;

// Each test gets a fixture of its own, so free space set on host_ in one test does not carry over
// to the next.
class PlanTest : public ::testing::Test {
 protected:
  sample::SampleDb Make(int npacks, int current) {
    sample::SampleRecipe recipe;
    recipe.npacks = npacks;
    recipe.current = current;
    return sample::MakeSampleDb(recipe);
  }
  PlanRequest Request(const sample::SampleDb& db, int npacks) {
    PlanRequest req;
    req.old_db = Describe(db);
    req.new_npacks = npacks;
    req.new_data_dirs = {"D:\\NEW\\", "E:\\NEW2\\"};
    req.new_server_dir = "C:\\NEWSRV\\";
    return req;
  }
  // Plenty of room everywhere unless a test says otherwise.
  void SetUp() override {
    // 2^32 bytes on each drive, far above what the samples here need.
    for (char d : {'C', 'D', 'E', 'F'}) host_.platform().SetDriveFree(d, 1ull << 32);
  }
  TestHost host_;
};

// The new pack numbers in the order of the report's rows, with -1 for a dropped pack.
std::vector<int> NewPacks(const PlanResult& r) {
  std::vector<int> out;
  for (const PackRow& row : r.packs) out.push_back(row.new_pack);
  return out;
}

TEST_F(PlanTest, GrowingFromFourToEightPacks) {
  const sample::SampleDb db = Make(4, 2);
  const PlanResult r = PlanConversion(Request(db, 8));
  ASSERT_EQ(ExitStatus(r), 0) << RenderPlanText(r);
  // From current 2 the ring runs back 2, 1, 0, 3, which become new packs 3, 2, 1, 0; read by old
  // pack, that is 1, 2, 3, 0.
  EXPECT_EQ(NewPacks(r), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(r.map.old_of_new, (std::vector<int>{3, 0, 1, 2, -1, -1, -1, -1}));
  EXPECT_EQ(r.map.new_current, 3u);
  EXPECT_TRUE(r.dropped.empty());
  EXPECT_EQ(r.dropped_stories, 0u);
  EXPECT_EQ(r.empty_new_packs, (std::vector<int>{4, 5, 6, 7}));
  // The expected counts come from the sample itself, which ties each row to the right old pack.
  for (const PackRow& row : r.packs) EXPECT_EQ(row.stories, db.story_count[size_t(row.old_pack)]);
}

TEST_F(PlanTest, ShrinkingFromEightToFourPacks) {
  const sample::SampleDb db = Make(8, 1);
  const PlanResult r = PlanConversion(Request(db, 4));
  ASSERT_EQ(ExitStatus(r), 0) << RenderPlanText(r);
  // The four most recent packs from current 1 are 1, 0, 7 and 6; the others, 2 to 5, are dropped.
  EXPECT_EQ(NewPacks(r), (std::vector<int>{2, 3, -1, -1, -1, -1, 0, 1}));
  EXPECT_EQ(r.map.old_of_new, (std::vector<int>{6, 7, 0, 1}));
  EXPECT_EQ(r.dropped, (std::vector<int>{2, 3, 4, 5}));
  uint64_t stories = 0;
  // Summed from the sample's own counts, so the total is checked against something other than the
  // report.
  for (int p : {2, 3, 4, 5}) stories += db.story_count[size_t(p)];
  EXPECT_EQ(r.dropped_stories, stories);
  EXPECT_TRUE(r.empty_new_packs.empty());
  const std::string text = RenderPlanText(r);
  // Pack 2 follows the current pack 1 on the ring, which makes it the oldest. The spaces are part
  // of the check: they hold the columns of the table in place.
  EXPECT_NE(text.find(StrPrintf("         2   dropped  %7u  oldest\n", db.story_count[2])),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(StrPrintf("dropped: 4 packs (2 3 4 5), %llu stories\n",
                                static_cast<unsigned long long>(stories))),
            std::string::npos)
      << text;
}

TEST_F(PlanTest, SpaceEstimateOfTheWorkedExample) {
  const sample::SampleDb db = Make(4, 3);  // header 30000 / 6144 / 27000
  const PlanResult r = PlanConversion(Request(db, 4));
  EXPECT_EQ(r.estimate, 123711u);
  // 10240 sectors above the estimate.
  EXPECT_EQ(r.required, 133951u);
  ASSERT_EQ(r.drives.size(), 3u);  // D and E hold data; C only the server directory
  // In sectors of 512 bytes, summed over the two data drives; C is listed among the drives but
  // adds nothing here.
  EXPECT_EQ(r.available, 2 * ((1ull << 32) / 512));
}

TEST_F(PlanTest, TooLittleSpaceStopsTheConversion) {
  const sample::SampleDb db = Make(4, 3);
  host_.platform().SetDriveFree('D', 66975ull * 512);
  host_.platform().SetDriveFree('E', 66975ull * 512);  // one sector short
  const PlanResult r = PlanConversion(Request(db, 4));
  // Two drives of 66975 sectors make 133950, one below the 133951 required.
  EXPECT_EQ(r.available, 133950u);
  EXPECT_EQ(ExitStatus(r), 1);
  ASSERT_FALSE(r.problems.empty());
  EXPECT_EQ(r.problems[0].kind, ProblemKind::kSpace);
  // Both figures read 66975 because halving sectors into Kbytes drops the odd one: 133951 and
  // 133950 give the same number, though the comparison was made in sectors.
  EXPECT_EQ(r.problems[0].text,
            "Insufficient Diskspace: required=66975 Kbytes, avail=66975 Kbytes");

  // The extra byte makes 66976 sectors on E, and 66975 + 66976 = 133951 meets the requirement
  // exactly.
  host_.platform().SetDriveFree(
      'E', 66975ull * 512 + 1);  // a byte more counts a sector: equal is enough
  EXPECT_EQ(OfKindCount(PlanConversion(Request(db, 4)), ProblemKind::kSpace), 0u);
}

TEST_F(PlanTest, ReservationFilesTakeTheirSpaceFirst) {
  const sample::SampleDb db = Make(4, 3);
  PlanRequest req = Request(db, 4);
  // Puts the server directory on a data drive, so that the reservation files and the database
  // files compete for the same space.
  req.new_server_dir = "D:\\NEWSRV\\";
  host_.platform().SetDriveFree('D', 20000000);
  const PlanResult r = PlanConversion(req);
  ASSERT_EQ(r.drives[0].letter, 'D');
  // Six files in all, 14426118 bytes together. That leaves 5573882 of the 20000000, or 10887
  // sectors with the last one begun counted whole.
  const uint64_t reserved = 5242881 + 2 * 2097153 + 794625 + 2 * 2097153;
  EXPECT_EQ(r.drives[0].reserved_bytes, reserved);
  EXPECT_EQ(r.drives[0].sectors, SectorsOf(20000000 - reserved));
}

TEST_F(PlanTest, FilesMoveToTheNextDirectoryWhenADriveFillsUp) {
  const sample::SampleDb db = Make(8, 1);
  // Enough for the files up to np1 but not for np2 as well. In the list below src0.idx is back on
  // D after a run of files on E: a file that did not fit does not close D to later ones.
  host_.platform().SetDriveFree('D', 20000000);
  const PlanResult r = PlanConversion(Request(db, 4));
  ASSERT_EQ(ExitStatus(r), 0) << RenderPlanText(r);
  // D takes every file while more than its size is left; the reservation
  // files are in the server directory on C.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"dummy.db", "C:\\NEWSRV\\"},  {"query0.bms", "C:\\NEWSRV\\"}, {"query1.bms", "C:\\NEWSRV\\"},
      {"query.dat", "C:\\NEWSRV\\"}, {"cview0.bms", "C:\\NEWSRV\\"}, {"cview1.bms", "C:\\NEWSRV\\"},
      {"glob0.dic", "D:\\NEW\\"},    {"glob1.dic", "D:\\NEW\\"},     {"prfbms.knt", "D:\\NEW\\"},
      {"srcbms.knt", "D:\\NEW\\"},   {"fldbms.knt", "D:\\NEW\\"},    {"curperm.np", "D:\\NEW\\"},
      {"prfinfo.dat", "D:\\NEW\\"},  {"header.np", "D:\\NEW\\"},     {"np0", "D:\\NEW\\"},
      {"np1", "D:\\NEW\\"},          {"np2", "E:\\NEW2\\"},          {"np3", "E:\\NEW2\\"},
      {"linkhdr.np", "E:\\NEW2\\"},  {"lgdict.np", "E:\\NEW2\\"},    {"cdict.np", "E:\\NEW2\\"},
      {"alert0.np", "E:\\NEW2\\"},   {"alert1.np", "E:\\NEW2\\"},    {"user0.bms", "E:\\NEW2\\"},
      {"user1.bms", "E:\\NEW2\\"},   {"ualert0.bms", "E:\\NEW2\\"},  {"ualert1.bms", "E:\\NEW2\\"},
      {"ufold0.bms", "E:\\NEW2\\"},  {"ufold1.bms", "E:\\NEW2\\"},   {"src0.idx", "D:\\NEW\\"},
      {"src1.idx", "E:\\NEW2\\"},    {"name.idx", "E:\\NEW2\\"},     {"time.idx", "E:\\NEW2\\"},
      {"date.idx", "E:\\NEW2\\"},    {"subj.idx", "E:\\NEW2\\"},
  };
  // Compared as an ordered list, so the sequence of placements is checked along with the
  // directories.
  std::vector<std::pair<std::string, std::string>> placed;
  for (const Placement& p : r.placements) placed.emplace_back(p.name, p.directory);
  EXPECT_EQ(placed, expected);
}

TEST_F(PlanTest, TheFreeSpaceMustExceedTheSize) {
  const sample::SampleDb db = Make(4, 3);
  // The size is worked out from the sample's header for 4 packs, so the limit tested is exact to
  // the byte.
  const uint64_t glob = GlobLayoutOf(NewGlobalHeader(db.header, 4), 4).size;
  host_.platform().SetDriveFree('D', glob);  // equal is not enough
  const PlanResult r = PlanConversion(Request(db, 4));
  // Indexes 0 to 5 are the reservation files, so 6 is the first database file.
  EXPECT_EQ(r.placements[6].name, "glob0.dic");
  EXPECT_EQ(r.placements[6].directory, "E:\\NEW2\\");

  // D still has exactly the size, which is not enough, and E now has less: no directory is left,
  // and the placement keeps an empty one.
  host_.platform().SetDriveFree('E', 1000);
  const PlanResult short_of_room = PlanConversion(Request(db, 4));
  EXPECT_EQ(ExitStatus(short_of_room), 1);
  EXPECT_EQ(short_of_room.placements[6].directory, "");
  // At least one, since other files may find no room either.
  EXPECT_GE(OfKindCount(short_of_room, ProblemKind::kPlacement), 1u);
}

TEST_F(PlanTest, WritesNothing) {
  const sample::SampleDb db = Make(4, 3);
  // The sample already exists at this point, so clearing the writes and noting the number of calls
  // leaves only what the planner does to be judged.
  host_.platform().ClearWrites();
  const size_t calls = host_.platform().calls().size();
  const PlanResult r = PlanConversion(Request(db, 16));
  EXPECT_EQ(ExitStatus(r), 0) << RenderPlanText(r);
  EXPECT_TRUE(host_.platform().writes().empty());
  // Searching backwards from position 0 can match only at the start, so this demands that each
  // call the planner made begins with "open ".
  for (size_t i = calls; i < host_.platform().calls().size(); ++i)
    EXPECT_EQ(host_.platform().calls()[i].rfind("open ", 0), 0u) << host_.platform().calls()[i];
  EXPECT_FALSE(host_.Exists("D:\\NEW"));
  EXPECT_FALSE(host_.Exists("C:\\NEWSRV"));
}

TEST_F(PlanTest, RequestsTheConversionRefuses) {
  const sample::SampleDb db = Make(4, 3);
  struct Case {
    const char* label;
    int npacks;
    std::vector<std::string> dirs;
    std::string server;
  };
  // 3 and 129 lie just outside the accepted 4 to 128. The other rows keep a valid pack count, so
  // that the directory is what gets refused.
  for (const Case& c : {Case{"three packs", 3, {"D:\\NEW\\"}, "C:\\NEWSRV\\"},
                        Case{"129 packs", 129, {"D:\\NEW\\"}, "C:\\NEWSRV\\"},
                        Case{"no drive", 8, {"NEWDATA\\"}, "C:\\NEWSRV\\"},
                        Case{"drive Z", 8, {"Z:\\NEW\\"}, "C:\\NEWSRV\\"},
                        Case{"short server path", 8, {"D:\\NEW\\"}, "C:\\\\"}}) {
    PlanRequest req = Request(db, c.npacks);
    req.new_data_dirs = c.dirs;
    req.new_server_dir = c.server;
    const PlanResult r = PlanConversion(req);
    EXPECT_TRUE(r.usage) << c.label;
    // A refused request ends with 2, unlike the 1 of a conversion that would stop for want of
    // space.
    EXPECT_EQ(ExitStatus(r), 2) << c.label;
    EXPECT_FALSE(r.planned) << c.label;
  }
}

TEST_F(PlanTest, OldDatabasesTheConversionStopsOn) {
  struct Case {
    const char* label;
    std::function<void(const sample::SampleDb&)> damage;
    ProblemKind kind;
    int status;
  };
  // The samples have 4 packs with current 3. As 3 is odd, FID_GLOB1 is the dictionary a conversion
  // reads, so that is the one damaged; and a ring head of 4 is one past the last pack.
  const Case cases[] = {
      {"corrupt dictionary",
       [](const sample::SampleDb& db) {
         sample::Patch(db.Path(FID_GLOB1), 0, std::vector<uint8_t>{1});
       },
       ProblemKind::kDictionaryCorrupt, 1},
      {"missing file", [](const sample::SampleDb& db) { sample::RemoveFile(db.Path(FID_SRC0)); },
       ProblemKind::kMissingFile, 1},
      {"ring head out of range",
       [](const sample::SampleDb& db) { sample::PatchU16(db.Path(FID_CURPERM), 0, 4); },
       ProblemKind::kRingHead, 2},
      {"no config.np", [](const sample::SampleDb& db) { sample::RemoveFile(db.config_path); },
       ProblemKind::kConfig, 2},
  };
  for (const Case& c : cases) {
    // A new host for each case, so that the damage done in one does not reach the next.
    TestHost host;
    const sample::SampleDb db = Make(4, 3);
    // The damage must come before Request, which describes the database when it is called.
    c.damage(db);
    const PlanResult r = PlanConversion(Request(db, 8));
    EXPECT_EQ(ExitStatus(r), c.status) << c.label << "\n" << RenderPlanText(r);
    // Counts only the kind under test; the damage may lead to problems of other kinds too.
    EXPECT_EQ(OfKindCount(r, c.kind), 1u) << c.label << "\n" << RenderPlanText(r);
  }
}

TEST_F(PlanTest, NewDirectoriesTheConversionWouldEmpty) {
  const sample::SampleDb db = Make(4, 3);
  for (const std::string dir : {"d:\\db\\", "C:\\SRV\\"}) {  // an old data directory, the server's
    PlanRequest req = Request(db, 8);
    // An acceptable directory stands first, so the refusal has to come from looking at the second
    // as well.
    req.new_data_dirs = {"E:\\NEW\\", dir};
    const PlanResult r = PlanConversion(req);
    EXPECT_EQ(ExitStatus(r), 1) << dir;
    ASSERT_EQ(OfKindCount(r, ProblemKind::kRefused), 1u) << RenderPlanText(r);
  }
}

TEST_F(PlanTest, JsonReport) {
  const sample::SampleDb db = Make(8, 1);
  const nlohmann::json j = nlohmann::json::parse(RenderPlanJson(PlanConversion(Request(db, 4))));
  EXPECT_EQ(j["status"], 0);
  // The smaller pack count less one: min(8, 4) - 1.
  EXPECT_EQ(j["new_current"], 3);
  EXPECT_EQ(j["dropped"], nlohmann::json({2, 3, 4, 5}));
  // A dropped pack is null in the JSON, where the report itself has -1.
  EXPECT_TRUE(j["packs"][2]["new_pack"].is_null());
  EXPECT_EQ(j["estimate_rows"].size(), 16u);
  ASSERT_EQ(j["placements"].size(), 35u);  // 6 reservation files and the 29 database files
  EXPECT_EQ(j["placements"][6]["file"], "glob0.dic");
  EXPECT_EQ(j["placements"][6]["directory"], "D:\\NEW\\");
}

}  // namespace
}  // namespace bv::inspect
