#include "packdata/count_bitmaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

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
using ::bv::testing::kNewDir;
using ::bv::testing::kOldDir;
using ::bv::testing::MakeOldAndNewDirs;
using ::bv::testing::TestHost;

// An old count-bitmap file of records x npacks entries. Counts vary, every
// ninth entry is empty but has mask bits set, and every ninth (another
// phase) has the count 0xFFFF. Seven stray bytes follow the records.
std::vector<uint8_t> MakeKntbm(uint16_t records, uint16_t npacks, uint32_t seed) {
  std::vector<uint8_t> b(KntbmFileSize(records, npacks) + 7, 0xEE);
  uint32_t x = seed;
  for (uint32_t r = 0; r < records; ++r) {
    for (uint32_t p = 0; p < npacks; ++p) {
      CountEntry e;
      uint32_t kind = (r * 31 + p * 7 + seed) % 9;
      e.count = kind == 0 ? 0 : kind == 1 ? 0xFFFF : static_cast<uint16_t>(r * npacks + p + 1);
      for (uint8_t& m : e.chunk_mask) {
        x = x * 1103515245u + 12345u;
        m = static_cast<uint8_t>(x >> 16) | 1;  // never all zero
      }
      e.Encode(std::span(b).subspan(KntbmEntryOffset(r, p, npacks), CountEntry::kSize));
    }
  }
  return b;
}

// The new file as the conversion rule gives it: new entry q of every record is
// old entry source[q] when that pack survives and its entry is used, ten
// zero bytes otherwise; the end marker follows the records.
std::vector<uint8_t> ExpectedKntbm(const std::vector<uint8_t>& old, uint16_t records,
                                   uint16_t old_packs, const std::vector<uint8_t>& source) {
  const uint32_t new_packs = static_cast<uint32_t>(source.size());
  std::vector<uint8_t> b(KntbmFileSize(records, new_packs) + 1, 0);
  b.back() = END_MARKER;
  for (uint32_t r = 0; r < records; ++r) {
    for (uint32_t q = 0; q < new_packs; ++q) {
      if (source[q] == FF) continue;
      const uint32_t from = KntbmEntryOffset(r, source[q], old_packs);
      if (LoadU16(old, from) == 0) continue;
      std::copy_n(old.begin() + from, CountEntry::kSize,
                  b.begin() + KntbmEntryOffset(r, q, new_packs));
    }
  }
  return b;
}

// An old database in D:\OLD\ and an empty new one in E:\NEW\, with room.
class KntbmsDb {
 public:
  KntbmsDb(uint16_t old_packs, uint16_t new_packs, std::vector<uint8_t> map) {
    MakeOldAndNewDirs(run, host_);
    run.npacks_old = old_packs;
    run.npacks_new = new_packs;
    run.pid_map = std::move(map);
  }

  // Writes all 29 old files (the count-bitmap files made by MakeKntbm, the
  // others empty) and locates them.
  void MakeOldDb() {
    for (int id = 0; id < NUM_DB_FILES; ++id) host_.WriteFile(OldPath(id), {});
    for (const KntbmFile& f : KNTBM_FILES) {
      old_[f.file_id] = MakeKntbm(f.records, run.npacks_old, static_cast<uint32_t>(f.file_id));
      host_.WriteFile(OldPath(f.file_id), old_[f.file_id]);
    }
    ASSERT_EQ(0, LocateDbfiles(run, MAIN_DB));
  }

  // Cuts the old file of id to its first length bytes.
  void Truncate(int id, size_t length) {
    host_.WriteFile(OldPath(id), {old_[id].begin(), old_[id].begin() + length});
  }

  static std::string OldPath(int id) { return kOldDir + DbFileName(id); }
  static std::string NewPath(int id) { return kNewDir + DbFileName(id); }
  static std::string CreatedLine(int id) { return "----  Creating " + NewPath(id) + "\n"; }

  TestHost& host() { return host_; }
  const std::vector<uint8_t>& old(int id) const { return old_[id]; }

 private:
  TestHost host_;
  std::vector<uint8_t> old_[NUM_DB_FILES];

 public:
  RunState run{host_.platform()};  // the run the converter is handed
};

struct RemapCase {
  const char* name;
  uint16_t old_packs;
  uint16_t new_packs;
  std::vector<uint8_t> pid_map;
  std::vector<uint8_t> source;    // per new pack: the old pack it receives
  std::array<uint32_t, 3> sizes;  // of the new files, in KNTBM_FILES order
};

using bv::testing::PrintTo;

// 128 packs with current pack 0 shrunk to 4: the ring wraps to 127.
std::vector<uint8_t> Shrink128Map() {
  std::vector<uint8_t> m(128, FF);
  m[125] = 0, m[126] = 1, m[127] = 2, m[0] = 3;
  return m;
}

// clang-format off
const RemapCase kRemapCases[] = {
    {"Same8Current7", 8, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7},
     {102401, 23041, 20481}},
    {"Shrink8To4Current1", 8, 4, {2, 3, FF, FF, FF, FF, 0, 1}, {6, 7, 0, 1},
     {51201, 11521, 10241}},
    {"Grow4To8Current2", 4, 8, {1, 2, 3, 0}, {3, 0, 1, 2, FF, FF, FF, FF},
     {102401, 23041, 20481}},
    {"Shrink128To4Current0", 128, 4, Shrink128Map(), {125, 126, 127, 0}, {51201, 11521, 10241}},
};
// clang-format on

class KntbmsRemapTest : public ::testing::TestWithParam<RemapCase> {};

TEST_P(KntbmsRemapTest, EveryFileComesOutEntryByEntry) {
  const RemapCase& c = GetParam();
  KntbmsDb db(c.old_packs, c.new_packs, c.pid_map);
  RunState& run = db.run;
  db.MakeOldDb();

  ConvertAllKntbms(run);

  EXPECT_EQ(db.CreatedLine(FID_PRFBMS) + db.CreatedLine(FID_SRCBMS) + db.CreatedLine(FID_FLDBMS),
            db.host().platform().out());
  for (size_t i = 0; i < KNTBM_FILES.size(); ++i) {
    const KntbmFile& f = KNTBM_FILES[i];
    SCOPED_TRACE(DbFileName(f.file_id));
    std::vector<uint8_t> got = db.host().ReadFile(db.NewPath(f.file_id));
    EXPECT_EQ(c.sizes[i], got.size());
    EXPECT_TRUE(ExpectedKntbm(db.old(f.file_id), f.records, c.old_packs, c.source) == got);

    // One write of 32 whole records per block, in order, then the marker.
    const uint32_t block = KNT_BLOCK_RECORDS * KntbmRecordSize(c.new_packs);
    std::vector<std::pair<uint64_t, size_t>> want, writes;
    for (uint32_t b = 0; b < f.records / KNT_BLOCK_RECORDS; ++b)
      want.emplace_back(b * block, block);
    want.emplace_back(c.sizes[i] - 1, 1);
    for (const auto& w : db.host().platform().writes())
      if (w.path == db.NewPath(f.file_id)) writes.emplace_back(w.offset, w.size);
    EXPECT_EQ(want, writes);
  }
}

INSTANTIATE_TEST_SUITE_P(PackMaps, KntbmsRemapTest, ::testing::ValuesIn(kRemapCases),
                         testing::ByLabel());

// One record by hand, 4 packs grown to 8 with current pack 2: new entries
// 0..3 receive old entries 3, 0, 1, 2; new entries 4..7 stay zero.
TEST(RemapKntbms, MovesUsedEntriesAndClearsTheRest) {
  TestHost host;
  RunState run{host.platform()};
  run.npacks_old = 4;
  run.npacks_new = 8;
  run.pid_map = {1, 2, 3, 0};
  const std::array<CountEntry, 4> old_entries = {{
      {0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // empty, mask set
      {0xFFFF, {1, 2, 3, 4, 5, 6, 7, 8}},                     // used, full count
      {3, {0x80, 0, 0, 0, 0, 0, 0, 0x01}},
      {1, {0, 0, 0, 0, 0, 0, 0, 0x40}},
  }};
  std::vector<uint8_t> old_bytes(KNT_BLOCK_RECORDS * KntbmRecordSize(4));
  std::vector<uint8_t> new_bytes(KNT_BLOCK_RECORDS * KntbmRecordSize(8), 0xAA);
  for (uint32_t p = 0; p < 4; ++p)
    old_entries[p].Encode(std::span(old_bytes).subspan(KntbmEntryOffset(0, p, 4)));
  const NpkntBlock old_block{old_bytes, KntbmRecordSize(4)};
  const NpkntBlock new_block{new_bytes, KntbmRecordSize(8)};

  RemapKntbms(run, old_block, new_block, 1);

  auto entry = [&](uint32_t q) { return CountEntry::Decode(new_block.Record(0).subspan(10 * q)); };
  EXPECT_EQ(old_entries[3], entry(0));
  EXPECT_EQ(CountEntry{}, entry(1));  // count 0: ten zero bytes, mask not kept
  EXPECT_EQ(old_entries[1], entry(2));
  EXPECT_EQ(old_entries[2], entry(3));
  for (uint32_t q = 4; q < 8; ++q) EXPECT_EQ(CountEntry{}, entry(q)) << "new pack " << q;
  // Only the n records asked for are touched.
  EXPECT_EQ(0xAA, new_block.Record(1)[0]);
}

TEST(KntbmLayout, RecordAndFileSizes) {
  EXPECT_EQ(10u, CountEntry::kSize);
  EXPECT_EQ(40u, KntbmRecordSize(4));
  EXPECT_EQ(1280u, KntbmRecordSize(128));
  EXPECT_EQ(51200u, KntbmFileSize(1280, 4));
  EXPECT_EQ(11520u, KntbmFileSize(288, 4));
  EXPECT_EQ(10240u, KntbmFileSize(256, 4));
  EXPECT_EQ(3 * 80u + 50u, KntbmEntryOffset(3, 5, 8));
  // The largest block, 32 records of 128 packs.
  EXPECT_EQ(40960u, KNT_BLOCK_RECORDS * KntbmRecordSize(MAX_NPACKS));
}

// srcbms.knt cut short, 4 packs kept as 4 (current pack 2): the read of the
// block holding the cut fails, the blocks before it are in the new file,
// prfbms.knt is already complete and fldbms.knt is never begun. Without its
// last record the file fails in its ninth block.
TEST(ConvertAllKntbms, ShortSrcbmsFailsInTheBlockItEndsIn) {
  const uint32_t block = KNT_BLOCK_RECORDS * KntbmRecordSize(4);  // old and new
  const uint32_t full = KntbmFileSize(288, 4);
  const uint32_t lacking_last_record = KntbmFileSize(287, 4);
  for (uint32_t length :
       {0u, 1u, block - 1, block, block + 1, 8 * block, lacking_last_record, full - 1}) {
    SCOPED_TRACE(length);
    KntbmsDb db(4, 4, {1, 2, 3, 0});
    RunState& run = db.run;
    db.MakeOldDb();
    db.Truncate(FID_SRCBMS, length);

    EXPECT_EQ("  ERROR(-4): Failed at ConvertKntbms(srcbms.knt) (rc=-4)!\n",
              FatalTextOf([&] { ConvertAllKntbms(run); }));

    std::vector<uint8_t> prfbms = db.host().ReadFile(db.NewPath(FID_PRFBMS));
    ASSERT_EQ(51201u, prfbms.size());
    EXPECT_EQ(END_MARKER, prfbms.back());
    EXPECT_TRUE(ExpectedKntbm(db.old(FID_PRFBMS), 1280, 4, {3, 0, 1, 2}) == prfbms);
    EXPECT_EQ(static_cast<int64_t>(length / block * block),
              db.host().FileSize(db.NewPath(FID_SRCBMS)));
    EXPECT_FALSE(db.host().Exists(db.NewPath(FID_FLDBMS)));
    EXPECT_EQ(db.CreatedLine(FID_PRFBMS) + db.CreatedLine(FID_SRCBMS), db.host().platform().out());
  }
}

TEST(ConvertAllKntbms, UnopenableFldbmsFailsBeforeItsNewFileIsCreated) {
  KntbmsDb db(8, 4, {2, 3, FF, FF, FF, FF, 0, 1});
  RunState& run = db.run;
  db.MakeOldDb();
  db.host().RemoveFile(db.OldPath(FID_FLDBMS));
  db.host().MakeDir(db.OldPath(FID_FLDBMS));  // still found, but opens as no file

  EXPECT_EQ("  ERROR(-8): Failed at ConvertKntbms(fldbms.knt) (rc=-8)!\n",
            FatalTextOf([&] { ConvertAllKntbms(run); }));

  EXPECT_EQ(51201, db.host().FileSize(db.NewPath(FID_PRFBMS)));
  EXPECT_TRUE(ExpectedKntbm(db.old(FID_SRCBMS), 288, 8, {6, 7, 0, 1}) ==
              db.host().ReadFile(db.NewPath(FID_SRCBMS)));
  EXPECT_FALSE(db.host().Exists(db.NewPath(FID_FLDBMS)));
  EXPECT_EQ(db.CreatedLine(FID_PRFBMS) + db.CreatedLine(FID_SRCBMS), db.host().platform().out());
  for (const std::string& call : db.host().platform().calls())
    EXPECT_EQ(std::string::npos, call.find("create " + db.NewPath(FID_FLDBMS)));
}

TEST(ConvertAllKntbms, IncompleteBlockWriteFails) {
  for (bool short_transfer : {true, false}) {
    SCOPED_TRACE(short_transfer);
    KntbmsDb db(4, 8, {1, 2, 3, 0});
    RunState& run = db.run;
    db.MakeOldDb();
    db.host().platform().Arm({FaultOp::kWrite, "srcbms", /*skip*/ 3, false, short_transfer});
    EXPECT_EQ("  ERROR(-5): Failed at ConvertKntbms(srcbms.knt) (rc=-5)!\n",
              FatalTextOf([&] { ConvertAllKntbms(run); }));
    EXPECT_FALSE(db.host().Exists(db.NewPath(FID_FLDBMS)));
  }
}

TEST(ConvertAllKntbms, EitherBlockMissingEndsTheRunBeforeAnyFile) {
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    KntbmsDb db(4, 8, {1, 2, 3, 0});
    RunState& run = db.run;
    db.MakeOldDb();
    db.host().platform().FailNth(FaultOp::kMemory, allowed);
    EXPECT_EQ("  ERROR(0): Failed at ConvertAllKntbms(), Allocating Memory for npknt!\n",
              FatalTextOf([&] { ConvertAllKntbms(run); }));
    EXPECT_EQ("", db.host().platform().out());
    EXPECT_FALSE(db.host().Exists(db.NewPath(FID_PRFBMS)));
  }
}

}  // namespace
}  // namespace bv
