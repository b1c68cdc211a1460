#include "packdata/link_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "packdata/packdata_test_util.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/free_space.h"
#include "storage/new_files.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

using testing::FatalTextOf;
using testing::Fault;
using testing::FaultOp;
using testing::FF;
using testing::PrintTo;

// A link area as the format describes it.
constexpr uint32_t kArea = 280134;
constexpr uint32_t kRecords = 70;     // 256 records of 70 bytes
constexpr uint32_t kBitmaps = 17990;  // 256 bitmaps of 1,024 bytes

// Offset within an area of story reference i of record s.
constexpr uint32_t RefAt(uint32_t s, uint32_t i) { return kRecords + 70 * s + 8 + 4 * i; }

void PutU16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}

void PutRef(std::vector<uint8_t>& b, size_t off, uint16_t pack, uint16_t story) {
  PutU16(b, off, pack);
  PutU16(b, off + 2, story);
}

void SetInUse(std::vector<uint8_t>& area, uint32_t s) { area[2 + s / 8] |= 1 << (s % 8); }
void ClearInUse(std::vector<uint8_t>& area, uint32_t s) {
  area[2 + s / 8] &= static_cast<uint8_t>(~(1 << (s % 8)));
}

// Old area of pack q: every byte patterned, the in-use bitmap all set, each
// record's reference count 10 and its ten references without a pack (so
// that the area comes out byte for byte whatever the maps say).
std::vector<uint8_t> OldArea(uint32_t q) {
  std::vector<uint8_t> a(kArea);
  for (uint32_t i = 0; i < kArea; ++i) a[i] = static_cast<uint8_t>(q * 53 + i * 7 + i / 251);
  for (uint32_t b = 0; b < 32; ++b) a[2 + b] = 0xFF;
  for (uint32_t s = 0; s < 256; ++s) {
    PutU16(a, kRecords + 70 * s + 4, 10);
    for (uint32_t i = 0; i < 10; ++i) PutU16(a, RefAt(s, i), 0xFFFF);
  }
  return a;
}

class LinkHeadersTest : public testing::PackWorldTest {
 protected:
  void MakeOldFile(uint32_t old_count) {
    areas_.clear();
    for (uint32_t q = 0; q < old_count; ++q) areas_.push_back(OldArea(q));
  }

  void WriteOldFile(size_t length = SIZE_MAX) {
    std::vector<uint8_t> file;
    for (const auto& a : areas_) file.insert(file.end(), a.begin(), a.end());
    if (length < file.size()) file.resize(length);
    host_.WriteFile("D:\\OLD\\linkhdr.np", file);
  }

  // The new area of pack p.
  std::vector<uint8_t> NewArea(const std::vector<uint8_t>& file, uint32_t p) {
    return std::vector<uint8_t>(file.begin() + p * kArea, file.begin() + (p + 1) * kArea);
  }

  std::vector<std::vector<uint8_t>> areas_;  // old areas, by old pack
};

TEST(LinkLayout, AreaOffsets) {
  EXPECT_EQ(70u, LinkHeader::kSize);
  EXPECT_EQ(70u, LinkStory::kSize);
  EXPECT_EQ(70u, LINK_RECORDS_AT);
  EXPECT_EQ(17990u, LINK_BITMAPS_AT);
  EXPECT_EQ(280134u, LINK_AREA_SIZE);
  EXPECT_EQ(3u * 280134 + 70 + 70 * 255, LinkRecordOffset(3, 255));
  EXPECT_EQ(3u * 280134 + 17990 + 1024 * 255, LinkBitmapOffset(3, 255));
  EXPECT_EQ(2241072u, LinkFileSize(8));
}

TEST(LinkStory, RoundTripsEveryByte) {
  std::vector<uint8_t> b(70);
  for (uint32_t i = 0; i < 70; ++i) b[i] = static_cast<uint8_t>(i * 11 + 1);
  LinkStory r = LinkStory::Decode(b);
  EXPECT_EQ(0x382D, r.nrefs);                        // bytes 4, 5
  EXPECT_EQ((StoryRef{0x6459, 0x7A6F}), r.refs[0]);  // bytes 8..11
  std::vector<uint8_t> again(70);
  r.Encode(again);
  EXPECT_EQ(b, again);
}

struct MoveCase {
  const char* name;
  uint16_t old_count;
  uint16_t new_count;
  std::vector<uint8_t> pidnew;
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class ConvertLinkhdrMoves : public LinkHeadersTest,
                            public ::testing::WithParamInterface<MoveCase> {};

TEST_P(ConvertLinkhdrMoves, AreasMoveWholeAndEmptyPacksGetAZeroHeader) {
  const MoveCase& c = GetParam();
  SetMaps(c.old_count, c.new_count, c.pidnew);
  MakeOldFile(c.old_count);
  WriteOldFile();

  ConvertLinkhdr(run);

  EXPECT_EQ("----  Creating E:\\NEW\\linkhdr.np\n", host_.platform().out());
  std::vector<uint8_t> file = host_.ReadFile("E:\\NEW\\linkhdr.np");
  ASSERT_EQ(c.new_count * kArea + 1, file.size());
  EXPECT_EQ(4, file.back());
  for (uint32_t p = 0; p < c.new_count; ++p) {
    const uint8_t q = c.pidnew[p];
    EXPECT_TRUE((q == FF ? std::vector<uint8_t>(kArea, 0) : areas_[q]) == NewArea(file, p))
        << "new area " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertLinkhdrMoves,
    ::testing::Values(MoveCase{"Grow4To8Current2", 4, 8, {3, 0, 1, 2, FF, FF, FF, FF}},
                      MoveCase{"Shrink8To4Current1", 8, 4, {6, 7, 0, 1}},
                      MoveCase{"Same6Current2", 6, 6, {3, 4, 5, 0, 1, 2}}),
    testing::ByLabel());

TEST_F(LinkHeadersTest, GrowingTo8PacksMakesAFileOf2241072BytesAndItsMarker) {
  SetMaps(4, 8, {3, 0, 1, 2, FF, FF, FF, FF});
  MakeOldFile(4);
  WriteOldFile();
  ConvertLinkhdr(run);
  EXPECT_EQ(2241072 + 1, host_.FileSize("E:\\NEW\\linkhdr.np"));
  // Two reads per surviving pack, nothing read for the empty ones.
  EXPECT_EQ(8, host_.platform().count(FaultOp::kRead));
}

TEST_F(LinkHeadersTest, ShrinkingRenumbersOnlyReferencesInUseOfRecordsInUse) {
  // pid_map = 2 3 FF FF FF FF 0 1: old packs 2..5 are dropped, and a
  // reference into one becomes new pack 3.
  SetMaps(8, 4, {6, 7, 0, 1});
  MakeOldFile(8);
  std::vector<uint8_t>& in = areas_[7];  // becomes new pack 1
  std::vector<uint8_t> want = in;
  auto record = [&](uint32_t s, bool in_use, uint16_t nrefs) {
    for (std::vector<uint8_t>* a : {&in, &want}) {
      in_use ? SetInUse(*a, s) : ClearInUse(*a, s);
      PutU16(*a, kRecords + 70 * s + 4, nrefs);
    }
  };
  auto ref = [&](uint32_t s, uint32_t i, std::array<uint16_t, 2> from, std::array<uint16_t, 2> to) {
    PutRef(in, RefAt(s, i), from[0], from[1]);
    PutRef(want, RefAt(s, i), to[0], to[1]);
  };
  // Record 0: three references in use; the fourth, even one naming no old
  // pack, is beyond the count.
  record(0, true, 3);
  ref(0, 0, {3, 12}, {3, 12});
  ref(0, 1, {7, 12}, {1, 12});
  ref(0, 2, {0xFFFF, 12}, {0xFFFF, 12});
  ref(0, 3, {7, 12}, {7, 12});
  ref(0, 4, {0x0100, 12}, {0x0100, 12});
  // Record 1 not in use: its references stay, even one naming no old pack.
  record(1, false, 2);
  ref(1, 0, {7, 12}, {7, 12});
  ref(1, 1, {0x0100, 12}, {0x0100, 12});
  // Record 2 in use without references.
  record(2, true, 0);
  ref(2, 0, {7, 12}, {7, 12});
  // Record 3: all ten in use.
  record(3, true, 10);
  for (uint16_t i = 0; i < 10; ++i) {
    const uint16_t old_pack = i % 8;
    const uint16_t to[8] = {2, 3, 3, 3, 3, 3, 0, 1};
    ref(3, i, {old_pack, static_cast<uint16_t>(100 + i)},
        {to[old_pack], static_cast<uint16_t>(100 + i)});
  }
  // Records 200 and 255 claim more references than a record holds: the ten
  // it holds are renumbered, the count and the following fields stay.
  record(200, true, 11);
  record(255, true, 0xFFFF);
  for (uint32_t s : {200u, 255u}) {
    for (uint16_t i = 0; i < 10; ++i) ref(s, i, {6, i}, {0, i});
  }
  WriteOldFile();

  ConvertLinkhdr(run);

  std::vector<uint8_t> file = host_.ReadFile("E:\\NEW\\linkhdr.np");
  ASSERT_EQ(4 * kArea + 1, file.size());
  std::vector<uint8_t> got = NewArea(file, 1);
  auto diff = std::mismatch(want.begin(), want.end(), got.begin());
  EXPECT_TRUE(diff.first == want.end()) << "differs first at " << (diff.first - want.begin());
  EXPECT_TRUE(areas_[6] == NewArea(file, 0));
}

struct ErrorCase {
  const char* name;
  size_t old_length;            // of the old linkhdr.np (4 areas)
  int allocations_before_fail;  // -1: none fails
  std::vector<Fault> faults;
  std::string line;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ConvertLinkhdrErrors : public LinkHeadersTest,
                             public ::testing::WithParamInterface<ErrorCase> {};

// Growing 4 -> 8 with current pack 2: new packs 0..3 are old packs 3, 0, 1,
// 2; 4..7 start empty.
TEST_P(ConvertLinkhdrErrors, EndsWithItsLine) {
  const ErrorCase& c = GetParam();
  SetMaps(4, 8, {3, 0, 1, 2, FF, FF, FF, FF});
  MakeOldFile(4);
  WriteOldFile(c.old_length);
  for (const Fault& f : c.faults) host_.platform().Arm(f);
  if (c.allocations_before_fail >= 0)
    host_.platform().FailNth(FaultOp::kMemory, c.allocations_before_fail);
  db_errno = -3;  // what earlier steps left

  EXPECT_EQ(c.line, FatalTextOf([&] { ConvertLinkhdr(run); }));
}

constexpr size_t kWhole = 4 * kArea;

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertLinkhdrErrors,
    ::testing::Values(
        ErrorCase{"ZeroHeaderNotAllocated",
                  kWhole,
                  0,
                  {},
                  "  ERROR(-3): Cannot Allocate hdr_linksty in ConvertLinkhdr()!\n"},
        ErrorCase{"RecordBufferNotAllocated",
                  kWhole,
                  1,
                  {},
                  "  ERROR(-3): Cannot Allocate linksty Buffer in ConvertLinkhdr()!\n"},
        ErrorCase{"BitmapBufferNotAllocated",
                  kWhole,
                  2,
                  {},
                  "  ERROR(-3): Cannot Allocate linkbmw in ConvertLinkhdr()!\n"},
        ErrorCase{"OldFileWillNotOpen",
                  kWhole,
                  -1,
                  {{FaultOp::kOpen, "linkhdr.np"}},
                  "  ERROR(-8): Cannot Open linkhdr.np!\n"},
        // Old pack 3's area is the first read; it ends inside its records.
        ErrorCase{"OldAreaShortOfItsRecords",
                  3 * kArea + 17989,
                  -1,
                  {},
                  "  ERROR(-4): Failed at ConvertLinkhdr(0,840402,0) <db_errno=-4>!\n"},
        ErrorCase{"OldAreaShortOfItsBitmaps",
                  3 * kArea + 17990 + 262143,
                  -1,
                  {},
                  "  ERROR(-4): Failed at ConvertLinkhdr(0,858392,0) <db_errno=-4>!\n"},
        ErrorCase{"RecordsWriteShort",
                  kWhole,
                  -1,
                  {{FaultOp::kWrite, "NEW\\linkhdr.np", 0, false, true}},
                  "  ERROR(-5): Failed at ConvertLinkhdr(0,858392,0) <db_errno=-5>!\n"},
        ErrorCase{"BitmapsWriteFails",
                  kWhole,
                  -1,
                  {{FaultOp::kWrite, "NEW\\linkhdr.np", 1}},
                  "  ERROR(-5): Failed at ConvertLinkhdr(0,858392,17990) <db_errno=-5>!\n"},
        ErrorCase{"LaterPackReadFails",
                  kWhole,
                  -1,
                  {{FaultOp::kRead, "OLD\\linkhdr.np", 2}},
                  "  ERROR(-4): Failed at ConvertLinkhdr(1,0,280134) <db_errno=-4>!\n"},
        // The first empty pack; the old offset is where old pack 2's
        // bitmaps were read.
        ErrorCase{"ZeroHeaderWriteShort",
                  kWhole,
                  -1,
                  {{FaultOp::kWrite, "NEW\\linkhdr.np", 8, false, true}},
                  "  ERROR(-5): Failed at ConvertLinkhdr(4,578258,1120536) <db_errno=-5>!\n"}),
    testing::ByLabel());

TEST_F(LinkHeadersTest, ReferenceToNoOldPackInUseIsRefusedBeforeItsAreaIsWritten) {
  SetMaps(8, 4, {6, 7, 0, 1});
  MakeOldFile(8);
  std::vector<uint8_t>& a = areas_[7];  // becomes new pack 1
  PutU16(a, kRecords + 70 * 4 + 4, 2);
  PutRef(a, RefAt(4, 1), 8, 12);
  WriteOldFile();
  db_errno = -3;

  EXPECT_EQ("  ERROR(-3): Story reference to pack 8 Out of Range in link record 4 of pack 7!\n",
            FatalTextOf([&] { ConvertLinkhdr(run); }));
  // Only new pack 0's area was written.
  EXPECT_EQ(kArea, host_.FileSize("E:\\NEW\\linkhdr.np"));
}

}  // namespace
}  // namespace bv
