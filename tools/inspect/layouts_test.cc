// The inspection's reading of the layouts, against the numbers the formats
// give and against the two other readings in the project (the converters'
// and the sample generator's): where two of them disagree, one is wrong.
#include "tools/inspect/layouts.h"

#include <gtest/gtest.h>

#include "config/db_files.h"
#include "dictionary/gdict_file.h"
#include "dictionary/pack_maps.h"
#include "packdata/count_bitmaps.h"
#include "packdata/link_headers.h"
#include "packdata/pack_files.h"
#include "packdata/pack_headers.h"
#include "packdata/pack_table.h"
#include "storage/file_sets.h"
#include "storage/free_space.h"
#include "storage/space_check.h"
#include "tests/support/test_host.h"
#include "tools/sample/layout.h"

namespace bv::inspect {
namespace {

std::vector<int> Packs(std::initializer_list<int> packs) { return packs; }

TEST(InspectLayoutTest, RegionSizesAreThoseOfTheFormats) {
  // The expected sizes are written out as numbers because the constants are derived from one
  // another; a slip in one would otherwise carry through unseen.
  EXPECT_EQ(SLOT_BYTES, 8888322u);
  EXPECT_EQ(SLOT_HEADLINES_AT, 16386u);
  EXPECT_EQ(SLOT_TEXT_AT, 2596866u);
  EXPECT_EQ(LINK_BITMAPS_AT, 17990u);
  EXPECT_EQ(LINK_AREA_BYTES, 280134u);
  // 435,668 fixed bytes plus 2 * 30,000 for the gword table.
  EXPECT_EQ(CurpermLength(30000), 495668u);
  EXPECT_EQ(CurpermTables(38192)[4].offset, 178788u);  // table 5 moves with G
  EXPECT_EQ(CurpermTables(30000)[4].offset, 162404u);
  EXPECT_EQ(CurpermLength(38192), 512052u);
  // The second to fourth values are maxgword, maxsyms and gsectsize, the only ones the layout
  // depends on.
  const GlobalHeader h{0, 38192, 8192, 34372, 0, 0, 0, 0, 0, 0};
  // Bitmaps are one byte wide here: 18 + 8,192 * 11 + 65,535 * 3 + 38,192 * 11 + 5 * 34,372 +
  // 8,680 * 3.
  EXPECT_EQ(GlobLayoutOf(h, 8).size, 904747u);
  // The ninth pack widens every bitmap by a byte, adding one byte for each of the 120,599 symbols,
  // subjects, gwords and core words.
  EXPECT_EQ(GlobLayoutOf(h, 9).size, 1025346u);
  // An empty header will do from here on, since only the lengths of curperm.np and the two glob
  // files use it.
  EXPECT_EQ(DataLength(FID_HEADER, 4, {}), 17616u);
  EXPECT_EQ(DataLength(FID_PRFBMS, 4, {}), 51200u);
  EXPECT_EQ(DataLength(FID_SRCBMS, 4, {}), 11520u);
  EXPECT_EQ(DataLength(FID_FLDBMS, 4, {}), 10240u);
  EXPECT_EQ(DataLength(FID_LINKHDR, 8, {}), 2241072u);
  EXPECT_EQ(DataLength(FID_TIME, 8, {}), 8u * 16384);
  EXPECT_EQ(DataLength(FID_ALERT0, 8, {}), 4u * 1048576);
  // With an odd count, member 0 holds packs 0, 2 and 4, and member 1 holds packs 1 and 3.
  EXPECT_EQ(DataLength(FID_ALERT0, 5, {}), 3u * 1048576);
  EXPECT_EQ(DataLength(FID_ALERT0 + 1, 5, {}), 2u * 1048576);
  EXPECT_EQ(DataLength(FID_CDICT, 4, {}), 4u * 3413824);
  EXPECT_EQ(DataLength(FID_NP0, 8, {}), 17776644u);
  // Six packs leave np0 with packs 0 and 4 but np2 with pack 2 alone.
  EXPECT_EQ(DataLength(FID_NP0, 6, {}), 2u * SLOT_BYTES);
  EXPECT_EQ(DataLength(FID_NP0 + 2, 6, {}), SLOT_BYTES);
}

TEST(InspectLayoutTest, SlicesOfDateIdxWhenShrinking) {
  const FileSetLayout& date = FILE_SETS[9];
  // The set is picked by position, so this stops the test if the table's order changes, before the
  // numbers below are applied to another file.
  ASSERT_EQ(date.first_id, FID_DATE);
  // Old database of 8 packs, old pack 6; new of 4 packs, new pack 1.
  EXPECT_EQ(SlicePlaceOf(date, 8, 6).second, 8u * 40960 + 6 * 4096);
  // The base shrinks with the file: the second slice moves from 352,256 in the old file to 167,936
  // in the new one.
  EXPECT_EQ(SlicePlaceOf(date, 4, 1).second, 4u * 40960 + 1 * 4096);
  EXPECT_EQ(SlicePlaceOf(date, 4, 1).first, 40960u);
  // Pairs: pack 3 is slice 1 of member 1.
  const SlicePlace alert = SlicePlaceOf(FILE_SETS[2], 4, 3);
  EXPECT_EQ(alert.file_id, FID_ALERT0 + 1);
  EXPECT_EQ(alert.first, 1048576u);
}

TEST(InspectLayoutTest, FreshPackHeaderBytes) {
  const auto h = FreshPackHeader();
  for (size_t i = 0; i < h.size(); ++i) {
    // A multi-byte field is checked whole at its first byte, and its remaining bytes are passed
    // over. Every other byte has to be zero.
    switch (i) {
      case 1:
        EXPECT_EQ(h[i], 8) << i;
        break;
      case 2:
        EXPECT_EQ(LoadU32(h, 2), 16386u);
        break;
      case 6:
        EXPECT_EQ(LoadU32(h, 6), 2596866u);
        break;
      case 3112:
        EXPECT_EQ(LoadU16(h, 3112), 1u);
        break;
      case 3:
      case 4:
      case 5:
      case 7:
      case 8:
      case 9:
      case 3113:
        break;
      default:
        EXPECT_EQ(h[i], 0) << "byte " << i;
    }
  }
}

TEST(InspectLayoutTest, NewHeaderCapacitiesByPackCount) {
  struct Case {
    uint32_t npacks;
    uint16_t maxgword, maxsyms, gsectsize;
  };
  // 7 and 8, like 15 and 16, sit on either side of a step in the capacities, which change only
  // when npacks / 8 does. For 16 packs, 16 * sqrt(2) is cut to 22, giving 30,000 + 512 * 22 =
  // 41,264.
  for (const Case& c : {Case{4, 30000, 6144, 27000}, Case{7, 30000, 6144, 27000},
                        Case{8, 38192, 8192, 34372}, Case{15, 38192, 8192, 34372},
                        Case{16, 41264, 8960, 37137}, Case{128, 62768, 14336, 56491}}) {
    // The empty old header has no capacities to win the maximum, so the computed ones show.
    const GlobalHeader h = NewGlobalHeader(GlobalHeader{}, c.npacks);
    EXPECT_EQ(h.maxgword, c.maxgword) << c.npacks;
    EXPECT_EQ(h.maxsyms, c.maxsyms) << c.npacks;
    EXPECT_EQ(h.gsectsize, c.gsectsize) << c.npacks;
  }
  // Capacities never shrink; state and counts are the old header's.
  const GlobalHeader old{2, 50000, 7000, 20000, 12, 3, 40, 7, 2, 99};
  // The old maxgword of 50,000 beats the 38,192 that 8 packs call for and stays; the other two
  // capacities are raised.
  const GlobalHeader h = NewGlobalHeader(old, 8);
  EXPECT_EQ(h, (GlobalHeader{2, 50000, 8192, 34372, 12, 3, 40, 7, 2, 99}));
}

TEST(InspectLayoutTest, PackMapsOfTheWorkedExamples) {
  struct Case {
    uint32_t q, p, current;
    std::vector<int> new_of_old, old_of_new;
  };
  // These cover equal, growing and shrinking counts. In 5 to 4 with current 1, the kept packs are
  // 1, 0, 4 and 3; old pack 2, next after the current one in the ring, is the oldest and is
  // dropped. When growing, the new packs past the kept ones have no old pack and hold -1.
  const std::vector<Case> cases = {
      {8, 8, 5, Packs({2, 3, 4, 5, 6, 7, 0, 1}), Packs({6, 7, 0, 1, 2, 3, 4, 5})},
      {4, 8, 2, Packs({1, 2, 3, 0}), Packs({3, 0, 1, 2, -1, -1, -1, -1})},
      {8, 4, 1, Packs({2, 3, -1, -1, -1, -1, 0, 1}), Packs({6, 7, 0, 1})},
      {5, 4, 1, Packs({2, 3, -1, 0, 1}), Packs({3, 4, 0, 1})},
      {6, 6, 2, Packs({3, 4, 5, 0, 1, 2}), Packs({3, 4, 5, 0, 1, 2})},
      {4, 4, 0, Packs({3, 0, 1, 2}), Packs({1, 2, 3, 0})},  // the ring wraps
  };
  for (const Case& c : cases) {
    const PackMap m = BuildPackMap(c.q, c.p, c.current);
    EXPECT_EQ(m.new_of_old, c.new_of_old) << c.q << "->" << c.p << " current " << c.current;
    EXPECT_EQ(m.old_of_new, c.old_of_new) << c.q << "->" << c.p << " current " << c.current;
    EXPECT_EQ(m.new_current, std::min(c.q, c.p) - 1);
  }
}

TEST(InspectLayoutTest, EstimateOfTheWorkedExamples) {
  // One slot is 17,360 sectors and 2 bytes, so each of the first four rows is 17,361.
  const auto rows = EstimateRows(4, 4, GlobalHeader{0, 30000, 6144, 27000, 0, 0, 0, 0, 0, 0});
  const std::array<uint32_t, NUM_ESTIMATE_ROWS> expected = {
      17361, 17361, 17361, 17361, 35, 8192, 256, 6144, 384, 128, 352, 2189, 1476, 1476, 32666, 969};
  EXPECT_EQ(rows, expected);
  uint32_t sum = 0;
  for (uint32_t r : rows) sum += r;
  EXPECT_EQ(sum, 123711u);
  // The margin is not part of the rows; it has to be added to their sum.
  EXPECT_EQ(sum + SPACE_MARGIN_SECTORS, 133951u);

  uint32_t sum8 = 0;
  for (uint32_t r : EstimateRows(8, 8, GlobalHeader{0, 38192, 8192, 34372, 0, 0, 0, 0, 0, 0}))
    sum8 += r;
  EXPECT_EQ(sum8, 244103u);
  // np0 holds two slots here. They are rounded up together, which gives 34,721 and not twice
  // 17,361.
  EXPECT_EQ(EstimateRows(5, 4, {})[0], 34721u);
  EXPECT_EQ(EstimateRows(5, 4, {})[1], 17361u);
}

TEST(InspectLayoutTest, ReservationSizes) {
  const auto r4 = Reservations(4);
  EXPECT_EQ(r4[0].name, "dummy.db");
  EXPECT_EQ(r4[0].size, 5242880u);
  EXPECT_EQ(r4[1].size, 2097152u);
  EXPECT_EQ(r4[3].size, 794624u);
  // For an even count the query and cview sizes are equal, so only the odd count on the next line
  // tells the two formulas apart.
  EXPECT_EQ(r4[4].size, 2097152u);
  EXPECT_EQ(Reservations(5)[5].size, 2097152u);  // P div 2
  EXPECT_EQ(Reservations(128)[2].size, 67108864u);
}

// ---- The three readings agree.

class LayoutAgreementTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LayoutAgreementTest, FileLengthsAgreeWithTheSampleGenerator) {
  const uint32_t npacks = GetParam();
  // The capacities are those computed for fewer than 8 packs and for 128, combined with each pack
  // count in turn, so lengths are also compared where header and pack count do not belong
  // together.
  for (const GlobalHeader& h : {GlobalHeader{0, 30000, 6144, 27000, 64, 0, 96, 0, 0, 0},
                                GlobalHeader{0, 62768, 14336, 56491, 0, 0, 0, 0, 0, 0}}) {
    // Going through all ids takes DataLength through each of its branches, and an id it fails to
    // recognise shows up as 0 against the generator's length.
    for (int id = 0; id < NUM_DB_FILES; ++id)
      EXPECT_EQ(DataLength(id, npacks, h), sample::OldFileLength(id, npacks, h))
          << DbFileName(id) << " for " << npacks << " packs";
  }
}

TEST_P(LayoutAgreementTest, LayoutsAgreeWithTheConverters) {
  const uint32_t npacks = GetParam();
  const GlobalHeader h{0, 41264, 8960, 37137, 1, 0, 1, 0, 1, 0};
  const GlobLayout mine = GlobLayoutOf(h, npacks);
  // The converters' function takes the bitmap width where GlobLayoutOf takes the pack count.
  const GdictLayout theirs = GdictFileLayout(h, PackBitmapWidth(npacks));
  EXPECT_EQ(mine.symbits, theirs.symbits);
  EXPECT_EQ(mine.symlink, theirs.symlink);
  EXPECT_EQ(mine.subjcnt, theirs.subjcnt);
  EXPECT_EQ(mine.gwcnt, theirs.gwcnt);
  EXPECT_EQ(mine.gwlink, theirs.gwlink);
  // The converters keep an offset per gword section; the first is where the whole region begins.
  EXPECT_EQ(mine.gwsect, theirs.gwsect[0]);
  EXPECT_EQ(mine.corebits, theirs.corebits);
  EXPECT_EQ(mine.size, theirs.size);

  const CurpermLayout cp = CurpermLayoutFor(h.maxgword);
  const auto tables = CurpermTables(h.maxgword);
  for (size_t t = 0; t < tables.size(); ++t) {
    EXPECT_EQ(tables[t].offset, cp.table[t].offset) << "table " << t + 1;
    EXPECT_EQ(tables[t].bytes(), cp.table[t].bytes()) << "table " << t + 1;
  }
  EXPECT_EQ(CurpermLength(h.maxgword), cp.data_size);

  for (int k = 0; k < NUM_PACK_FILES; ++k)
    EXPECT_EQ(DataLength(FID_NP0 + k, npacks, h), PackFileSize(npacks, k));
  EXPECT_EQ(DataLength(FID_LINKHDR, npacks, h), LinkFileSize(npacks));
  EXPECT_EQ(DataLength(FID_HEADER, npacks, h), NphdrFileSize(npacks));
  for (const KntbmFile& f : KNTBM_FILES)
    EXPECT_EQ(DataLength(f.file_id, npacks, h), KntbmFileSize(f.records, npacks));
  for (size_t i = 0; i < FILE_SETS.size(); ++i) {
    const FileSet& set = COPIED_FILE_SETS[i];
    // Both tables must list the sets in the same order, as they are paired by index. A mismatch
    // ends the test here, since the lengths below would then compare different files.
    ASSERT_EQ(FILE_SETS[i].first_id, set.first_id);
    for (int k = 0; k < set.n; ++k)
      EXPECT_EQ(DataLength(set.first_id + k, npacks, h), MemberLength(set, npacks, k));
  }
  const auto res = ReservationFiles(npacks);
  const auto mine_res = Reservations(npacks);
  for (size_t i = 0; i < res.size(); ++i) {
    EXPECT_EQ(mine_res[i].name, res[i].name);
    EXPECT_EQ(mine_res[i].size, res[i].size);
  }
  // The old count varies separately from the new one because some rows depend on it and others do
  // not.
  for (uint32_t old_npacks : {4u, 9u, 128u})
    EXPECT_EQ(EstimateRows(npacks, old_npacks, h), DbSectorRows(npacks, old_npacks, h));

  GlobalHeader converter{};
  // InitGhdr must come first: it sets the capacities for the pack count, and MergeGhdr then brings
  // in the old header. NewGlobalHeader does both in one call.
  InitGhdr(converter, static_cast<int>(npacks));
  MergeGhdr(h, converter);
  EXPECT_EQ(NewGlobalHeader(h, npacks), converter);

  // Zeroed so that the comparison does not depend on InitNphdr writing every byte.
  std::array<uint8_t, NPHDR_BYTES> fresh{};
  InitNphdr(fresh.data());
  EXPECT_EQ(FreshPackHeader(), fresh);
}

TEST_P(LayoutAgreementTest, PackMapsAgreeWithTheConverters) {
  // The converters' maps are built from and into globals, so the state is reset before the test
  // and again after it to keep other tests unaffected.
  bv::testing::ResetAllState();
  const uint32_t q = GetParam();
  for (uint32_t p : {4u, 5u, 8u, 13u, 128u}) {
    // All counts used are at least 4, so each of these is a valid pack. Current 0 makes the walk
    // wrap at its first step, while q - 1 lets it run down without wrapping.
    for (uint32_t current : {0u, 1u, q / 2, q - 1}) {
      // BuildPidMaps takes no arguments; these three globals are its input and must be set before
      // the call.
      npacks_old = static_cast<uint16_t>(q);
      npacks_new = static_cast<uint16_t>(p);
      cuaprckid_old = static_cast<uint16_t>(current);
      BuildPidMaps();
      const PackMap m = BuildPackMap(q, p, current);
      // The converters mark a missing pack with NO_PACK and PackMap with -1, so one is translated
      // before comparing.
      for (uint32_t i = 0; i < q; ++i)
        EXPECT_EQ(m.new_of_old[i], pid_map[i] == NO_PACK ? -1 : pid_map[i]) << q << "->" << p;
      for (uint32_t j = 0; j < p; ++j)
        EXPECT_EQ(m.old_of_new[j], pidnew_map[j] == NO_PACK ? -1 : pidnew_map[j]) << q << "->" << p;
      EXPECT_EQ(m.new_current, cuaprckid_new);
    }
  }
  bv::testing::ResetAllState();
}

// The counts include odd ones, where pairs and pack files fill unevenly, and 8 with 9 and 120 with
// 121, between which the bitmaps grow by a byte.
INSTANTIATE_TEST_SUITE_P(PackCounts, LayoutAgreementTest,
                         ::testing::Values(4u, 5u, 7u, 8u, 9u, 16u, 63u, 120u, 121u, 128u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           // Names the instances Packs4, Packs5 and so on, so that a failure shows
                           // its pack count rather than an index.
                           return "Packs" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace bv::inspect
