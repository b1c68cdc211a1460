#include "packdata/pack_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bv/coding.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "packdata/packdata_test_util.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/free_space.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

using ::bv::testing::FatalTextOf;
using ::bv::testing::FaultOp;
using ::bv::testing::FF;
using ::bv::testing::kOldDir;
using ::bv::testing::MakeOldAndNewDirs;
using ::bv::testing::TestHost;

constexpr const char* kNewCurperm = "E:\\NEW\\curperm.np";

// The file's table of regions for G gword slots, as offsets, element sizes
// and counts, written out independently of the code under test.
struct Region {
  uint32_t offset, item_size, items;
};
std::vector<Region> FileTable(uint32_t g) {
  return {
      {4, 4, 1024},
      {4100, 4, 10240},
      {45060, 4, 14336},
      {102404, 2, g},
      {102404 + 2 * g, 2, 9728},
      {121860 + 2 * g, 4, 9728},
      {160772 + 2 * g, 2, 49152},
      {259076 + 2 * g, 2, 52224},
      {363524 + 2 * g, 2, 31976},
      {427476 + 2 * g, 1, 8192},
  };
}
uint32_t DataSize(uint32_t g) { return 435668 + 2 * g; }

// An old curperm.np: the ring head, then bytes from a fixed seed (the
// per-gword table with some 0xFFFF and some zero entries among them).
std::vector<uint8_t> MakeCurperm(uint16_t g, RingHead head, uint32_t seed = 1) {
  std::vector<uint8_t> b(DataSize(g));
  std::mt19937 rng(seed);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  head.Encode(b);
  for (uint32_t i = 0; i < g; i += 7) StoreU16(b, 102404 + 2 * i, i % 2 ? 0xFFFF : 0);
  return b;
}

// An old database of 29 files in D:\OLD\ whose curperm.np is given, and an
// empty new data directory E:\NEW\ with room.
class CurpermDb {
 public:
  CurpermDb(uint16_t old_gwords, uint16_t new_gwords) {
    MakeOldAndNewDirs(run, host_);
    run.db_ghdr.maxgword = old_gwords;
    run.db_ghdr_new.maxgword = new_gwords;
  }

  void MakeOldDb(const std::vector<uint8_t>& curperm) {
    for (int id = 0; id < NUM_DB_FILES; ++id) host_.WriteFile(kOldDir + DbFileName(id), {});
    host_.WriteFile(OldCurperm(), curperm);
    ASSERT_EQ(0, LocateDbfiles(run, MAIN_DB));
  }

  static std::string OldCurperm() { return std::string(kOldDir) + "curperm.np"; }
  TestHost& host() { return host_; }

 private:
  TestHost host_;

 public:
  RunState run{host_.platform()};  // the run the converter is handed
};

TEST(CurpermLayout, FollowsTheFileTable) {
  for (uint16_t g : {0, 30000, 38192, 64000, 65535}) {
    SCOPED_TRACE(g);
    const CurpermLayout layout = CurpermLayoutFor(g);
    const std::vector<Region> want = FileTable(g);
    for (int t = 0; t < CURPERM_TABLES; ++t) {
      EXPECT_EQ(want[t].offset, layout.table[t].offset) << "table " << t + 1;
      EXPECT_EQ(want[t].item_size, layout.table[t].item_size) << "table " << t + 1;
      EXPECT_EQ(want[t].items, layout.table[t].items) << "table " << t + 1;
    }
    EXPECT_EQ(DataSize(g), layout.data_size);
  }
  EXPECT_EQ(162404u, CurpermLayoutFor(30000).table[4].offset);
  EXPECT_EQ(178788u, CurpermLayoutFor(38192).table[4].offset);
}

struct RingCase {
  const char* name;
  std::vector<uint8_t> pid_map;
  uint16_t cuaprckid_new;
  RingHead old_head;
  RingHead new_head;
};

using bv::testing::PrintTo;

const RingCase kRingCases[] = {
    {"Same8Current5Oldest6", {2, 3, 4, 5, 6, 7, 0, 1}, 7, {5, 6}, {7, 0}},
    {"Shrink8To4OldestDropped", {2, 3, FF, FF, FF, FF, 0, 1}, 3, {1, 2}, {3, 0}},
    {"Grow4To8Current2Oldest3", {1, 2, 3, 0}, 3, {2, 3}, {3, 0}},
    {"UnfilledRing8Grown20", {4, 5, 6, 7, 0, 1, 2, 3}, 7, {3, 0}, {7, 4}},
    // An oldest id outside the old ring names no surviving pack.
    {"OldestPastTheRing", {2, 3, 4, 5, 6, 7, 0, 1}, 7, {5, 8}, {7, 0}},
    {"OldestFFFF", {1, 2, 3, 0}, 3, {2, 0xFFFF}, {3, 0}},
};

class CurpermRingTest : public ::testing::TestWithParam<RingCase> {};

// With the gword capacity unchanged, the new file is the old one with the new
// ring head: bytes 4 to the data end are identical, the end marker follows.
TEST_P(CurpermRingTest, NewHeadAndTablesUnchanged) {
  const RingCase& c = GetParam();
  CurpermDb db(30000, 30000);
  RunState& run = db.run;
  run.npacks_old = static_cast<uint16_t>(c.pid_map.size());
  run.pid_map = c.pid_map;
  run.cuaprckid_new = c.cuaprckid_new;
  run.ring_head = c.old_head;
  const std::vector<uint8_t> old = MakeCurperm(30000, c.old_head);
  db.MakeOldDb(old);

  ConvertCurperm(run);

  EXPECT_EQ(c.new_head.current, run.ring_head.current);
  EXPECT_EQ(c.new_head.oldest, run.ring_head.oldest);
  EXPECT_EQ(std::string("----  Creating ") + kNewCurperm + "\n", db.host().platform().out());
  const std::vector<uint8_t> got = db.host().ReadFile(kNewCurperm);
  ASSERT_EQ(495669u, got.size());
  EXPECT_EQ(c.new_head.current, LoadU16(got, 0));
  EXPECT_EQ(c.new_head.oldest, LoadU16(got, 2));
  EXPECT_TRUE(std::equal(old.begin() + 4, old.end(), got.begin() + 4));
  EXPECT_EQ(END_MARKER, got.back());
}

INSTANTIATE_TEST_SUITE_P(Heads, CurpermRingTest, ::testing::ValuesIn(kRingCases),
                         testing::ByLabel());

// G 30,000 -> 38,192: every table keeps its bytes at its new offset, the
// per-gword table gains 8,192 empty entries, each table moves in one
// transfer and the file ends with its marker.
TEST(ConvertCurperm, GrowsThePerGwordTable) {
  CurpermDb db(30000, 38192);
  RunState& run = db.run;
  run.npacks_old = 8;
  run.pid_map = {2, 3, 4, 5, 6, 7, 0, 1};
  run.cuaprckid_new = 7;
  run.ring_head = {5, 6};
  const std::vector<uint8_t> old = MakeCurperm(30000, run.ring_head);
  db.MakeOldDb(old);

  ConvertCurperm(run);

  const std::vector<uint8_t> got = db.host().ReadFile(kNewCurperm);
  ASSERT_EQ(512053u, got.size());
  EXPECT_EQ(END_MARKER, got[512052]);
  EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0}), std::vector<uint8_t>(got.begin(), got.begin() + 4));
  const std::vector<Region> from = FileTable(30000);
  const std::vector<Region> to = FileTable(38192);
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    const uint32_t n = from[t].item_size * from[t].items;  // old bytes of the table
    EXPECT_TRUE(std::equal(old.begin() + from[t].offset, old.begin() + from[t].offset + n,
                           got.begin() + to[t].offset))
        << "table " << t + 1;
  }
  EXPECT_TRUE(std::equal(old.begin() + 162404, old.end(), got.begin() + 178788));
  for (uint32_t i = 30000; i < 38192; ++i)
    ASSERT_EQ(0xFFFF, LoadU16(got, 102404 + 2 * i)) << "gword slot " << i;

  // One read per table, one write for the head and one per table, then the
  // end marker.
  EXPECT_EQ(10, db.host().platform().count(FaultOp::kRead));
  std::vector<std::pair<uint64_t, size_t>> writes;
  for (const auto& w : db.host().platform().writes()) writes.emplace_back(w.offset, w.size);
  std::vector<std::pair<uint64_t, size_t>> want = {{0, 4}};
  for (const Region& r : to) want.emplace_back(r.offset, r.item_size * r.items);
  want.emplace_back(512052, 1);
  EXPECT_EQ(want, writes);
}

TEST(AllocCurperm, PerGwordTableStartsEmpty) {
  TestHost host;
  RunState run{host.platform()};
  run.db_ghdr_new.maxgword = 38192;
  PackTable table;
  AllocCurperm(run, table);
  const CurpermLayout layout = CurpermLayoutFor(38192);
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    ASSERT_NE(nullptr, table.tab[t].get());
    std::span<const uint8_t> bytes{table.tab[t].get(), layout.table[t].bytes()};
    const uint8_t want = t == CURPERM_GWORD_TABLE ? 0xFF : 0x00;
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == want; }))
        << "table " << t + 1;
  }
  FreeCurperm(table);
  for (const auto& t : table.tab) EXPECT_EQ(nullptr, t.get());
}

TEST(AllocCurperm, AnyTableMissingEndsTheRun) {
  for (int allowed = 0; allowed < CURPERM_TABLES; ++allowed) {
    SCOPED_TRACE(allowed);
    CurpermDb db(30000, 38192);
    RunState& run = db.run;
    db.MakeOldDb(MakeCurperm(30000, {}));
    run.npacks_old = 4;
    run.pid_map = {1, 2, 3, 0};
    db.host().platform().FailNth(testing::FaultOp::kMemory, allowed);
    EXPECT_EQ("  ERROR(-2): Failed at AllocCurperm()!\n",
              FatalTextOf([&] { ConvertCurperm(run); }));
    EXPECT_FALSE(db.host().Exists(kNewCurperm));
  }
}

// An old file that ends anywhere before the data end of its last table
// fails with -4, before the new file is created.
TEST(FreadCurperm, ShortOldFileFailsBeforeTheNewFile) {
  const std::vector<Region> regions = FileTable(30000);
  std::vector<uint32_t> cuts = {0, 3, 4};
  for (const Region& r : regions) {
    cuts.push_back(r.offset + 1);
    cuts.push_back(r.offset + r.item_size * r.items - 1);
  }
  cuts.push_back(regions[8].offset + 1000);  // inside table 9
  for (uint32_t length : cuts) {
    SCOPED_TRACE(length);
    CurpermDb db(30000, 38192);
    RunState& run = db.run;
    std::vector<uint8_t> old = MakeCurperm(30000, {});
    old.resize(length);
    db.MakeOldDb(old);
    run.npacks_old = 4;
    run.pid_map = {1, 2, 3, 0};
    EXPECT_EQ("  ERROR(-4): Failed at FreadCurperm() (rc=-4)!\n",
              FatalTextOf([&] { ConvertCurperm(run); }));
    EXPECT_EQ("", db.host().platform().out());
    EXPECT_FALSE(db.host().Exists(kNewCurperm));
  }
}

TEST(FreadCurperm, UnopenableOldFileFails) {
  CurpermDb db(30000, 30000);
  RunState& run = db.run;
  db.MakeOldDb(MakeCurperm(30000, {}));
  db.host().RemoveFile(CurpermDb::OldCurperm());
  db.host().MakeDir(CurpermDb::OldCurperm());
  run.npacks_old = 4;
  run.pid_map = {1, 2, 3, 0};
  EXPECT_EQ("  ERROR(-8): Failed at FreadCurperm() (rc=-8)!\n",
            FatalTextOf([&] { ConvertCurperm(run); }));
  EXPECT_FALSE(db.host().Exists(kNewCurperm));
}

// The old per-gword table is read into the array sized for the new header;
// an old header with more gword slots is refused rather than overrun.
TEST(FreadCurperm, RefusesAnOldCapacityAboveTheNewOne) {
  CurpermDb db(38192, 30000);
  RunState& run = db.run;
  db.MakeOldDb(MakeCurperm(38192, {}));
  EXPECT_EQ("  ERROR(0): Failed at FreadCurperm() (rc=0)!\n", FatalTextOf([&] {
              PackTable table;
              FreadCurperm(run, table);
            }));
  EXPECT_FALSE(db.host().Exists(kNewCurperm));
}

// The eleven data writes in turn fall short or fail.
TEST(FwriteCurperm, IncompleteWriteFails) {
  for (int skip = 0; skip <= CURPERM_TABLES; ++skip) {
    SCOPED_TRACE(skip);
    CurpermDb db(30000, 30000);
    RunState& run = db.run;
    db.MakeOldDb(MakeCurperm(30000, {}));
    run.npacks_old = 4;
    run.pid_map = {1, 2, 3, 0};
    db.host().platform().Arm({FaultOp::kWrite, "curperm", skip, false, skip % 2 == 0});
    EXPECT_EQ("  ERROR(-5): Failed at FwriteCurperm() (rc=-5)!\n",
              FatalTextOf([&] { ConvertCurperm(run); }));
    EXPECT_LT(db.host().FileSize(kNewCurperm), 495669);  // left without its marker
  }
}

}  // namespace
}  // namespace bv
