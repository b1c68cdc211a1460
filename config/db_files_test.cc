/*
 * Lays out the 29 database files over three data directories and checks how they are located,
 * opened and counted. A test first edits the plan in dir_of_, then MakeOldDb turns the plan into
 * files, and only then is the code under test called. LocateDbfiles records a directory index per
 * file in run.fileloc, which DbFilePath and FopenDbfile rely on. PacksOfDbFiles needs no such
 * table: it works from directory entries alone and must leave fileloc untouched.
 */
#include "config/db_files.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "config/directories.h"
#include "config/stream.h"
#include "procenv/fatal.h"
#include "tests/support/cases.h"
#include "tests/support/data_dirs.h"
#include "tests/support/file_edit.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

using testing::TestHost;

// The position in this array is the directory number used in dir_of_ and expected in fileloc. Each
// path ends in a backslash, since file names are appended directly.
const char* const kOldDirs[] = {"D:\\OLD\\", "E:\\OLD1\\", "F:\\OLD2\\"};

// An old database over three data directories: every file in directory 0
// unless moved, copied or left out.
class LocateTest : public ::testing::Test {
 protected:
  LocateTest() {
    // Only the MAIN_DB slot gets directories here; a test of another slot has to set its own.
    testing::SetDataDirs(run, MAIN_DB, {kOldDirs[0], kOldDirs[1], kOldDirs[2]});
    for (int d = 0; d < 3; ++d) host_.MakeDir(kOldDirs[d]);
    for (int id = 0; id < NUM_DB_FILES; ++id) dir_of_[id] = {0};
  }

  // Move, AlsoIn and Drop change the plan only, so they must come before MakeOldDb to have an
  // effect. Move replaces the list of directories, AlsoIn adds a second copy, and Drop leaves an
  // empty list, for which nothing is written.
  void Move(int id, int dir) { dir_of_[id] = {dir}; }
  void AlsoIn(int id, int dir) { dir_of_[id].push_back(dir); }
  void Drop(int id) { dir_of_[id].clear(); }

  // Writes empty files, which is enough for locating, as LocateDbfiles asks only whether a name
  // exists. It adds files and removes none, so a second layout on the same host needs the old
  // files deleted first.
  void MakeOldDb() {
    for (const auto& [id, dirs] : dir_of_) {
      for (int d : dirs) host_.WriteFile(kOldDirs[d] + DbFileName(id), {});
    }
  }

  TestHost host_;
  std::map<int, std::vector<int>> dir_of_;
  // Declared after host_, whose platform it is built on.
  RunState run{host_.platform()};
};

// Numbered files have consecutive ids, so base id plus number gives the name: FID_NP0 + 3 is np3.
TEST_F(LocateTest, FileNames) {
  EXPECT_EQ(DbFileName(FID_CURPERM), "curperm.np");
  EXPECT_EQ(DbFileName(FID_PRFINFO), "prfinfo.dat");
  EXPECT_EQ(DbFileName(FID_GLOB0 + 1), "glob1.dic");
  EXPECT_EQ(DbFileName(FID_UFOLD0 + 1), "ufold1.bms");
  EXPECT_EQ(DbFileName(FID_NP0), "np0");
  EXPECT_EQ(DbFileName(FID_NP0 + 3), "np3");
}

TEST_F(LocateTest, AllInPrimaryDirectory) {
  MakeOldDb();
  ASSERT_EQ(LocateDbfiles(run, MAIN_DB), 0);
  for (int id = 0; id < NUM_DB_FILES; ++id) EXPECT_EQ(run.fileloc[MAIN_DB][id], 0) << id;
  EXPECT_EQ(host_.platform().out(), "");
}

TEST_F(LocateTest, PackFilesInDirectoryOne) {
  Move(FID_NP0 + 2, 1);
  Move(FID_NP0 + 3, 1);
  Move(FID_SRCBMS, 2);
  MakeOldDb();
  // LocateDbfiles probes the names of the known ids instead of listing the directory, so this
  // extra file is neither recorded nor reported.
  host_.WriteFile("D:\\OLD\\np4", {});  // not a database file
  ASSERT_EQ(LocateDbfiles(run, MAIN_DB), 0);
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    // The files moved above: np2 and np3 in directory 1, srcbms.knt in 2, the rest in 0.
    const int want = id == FID_NP0 + 2 || id == FID_NP0 + 3 ? 1 : id == FID_SRCBMS ? 2 : 0;
    EXPECT_EQ(run.fileloc[MAIN_DB][id], want) << id;
  }
  EXPECT_EQ(DbFilePath(run, FID_NP0 + 3, MAIN_DB), "E:\\OLD1\\np3");
  Stream np3 = FopenDbfile(run, FID_NP0 + 3, "rb", MAIN_DB);
  ASSERT_TRUE(np3);
  EXPECT_EQ(np3.path(), "E:\\OLD1\\np3");
  EXPECT_EQ(FopenDbfile(run, FID_SRCBMS, "rb", MAIN_DB).path(), "F:\\OLD2\\srcbms.knt");
  EXPECT_EQ(host_.platform().out(), "");
}

TEST_F(LocateTest, OpenNeedsLocatedFile) {
  MakeOldDb();
  // Set by hand because 0 is a valid directory index. FopenDbfile then returns an empty stream
  // from its own check, although curperm.np exists on the host.
  run.fileloc[MAIN_DB].fill(NOT_FOUND);
  EXPECT_FALSE(FopenDbfile(run, FID_CURPERM, "rb", MAIN_DB));  // not located yet
  ASSERT_EQ(LocateDbfiles(run, MAIN_DB), 0);
  EXPECT_TRUE(FopenDbfile(run, FID_CURPERM, "rb", MAIN_DB));
  // The table still says directory 0 after this, so the last open passes the check on fileloc and
  // fails at the host instead.
  host_.RemoveFile("D:\\OLD\\curperm.np");
  EXPECT_FALSE(FopenDbfile(run, FID_CURPERM, "rb", MAIN_DB));
}

// The pack count of the old files, looked at before anything is located:
// the lengths of the eleven files of one region per pack vote, a file
// missing or in two directories has no vote, and the look prints nothing.
TEST_F(LocateTest, PacksOfTheFilesByTheirLengths) {
  // Each row describes one layout: lengths given in packs, then files dropped, copied, cut or
  // lengthened. A length of 0 packs leaves the file empty.
  struct Case {
    const char* label;
    std::map<int, uint32_t> packs;  // a per-pack file's length, in packs
    std::vector<int> dropped;
    std::vector<std::pair<int, int>> also_in;
    uint32_t want;
    int cut_short = -1;   // a file cut to 100 bytes
    bool marked = false;  // every file with a new file's end marker
  };
  auto all = [](uint32_t n) {
    std::map<int, uint32_t> m;
    for (int id : PER_PACK_FILES) m[id] = n;
    return m;
  };
  // Gives the first count entries of PER_PACK_FILES n packs and the others rest, so first(6, 8,
  // 12) makes six files of 8 packs and five of 12.
  auto first = [&all](int count, uint32_t n, uint32_t rest) {
    std::map<int, uint32_t> m = all(rest);
    for (int i = 0; i < count; ++i) m[PER_PACK_FILES[size_t(i)]] = n;
    return m;
  };
  // Six votes of eleven decide. When a duplicate or a cut file takes one vote from the six, five
  // stand against five and the answer is 0. Missing files only abstain, so six votes for 8 with
  // five files gone still give 8. One byte more, the end marker, does not change a file's count.
  const Case cases[] = {
      {"all eleven of eight packs", all(8), {}, {}, 8},
      {"six of eight, five of twelve", first(6, 8, 12), {}, {}, 8},
      {"five of eight, six of twelve", first(5, 8, 12), {}, {}, 12},
      {"six of eight, five missing",
       first(6, 8, 0),
       {FID_LGDICT + 6, FID_SRCBMS, FID_PRFBMS, FID_FLDBMS, FID_LINKHDR},
       {},
       8},
      {"six of eight, one of them in two directories", first(6, 8, 12), {}, {{FID_LGDICT, 1}}, 0},
      {"six of eight, one of them cut short", first(6, 8, 12), {}, {}, 0, FID_LGDICT},
      {"eleven new files of eight packs", all(8), {}, {}, 8, -1, true},
      {"none of a pack count", all(0), {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share one fixture, so the plan goes back to every file in directory 0 before the
    // row's own changes.
    for (int id = 0; id < NUM_DB_FILES; ++id) dir_of_[id] = {0};
    for (int id : c.dropped) Drop(id);
    for (auto [id, dir] : c.also_in) AlsoIn(id, dir);
    // Clears all three directories, because a copy left in directory 1 by an earlier row would
    // count as a duplicate in this one.
    for (int d = 0; d < 3; ++d) {
      for (int id = 0; id < NUM_DB_FILES; ++id) {
        if (host_.Exists(kOldDirs[d] + DbFileName(id)))
          host_.RemoveFile(kOldDirs[d] + DbFileName(id));
      }
    }
    MakeOldDb();
    for (const auto& [id, n] : c.packs) {
      if (n == 0 || dir_of_[id].empty()) continue;
      // The marker adds a single byte to the length that n packs give.
      const uint64_t len = DbFileLength(id, n, GlobalHeader{}) + (c.marked ? 1 : 0);
      const uint8_t zero[1] = {0};
      // One zero byte written at len - 1 stretches the empty file to exactly len, without writing
      // out its contents. Both copies of a duplicated file get the full length, so it loses its
      // vote for being there twice and not for its size.
      for (int d : dir_of_[id])
        testing::Patch(host_.platform(), kOldDirs[d] + DbFileName(id), len - 1, zero);
    }
    // Comes after the stretching, which would otherwise make the file long again.
    if (c.cut_short >= 0)
      testing::Truncate(host_.platform(), kOldDirs[0] + DbFileName(c.cut_short), 100);
    // A known state for the check below, which shows that counting packs locates nothing.
    run.fileloc[MAIN_DB].fill(NOT_FOUND);
    EXPECT_EQ(PacksOfDbFiles(run, MAIN_DB), c.want);
    for (int id = 0; id < NUM_DB_FILES; ++id) EXPECT_EQ(run.fileloc[MAIN_DB][id], NOT_FOUND);
    EXPECT_EQ(host_.platform().out(), "");
  }
}

// want_line is the whole expected output, so a second message would fail the test as well.
struct LocateFailure {
  const char* label;
  std::vector<std::pair<int, int>> also_in;  // file id, another directory
  std::vector<int> dropped;
  int slot;
  std::string want_line;
  int32_t want_errno;
};
using bv::testing::PrintTo;

class LocateFailureTest : public LocateTest, public ::testing::WithParamInterface<LocateFailure> {};

TEST_P(LocateFailureTest, PrintsOneLine) {
  const LocateFailure& c = GetParam();
  // The fixture set up MAIN_DB only. The other slot is given the same three directories, so
  // MakeOldDb serves both.
  if (c.slot != MAIN_DB) testing::SetDataDirs(run, c.slot, {kOldDirs[0], kOldDirs[1], kOldDirs[2]});
  for (auto [id, dir] : c.also_in) AlsoIn(id, dir);
  for (int id : c.dropped) Drop(id);
  MakeOldDb();
  EXPECT_EQ(LocateDbfiles(run, c.slot), -1);
  EXPECT_EQ(db_errno, c.want_errno);
  EXPECT_EQ(host_.platform().out(), c.want_line);
  // Holds after a duplicate too: LocateDbfiles fills the table with NOT_FOUND before it scans, and
  // a file that is in no directory never gets an index.
  for (int id : c.dropped) EXPECT_EQ(run.fileloc[c.slot][id], NOT_FOUND) << id;
}

// Missing files are looked for only after the whole scan, so a duplicate np2 is reported although
// curperm.np is gone. Among missing files the lowest id is named: glob1.dic before ufold1.bms,
// linkhdr.np before np0. Each failure ends the call, hence one line per row.
INSTANTIATE_TEST_SUITE_P(
    DbFiles, LocateFailureTest,
    ::testing::Values(LocateFailure{"DuplicateCurperm",
                                    {{FID_CURPERM, 2}},
                                    {},
                                    MAIN_DB,
                                    "-- ERROR -- duplicate curperm.np file in Main Database!\n",
                                    -21},
                      LocateFailure{"DuplicatePackFile",
                                    {{FID_NP0 + 1, 1}},
                                    {},
                                    MAIN_DB,
                                    "-- ERROR -- duplicate np1 file in Main Database!\n",
                                    -21},
                      LocateFailure{"MissingPackFile",
                                    {},
                                    {FID_NP0 + 3},
                                    MAIN_DB,
                                    "-- ERROR -- Missing np3 file in Main Database!\n",
                                    -1},
                      LocateFailure{"LowestMissingIdReported",
                                    {},
                                    {FID_UFOLD0 + 1, FID_GLOB1},
                                    MAIN_DB,
                                    "-- ERROR -- Missing glob1.dic file in Main Database!\n",
                                    -1},
                      LocateFailure{"MissingFixedBeforePackFile",
                                    {},
                                    {FID_NP0, FID_LINKHDR},
                                    MAIN_DB,
                                    "-- ERROR -- Missing linkhdr.np file in Main Database!\n",
                                    -1},
                      LocateFailure{"DuplicateWinsOverMissing",
                                    {{FID_NP0 + 2, 2}},
                                    {FID_CURPERM},
                                    MAIN_DB,
                                    "-- ERROR -- duplicate np2 file in Main Database!\n",
                                    -21},
                      // Directories are scanned one after the other: ufold1.bms, in 0 and
                      // 1, is met twice before curperm.np, in 0 and 2, is.
                      LocateFailure{"FirstDuplicateInScanOrder",
                                    {{FID_CURPERM, 2}, {FID_UFOLD0 + 1, 1}},
                                    {},
                                    MAIN_DB,
                                    "-- ERROR -- duplicate ufold1.bms file in Main Database!\n",
                                    -21},
                      LocateFailure{"BackupSlotName",
                                    {},
                                    {FID_TIME},
                                    BACKUP_DB,
                                    "-- ERROR -- Missing time.idx file in Backup Database!\n",
                                    -1}),
    testing::ByLabel());

}  // namespace
}  // namespace bv
