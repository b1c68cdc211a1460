// The dry run against the real one: in each world, bvdb plan's prediction
// is made first and must leave every file and folder as it was; then
// bvdbconf runs for real with the same arguments, and its output and status
// must be the predicted ones byte for byte, its new files those the plan
// said it would create, with their lengths. Worlds: conversions that
// succeed, a failure in each converter, each refusal of the driver, and
// real full disks (a tmpfs, when the tests run as root).
#include "tools/inspect/plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "format/pack_slot.h"
#include "procenv/registration.h"
#include "tests/reliability_support.h"
#include "tests/support/file_edit.h"
#include "tools/inspect/render.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using inspect::PlanReport;
using testing::Fingerprint;
using testing::RunOutcome;
using testing::TestHost;
using testing::TmpfsMount;

// Modification times of every folder below root, besides the files'
// contents and times that Fingerprint holds.
std::map<std::string, fs::file_time_type> FolderTimes(const std::string& root) {
  // The iterator yields entries below root but not root itself, so root's own time is put in
  // first. A file made and deleted again leaves the set of files as it was, but changes its
  // folder's time, and that is what this map catches.
  std::map<std::string, fs::file_time_type> times{{root, fs::last_write_time(root)}};
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory()) times[e.path().string()] = e.last_write_time();
  return times;
}

// Plans the conversion with args (bvdbconf's three), checks that nothing
// changed, then runs bvdbconf for real and compares.
PlanReport ExpectPlanIsTheRun(TestHost& host, const std::vector<std::string>& args,
                              const std::string& what) {
  // Both baselines must be taken after the world is fully set up and before planning, since any
  // later change to the host would count as the plan's doing. The plan must in turn come before
  // the real run, which alters the host.
  const Fingerprint files = Fingerprint::Of({host.root()});
  const auto folders = FolderTimes(host.root());
  // Empties the captured output so that whatever out() holds after planning was printed by the
  // plan itself.
  host.platform().ClearOut();
  // The three arguments are indexed without a check, so callers must pass exactly the server
  // directory, the data directory and the pack count as text.
  const PlanReport plan = inspect::PlanConversion(host.platform(), args[0], args[1], args[2]);
  EXPECT_EQ("", host.platform().out()) << what << ": the dry run printed through the host";
  const Fingerprint files_after = Fingerprint::Of({host.root()});
  EXPECT_TRUE(files == files_after) << what << ":" << files_after.DifferencesFrom(files);
  EXPECT_TRUE(folders == FolderTimes(host.root())) << what << ": a folder changed";
  EXPECT_TRUE(plan.exact) << what;
  // Both runs share one process, so the registration state is reset here to keep the dry run from
  // influencing the real one.
  ResetRegistration();

  // From here on the host holds the real run's result. The plan returned to the caller still
  // describes the world before it.
  const RunOutcome real = testing::RunProgram(host, {"bvdbconf", args[0], args[1], args[2]});
  EXPECT_EQ(real.out, plan.output) << what << "\n" << inspect::RenderPlanText(plan);
  EXPECT_EQ(real.status, plan.status) << what;
  // ExitStatus folds the program's status to 0 or 1, so a predicted 255 gives 1.
  EXPECT_EQ(real.status == 0 ? 0 : 1, inspect::ExitStatus(plan)) << what;
  // What the overlay showed is what the host now holds.
  for (const PlanReport::Created& f : plan.created) {
    // A file with kept false was made and removed again within the run, so it must be absent now;
    // dummy.db is such a file. A kept file must exist with the predicted length.
    if (!f.kept) {
      EXPECT_FALSE(host.Exists(f.dir + f.name)) << what << ": " << f.dir << f.name;
    } else {
      EXPECT_EQ(static_cast<int64_t>(f.length), host.FileSize(f.dir + f.name))
          << what << ": " << f.dir << f.name;
    }
  }
  for (const PlanReport::Removed& f : plan.removed) {
    // A replaced file has a successor under the same name, so its absence cannot be expected.
    if (f.replaced) continue;
    bool made_again = false;
    // A file can be erased and later made anew under the same directory and name. If such a
    // creation was kept, the loop above has already checked it; otherwise the removed file must be
    // gone.
    for (const PlanReport::Created& c : plan.created)
      made_again |= c.kept && c.dir == f.dir && c.name == f.name;
    if (!made_again) {
      EXPECT_FALSE(host.Exists(f.dir + f.name)) << what << ": " << f.dir << f.name;
    }
  }
  return plan;
}

// ---- Worlds made of a sample database and a change -------------------------

struct World {
  // Becomes the test's name through Label, so two labels must differ in more than punctuation.
  const char* label;
  sample::SampleRecipe recipe;
  // Runs after the sample database, E:\NEWSRV and E:\NEWDB exist and before the plan is made, so
  // it can damage, add or remove files in any of them.
  std::function<void(TestHost&, const sample::SampleDb&)> change;
  std::vector<std::string> args;  // bvdbconf's three
  // Compared with the plan's status directly; the real run's status is tied to it by
  // ExpectPlanIsTheRun. The worlds below use 0 for success and 255 for failure.
  int status;                     // of the real run
  std::string last;               // the last line it prints (its line end left out)
};

// Without dirs the sample lies in one directory, D:\DB. Two directories are needed for worlds
// about a file found twice or about the old data.dir.
sample::SampleRecipe Recipe(int npacks, int current, std::vector<std::string> dirs = {"D:\\DB"}) {
  sample::SampleRecipe r;
  r.npacks = npacks;
  r.current = current;
  r.data_dirs = std::move(dirs);
  return r;
}

void Nothing(TestHost&, const sample::SampleDb&) {}

// Cuts an old file to the given share of its length.
std::function<void(TestHost&, const sample::SampleDb&)> Cut(int id, double share) {
  // The id and share are captured by value because the returned function is called long after Cut
  // has returned.
  return [id, share](TestHost& host, const sample::SampleDb& db) {
    // The cast drops the fraction, so half of a 1001-byte file leaves 500 bytes. The length is the
    // one recorded when the sample was made.
    testing::Truncate(host.platform(), db.Path(id),
                      static_cast<uint64_t>(double(db.file_length[id]) * share));
  };
}

const std::vector<std::string> kNew = {"E:\\NEWSRV", "E:\\NEWDB", "8"};
// The count stays text because its reading is under test too: "12x" and " +4" are accepted, while
// "0x10" is refused as out of range. 65540 is 65536 + 4, so a count narrowed to 16 bits before the
// range check would pass as 4; the expected refusal rules that out.
std::vector<std::string> NewWith(const std::string& npacks) {
  return {"E:\\NEWSRV", "E:\\NEWDB", npacks};
}

// Each world pins the last printed line as well as the status, because many failures share the
// status 255 and only the message tells which step stopped the run. Successful worlds end with the
// creation of subj.idx.
std::vector<World> Worlds() {
  const sample::SampleRecipe four = Recipe(4, 1);
  const sample::SampleRecipe two_dirs = Recipe(6, 2, {"D:\\DB", "E:\\DB1"});
  return {
      // Successes.
      {"4 to 8 packs", four, Nothing, kNew, 0, "----  Creating E:\\NEWDB\\subj.idx"},
      {"6 to 4 packs over two old directories", two_dirs, Nothing, NewWith("4"), 0,
       "----  Creating E:\\NEWDB\\subj.idx"},
      {"7 to 7 packs", Recipe(7, 3), Nothing, NewWith("7"), 0,
       "----  Creating E:\\NEWDB\\subj.idx"},
      {"new directories holding an old database and other files", four,
       [](TestHost& h, const sample::SampleDb& db) {
         // These copies keep their database names, so the new directory starts with files whose
         // names the conversion will itself produce, next to an unrelated notes.txt.
         for (int id : {FID_NP0, FID_GLOB0, FID_HEADER})
           testing::CopyFile(h.platform(), db.Path(id), "E:\\NEWDB\\" + DbFileName(id));
         h.WriteText("E:\\NEWDB\\notes.txt", "keep me");
         h.WriteFile("E:\\NEWSRV\\config.np", {7, 4, 0});
         h.WriteFile("E:\\NEWSRV\\Query0.BMS", std::vector<uint8_t>(5000, 1));
       },
       kNew, 0, "----  Creating E:\\NEWDB\\subj.idx"},
      {"three new data directories", four,
       [](TestHost& h, const sample::SampleDb&) {
         // E:\NEWDB itself is the first of the three directories and data.dir lists the other two.
         // Each entry ends with a carriage return and line feed; a list without the line end is
         // refused in a later world.
         h.WriteText("E:\\NEWDB\\data.dir", "F:\\NEW1\r\nF:\\NEW2\r\n");
         h.MakeDir("F:\\NEW1");
         h.MakeDir("F:\\NEW2");
         // A leftover in a listed directory, so the comparison also covers old files outside the
         // main data directory.
         h.WriteText("F:\\NEW1\\stale", "x");
       },
       kNew, 0, "----  Creating E:\\NEWDB\\subj.idx"},
      {"one directory for the new server and its data",
       four,
       [](TestHost& h, const sample::SampleDb&) { h.WriteText("E:\\NEWDB\\query.dat", "q"); },
       {"E:\\NEWDB", "E:\\NEWDB", "6"},
       0,
       "----  Creating E:\\NEWDB\\subj.idx"},
      {"a second run over a finished conversion", four,
       [](TestHost& h, const sample::SampleDb&) {
         // A complete real run prepares this world, so the plan starts from a finished database.
         // ASSERT_EQ returns from this lambda alone; after a failure here the test body still
         // carries on.
         ASSERT_EQ(0, testing::RunProgram(h, {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "8"}).status);
       },
       kNew, 0, "----  Creating E:\\NEWDB\\subj.idx"},
      {"the new server directory is the current one",
       four,
       Nothing,
       {"C:\\SRV", "E:\\NEWDB", "5"},
       0,
       "----  Creating E:\\NEWDB\\subj.idx"},
      // The pack count as bvdbconf reads it.
      {"012 packs", four, Nothing, NewWith("012"), 0, "----  Creating E:\\NEWDB\\subj.idx"},
      {"12x packs", four, Nothing, NewWith("12x"), 0, "----  Creating E:\\NEWDB\\subj.idx"},
      {"' +4' packs", four, Nothing, NewWith(" +4"), 0, "----  Creating E:\\NEWDB\\subj.idx"},
      {"0x10 packs", four, Nothing, NewWith("0x10"), 255,
       "  ERROR(0): Number of packs Out of Range!"},
      {"3 packs", four, Nothing, NewWith("3"), 255, "  ERROR(0): Number of packs Out of Range!"},
      {"129 packs", four, Nothing, NewWith("129"), 255,
       "  ERROR(0): Number of packs Out of Range!"},
      {"65540 packs", four, Nothing, NewWith("65540"), 255,
       "  ERROR(0): Number of packs Out of Range!"},
      {"-8 packs", four, Nothing, NewWith("-8"), 255, "  ERROR(0): Number of packs Out of Range!"},
      {"no digits", four, Nothing, NewWith("eight"), 255,
       "  ERROR(0): Number of packs Out of Range!"},
      // A failure in each converter.
      {"glob1.dic cut short", four, Cut(FID_GLOB1, 0.5), kNew, 255,
       "  ERROR(-4): Failed at ReadOldGdict(1) (rc=-4)!"},
      {"prfbms.knt cut short", four, Cut(FID_PRFBMS, 0.5), kNew, 255,
       "  ERROR(-4): Failed at ConvertKntbms(prfbms.knt) (rc=-4)!"},
      {"fldbms.knt cut short", four, Cut(FID_FLDBMS, 0.9), kNew, 255,
       "  ERROR(-4): Failed at ConvertKntbms(fldbms.knt) (rc=-4)!"},
      {"curperm.np cut short", four, Cut(FID_CURPERM, 0.99), kNew, 255,
       "  ERROR(-4): Failed at FreadCurperm() (rc=-4)!"},
      {"header.np cut short", four, Cut(FID_HEADER, 0.3), kNew, 255,
       "  ERROR(-4): Failed at ConvertNphdr(0,8808,0) <db_errno=-4>!"},
      {"np2 cut short", four, Cut(FID_NP0 + 2, 0.6), kNew, 255,
       "  ERROR(-4): Failed at ConvertNp(0,0) <db_errno=-4>!"},
      {"np1 cut in its headlines", four,
       [](TestHost& host, const sample::SampleDb& db) {
         // The cut falls ten bytes past the start of the headlines, so what lies before them in
         // np1 is whole. The run therefore gets as far as ConvertHdline, whereas cutting np2 to
         // 0.6 of its length stops it in ConvertNp.
         testing::Truncate(host.platform(), db.Path(FID_NP0 + 1), SLOT_HDLINE_AT + 10);
       },
       kNew, 255, "  ERROR(-4): Failed at ConvertHdline(16386,16386) <db_errno=-4>!"},
      {"linkhdr.np cut short", four, Cut(FID_LINKHDR, 0.7), kNew, 255,
       "  ERROR(-4): Failed at ConvertLinkhdr(0,578258,0) <db_errno=-4>!"},
      {"cdict.np cut short", four, Cut(FID_CDICT, 0.5), kNew, 255,
       "  ERROR(-4): Failed at Copy_File(cdict.np) <db_errno=-4>!"},
      {"time.idx cut short", four, Cut(FID_TIME, 0.8), kNew, 255,
       "  ERROR(-4): Failed at Copy_File(time.idx) <db_errno=-4>!"},
      {"ualert1.bms cut short", four, Cut(FID_UALERT0 + 1, 0.1), kNew, 255,
       "  ERROR(-4): Failed at Copy_File(ualert1.bms) <db_errno=-4>!"},
      // The driver's refusals.
      {"no config.np", four,
       [](TestHost& h, const sample::SampleDb&) { h.RemoveFile("C:\\SRV\\config.np"); }, kNew, 255,
       "  ERROR(-8): Cannot read old configuration file!"},
      {"config.np of another version", four,
       [](TestHost& h, const sample::SampleDb&) {
         // The first byte differs from the 7 used in the accepted files, which gives error -3
         // instead of the -4 of a short file.
         h.WriteFile("C:\\SRV\\config.np", {6, 4, 0});
       },
       kNew, 255, "  ERROR(-3): Cannot read old configuration file!"},
      {"config.np cut short", four,
       [](TestHost& h, const sample::SampleDb&) {
         // Two bytes where three are expected, so the read itself fails, with error -4.
         h.WriteFile("C:\\SRV\\config.np", {7, 4});
       },
       kNew, 255, "  ERROR(-4): Cannot read old configuration file!"},
      {"config.np with 200 packs", four,
       [](TestHost& h, const sample::SampleDb&) {
         // The file is complete and its first byte is accepted, so the second byte, 200, reaches
         // the range check and appears in the message.
         h.WriteFile("C:\\SRV\\config.np", {7, 200, 0});
       },
       kNew, 255, "  ERROR(0): Number of packs in old configuration file Out of Range (200)!"},
      {"no settings", four,
       [](TestHost& h, const sample::SampleDb&) { h.RemoveFile("C:\\SRV\\BRISVANE.INI"); }, kNew,
       255, "  ERROR(0): Failed at getIni()!"},
      {"an NPDIR of 67 characters", four,
       [](TestHost& h, const sample::SampleDb&) {
         // "D:\" is 3 characters and 64 letters follow, which makes the 67 of the label.
         h.WriteText("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=D:\\" + std::string(64, 'A') + "\r\n");
       },
       kNew, 255, "  ERROR(0): Invalid Npdir!"},
      {"an invalid data.dir in the old data directory", two_dirs,
       [](TestHost& h, const sample::SampleDb&) { h.WriteText("D:\\DB\\data.dir", "E:\\DB1"); },
       NewWith("4"), 255, "  ERROR(0): Failed at Get_All_Npdir(MAIN_DB )!"},
      {"a new server directory of 67 characters",
       four,
       Nothing,
       {"E:\\" + std::string(64, 'S'), "E:\\NEWDB", "8"},
       255,
       "  ERROR(0): Invalid new Server Directory!"},
      {"a config.np in the new server directory that cannot be removed", four,
       [](TestHost& h, const sample::SampleDb&) { h.MakeDir("E:\\NEWSRV\\config.np"); }, kNew, 255,
       "  ERROR(0): Cannot Remove E:\\NEWSRV\\config.np!"},
      {"a relative new data directory",
       four,
       Nothing,
       {"E:\\NEWSRV", "NEWDB", "8"},
       255,
       "  ERROR(0): Please enter the full pathname for new data directory!"},
      {"a new data directory of three characters",
       four,
       Nothing,
       {"E:\\NEWSRV", "E:\\", "8"},
       255,
       "  ERROR(0): Invalid New Data Directory!"},
      {"a relative new server directory",
       four,
       Nothing,
       {"NEWSRV", "E:\\NEWDB", "8"},
       255,
       "  ERROR(0): Please enter the full pathname for new server directory!"},
      {"a new data directory that does not exist",
       four,
       Nothing,
       {"E:\\NEWSRV", "E:\\NOPE", "8"},
       255,
       "  ERROR(0): Cannot Open File!"},
      {"a new server directory that does not exist",
       four,
       Nothing,
       {"E:\\NOPE", "E:\\NEWDB", "8"},
       255,
       "  ERROR(0): Cannot Create dummy.db!"},
      {"the old data directory as the new one",
       four,
       Nothing,
       {"E:\\NEWSRV", "D:\\DB", "8"},
       255,
       "  ERROR(0): New Data Directory D:\\DB is a data directory of the old database!"},
      {"the current directory as the new data directory",
       four,
       Nothing,
       {"E:\\NEWSRV", "C:\\SRV", "8"},
       255,
       "  ERROR(0): New Data Directory C:\\SRV is the current directory!"},
      {"an invalid data.dir in the new data directory", four,
       [](TestHost& h, const sample::SampleDb&) { h.WriteText("E:\\NEWDB\\data.dir", "F:\\NEW1"); },
       kNew, 255, "  ERROR(0): Invalid Data.dir in New Data Directory!"},
      {"a new data.dir that lists the new data directory", four,
       [](TestHost& h, const sample::SampleDb&) {
         // The line end makes this data.dir well formed, so the refusal comes from the repeated
         // directory and not from the parsing.
         h.WriteText("E:\\NEWDB\\data.dir", "E:\\NEWDB\r\n");
       },
       kNew, 255, "  ERROR(0): New Data Directory E:\\NEWDB is the same directory as E:\\NEWDB!"},
      {"a new data.dir that lists a link to the new data directory", four,
       [](TestHost& h, const sample::SampleDb&) {
         fs::create_directory_symlink(h.HostPath("E:\\NEWDB"), h.HostPath("E:\\") + "/LINK");
         h.WriteText("E:\\NEWDB\\data.dir", "E:\\LINK\r\n");
       },
       kNew, 255, "  ERROR(0): New Data Directory E:\\LINK is the same directory as E:\\NEWDB!"},
      {"an old file missing", two_dirs,
       [](TestHost& host, const sample::SampleDb& db) {
         testing::RemoveFile(host.platform(), db.Path(FID_SUBJ));
       },
       NewWith("4"), 255, "  ERROR(-1): File Missing in Old Database!"},
      {"an old file in two directories", two_dirs,
       [](TestHost& host, const sample::SampleDb& db) {
         // Directory 0 is D:\DB and directory 1 is E:\DB1, as two_dirs lists them, so the copy
         // goes to whichever one lacks the file. The message is the same as for a missing file;
         // only the code, -21 against -1, tells them apart.
         const std::string other = db.file_dir[FID_SUBJ] == 0 ? "E:\\DB1\\" : "D:\\DB\\";
         testing::CopyFile(host.platform(), db.Path(FID_SUBJ), other + DbFileName(FID_SUBJ));
       },
       NewWith("4"), 255, "  ERROR(-21): File Missing in Old Database!"},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in World's namespace.
// Without it a failure would show the struct's raw bytes.
void PrintTo(const World& w, std::ostream* os) { *os << w.label; }

class PlanVersusRun : public ::testing::TestWithParam<World> {};

TEST_P(PlanVersusRun, PredictsTheOutputAndStatusAndChangesNothing) {
  const World& w = GetParam();
  // Declared before the host, so it is in place when the host is constructed and is destroyed
  // after it.
  testing::MemoryHosts memory;
  TestHost host;
  const sample::SampleDb db = sample::MakeSampleDb(host.platform(), w.recipe);
  host.MakeDir("E:\\NEWSRV");
  host.MakeDir("E:\\NEWDB");
  w.change(host, db);
  const PlanReport plan = ExpectPlanIsTheRun(host, w.args, w.label);
  EXPECT_EQ(w.status, plan.status) << w.label << "\n" << plan.output;
  // LastLine keeps the line end, which the worlds leave out, so it is added here.
  EXPECT_EQ(w.last + "\n", testing::LastLine(plan.output)) << w.label;
}

// GoogleTest wants names of letters, digits and underscores, so each other character becomes an
// underscore: "' +4' packs" turns into "___4__packs". The cast is needed because isalnum is
// undefined for negative values.
std::string Label(const ::testing::TestParamInfo<World>& info) {
  std::string s;
  for (const char c : std::string(info.param.label))
    s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Worlds, PlanVersusRun, ::testing::ValuesIn(Worlds()), Label);

// The report's own parts, in a world whose run succeeds after erasing an
// old database and another file from the new directories.
TEST(PlanReportTest, TellsThePackMapRemovalsCreationsAndWarnings) {
  TestHost host;
  const sample::SampleDb db = sample::MakeSampleDb(host.platform(), Recipe(8, 5));
  host.MakeDir("E:\\NEWDB");
  host.WriteText("E:\\NEWDB\\notes.txt", "keep me");
  // Copied under a database file's name, so the new directory holds one file of that kind and one
  // foreign one, notes.txt.
  testing::CopyFile(host.platform(), db.Path(FID_NP0), "E:\\NEWDB\\np0");
  const PlanReport plan = ExpectPlanIsTheRun(host, {"C:\\SRV", "E:\\NEWDB", "5"}, "report");
  ASSERT_EQ(0, plan.status) << plan.output;
  EXPECT_EQ(8, plan.old_npacks);
  EXPECT_EQ(5, plan.new_npacks);
  // The five newest packs (current 5) become new packs 0 to 4, current last.
  ASSERT_EQ(8u, plan.packs.size());
  // The packs form a ring: going back from the current one, the order is 5, 4, 3, 2, 1, 0, 7, 6.
  // The first five are kept and each moves down by one, so pack 5 becomes 4 and pack 1 becomes 0;
  // packs 0, 7 and 6 are dropped, shown as -1.
  const int expected[8] = {-1, 0, 1, 2, 3, 4, -1, -1};
  for (int q = 0; q < 8; ++q) {
    EXPECT_EQ(expected[q], plan.packs[size_t(q)].new_pack) << "old pack " << q;
    EXPECT_EQ(db.story_count[size_t(q)], plan.packs[size_t(q)].stories) << "old pack " << q;
  }
  std::vector<std::string> removed;
  for (const PlanReport::Removed& f : plan.removed) removed.push_back(f.dir + f.name);
  // Sorted so that the test does not depend on the order in which the plan lists the removals.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(
      (std::vector<std::string>{"C:\\SRV\\config.np", "E:\\NEWDB\\notes.txt", "E:\\NEWDB\\np0"}),
      removed);
  std::vector<std::string> kinds;
  for (const PlanReport::Warning& w : plan.warnings) kinds.push_back(w.kind);
  // Unlike the removals, the warnings are compared unsorted, so their order is part of what is
  // checked.
  EXPECT_EQ((std::vector<std::string>{"current-directory", "foreign-files", "stories-dropped"}),
            kinds);
  // dummy.db is made and removed again; config.np replaces the old one.
  bool dummy_gone = false, config_made = false;
  for (const PlanReport::Created& f : plan.created) {
    // The flags gather over the whole list, since the position of either file in it is not fixed.
    dummy_gone |= f.name == "dummy.db" && !f.kept;
    config_made |= f.dir == "C:\\SRV\\" && f.name == "config.np" && f.kept && f.length == 3;
  }
  EXPECT_TRUE(dummy_gone);
  EXPECT_TRUE(config_made);

  const std::string text = inspect::RenderPlanText(plan);
  // The fragments are searched for separately, so text between them may change freely. The 7 bytes
  // are the length of "keep me" in notes.txt.
  for (const char* line : {"old packs: 8, new packs: 5\n", "    0 -> dropped  ",
                           "    5 -> 4        ", "  E:\\NEWDB\\\n", "    notes.txt  7 bytes\n",
                           "bvdbconf would print:\nDB Configuration Program Started\n",
                           "bvdbconf would end with status 0\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
  }
}

// ---- Real full disks --------------------------------------------------------

class PlanOnFullDisk : public ::testing::Test {
 protected:
  // The old database and the E: directories are made on the host's ordinary storage, so only G: is
  // short of room. Returns false when the tmpfs could not be mounted, and then G: is not set up.
  bool Mount(uint64_t mib) {
    sample::MakeSampleDb(host_.platform(), Recipe(4, 3));
    host_.MakeDir("E:\\NEWSRV");
    host_.MakeDir("E:\\NEWDB");
    mount_ = std::make_unique<TmpfsMount>(host_.root() + "/g", mib);
    if (!mount_->mounted()) return false;
    // Drive G: must point at the mount before G:\NEWDB is made, or the folder would not land on
    // the small disk.
    host_.SetEnv("BRISVANE_DRIVE_G", mount_->dir());
    host_.MakeDir("G:\\NEWDB");
    return true;
  }

  TestHost host_;
  std::unique_ptr<TmpfsMount> mount_;  // unmounted before the host's folder goes
};

// A macro and not a function because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the test body running without a mount.
#define MOUNT_OR_SKIP(mib) \
  if (!Mount(mib)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root); not run"

TEST_F(PlanOnFullDisk, TheSpaceCheckRefusal) {
  // 64 MiB is 65536 KiB, 1439 KiB less than the 66975 KiB that a four-pack conversion of this
  // sample requires.
  MOUNT_OR_SKIP(64);
  const PlanReport plan = ExpectPlanIsTheRun(host_, {"E:\\NEWSRV", "G:\\NEWDB", "4"}, "64 MiB");
  EXPECT_EQ(255, plan.status);
}

TEST_F(PlanOnFullDisk, AServerDriveWithoutRoomForTheReserve) {
  MOUNT_OR_SKIP(4);
  // Here the server directory is on the small drive and the data directory on E:, so the refusal
  // cannot come from a lack of room for the data.
  host_.MakeDir("G:\\NEWSRV");
  const PlanReport plan = ExpectPlanIsTheRun(host_, {"G:\\NEWSRV", "E:\\NEWDB", "4"}, "4 MiB");
  EXPECT_EQ(255, plan.status);
}

// A small first data directory fills up, so that the files go on to the
// second: where each lands follows the free space the overlay counts.
TEST_F(PlanOnFullDisk, FilesOverflowToTheNextDirectoryWhereThePlanSays) {
  MOUNT_OR_SKIP(24);
  // Makes E:\NEWDB the second data directory, after G:\NEWDB, which holds the list.
  host_.WriteText("G:\\NEWDB\\data.dir", "E:\\NEWDB\r\n");
  // Takes 3 of the 24 MiB. The overlay has to give this space back when the file is erased, or it
  // would predict the move to E: too early.
  host_.WriteFile("G:\\NEWDB\\old", std::vector<uint8_t>(3 << 20, 1));  // erased first
  const PlanReport plan = ExpectPlanIsTheRun(host_, {"E:\\NEWSRV", "G:\\NEWDB", "4"}, "overflow");
  EXPECT_EQ(0, plan.status) << plan.output;
  int on_g = 0, on_e = 0;
  for (const PlanReport::Created& f : plan.created) {
    // Directories in the report end with a backslash. data.dir is left out because it belongs to
    // the first directory however the database files are spread.
    on_g += f.dir == "G:\\NEWDB\\" && f.name != "data.dir";
    on_e += f.dir == "E:\\NEWDB\\";
  }
  // Both counts must be above zero, or the test would pass without any overflow having happened.
  EXPECT_GT(on_g, 0) << plan.output;
  EXPECT_GT(on_e, 0) << plan.output;
}

// Free space around the space check's threshold and well below it, and a
// drive that still holds a whole new database to be erased first.
TEST_F(PlanOnFullDisk, LittleRoomLeftOnTheDrive) {
  MOUNT_OR_SKIP(80);
  // In bytes this is 68,582,400. The 80 MiB mount has 81,920 KiB, which leaves room for a filler
  // in each round below.
  constexpr uint64_t kRequired = uint64_t{66975} * 1024;  // the four-pack sample, with the margin
  // The values step around the threshold by 4096 bytes, the usual page size in which tmpfs hands
  // out space, and end far below it at 40 MiB.
  for (uint64_t keep :
       {kRequired + 16 * 4096, kRequired + 4096, kRequired, kRequired - 4096, uint64_t{40} << 20}) {
    // Clears what the previous round wrote, then the filler, so that Fill starts from an empty
    // drive. In the first round there is no filler yet; fs::remove then just returns false.
    for (const auto& e : fs::directory_iterator(host_.HostPath("G:\\NEWDB"))) fs::remove(e.path());
    fs::remove(mount_->dir() + "/filler");
    mount_->Fill(keep);  // another file takes the rest
    // No fixed status is asserted, because what counts at the threshold is that plan and run
    // agree.
    ExpectPlanIsTheRun(host_, {"E:\\NEWSRV", "G:\\NEWDB", "4"}, std::to_string(keep) + " left");
    host_.RemoveFile("E:\\NEWSRV\\config.np");
  }
  fs::remove(mount_->dir() + "/filler");
  const PlanReport again =
      ExpectPlanIsTheRun(host_, {"E:\\NEWSRV", "G:\\NEWDB", "4"}, "over a converted database");
  EXPECT_EQ(0, again.status) << again.output;
}

// ---- A filesystem whose free space is an estimate ---------------------------

struct EstimateCase {
  const char* label;
  // The full format command. The test also looks for "btrfs" in it to know whether the free figure
  // is an estimate.
  const char* mkfs;
  // Negative when the drive is to fall short of the requirement.
  int64_t room;  // free bytes left beyond what the space check requires
  bool warned;
};
void PrintTo(const EstimateCase& c, std::ostream* os) { *os << c.label; }

class PlanOnEstimatedSpace : public ::testing::TestWithParam<EstimateCase> {};

// Leaves keep bytes free on the filesystem of dir, give or take a block,
// with a file allocated there and written out.
void LeaveFree(const std::string& dir, uint64_t keep) {
  // Must be called before planning, on a mounted filesystem. A failed open returns from this
  // helper alone.
  const int fd = ::open((dir + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  off_t length = 0;
  // Allocating can move the free figure by more or less than was asked, so it is read again for up
  // to eight rounds, each after a sync. With 100 MiB free and 70 to keep, the first round
  // allocates 30; if 71 are then left, the next extends the file to 31.
  for (int round = 0; round < 8; ++round) {
    ::syncfs(fd);
    const uint64_t free = fs::space(dir).available;
    // Stops within 64 KiB of the goal, and also when less than keep is free, where the unsigned
    // subtraction below would wrap round. The file only grows, so an overshoot is not taken back.
    if (free <= keep + 65536) break;
    length += static_cast<off_t>(free - keep);
    // The range starts at 0, so length is the file's total size and not an increment.
    // posix_fallocate returns the error number itself; on failure the space is left as it stands.
    if (::posix_fallocate(fd, 0, length) != 0) break;
  }
  ::fsync(fd);
  ::syncfs(fd);
  ::close(fd);
}

// btrfs's free figure is an estimate: where the margin of the check is
// within its error either way, the plan warns that the run may end
// otherwise; with room to spare, or short by far more, it does not, and on
// a filesystem with exact figures it never does. The lines and status are
// the dry run's either way.
TEST_P(PlanOnEstimatedSpace, WarnsWhereTheMarginIsWithinTheEstimatesError) {
  const EstimateCase& c = GetParam();
  TestHost host;
  sample::MakeSampleDb(host.platform(), Recipe(4, 3));
  host.MakeDir("E:\\NEWSRV");
  // Declared after the host, so it is destroyed first, while the host's folder that contains it
  // still exists.
  testing::ImageMount mount(host.root() + "/g", 512, c.mkfs);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount " << c.mkfs << " here (needs root); not run";
  host.SetEnv("BRISVANE_DRIVE_G", mount.dir());
  host.MakeDir("G:\\NEWDB");
  // Signed, unlike the constant in the tmpfs test, because room may be negative. The sum stays
  // positive: the shortest case, 48 MiB under, still keeps 18,250,752 bytes free.
  constexpr int64_t kRequired = int64_t{66975} * 1024;  // the four-pack sample, with the margin
  LeaveFree(mount.dir(), static_cast<uint64_t>(kRequired + c.room));
  // Only the dry run is made here: with an estimated free figure the real run may end otherwise,
  // so there is nothing exact to compare with.
  const PlanReport plan = inspect::PlanConversion(host.platform(), "E:\\NEWSRV", "G:\\NEWDB", "4");
  ASSERT_EQ(2u, plan.drives.size());
  // The plan covers E: for the server and G: for the data; their order is not assumed.
  const PlanReport::Drive& g = plan.drives[0].letter == 'G' ? plan.drives[0] : plan.drives[1];
  const bool estimated = std::string(c.mkfs).find("btrfs") != std::string::npos;
  EXPECT_EQ(estimated, g.estimate_error > 0) << g.estimate_error;
  int warnings = 0;
  for (const PlanReport::Warning& w : plan.warnings) {
    // Other kinds of warning may appear and are not this test's concern.
    if (w.kind != "free-space-estimate") continue;
    ++warnings;
    EXPECT_NE(std::string::npos, w.text.find("drive G:")) << w.text;
  }
  EXPECT_EQ(c.warned ? 1 : 0, warnings) << inspect::RenderPlanText(plan);
  // The exit status follows the predicted status even when the plan carries the warning.
  EXPECT_EQ(plan.status == 0 ? 0 : 1, inspect::ExitStatus(plan));
  const std::string json = inspect::RenderPlanJson(plan);
  EXPECT_NE(std::string::npos,
            json.find("\"free_estimate_error\": " + std::to_string(g.estimate_error)))
      << json;
}

// 4 MiB either way lies within the estimate's error and must warn; 150 MiB over or 48 MiB short
// lies outside it. The ext4 case has the same 4 MiB of room as the first btrfs one, so the missing
// warning comes from the filesystem and not from the margin.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanOnEstimatedSpace,
    ::testing::Values(EstimateCase{"btrfs_just_room", "mkfs.btrfs -q -f", 4 << 20, true},
                      EstimateCase{"btrfs_just_short", "mkfs.btrfs -q -f", -(4 << 20), true},
                      EstimateCase{"btrfs_ample", "mkfs.btrfs -q -f", 150 << 20, false},
                      EstimateCase{"btrfs_far_short", "mkfs.btrfs -q -f", -(48 << 20), false},
                      EstimateCase{"ext4_just_room", "mkfs.ext4 -q -F", 4 << 20, false}),
    [](const ::testing::TestParamInfo<EstimateCase>& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace bv
