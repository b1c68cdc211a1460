// The layouts against the figures of the written formats: sizes, offsets and
// the worked examples.
#include <gtest/gtest.h>

#include <algorithm>

#include "bv/coding.h"
#include "bv/db.h"
#include "format/count_file.h"
#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "format/space_estimate.h"

namespace bv {
namespace {

// Field order is gstatus, maxgword, maxsyms, gsectsize, then six counts and roots left at zero.
// The three capacities are those InitGhdr computes for 4 packs; gstatus is 0 here, while InitGhdr
// would set 2.
constexpr GlobalHeader kFourPacks{0, 30000, 6144, 27000, 0, 0, 0, 0, 0, 0};
// The capacities of 8 packs, the first count at which InitGhdr goes above its base figures.
constexpr GlobalHeader kEightPacks{0, 38192, 8192, 34372, 0, 0, 0, 0, 0, 0};

TEST(FormatTest, RegionSizesOfThePackSlotAndLinkArea) {
  EXPECT_EQ(PACK_SLOT_SIZE, 8888322u);
  EXPECT_EQ(MAPOFF_SIZE, 16386u);
  EXPECT_EQ(Headline::kSize, 315u);
  EXPECT_EQ(Headline::RefOffset(0), 291u);
  EXPECT_EQ(Headline::RefOffset(5), 311u);
  EXPECT_EQ(SLOT_HDLINE_AT, 16386u);
  EXPECT_EQ(SLOT_TEXT_AT, 2596866u);
  EXPECT_EQ(HDLINE_TABLE_SIZE, 2580480u);
  EXPECT_EQ(LinkHeader::kSize, 70u);
  EXPECT_EQ(LinkStory::kSize, 70u);
  EXPECT_EQ(LINK_RECORDS_AT, 70u);
  EXPECT_EQ(LINK_BITMAPS_AT, 17990u);
  EXPECT_EQ(LINK_AREA_SIZE, 280134u);
  EXPECT_EQ(LinkRecordOffset(2, 3), 2u * 280134 + 70 + 3 * 70);
  EXPECT_EQ(LinkBitmapOffset(1, 255), 280134u + 17990 + 255 * 1024);
  EXPECT_EQ(NPHDR_SIZE, 4404u);
  EXPECT_EQ(CountEntry::kSize, 10u);
  // A row holds one 10-byte entry per pack, so 8 packs make 80-byte rows: row 3 starts at 240 and
  // the entry of pack 2 lies 20 bytes further.
  EXPECT_EQ(KntbmEntryOffset(3, 2, 8), 3u * 80 + 20);
}

TEST(FormatTest, CountBitmapFilesAndTheirRecords) {
  struct Case {
    int file_id;
    uint16_t records;
    uint32_t bytes_of_4_packs;
  };
  for (const Case& c : {Case{FID_PRFBMS, 1280, 51200}, Case{FID_SRCBMS, 288, 11520},
                        Case{FID_FLDBMS, 256, 10240}}) {
    const KntbmFile* f = KntbmFileOf(c.file_id);
    ASSERT_NE(f, nullptr) << c.file_id;
    EXPECT_EQ(f->records, c.records) << c.file_id;
    // Size is records x packs x 10 bytes, for instance 1280 x 4 x 10 = 51200.
    EXPECT_EQ(KntbmFileSize(f->records, 4), c.bytes_of_4_packs) << c.file_id;
  }
  EXPECT_EQ(KntbmFileOf(FID_CURPERM), nullptr);
  // Converted in this order.
  EXPECT_EQ(KNTBM_FILES[0].file_id, FID_PRFBMS);
  EXPECT_EQ(KNTBM_FILES[1].file_id, FID_SRCBMS);
  EXPECT_EQ(KNTBM_FILES[2].file_id, FID_FLDBMS);
}

TEST(FormatTest, PackSlotsOfPackFiles) {
  // Pack 6 lies in file 6 mod 4 = 2 and slot 6 div 4 = 1, so its three region offsets are those of
  // a slot plus one whole slot length.
  const PackSlot s = PackSlotOf(6);
  EXPECT_EQ(s.file, 2);
  EXPECT_EQ(s.mapoff, 8888322u);
  EXPECT_EQ(s.headlines, 8888322u + 16386);
  EXPECT_EQ(s.text, 8888322u + 2596866);
  // Of packs 0..5, np0 holds 0 and 4 and np2 holds just 2. With 3 packs np3 has no pack, and its
  // slot count is 0.
  EXPECT_EQ(PackFileSlots(6, 0), 2u);
  EXPECT_EQ(PackFileSlots(6, 2), 1u);
  EXPECT_EQ(PackFileSlots(3, 3), 0u);
}

TEST(FormatTest, CurpermTablesMoveWithTheGwordCount) {
  // The size grows by 2 bytes per gword over a fixed 435668: 30000 gwords add 60000, and 38192 add
  // 76384.
  EXPECT_EQ(CurpermLayoutFor(30000).data_size, 495668u);
  EXPECT_EQ(CurpermLayoutFor(38192).data_size, 512052u);
  EXPECT_EQ(CurpermLayoutFor(0).data_size, 435668u);
  const CurpermLayout l = CurpermLayoutFor(30000);
  const uint32_t offsets[CURPERM_TABLES] = {4,      4100,   45060,  102404, 162404,
                                            181860, 220772, 319076, 423524, 487476};
  for (int t = 0; t < CURPERM_TABLES; ++t) EXPECT_EQ(l.table[t].offset, offsets[t]) << t + 1;
  EXPECT_EQ(l.table[CURPERM_GWORD_TABLE].items, 30000u);
  EXPECT_EQ(l.table[CURPERM_GWORD_TABLE].item_size, 2u);
  // The table after the gword table is the first to move: 102404 + 2 x 38192 = 178788, against
  // 162404 for 30000 gwords.
  EXPECT_EQ(CurpermLayoutFor(38192).table[4].offset, 178788u);
}

TEST(FormatTest, DictionaryRegionsAndSize) {
  EXPECT_EQ(GdictFileLayout(kEightPacks, PackBitmapWidth(8)).size, 904747u);
  // A ninth pack widens each bitmap from 1 byte to 2. That adds one byte per symbol, subject,
  // gword and core word slot: 8192 + 65535 + 38192 + 8680 = 120599.
  EXPECT_EQ(GdictFileLayout(kEightPacks, PackBitmapWidth(9)).size, 1025346u);
  const GdictLayout l = GdictFileLayout(kEightPacks, 1);
  EXPECT_EQ(l.symcnt, 18u);
  EXPECT_EQ(l.symbits, 18u + 2 * 8192);
  // With 1-byte bitmaps a symbol slot takes 2 + 1 + 4 + 4 = 11 bytes over its four tables; a gword
  // slot also takes 11.
  EXPECT_EQ(l.subjcnt, 18u + 11 * 8192);
  EXPECT_EQ(l.gwcnt, l.subjcnt + 3 * 65535);
  EXPECT_EQ(l.gwsect[0], l.gwcnt + 11 * 38192);
  EXPECT_EQ(l.gwsect[4], l.gwsect[0] + 4 * 34372);
  EXPECT_EQ(l.corecnt, l.gwsect[0] + 5 * 34372);
  EXPECT_EQ(l.size, l.corecnt + 3 * 8680);
}

TEST(FormatTest, NewHeaderCapacitiesByPackCount) {
  struct Case {
    int npacks;
    uint16_t maxgword, maxsyms, gsectsize;
  };
  // Pairs such as 4 and 7, or 8 and 15, pin the steps of npacks div 8: capacities stay level
  // within a group of eight. For 16 packs, 16 x sqrt(2) truncates to 22, giving 30000 + 512 x 22 =
  // 41264 gwords.
  for (const Case& c : {Case{4, 30000, 6144, 27000}, Case{7, 30000, 6144, 27000},
                        Case{8, 38192, 8192, 34372}, Case{15, 38192, 8192, 34372},
                        Case{16, 41264, 8960, 37137}, Case{128, 62768, 14336, 56491}}) {
    GlobalHeader h;
    InitGhdr(h, c.npacks);
    EXPECT_EQ(h.gstatus, 2) << c.npacks;
    EXPECT_EQ(h.maxgword, c.maxgword) << c.npacks;
    EXPECT_EQ(h.maxsyms, c.maxsyms) << c.npacks;
    EXPECT_EQ(h.gsectsize, c.gsectsize) << c.npacks;
  }
  // Capacities never shrink; state and counts are the old header's.
  const GlobalHeader old{2, 50000, 7000, 20000, 12, 3, 40, 7, 2, 99};
  // Each capacity is compared on its own: 50000 gwords stay from the old header, while 8192
  // symbols and 34372 section bytes come from the 8-pack figures.
  EXPECT_EQ(NewGlobalHeader(old, 8), (GlobalHeader{2, 50000, 8192, 34372, 12, 3, 40, 7, 2, 99}));
}

TEST(FormatTest, FileLengthsByPackCount) {
  // Lengths here leave out the end marker. The curperm and glob files need the header's
  // capacities; the calls given an empty header show lengths that come out right without them.
  EXPECT_EQ(DbFileLength(FID_CURPERM, 4, kFourPacks), 495668u);
  EXPECT_EQ(DbFileLength(FID_HEADER, 4, {}), 17616u);
  EXPECT_EQ(DbFileLength(FID_PRFBMS, 4, {}), 51200u);
  EXPECT_EQ(DbFileLength(FID_SRCBMS, 4, {}), 11520u);
  EXPECT_EQ(DbFileLength(FID_FLDBMS, 4, {}), 10240u);
  EXPECT_EQ(DbFileLength(FID_PRFINFO, 4, {}), 4096u);
  EXPECT_EQ(DbFileLength(FID_LINKHDR, 8, {}), 2241072u);
  EXPECT_EQ(DbFileLength(FID_GLOB1, 8, kEightPacks), 904747u);
  EXPECT_EQ(DbFileLength(FID_TIME, 8, {}), 8u * 16384);
  EXPECT_EQ(DbFileLength(FID_ALERT0, 8, {}), 4u * 1048576);
  // Packs alternate between the two files of a pair, so with 5 packs the first holds 0, 2 and 4
  // and the second holds 1 and 3.
  EXPECT_EQ(DbFileLength(FID_ALERT0, 5, {}), 3u * 1048576);
  EXPECT_EQ(DbFileLength(FID_ALERT0 + 1, 5, {}), 2u * 1048576);
  EXPECT_EQ(DbFileLength(FID_CDICT, 4, {}), 4u * 3413824);
  // A date pack takes 45056 bytes, its two slices of 40960 and 4096 together.
  EXPECT_EQ(DbFileLength(FID_DATE, 4, {}), 4u * 45056);
  EXPECT_EQ(DbFileLength(FID_NP0, 8, {}), 17776644u);
  EXPECT_EQ(DbFileLength(FID_NP0, 6, {}), 2u * 8888322);
  EXPECT_EQ(DbFileLength(FID_NP0 + 2, 6, {}), 8888322u);
  // The id just past the last file yields length 0.
  EXPECT_EQ(DbFileLength(NUM_DB_FILES, 4, {}), 0u);
}

// The per-pack files are the ones whose lengths say so: for every pack count
// and either dictionary header, P packs make P times the length of one.
TEST(FormatTest, PerPackFilesAreTheFilesOfOneRegionPerPack) {
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    bool per_pack = true;
    for (const GlobalHeader& header : {kFourPacks, kEightPacks}) {
      for (uint32_t p = MIN_NPACKS; p <= MAX_NPACKS; ++p)
        per_pack = per_pack && DbFileLength(id, p, header) == p * DbFileLength(id, 1, header);
    }
    const bool listed =
        std::find(PER_PACK_FILES.begin(), PER_PACK_FILES.end(), id) != PER_PACK_FILES.end();
    EXPECT_EQ(listed, per_pack) << DbFileName(id);
  }
}

TEST(FormatTest, FileNamesById) {
  EXPECT_EQ(DbFileName(FID_CURPERM), "curperm.np");
  EXPECT_EQ(DbFileName(FID_LINKHDR), "linkhdr.np");
  EXPECT_EQ(DbFileName(FID_UFOLD0 + 1), "ufold1.bms");
  EXPECT_EQ(DbFileName(FID_NP0 + 3), "np3");
}

TEST(FormatTest, SlicesOfDateIdxAndOfAPair) {
  const FileSet* date = CopiedFileSetOf(FID_DATE);
  ASSERT_NE(date, nullptr);
  // Old database of 8 packs, old pack 6; new of 4 packs, new pack 1.
  EXPECT_EQ(SecondSliceOffset(*date, 8, 6), 8u * 40960 + 6 * 4096);
  EXPECT_EQ(SecondSliceOffset(*date, 4, 1), 4u * 40960 + 1 * 4096);
  EXPECT_EQ(SliceOffset(*date, 1), 40960u);
  EXPECT_EQ(MemberLength(*date, 4, 0), 4u * 45056);
  // Pairs: pack 3 is slice 1 of member 1.
  const FileSet* alert = CopiedFileSetOf(FID_ALERT0 + 1);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->first_id, FID_ALERT0);
  EXPECT_EQ(SliceFileId(*alert, 3), FID_ALERT0 + 1);
  EXPECT_EQ(SliceOffset(*alert, 3), 1048576u);
  EXPECT_EQ(PacksInMember(*alert, 5, 0), 3u);
  EXPECT_EQ(PacksInMember(*alert, 5, 1), 2u);
  EXPECT_EQ(CopiedFileSetOf(FID_HEADER), nullptr);
}

TEST(FormatTest, FreshPackHeaderBytes) {
  std::array<uint8_t, NPHDR_SIZE> h;
  // A nonzero fill makes the zero checks below meaningful: a byte that InitNphdr failed to write
  // would still read 0xAA.
  h.fill(0xAA);
  InitNphdr(h.data());
  for (size_t i = 0; i < h.size(); ++i) {
    // A field of several bytes is checked whole at its first byte, and its later bytes are skipped
    // because they need not be zero: 16386 is 0x4002, so byte 3 holds 0x40. The story count at 10
    // has no case and must be zero.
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

TEST(FormatTest, ReservationSizes) {
  const auto r4 = ReservationFiles(4);
  EXPECT_STREQ(r4[0].name, "dummy.db");
  EXPECT_EQ(r4[0].size, 5242880u);
  EXPECT_STREQ(r4[1].name, "query0.bms");
  EXPECT_EQ(r4[1].size, 2097152u);
  EXPECT_STREQ(r4[3].name, "query.dat");
  EXPECT_EQ(r4[3].size, 794624u);
  EXPECT_STREQ(r4[5].name, "cview1.bms");
  EXPECT_EQ(r4[4].size, 2097152u);
  // The second file of a pair gets the smaller half: 5 div 2 = 2 packs of 1048576 bytes.
  EXPECT_EQ(ReservationFiles(5)[5].size, 2097152u);  // P div 2
  EXPECT_EQ(ReservationFiles(128)[2].size, 67108864u);
}

TEST(FormatTest, EstimateOfTheWorkedExamples) {
  const auto rows = DbSectorRows(4, 4, kFourPacks);
  const std::array<uint32_t, NUM_DB_SECTOR_ROWS> expected = {
      17361, 17361, 17361, 17361, 35, 8192, 256, 6144, 384, 128, 352, 2189, 1476, 1476, 32666, 969};
  EXPECT_EQ(rows, expected);
  uint32_t sum = 0;
  for (uint32_t r : rows) sum += r;
  EXPECT_EQ(sum, 123711u);
  // The margin is added once to the total, not to each row: 123711 + 10240 = 133951.
  EXPECT_EQ(sum + SPACE_MARGIN_SECTORS, 133951u);

  uint32_t sum8 = 0;
  for (uint32_t r : DbSectorRows(8, 8, kEightPacks)) sum8 += r;
  EXPECT_EQ(sum8, 244103u);
  // Rounding is per file, not per pack: np0 holds packs 0 and 4, and its 17776644 bytes need 34721
  // sectors, one fewer than 2 x 17361.
  EXPECT_EQ(DbSectorRows(5, 4, {})[0], 34721u);
  EXPECT_EQ(DbSectorRows(5, 4, {})[1], 17361u);
}

}  // namespace
}  // namespace bv
