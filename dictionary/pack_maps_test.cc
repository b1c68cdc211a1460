/*
 * Checks the maps between old and new pack ids, the sizing and merging of the dictionary header,
 * and the reading of the old ring head and header. The map and header tests work on values set
 * directly in a run state or header, while the LoadHdr tests first write small curperm.np and glob
 * files through a test host. Fatal ends are compared by their whole output line, whose number in
 * parentheses is db_errno, so what that holds beforehand matters. It outlives a RunState, which is
 * why the map tests put it back.
 */
#include "dictionary/pack_maps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dictionary/dictionary_test_util.h"
#include "procenv/alloc.h"

namespace bv {
namespace {

using testing::FatalTextOf;
using testing::TestHost;

// --- Pack maps ---------------------------------------------------------------

struct PackMapCase {
  const char* name;
  uint16_t npacks_old;
  uint16_t npacks_new;
  uint16_t current;
  // Indexed by old pack id, giving the new id, or 0xFF for an old pack that is dropped; pidnew_map
  // is the reverse, with 0xFF for a new pack that no old one fills.
  std::vector<uint8_t> pid_map;
  std::vector<uint8_t> pidnew_map;
  // The smaller of the two pack counts less one, whatever the old current pack was.
  uint16_t current_new;
};

std::vector<uint8_t> Seq(uint8_t first, int n) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(first + i));
  return v;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> None(int n) { return std::vector<uint8_t>(n, 0xFF); }

// Shrinking 8 to 4 with current 1 walks back from old pack 1 while the new id falls from 3: 1
// becomes 3, 0 becomes 2, then the ring wraps and 7 becomes 1 and 6 becomes 0. Old packs 2 to 5
// keep 0xFF.
const PackMapCase kPackMapCases[] = {
    {"grow 4 to 8, current 2", 4, 8, 2, {1, 2, 3, 0}, {3, 0, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF}, 3},
    {"shrink 8 to 4, current 1", 8, 4, 1, {2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1}, {6, 7, 0, 1}, 3},
    {"same 8, current 5", 8, 8, 5, {2, 3, 4, 5, 6, 7, 0, 1}, {6, 7, 0, 1, 2, 3, 4, 5}, 7},
    {"same 8, current 7 keeps its numbers", 8, 8, 7, Seq(0, 8), Seq(0, 8), 7},
    {"same 4, current 0 wraps", 4, 4, 0, {3, 0, 1, 2}, {1, 2, 3, 0}, 3},
    {"shrink 8 to 4, current 0 wraps",
     8,
     4,
     0,
     {3, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 2},
     {5, 6, 7, 0},
     3},
    {"odd counts 5 to 4, current 1", 5, 4, 1, {2, 3, 0xFF, 0, 1}, {3, 4, 0, 1}, 3},
    {"grow 4 to 128, current 3", 4, 128, 3, Seq(0, 4), Concat(Seq(0, 4), None(124)), 3},
    {"shrink 128 to 4, current 127", 128, 4, 127, Concat(None(124), Seq(0, 4)), Seq(124, 4), 3},
    {"shrink 128 to 4, current 1 wraps",
     128,
     4,
     1,
     Concat(Concat({2, 3}, None(124)), {0, 1}),
     {126, 127, 0, 1},
     3},
};

TEST(BuildPidMaps, MapsTheNewestPacksInRingOrder) {
  testing::HostFaultPlatform platform;
  for (const PackMapCase& c : kPackMapCases) {
    SCOPED_TRACE(c.name);
    RunState run{platform};
    db_errno = DB_ERR_NONE;
    run.npacks_old = c.npacks_old;
    run.npacks_new = c.npacks_new;
    run.cuaprckid_old = c.current;
    BuildPidMaps(run);
    EXPECT_EQ(c.pid_map, run.pid_map);
    EXPECT_EQ(c.pidnew_map, run.pidnew_map);
    EXPECT_EQ(c.current_new, run.cuaprckid_new);
  }
  db_errno = DB_ERR_NONE;
}

TEST(BuildPidMaps, ReportsEachMapThatCannotBeAllocated) {
  // The first number counts allocations from one and is passed to FailNth less one: 1 fails
  // pid_map, 2 lets it succeed and fails pidnew_map.
  const std::pair<int, const char*> cases[] = {
      {1, "  ERROR(-3): Unable to allocate pid_map[]!\n"},
      {2, "  ERROR(-3): Unable to allocate pidnew_map[]!\n"},
  };
  for (const auto& [fail_at, line] : cases) {
    testing::HostFaultPlatform faults;
    RunState run{faults};
    db_errno = DB_ERR_NONE;
    run.npacks_old = 8;
    run.npacks_new = 8;
    db_errno = -3;  // left as it is
    faults.FailNth(testing::FaultOp::kMemory, fail_at - 1);
    EXPECT_EQ(line, FatalTextOf([&] { BuildPidMaps(run); }));
  }
  db_errno = DB_ERR_NONE;
}

// --- New dictionary header -------------------------------------------------

struct CapacityCase {
  int npacks;
  uint16_t maxgword;
  uint16_t maxsyms;
  uint16_t gsectsize;
};

TEST(InitGhdr, SizesTheDictionaryForThePackCount) {
  // Counts on both sides of a step are listed: 4 and 7 share their capacities, and 8 starts the
  // next size. In each row gsectsize is nine tenths of maxgword rounded down, so 38192 gives
  // 34372.
  const CapacityCase cases[] = {
      {4, 30000, 6144, 27000},  {7, 30000, 6144, 27000},    {8, 38192, 8192, 34372},
      {15, 38192, 8192, 34372}, {16, 41264, 8960, 37137},   {23, 41264, 8960, 37137},
      {24, 43824, 9600, 39441}, {127, 61232, 13952, 55108}, {128, 62768, 14336, 56491},
  };
  for (const CapacityCase& c : cases) {
    SCOPED_TRACE(c.npacks);
    // Every field starts out nonzero, so one that InitGhdr failed to set would show in the
    // comparison.
    GlobalHeader h{7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    InitGhdr(h, c.npacks);
    EXPECT_EQ((GlobalHeader{2, c.maxgword, c.maxsyms, c.gsectsize, 0, 0, 0, 0, 0, 0}), h);
  }
}

TEST(InitGhdr, EncodesToTheHeaderBytes) {
  GlobalHeader h;
  InitGhdr(h, 8);
  std::vector<uint8_t> b(GlobalHeader::kSize);
  h.Encode(b);
  // Fields are little-endian and packed without padding: 38192 is 0x9530, stored as 30 95 right
  // after the status byte, and 34372 is 0x8644, stored as 44 86.
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x30, 0x95, 0x00, 0x20, 0x44, 0x86, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0}),
            b);
}

TEST(MergeGhdr, KeepsTheLargerCapacitiesAndTheOldState) {
  // Capacities above 32767 would lose a signed comparison.
  const GlobalHeader old_header{0, 64000, 40000, 27000, 11, 3, 900, 17, 4, 12345};
  GlobalHeader h;
  InitGhdr(h, 8);  // 38192 / 8192 / 34372
  MergeGhdr(old_header, h);
  // Each capacity is chosen on its own: the old 64000 and 40000 win, but the new 34372 beats the
  // old 27000. The status, counts and roots come from the old header.
  EXPECT_EQ((GlobalHeader{0, 64000, 40000, 34372, 11, 3, 900, 17, 4, 12345}), h);

  // A smaller old dictionary takes the new capacities and its own state.
  const GlobalHeader small{2, 100, 50, 20, 0, 0xFFFF, 0, 0xFFFF, 0, 0};
  InitGhdr(h, 128);
  MergeGhdr(small, h);
  EXPECT_EQ((GlobalHeader{2, 62768, 14336, 56491, 0, 0xFFFF, 0, 0xFFFF, 0, 0}), h);
}

// --- LoadHdr -----------------------------------------------------------------

class LoadHdrTest : public ::testing::Test {
 protected:
  LoadHdrTest() {
    testing::UseDictDirs(run, host_);
    run.npacks_old = 8;
  }

  // Writes the two ids low byte first and fills the rest with 0x5A; a length under 4 cuts the head
  // itself short.
  void WriteCurperm(uint16_t current, uint16_t oldest, size_t length = 64) {
    std::vector<uint8_t> b(length, 0x5A);
    std::vector<uint8_t> head = {static_cast<uint8_t>(current), static_cast<uint8_t>(current >> 8),
                                 static_cast<uint8_t>(oldest), static_cast<uint8_t>(oldest >> 8)};
    std::copy_n(head.begin(), std::min(length, head.size()), b.begin());
    host_.WriteFile(testing::kOldDir + "curperm.np", b);
  }
  void WriteGlob(const std::string& name, const GlobalHeader& h, size_t length = 100) {
    std::vector<uint8_t> b(length, 0);
    std::vector<uint8_t> raw(GlobalHeader::kSize);
    h.Encode(raw);
    std::copy_n(raw.begin(), std::min(length, raw.size()), b.begin());
    host_.WriteFile(testing::kOldDir + name, b);
  }
  // Searches the platform's recorded calls for the text "glob", so any recorded call naming such a
  // file counts.
  bool GlobOpened() {
    for (const std::string& call : host_.platform().calls())
      if (call.find("glob") != std::string::npos) return true;
    return false;
  }

  // Must stay declared before run, which is constructed from this host's platform.
  TestHost host_;
  // The two headers differ so that reading the file of the wrong parity cannot pass unnoticed.
  const GlobalHeader even_{0, 38192, 8192, 34372, 10, 1, 20, 2, 1, 300};
  const GlobalHeader odd_{2, 30000, 6144, 27000, 0, 0xFFFF, 0, 0xFFFF, 0, 0};
  RunState run{host_.platform()};
};

TEST_F(LoadHdrTest, ReadsTheHeaderOfTheCurrentPacksParity) {
  WriteGlob("glob0.dic", even_);
  WriteGlob("glob1.dic", odd_);
  const struct {
    uint16_t current, oldest;
    GlobalHeader header;
  } cases[] = {{3, 4, odd_}, {6, 7, even_}, {0, 0, even_}, {7, 7, odd_}};
  // The same run state serves every case, so each load must replace what the one before it left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    WriteCurperm(c.current, c.oldest);
    LoadHdr(run);
    EXPECT_EQ(c.current, run.cuaprckid_old);
    EXPECT_EQ(c.current, run.ring_head.current);
    EXPECT_EQ(c.oldest, run.ring_head.oldest);
    EXPECT_EQ(c.header, run.db_ghdr);
  }
  EXPECT_EQ("", host_.platform().out());
}

TEST_F(LoadHdrTest, AcceptsEveryStateButBeingWritten) {
  WriteCurperm(2, 3);
  for (uint8_t gstatus : {0, 2, 3, 255}) {
    GlobalHeader h = even_;
    h.gstatus = gstatus;
    WriteGlob("glob0.dic", h);
    LoadHdr(run);
    EXPECT_EQ(h, run.db_ghdr);
  }
}

TEST_F(LoadHdrTest, StopsOnEachFailure) {
  GlobalHeader corrupt = even_;
  corrupt.gstatus = 1;
  const struct {
    const char* name;
    std::function<void()> make;
    std::string line;
  } cases[] = {
      {"no curperm.np", [] {}, "  ERROR(-8): Cannot Open File in LoadHdr()!\n"},
      {"curperm.np of 3 bytes", [this] { WriteCurperm(2, 3, 3); },
       "  ERROR(-3): Cannot Read cuaprckid_old!\n"},
      {"no glob1.dic for an odd current pack",
       [this] {
         // Pack 5 is odd and needs glob1.dic; the valid glob0.dic beside it must not be taken
         // instead.
         WriteCurperm(5, 6);
         WriteGlob("glob0.dic", even_);
       },
       "  ERROR(-8): Cannot Open File in LoadHdr()!\n"},
      {"glob0.dic of 17 bytes",
       [this] {
         // One byte short of the 18-byte header, so not even one whole item can be read.
         WriteCurperm(4, 5);
         WriteGlob("glob0.dic", even_, 17);
       },
       "  ERROR(-3): Cannot Read db_ghdr!\n"},
      {"dictionary being written",
       [this, &corrupt] {
         WriteCurperm(1, 2);
         WriteGlob("glob1.dic", corrupt);
       },
       "  ERROR(-3): Corrupted Global Dictionary!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files written by the previous case would otherwise hide the missing file that a later case
    // relies on.
    host_.RemoveFile(testing::kOldDir + "curperm.np");
    host_.RemoveFile(testing::kOldDir + "glob0.dic");
    host_.RemoveFile(testing::kOldDir + "glob1.dic");
    c.make();
    db_errno = -3;  // a value from before, printed unless the step sets one
    EXPECT_EQ(c.line, FatalTextOf([&] { LoadHdr(run); }));
  }
}

TEST_F(LoadHdrTest, RefusesARingHeadOutsideTheRingBeforeAnythingElse) {
  // With 8 packs, 8 is the first id refused. The current id is checked first, so when both are bad
  // it is the one reported.
  const struct {
    uint16_t current, oldest;
    const char* line;
  } cases[] = {
      {8, 0, "  ERROR(-3): Current pack id 8 Out of Range!\n"},
      {0xFFFF, 0xFFFF, "  ERROR(-3): Current pack id 65535 Out of Range!\n"},
      {7, 8, "  ERROR(-3): Oldest pack id 8 Out of Range!\n"},
      {0, 0xFFFF, "  ERROR(-3): Oldest pack id 65535 Out of Range!\n"},
  };
  // No glob file exists: the check must come before it is looked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WriteCurperm(c.current, c.oldest);
    db_errno = -3;
    EXPECT_EQ(c.line, FatalTextOf([&] { LoadHdr(run); }));
    EXPECT_FALSE(GlobOpened());
    // LoadHdr sets cuaprckid_old only after both ids pass, so it stays 0 even in the case where
    // current is a valid 7 and only the oldest is refused.
    EXPECT_EQ(0, run.cuaprckid_old);
    EXPECT_TRUE(run.pid_map.empty());
  }
}

TEST_F(LoadHdrTest, RingHeadRangeFollowsTheOldPackCount) {
  WriteGlob("glob1.dic", odd_);
  WriteCurperm(4, 4);
  // Id 4 would fit the fixture's 8 packs but not 4. With 5 packs the same id is accepted as the
  // oldest, and current pack 3 leads to glob1.dic.
  run.npacks_old = 4;
  EXPECT_EQ("  ERROR(0): Current pack id 4 Out of Range!\n", FatalTextOf([&] { LoadHdr(run); }));
  run.npacks_old = 5;
  WriteCurperm(3, 4);
  WriteGlob("glob1.dic", odd_);
  LoadHdr(run);
  EXPECT_EQ(odd_, run.db_ghdr);
}

}  // namespace
}  // namespace bv
