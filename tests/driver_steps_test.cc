// The driver's own checks, each run as a whole program in-process: the
// exact lines up to the failing step, the exit status, and what is (and is
// not) erased before the failure.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/conversion.h"
#include "tests/support/cases.h"
#include "tests/support/file_edit.h"
#include "tests/support/test_host.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

using testing::TestHost;

// Start of each expected output once the argument count is accepted; the two usage cases lack it,
// so the count is checked before this line is printed.
const std::string kStart = "DB Configuration Program Started\n";
// Printed without a newline, so whatever comes next continues the same line: a failure after it
// reads "Removing files in dir:   ERROR(0): ...". An expected output that holds it shows that the
// run got as far as the clearing; one without it shows that the run stopped earlier.
const std::string kClear = "Removing files in dir: ";

// One failing run. The damage is applied to a complete sample database just before the run and may
// be empty when the arguments alone cause the failure; out is the whole output, compared exactly.
struct Case {
  const char* name;
  std::function<void(TestHost&, const sample::SampleDb&)> damage;
  // The first entry is the program's name, which the usage line repeats as given: "./bvdbconf"
  // comes back with its "./".
  std::vector<std::string> args;
  std::string out;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DriverSteps : public ::testing::TestWithParam<Case> {};

// Makes a sound database of 4 packs, damages it as the case says, then compares the whole output,
// so that an extra or missing line before the failing step fails the test too.
TEST_P(DriverSteps, StopsWithItsLine) {
  const Case& c = GetParam();
  TestHost host;
  sample::SampleRecipe recipe;
  recipe.npacks = 4;
  sample::SampleDb db = sample::MakeSampleDb(host.platform(), recipe);
  host.MakeDir("E:\\NEWSRV");
  // Also brings E:\NEWDB into being, as no MakeDir is called for it. Whether such a file survives
  // a failure is checked by the DriverOrder tests below.
  host.WriteText("E:\\NEWDB\\stale.txt", "left from an earlier run");
  // A nullptr in the case makes an empty std::function, which tests false here; calling it would
  // throw.
  if (c.damage) c.damage(host, db);
  // The exact comparison below must see the output of this run alone.
  host.platform().ClearOut();
  EXPECT_EQ(255, RunBvdbconf(host.platform(), c.args));
  EXPECT_EQ(c.out, host.platform().out());
  // Nothing has put a config.np there beforehand, so one found now would be a commit record
  // written by a failed run.
  EXPECT_FALSE(host.Exists("E:\\NEWSRV\\config.np"));
}

// Replaces the old database's record whole. In the cases below byte 0 is the version, 7 when
// accepted, and byte 1 the pack count.
void SetConfig(TestHost& host, std::vector<uint8_t> bytes) {
  host.WriteFile("C:\\SRV\\config.np", bytes);
}

// Arguments that are right in themselves, so a case using them can fail only through its damage.
const std::vector<std::string> kGood = {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "8"};

// The cases follow the run's progress: argument count, old record, settings, clashes of
// directories, then, after the clearing has begun, missing old files and the new pack count.
INSTANTIATE_TEST_SUITE_P(
    Failures, DriverSteps,
    ::testing::Values(
        Case{"NoArguments",
             nullptr,
             {"bvdbconf"},
             "Usage: bvdbconf <new server directory> <new data directory> <new npacks>!\n"},
        Case{"FourArguments",
             nullptr,
             {"./bvdbconf", "a", "b", "c", "d"},
             "Usage: ./bvdbconf <new server directory> <new data directory> <new npacks>!\n"},
        Case{"ConfigMissing",
             [](TestHost& h, const sample::SampleDb&) { h.RemoveFile("C:\\SRV\\config.np"); },
             kGood, kStart + "  ERROR(-8): Cannot read old configuration file!\n"},
        Case{"ConfigEmpty", [](TestHost& h, const sample::SampleDb&) { SetConfig(h, {}); }, kGood,
             kStart + "  ERROR(-4): Cannot read old configuration file!\n"},
        Case{"ConfigVersion6",
             [](TestHost& h, const sample::SampleDb&) {
               // Full length with the wrong version, which gives -3; the empty record above gives
               // -4.
               SetConfig(h, {6, 4, 0});
             },
             kGood, kStart + "  ERROR(-3): Cannot read old configuration file!\n"},
        Case{"ConfigPackCountZero",
             [](TestHost& h, const sample::SampleDb&) {
               // The version is right, so the run gets past it to the count; the message shows the
               // count it read.
               SetConfig(h, {7, 0, 0});
             },
             kGood,
             kStart + "  ERROR(0): Number of packs in old configuration file Out of Range (0)!\n"},
        Case{
            "ConfigPackCount129",
            [](TestHost& h, const sample::SampleDb&) {
              // One above the largest pack count, 128, so this pins the upper bound.
              SetConfig(h, {7, 129, 0});
            },
            kGood,
            kStart + "  ERROR(0): Number of packs in old configuration file Out of Range (129)!\n"},
        Case{"NoNpdir",
             [](TestHost& h, const sample::SampleDb&) { h.RemoveFile("C:\\SRV\\BRISVANE.INI"); },
             kGood, kStart + "  ERROR(0): Failed at getIni()!\n"},
        Case{"NewDataDirIsAnOldDataDir",
             nullptr,
             {"bvdbconf", "E:\\NEWSRV", "D:\\DB", "8"},
             kStart + "  ERROR(0): New Data Directory D:\\DB is a data directory of the old "
                      "database!\n"},
        Case{"NewDataDirIsTheOldOneInOtherCase",
             nullptr,
             {"bvdbconf", "E:\\NEWSRV", "d:\\db", "8"},
             kStart + "  ERROR(0): New Data Directory d:\\db is a data directory of the old "
                      "database!\n"},
        Case{"NewDataDirIsTheCurrentDir",
             nullptr,
             {"bvdbconf", "E:\\NEWSRV", "C:\\SRV", "8"},
             kStart + "  ERROR(0): New Data Directory C:\\SRV is the current directory!\n"},
        Case{"MissingGlob1",
             [](TestHost& host, const sample::SampleDb& db) {
               // Id 14 is glob1.dic. The missing file gets a line of its own before the fatal one,
               // and both come after the clearing has begun.
               bv::testing::RemoveFile(host.platform(), db.Path(14));
             },
             kGood,
             kStart + kClear +
                 "-- ERROR -- Missing glob1.dic file in Main Database!\n"
                 "  ERROR(-1): File Missing in Old Database!\n"},
        Case{"PackCount3",
             nullptr,
             {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "3"},
             kStart + kClear + "  ERROR(0): Number of packs Out of Range!\n"},
        Case{"PackCount129",
             nullptr,
             {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "129"},
             kStart + kClear + "  ERROR(0): Number of packs Out of Range!\n"},
        Case{"PackCountWithoutDigits",
             nullptr,
             {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "x8"},
             kStart + kClear + "  ERROR(0): Number of packs Out of Range!\n"},
        Case{"PackCountHuge",
             nullptr,
             {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "65540"},
             kStart + kClear + "  ERROR(0): Number of packs Out of Range!\n"}),
    testing::ByLabel());

// The new pack count is looked at only after the erase: 200 is refused, yet the stale file and an
// earlier config.np are already gone.
TEST(DriverOrder, AnOutOfRangePackCountStillEmptiesTheNewDirectories) {
  TestHost host;
  sample::MakeSampleDb(host.platform(), {});
  host.WriteText("E:\\NEWDB\\stale.txt", "x");
  host.WriteText("E:\\NEWSRV\\config.np", "old");
  EXPECT_EQ(255, RunBvdbconf(host.platform(), {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "200"}));
  EXPECT_FALSE(host.Exists("E:\\NEWDB\\stale.txt"));
  EXPECT_FALSE(host.Exists("E:\\NEWSRV\\config.np"));
}

// All new directories are compared with the old ones before the first is emptied. The clash is put
// in the second new directory, so a run that checked and erased one directory at a time would have
// emptied E:\NEWDB before noticing it.
TEST(DriverOrder, ARefusedDirectoryErasesNothing) {
  TestHost host;
  sample::SampleRecipe recipe;
  recipe.data_dirs = {"D:\\DB", "D:\\DB2"};
  sample::SampleDb db = sample::MakeSampleDb(host.platform(), recipe);
  // The second new data directory is the old database's second one.
  host.WriteText("E:\\NEWDB\\data.dir", "D:\\DB2\r\n");
  host.WriteText("E:\\NEWDB\\stale.txt", "x");
  EXPECT_EQ(255, RunBvdbconf(host.platform(), {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "8"}));
  EXPECT_TRUE(host.Exists("E:\\NEWDB\\stale.txt"));
  // Goes over every id, as the old files are spread over both old directories.
  for (int id = 0; id < NUM_DB_FILES; ++id) EXPECT_TRUE(host.Exists(db.Path(id))) << id;
}

// With no directory listed, data.dir is erased like any other file. The pack count 2, below the
// minimum of 4, ends the run after the erase and before any new file is made, so the check sees
// what the erase alone did.
TEST(DriverOrder, ASingleNewDirectoryLosesItsDataDirWithEverythingElse) {
  TestHost host;
  sample::MakeSampleDb(host.platform(), {});
  host.WriteText("E:\\NEWDB\\data.dir", "\r\n");  // lists nothing
  EXPECT_EQ(255, RunBvdbconf(host.platform(), {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "2"}));
  EXPECT_FALSE(host.Exists("E:\\NEWDB\\data.dir"));
}

}  // namespace
}  // namespace bv
