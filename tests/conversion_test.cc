// Whole conversions from a made database, run in-process against a
// temporary host: the lines printed, every new file's size and end marker,
// the commit record and the reservation files, and the old database left
// exactly as it was.
#include "driver/conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/pack_slot.h"
#include "procenv/fatal.h"
#include "procenv/registration.h"
#include "tests/support/cases.h"
#include "tests/support/file_edit.h"
#include "tests/support/fingerprint.h"
#include "tests/support/test_host.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

using testing::Fingerprint;
using testing::TestHost;

// The new dictionary capacities for a pack count, raised to the old ones.
GlobalHeader NewHeader(const GlobalHeader& old, int npacks) {
  struct Row {
    int from;
    uint16_t g, s, t;
  };
  // Capacities by pack count: 4-7, 8-15, 16-23, ..., 128.
  static const Row rows[] = {{4, 30000, 6144, 27000},
                             {8, 38192, 8192, 34372},
                             {16, 41264, 8960, 37137},
                             {128, 62768, 14336, 56491}};
  GlobalHeader h = old;
  for (const Row& r : rows) {
    if (npacks >= r.from) {
      h.maxgword = std::max(old.maxgword, r.g);
      h.maxsyms = std::max(old.maxsyms, r.s);
      h.gsectsize = std::max(old.gsectsize, r.t);
    }
  }
  return h;
}

// Data length of each new file (the end marker follows it).
uint64_t NewFileSize(int id, uint32_t p, const GlobalHeader& h) {
  for (const FileSet& set : COPIED_FILE_SETS) {
    if (id >= set.first_id && id < set.first_id + set.n) {
      uint32_t k = static_cast<uint32_t>(id - set.first_id);
      uint32_t held = set.n == 1 ? p : (p + static_cast<uint32_t>(set.n) - 1 - k) / 2;
      return uint64_t(held) * (set.size + set.extra);
    }
  }
  switch (id) {
    case FID_CURPERM:
      return 435668 + 2ull * h.maxgword;
    case FID_HEADER:
      return p * 4404ull;
    case FID_SRCBMS:
      return 2880ull * p;
    case FID_PRFBMS:
      return 12800ull * p;
    case FID_FLDBMS:
      return 2560ull * p;
    case FID_PRFINFO:
      return 4096;
    case FID_LINKHDR:
      return p * 280134ull;
    case FID_GLOB0:
    case FID_GLOB1:
      return GdictFileLayout(h, PackBitmapWidth(p)).size;
    default:
      return uint64_t(PackFileSlots(p, id - FID_NP0)) * 8888322;
  }
}

// The order in which the conversion creates the new files.
const int kCreationOrder[] = {13, 14, 9,  8,  10, 0,  11, 3,  25, 26, 27, 28, 12, 1, 2,
                              15, 16, 19, 20, 21, 22, 23, 24, 17, 18, 5,  4,  6,  7};

struct RunResult {
  int status = 0;
  std::string out;
};

class ConversionTest : public ::testing::Test {
 protected:
  sample::SampleDb MakeOld(sample::SampleRecipe recipe) {
    recipe.server_dir = "C:\\SRV";
    recipe.ini_dir = "C:\\SRV";
    return sample::MakeSampleDb(host_.platform(), recipe);
  }

  RunResult Convert(const std::vector<std::string>& args) {
    host_.platform().ClearOut();
    RunResult r;
    r.status = RunBvdbconf(host_.platform(), args);
    r.out = host_.platform().out();
    ResetRegistration();
    return r;
  }

  TestHost host_;
};

struct Shape {
  const char* name;
  int q, p, current, oldest;
};
void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

class WholeConversion : public ConversionTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(WholeConversion, WritesEveryFileAndLeavesTheOldDatabaseAlone) {
  const Shape& s = GetParam();
  sample::SampleRecipe recipe;
  recipe.npacks = s.q;
  recipe.current = s.current;
  recipe.oldest = s.oldest;
  recipe.data_dirs = {"D:\\DB", "D:\\DB2"};
  sample::SampleDb old = MakeOld(recipe);
  host_.MakeDir("E:\\NEWSRV");
  host_.MakeDir("E:\\NEWDB");
  const std::vector<std::string> old_dirs = {host_.HostPath("D:\\"), host_.HostPath("C:\\")};
  const Fingerprint before = Fingerprint::Of(old_dirs);

  RunResult r = Convert({"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", std::to_string(s.p)});
  ASSERT_EQ(0, r.status) << r.out;

  // The lines: start, one clearing line, the estimate, one line per file.
  std::string expected_tail;
  for (int id : kCreationOrder)
    expected_tail += "----  Creating E:\\NEWDB\\" + DbFileName(id) + "\n";
  const std::string head = "DB Configuration Program Started\nRemoving files in dir: ";
  ASSERT_EQ(head, r.out.substr(0, head.size()));
  std::string rest = r.out.substr(head.size());
  ASSERT_EQ(0u, rest.find("The num of sectors in DB is ")) << r.out;
  EXPECT_EQ(expected_tail, rest.substr(rest.find('\n') + 1));

  // Every new file at its size plus the end marker.
  GlobalHeader h = NewHeader(old.header, s.p);
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    std::string path = "E:\\NEWDB\\" + DbFileName(id);
    uint64_t size = NewFileSize(id, static_cast<uint32_t>(s.p), h);
    ASSERT_EQ(static_cast<int64_t>(size + 1), host_.FileSize(path)) << path;
    EXPECT_EQ(std::vector<uint8_t>{END_MARKER},
              bv::testing::ReadRange(host_.platform(), path, size, 1))
        << path;
  }

  // The commit record, the reservation files, and no reserve left.
  EXPECT_EQ((std::vector<uint8_t>{7, static_cast<uint8_t>(s.p), 0}),
            host_.ReadFile("E:\\NEWSRV\\config.np"));
  EXPECT_FALSE(host_.Exists("E:\\NEWSRV\\dummy.db"));
  const uint64_t p = static_cast<uint64_t>(s.p);
  const std::pair<const char*, uint64_t> reserved[] = {{"query0.bms", p * 524288},
                                                       {"query1.bms", p * 524288},
                                                       {"query.dat", 794624},
                                                       {"cview0.bms", p / 2 * 1048576},
                                                       {"cview1.bms", p / 2 * 1048576}};
  for (const auto& [name, size] : reserved) {
    std::string path = std::string("E:\\NEWSRV\\") + name;
    EXPECT_EQ(static_cast<int64_t>(size + 1), host_.FileSize(path)) << name;
  }

  const Fingerprint after = Fingerprint::Of(old_dirs);
  EXPECT_TRUE(after == before) << after.DifferencesFrom(before);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WholeConversion,
    ::testing::Values(Shape{"grow4to8", 4, 8, 2, 3}, Shape{"shrink8to4", 8, 4, 1, 2},
                      Shape{"same8", 8, 8, 5, 6}, Shape{"shrink5to4", 5, 4, 1, 2},
                      Shape{"same6", 6, 6, 2, 3}, Shape{"grow8to9", 8, 9, 7, 0},
                      Shape{"notFilled8to20", 8, 20, 3, 0}, Shape{"grow4to128", 4, 128, 0, 1}),
    testing::ByLabel());

TEST_F(ConversionTest, PrintsTheWorkedEstimateForFourPacks) {
  sample::SampleRecipe recipe;
  recipe.npacks = 4;
  recipe.header.maxgword = 30000;
  recipe.header.maxsyms = 6144;
  recipe.header.gsectsize = 27000;
  MakeOld(recipe);
  host_.MakeDir("E:\\NEWSRV");
  host_.MakeDir("E:\\NEWDB");
  RunResult r = Convert({"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "4"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("Removing files in dir: The num of sectors in DB is 123711\n"));
}

// Each run has a state of its own, started as a process starts: runs one
// after the other in one process, with nothing reset between them, print,
// write and return what each would alone, whatever the one before left.
TEST_F(ConversionTest, RunsOneAfterAnotherAreEachAsAloneInAProcess) {
  sample::SampleRecipe recipe;
  recipe.npacks = 8;
  recipe.current = 5;
  MakeOld(recipe);
  host_.MakeDir("E:\\NEWSRV");
  host_.MakeDir("E:\\NEWDB");
  const std::vector<std::string> good = {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "4"};

  const ConversionResult first = RunConversion(host_.platform(), good);
  ASSERT_EQ(first.status, 0) << host_.platform().out();
  const std::string first_out = host_.platform().out();
  const auto new_files = [&] {
    std::vector<std::vector<uint8_t>> files;
    for (int id = 0; id < NUM_DB_FILES; ++id)
      files.push_back(host_.ReadFile("E:\\NEWDB\\" + DbFileName(id)));
    return files;
  };
  const std::vector<std::vector<uint8_t>> first_files = new_files();

  // A failure that leaves a code behind (a file missing, -1), then one whose
  // message sets none: it prints the code of a fresh process, 0.
  host_.platform().ClearOut();
  const std::string moved = host_.HostPath("D:\\DB\\prfinfo.dat") + ".away";
  std::filesystem::rename(host_.HostPath("D:\\DB\\prfinfo.dat"), moved);
  const ConversionResult missing = RunConversion(host_.platform(), good);
  EXPECT_EQ(missing.error, "  ERROR(-1): File Missing in Old Database!\n");
  std::filesystem::rename(moved, host_.HostPath("D:\\DB\\prfinfo.dat"));
  const ConversionResult range =
      RunConversion(host_.platform(), {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "200"});
  EXPECT_EQ(range.error, "  ERROR(0): Number of packs Out of Range!\n");
  EXPECT_TRUE(range.state.pid_map.empty());

  host_.platform().ClearOut();
  const ConversionResult again = RunConversion(host_.platform(), good);
  ASSERT_EQ(again.status, 0) << host_.platform().out();
  EXPECT_EQ(host_.platform().out(), first_out);
  EXPECT_TRUE(new_files() == first_files);
  EXPECT_EQ(again.state.pid_map, first.state.pid_map);
  EXPECT_EQ(again.state.pidnew_map, first.state.pidnew_map);
  EXPECT_EQ(again.state.new_files, first.state.new_files);
  EXPECT_EQ(again.state.writes.written_bytes, first.state.writes.written_bytes);
  EXPECT_EQ(again.state.srvdir, "E:\\NEWSRV\\");
}

TEST_F(ConversionTest, FilesMoveToTheNextDirectoryWhenADriveFills) {
  MakeOld({});
  host_.MakeDir("C:\\NEWSRV");
  host_.WriteText("E:\\NEWDB\\data.dir", "F:\\NEWDB2\r\n");
  host_.MakeDir("F:\\NEWDB2");
  // Drive E holds the first files only; F takes the rest.
  host_.platform().SetDriveFree('E', 3ull << 20);
  host_.platform().SetDriveFree('F', 1ull << 40);
  RunResult r = Convert({"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "4"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Removing files in dir: Removing files in dir: "));
  EXPECT_NE(std::string::npos, r.out.find("----  Creating E:\\NEWDB\\glob0.dic\n"));
  EXPECT_NE(std::string::npos, r.out.find("----  Creating F:\\NEWDB2\\np0\n"));
  // data.dir survives the clearing of its own directory.
  EXPECT_EQ("F:\\NEWDB2\r\n", [&] {
    std::vector<uint8_t> b = host_.ReadFile("E:\\NEWDB\\data.dir");
    return std::string(b.begin(), b.end());
  }());
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    EXPECT_NE(host_.Exists("E:\\NEWDB\\" + DbFileName(id)),
              host_.Exists("F:\\NEWDB2\\" + DbFileName(id)))
        << DbFileName(id);
  }
}

}  // namespace
}  // namespace bv
