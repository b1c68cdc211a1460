#include "storage/file_sets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "storage/free_space.h"
#include "storage/new_files.h"
#include "storage/storage_test_util.h"

namespace bv {
namespace {

using testing::EndingOf;
using testing::FatalLine;
using testing::FaultOp;
using testing::PokeBytes;
using testing::SetDataDirs;
using testing::SetLength;
using testing::TestHost;

constexpr const char* kOld = "D:\\OLD\\";    // old data directory 0
constexpr const char* kOld2 = "F:\\OLD2\\";  // old data directory 1
constexpr const char* kNew = "E:\\NEW\\";
constexpr uint8_t FF = NO_PACK;

// The sets as the conversion copies them: first id, n, slice, second slice.
const FileSet kTime{4, 1, 16384, 0};
const FileSet kDate{6, 1, 40960, 4096};
const FileSet kCdict{2, 1, 3411776, 2048};
const FileSet kSubj{7, 1, 57344, 0};
const FileSet kAlert{15, 2, 1048576, 0};
const FileSet kSrc{17, 2, 32768, 0};

// Recognisable bytes at the start and the end of each slice of old pack p;
// region 1 is the first slice, region 2 the second.
std::vector<uint8_t> Head(uint8_t p, uint8_t region) { return {0xA5, p, region, 0x5A}; }
std::vector<uint8_t> Tail(uint8_t p, uint8_t region) { return {0x3C, p, region, 0xC3}; }

void Put(std::vector<uint8_t>& file, uint64_t off, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(off));
}

uint32_t PacksHeld(const FileSet& set, uint32_t npacks, int member) {
  uint32_t c = 0;
  for (uint32_t j = 0; j < npacks; ++j) c += j % set.n == static_cast<uint32_t>(member);
  return c;
}

class CopyFileTest : public ::testing::Test {
 protected:
  CopyFileTest() {
    SetDataDirs(run, MAIN_DB, {kOld, kOld2});
    SetDataDirs(run, BACKUP_DB, {kNew});
    host_.MakeDir(kNew);
    EXPECT_EQ(AllocFileBuffer(run), 0);
    host_.platform().SetDriveFree('E', 1ull << 32);
    GetFreeSectors(run, BACKUP_DB);
  }

  void Maps(uint16_t old_npacks, uint16_t new_npacks, std::vector<uint8_t> map) {
    run.npacks_old = old_npacks;
    run.npacks_new = new_npacks;
    run.pidnew_map = std::move(map);
  }

  // The old files of a set for npacks_old packs, located in the first old
  // directory (odd members in the second when apart): each at its full
  // length with its end marker, holes but for the marks of every slice.
  void MakeOldSet(const FileSet& set, bool odd_members_apart = false) {
    const uint32_t q = run.npacks_old;
    for (int m = 0; m < set.n; ++m) {
      const int dir = odd_members_apart && m % 2 == 1 ? 1 : 0;
      const std::string path = run.npdir[MAIN_DB][dir] + DbFileName(set.first_id + m);
      const uint64_t length = uint64_t{PacksHeld(set, q, m)} * (set.size + set.extra);
      PokeBytes(host_, path, length, {4});
      run.fileloc[MAIN_DB][set.first_id + m] = static_cast<uint8_t>(dir);
      for (uint32_t p = m; p < q; p += set.n) {
        const uint64_t off = uint64_t{p / set.n} * set.size;
        PokeBytes(host_, path, off, Head(static_cast<uint8_t>(p), 1));
        PokeBytes(host_, path, off + set.size - 4, Tail(static_cast<uint8_t>(p), 1));
        if (set.extra == 0) continue;
        const uint64_t second = uint64_t{q} * set.size + uint64_t{p} * set.extra;
        PokeBytes(host_, path, second, Head(static_cast<uint8_t>(p), 2));
        PokeBytes(host_, path, second + set.extra - 4, Tail(static_cast<uint8_t>(p), 2));
      }
    }
  }

  // New member k: the slice of new pack j holds old pack run.pidnew_map[j]'s
  // marks, zero for a new pack without an old one; then the end marker.
  std::vector<uint8_t> ExpectedMember(const FileSet& set, int k) {
    const uint32_t p_new = run.npacks_new;
    std::vector<uint8_t> file(uint64_t{PacksHeld(set, p_new, k)} * (set.size + set.extra) + 1, 0);
    file.back() = 4;
    for (uint32_t j = k; j < p_new; j += set.n) {
      const uint8_t p = run.pidnew_map[j];
      if (p == FF) continue;
      const uint64_t off = uint64_t{j / set.n} * set.size;
      Put(file, off, Head(p, 1));
      Put(file, off + set.size - 4, Tail(p, 1));
      if (set.extra == 0) continue;
      const uint64_t second = uint64_t{p_new} * set.size + uint64_t{j} * set.extra;
      Put(file, second, Head(p, 2));
      Put(file, second + set.extra - 4, Tail(p, 2));
    }
    return file;
  }

  void Copy(const FileSet& set) { Copy_File(run, set.first_id, set.n, set.size, set.extra); }

  void ExpectNewSet(const FileSet& set) {
    for (int k = 0; k < set.n; ++k) {
      const std::string name = DbFileName(set.first_id + k);
      SCOPED_TRACE(name);
      std::vector<uint8_t> actual = host_.ReadFile(kNew + name);
      std::vector<uint8_t> expected = ExpectedMember(set, k);
      ASSERT_EQ(actual.size(), expected.size());
      EXPECT_TRUE(actual == expected);
    }
  }

  // The marks found at a slice of a new file.
  std::vector<uint8_t> HeadAt(const std::string& name, uint64_t off) {
    std::vector<uint8_t> bytes = host_.ReadFile(kNew + name);
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                bytes.begin() + static_cast<std::ptrdiff_t>(off) + 4);
  }

  TestHost host_;
  RunState run{host_.platform()};
};

TEST_F(CopyFileTest, SingleFileGrowingFromFourToEightPacks) {
  Maps(4, 8, {3, 0, 1, 2, FF, FF, FF, FF});
  MakeOldSet(kTime);
  db_errno = -21;
  Copy(kTime);

  EXPECT_EQ(host_.platform().out(), "----  Creating E:\\NEW\\time.idx\n");
  EXPECT_EQ(host_.FileSize("E:\\NEW\\time.idx"), 8 * 16384 + 1);
  // Slices 0 to 3 hold old slices 3, 0, 1, 2; slices 4 to 7 stay zero.
  EXPECT_EQ(HeadAt("time.idx", 0), Head(3, 1));
  EXPECT_EQ(HeadAt("time.idx", 3 * 16384), Head(2, 1));
  EXPECT_EQ(HeadAt("time.idx", 4 * 16384), std::vector<uint8_t>(4, 0));
  ExpectNewSet(kTime);
  EXPECT_EQ(db_errno, 0);  // the last copy's result
  EXPECT_EQ(run.drive_free[2], (1ull << 32) - (8 * 16384 + 1));
}

TEST_F(CopyFileTest, PairGrowingFromFourToEightPacks) {
  Maps(4, 8, {3, 0, 1, 2, FF, FF, FF, FF});
  MakeOldSet(kAlert);
  Copy(kAlert);

  EXPECT_EQ(host_.platform().out(),
            "----  Creating E:\\NEW\\alert0.np\n----  Creating E:\\NEW\\alert1.np\n");
  EXPECT_EQ(host_.FileSize("E:\\NEW\\alert0.np"), 4 * 1048576 + 1);
  EXPECT_EQ(host_.FileSize("E:\\NEW\\alert1.np"), 4 * 1048576 + 1);
  // alert0.np: new packs 0 and 2 from old packs 3 and 1 (old alert1.np);
  // alert1.np: new packs 1 and 3 from old packs 0 and 2 (old alert0.np).
  EXPECT_EQ(HeadAt("alert0.np", 0), Head(3, 1));
  EXPECT_EQ(HeadAt("alert0.np", 1048576), Head(1, 1));
  EXPECT_EQ(HeadAt("alert1.np", 0), Head(0, 1));
  EXPECT_EQ(HeadAt("alert1.np", 1048576), Head(2, 1));
  ExpectNewSet(kAlert);
}

TEST_F(CopyFileTest, PairShrinkingFromFiveToFourDrawsOnBothOldFiles) {
  // Old current pack 1: new packs 0..3 receive old packs 3, 4, 0, 1.
  Maps(5, 4, {3, 4, 0, 1});
  MakeOldSet(kAlert, /*odd_members_apart=*/true);
  Copy(kAlert);

  std::vector<std::string> opens;
  for (const std::string& call : host_.platform().calls())
    if (call.rfind("open ", 0) == 0 || call.rfind("create ", 0) == 0) opens.push_back(call);
  EXPECT_EQ(opens, (std::vector<std::string>{
                       "open F:\\OLD2\\alert1.np",  // old pack 3, slice 1
                       "create E:\\NEW\\alert0.np",
                       "open D:\\OLD\\alert0.np",  // old pack 0, slice 0
                       "open D:\\OLD\\alert0.np",  // old pack 4, slice 2
                       "create E:\\NEW\\alert1.np",
                       "open F:\\OLD2\\alert1.np",  // old pack 1, slice 0
                   }));
  EXPECT_EQ(HeadAt("alert0.np", 0), Head(3, 1));
  EXPECT_EQ(HeadAt("alert0.np", 1048576), Head(0, 1));
  EXPECT_EQ(HeadAt("alert1.np", 0), Head(4, 1));
  EXPECT_EQ(HeadAt("alert1.np", 1048576), Head(1, 1));
  ExpectNewSet(kAlert);
}

TEST_F(CopyFileTest, OddNewPackCountGivesTheEvenFileThreePacks) {
  Maps(4, 5, {3, 0, 1, 2, FF});
  MakeOldSet(kSrc);
  Copy(kSrc);
  EXPECT_EQ(host_.FileSize("E:\\NEW\\src0.idx"), 3 * 32768 + 1);
  EXPECT_EQ(host_.FileSize("E:\\NEW\\src1.idx"), 2 * 32768 + 1);
  ExpectNewSet(kSrc);
}

TEST_F(CopyFileTest, SecondRegionMovesWithItsPack) {
  // Eight old packs to four, old current pack 1.
  Maps(8, 4, {6, 7, 0, 1});
  MakeOldSet(kDate);
  Copy(kDate);
  EXPECT_EQ(host_.FileSize("E:\\NEW\\date.idx"), 4 * 45056 + 1);
  // New pack 1's second slice (old pack 7, from 8 x 40,960 + 7 x 4,096)
  // lies at 4 x 40,960 + 1 x 4,096.
  EXPECT_EQ(HeadAt("date.idx", 4 * 40960 + 4096), Head(7, 2));
  ExpectNewSet(kDate);
}

TEST_F(CopyFileTest, LargeSlicesMoveInWholeChunksAndARemainder) {
  // 3,411,776 = 52 x 64,512 + 57,152: 53 reads per slice, and one for each
  // second slice of 2,048 bytes.
  Maps(4, 4, {2, 3, 0, 1});
  MakeOldSet(kCdict);
  const int reads = host_.platform().count(FaultOp::kRead);
  Copy(kCdict);
  EXPECT_EQ(host_.platform().count(FaultOp::kRead) - reads, 4 * (53 + 1));
  EXPECT_EQ(host_.FileSize("E:\\NEW\\cdict.np"), 4 * 3413824 + 1);
  ExpectNewSet(kCdict);
}

TEST_F(CopyFileTest, OldFileShorterThanASliceStopsWithMinusFour) {
  Maps(4, 4, {0, 1, 2, 3});
  MakeOldSet(kTime);
  SetLength(host_, "D:\\OLD\\time.idx", 3 * 16384 + 16384 / 2);  // pack 3 cut in half
  auto end = EndingOf([this] { Copy(kTime); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, FatalLine(-4, "Failed at Copy_File(time.idx) <db_errno=-4>").Text());
  EXPECT_EQ(end->status, 255);
  EXPECT_EQ(db_errno, -4);
  // Packs 0 to 2 were copied; the file has neither its length nor its marker.
  std::vector<uint8_t> bytes = host_.ReadFile("E:\\NEW\\time.idx");
  ASSERT_EQ(bytes.size(), 3u * 16384);
  EXPECT_EQ(HeadAt("time.idx", 2 * 16384), Head(2, 1));
}

TEST_F(CopyFileTest, FailingWriteStopsWithMinusFiveAndTheNewFileName) {
  Maps(4, 4, {0, 1, 2, 3});
  MakeOldSet(kSubj);
  host_.platform().Arm({FaultOp::kWrite, "NEW\\subj.idx", 1, false, false});
  auto end = EndingOf([this] { Copy(kSubj); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, FatalLine(-5, "Failed at Copy_File(subj.idx) <db_errno=-5>").Text());
}

TEST_F(CopyFileTest, OldMemberThatWillNotOpen) {
  struct Case {
    const char* fault_path;
    const char* out;      // printed before the end
    const char* message;  // names the old file
  };
  for (const Case& c : {Case{"F:\\OLD2\\alert1.np", "", "Cannot Open alert1.np"},
                        // Opened on demand for new pack 2, after the new file was made.
                        Case{"D:\\OLD\\alert0.np", "----  Creating E:\\NEW\\alert0.np\n",
                             "Cannot Open alert0.np"}}) {
    SCOPED_TRACE(c.fault_path);
    Maps(5, 4, {3, 4, 0, 1});
    MakeOldSet(kAlert, /*odd_members_apart=*/true);
    host_.platform().ClearOut();
    host_.platform().Arm({FaultOp::kOpen, c.fault_path, 0, false, false});
    db_errno = 0;
    auto end = EndingOf([this] { Copy(kAlert); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->text, FatalLine(-8, c.message).Text());
    EXPECT_EQ(host_.platform().out(), c.out);
  }
}

TEST_F(CopyFileTest, AllElevenSetsInTheirOrder) {
  struct NewFile {
    const char* name;
    const FileSet* set;
    int k;
    int64_t length;  // for four new packs
  };
  // The sets as copied: lgdict.np, cdict.np, the alert, user, ualert, ufold
  // and src pairs, name.idx, time.idx, date.idx, subj.idx.
  const FileSet lgdict{1, 1, 688130, 0};
  const FileSet cdict{2, 1, 3411776, 2048};
  const FileSet alert{15, 2, 1048576, 0};
  const FileSet user{19, 2, 262144, 0};
  const FileSet ualert{21, 2, 262144, 0};
  const FileSet ufold{23, 2, 262144, 0};
  const FileSet src{17, 2, 32768, 0};
  const FileSet name_idx{5, 1, 49152, 0};
  const FileSet time_idx{4, 1, 16384, 0};
  const FileSet date_idx{6, 1, 40960, 4096};
  const FileSet subj_idx{7, 1, 57344, 0};
  const std::vector<NewFile> files = {
      {"lgdict.np", &lgdict, 0, 4 * 688130},   {"cdict.np", &cdict, 0, 4 * 3413824},
      {"alert0.np", &alert, 0, 2 * 1048576},   {"alert1.np", &alert, 1, 2 * 1048576},
      {"user0.bms", &user, 0, 2 * 262144},     {"user1.bms", &user, 1, 2 * 262144},
      {"ualert0.bms", &ualert, 0, 2 * 262144}, {"ualert1.bms", &ualert, 1, 2 * 262144},
      {"ufold0.bms", &ufold, 0, 2 * 262144},   {"ufold1.bms", &ufold, 1, 2 * 262144},
      {"src0.idx", &src, 0, 2 * 32768},        {"src1.idx", &src, 1, 2 * 32768},
      {"name.idx", &name_idx, 0, 4 * 49152},   {"time.idx", &time_idx, 0, 4 * 16384},
      {"date.idx", &date_idx, 0, 4 * 45056},   {"subj.idx", &subj_idx, 0, 4 * 57344},
  };
  Maps(5, 4, {3, 4, 0, 1});
  for (const FileSet* set : {&lgdict, &cdict, &alert, &user, &ualert, &ufold, &src, &name_idx,
                             &time_idx, &date_idx, &subj_idx})
    MakeOldSet(*set);

  CopyAllFileSets(run);

  std::string out;
  for (const NewFile& f : files) out += std::string("----  Creating ") + kNew + f.name + "\n";
  EXPECT_EQ(host_.platform().out(), out);
  for (const NewFile& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(DbFileName(f.set->first_id + f.k), f.name);
    std::vector<uint8_t> bytes = host_.ReadFile(kNew + std::string(f.name));
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), f.length + 1);
    EXPECT_TRUE(bytes == ExpectedMember(*f.set, f.k));
  }
}

TEST(FileSetLayoutTest, MembersAndOffsets) {
  const FileSet pair{15, 2, 1048576, 0};
  EXPECT_EQ(PacksInMember(pair, 5, 0), 3u);
  EXPECT_EQ(PacksInMember(pair, 5, 1), 2u);
  EXPECT_EQ(MemberLength(pair, 5, 1), 2u * 1048576);
  EXPECT_EQ(SliceOffset(pair, 5), 2u * 1048576);
  const FileSet date{6, 1, 40960, 4096};
  EXPECT_EQ(MemberLength(date, 4, 0), 4u * 45056);
  EXPECT_EQ(SecondSliceOffset(date, 8, 3), 8u * 40960 + 3 * 4096);
  const FileSet np{25, 4, 8888322, 0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(PacksInMember(np, 5, k), k == 0 ? 2u : 1u) << k;
}

}  // namespace
}  // namespace bv
