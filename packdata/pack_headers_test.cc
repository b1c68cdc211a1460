/*
 * Checks the byte layout of a pack header and the conversion of header.np when the number of packs
 * stays, grows or shrinks. The old file is built from patterned records, so a record that lands in
 * the wrong place shows up in the comparison. Each conversion test first sets the maps and writes
 * the old file, then runs ConvertNphdr. The success cases compare the new file and the copies kept
 * in nphdr_tab; the error cases shorten the old file or make one operation fail, and compare the
 * fatal text.
 */
#include "packdata/pack_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A literal, so the expected bytes do not depend on NPHDR_SIZE; EncodesItsFieldsAndLeavesTheRest
// checks that the two agree.
constexpr uint32_t kRecord = 4404;

// The fresh header, byte by byte: version 8 at 1, 16,386 at 2, 2,596,866
// at 6, 1 at 3,112, all else zero.
std::vector<uint8_t> FreshHeader() {
  std::vector<uint8_t> r(kRecord, 0);
  r[1] = 8;
  // Low byte first: 02 40 00 00 is 0x4002 = 16,386, and 02 A0 27 00 below is 0x27A002 = 2,596,866.
  r[2] = 0x02, r[3] = 0x40, r[4] = 0x00, r[5] = 0x00;
  r[6] = 0x02, r[7] = 0xA0, r[8] = 0x27, r[9] = 0x00;
  r[3112] = 1;
  return r;
}

// Old record q: every byte distinct from the same byte of other records,
// and from a fresh header.
std::vector<uint8_t> OldRecord(uint32_t q) {
  std::vector<uint8_t> r(kRecord);
  // The sum wraps at 256. For record 3, byte 0 is 128 + 51 = 179 and byte 20 is 279 - 256 = 23.
  // Neighbouring bytes differ by 5, so a copy shifted by one byte is noticed too.
  for (uint32_t i = 0; i < kRecord; ++i) r[i] = static_cast<uint8_t>(0x80 + q * 17 + i * 5);
  return r;
}

std::vector<uint8_t> OldHeaderFile(uint32_t records) {
  std::vector<uint8_t> file;
  for (uint32_t q = 0; q < records; ++q) {
    std::vector<uint8_t> r = OldRecord(q);
    file.insert(file.end(), r.begin(), r.end());
  }
  return file;
}

// The file must hold at least (p + 1) * kRecord bytes; nothing is checked here.
std::vector<uint8_t> Record(const std::vector<uint8_t>& file, uint32_t p) {
  return std::vector<uint8_t>(file.begin() + p * kRecord, file.begin() + (p + 1) * kRecord);
}

class PackHeadersTest : public testing::PackWorldTest {};

TEST(InitNphdr, WritesTheFreshHeaderOverAnyRecord) {
  // Filling with 0xAA rather than zero proves that InitNphdr writes the zero bytes itself.
  std::vector<uint8_t> r(kRecord, 0xAA);
  InitNphdr(r.data());
  EXPECT_EQ(FreshHeader(), r);
}

TEST(PackHeader, EncodesItsFieldsAndLeavesTheRest) {
  std::vector<uint8_t> r(kRecord, 0xAA);
  PackHeader h;
  h.version = 8;
  h.headline_offset = 0x11223344;
  h.text_offset = 0x55667788;
  h.story_count = 0x0201;
  h.text_segments = 0x0403;
  h.Encode(r);
  std::vector<uint8_t> want(kRecord, 0xAA);
  want[1] = 8;
  // These go to bytes 2 to 11, low byte first: two offsets of four bytes, then story_count 0x0201
  // as 01 02. Byte 0 and everything else outside the fields must stay 0xAA.
  const uint8_t fields[] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x01, 0x02};
  std::copy(std::begin(fields), std::end(fields), want.begin() + 2);
  want[3112] = 0x03;
  want[3113] = 0x04;
  EXPECT_EQ(want, r);
  EXPECT_EQ(0x0201, PackHeader::Decode(r).story_count);
  EXPECT_EQ(4404u, NPHDR_SIZE);
  EXPECT_EQ(13212u, NphdrOffset(3));
  // The size covers the records alone, 4 * 4404; a finished file is one byte longer.
  EXPECT_EQ(17616u, NphdrFileSize(4));
}

// FF may stand only at or after the smaller of the two counts. ConvertNphdr does not look for FF:
// below that point it uses each entry as an old pack number, and from there on it writes fresh
// headers.
struct MoveCase {
  const char* name;
  uint16_t old_count;
  uint16_t new_count;
  std::vector<uint8_t> pidnew;  // per new record: the old record it is, FF fresh
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class ConvertNphdrMoves : public PackHeadersTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(ConvertNphdrMoves, MovesSurvivorsAndKeepsThem) {
  const MoveCase& c = GetParam();
  SetMaps(c.old_count, c.new_count, c.pidnew);
  host_.WriteFile("D:\\OLD\\header.np", OldHeaderFile(c.old_count));

  ConvertNphdr(run);

  EXPECT_EQ("----  Creating E:\\NEW\\header.np\n", host_.platform().out());
  std::vector<uint8_t> file = host_.ReadFile("E:\\NEW\\header.np");
  // Stops the test on a wrong size, since Record would otherwise slice past the end. The extra
  // byte, checked next, is not written by the record loops of ConvertNphdr.
  ASSERT_EQ(c.new_count * kRecord + 1, file.size());
  EXPECT_EQ(4, file.back());
  for (uint32_t p = 0; p < c.new_count; ++p) {
    const uint8_t q = c.pidnew[p];
    EXPECT_EQ(q == FF ? FreshHeader() : OldRecord(q), Record(file, p)) << "new record " << p;
  }
  for (uint32_t q = 0; q < c.old_count; ++q) {
    const bool survives = std::find(c.pidnew.begin(), c.pidnew.end(), q) != c.pidnew.end();
    if (!survives) {
      EXPECT_EQ(nullptr, run.nphdr_tab[q]) << "dropped old pack " << q;
      continue;
    }
    // Must be an ASSERT, because the next check reads through the pointer.
    ASSERT_NE(nullptr, run.nphdr_tab[q]) << "old pack " << q;
    EXPECT_EQ(OldRecord(q),
              std::vector<uint8_t>(run.nphdr_tab[q].get(), run.nphdr_tab[q].get() + kRecord));
  }
  for (uint32_t q = c.old_count; q < MAX_NPACKS; ++q) EXPECT_EQ(nullptr, run.nphdr_tab[q]);
  // One read per surviving record: dropped records are never read.
  EXPECT_EQ(std::min(c.old_count, c.new_count), host_.platform().count(FaultOp::kRead));
}

// No case leaves a pack at its old number, so copying records straight across would fail. In
// Shrink8To4Current1, new pack 0 is read from 6 * 4404 = 26424 and written at 0, while old packs 2
// to 5 are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertNphdrMoves,
    ::testing::Values(MoveCase{"Same8Current5", 8, 8, {6, 7, 0, 1, 2, 3, 4, 5}},
                      MoveCase{"Grow4To8Current2", 4, 8, {3, 0, 1, 2, FF, FF, FF, FF}},
                      MoveCase{"Shrink8To4Current1", 8, 4, {6, 7, 0, 1}},
                      MoveCase{"Shrink6To4Current0", 6, 4, {3, 4, 5, 0}}),
    testing::ByLabel());

struct ErrorCase {
  const char* name;
  uint16_t old_count;
  uint16_t new_count;
  std::vector<uint8_t> pidnew;
  uint32_t old_bytes;           // length of the old header.np
  // Counts the allocations that succeed first: 0 fails the fresh header, 1 the first kept copy.
  int allocations_before_fail;  // -1: none fails
  // The number in a fault is how many matching operations pass first. With one write per new pack,
  // in order, 4 fails the write of new pack 4.
  std::vector<Fault> faults;
  std::string line;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ConvertNphdrErrors : public PackHeadersTest,
                           public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ConvertNphdrErrors, EndsWithItsLine) {
  const ErrorCase& c = GetParam();
  SetMaps(c.old_count, c.new_count, c.pidnew);
  std::vector<uint8_t> file = OldHeaderFile(c.old_count);
  file.resize(c.old_bytes);
  host_.WriteFile("D:\\OLD\\header.np", file);
  // Armed after the old file is in place, so that preparing it cannot use up a fault.
  for (const Fault& f : c.faults) host_.platform().Arm(f);
  if (c.allocations_before_fail >= 0)
    host_.platform().FailNth(FaultOp::kMemory, c.allocations_before_fail);
  // Shows up as ERROR(-3) when the fresh header cannot be allocated, as that path leaves db_errno
  // alone; the other failures overwrite it.
  db_errno = -3;  // what earlier steps left

  EXPECT_EQ(c.line, FatalTextOf([&] { ConvertNphdr(run); }));
}

const std::vector<uint8_t> kGrow = {3, 0, 1, 2, FF, FF, FF, FF};

// The numbers in a line are new pack, old offset, new offset. In ReadFails two reads pass, so new
// pack 2 fails; it is old pack 1, giving 4404 and 8808. A failed read and a short file both end as
// -4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertNphdrErrors,
    ::testing::Values(
        ErrorCase{"FreshHeaderNotAllocated",
                  4,
                  8,
                  kGrow,
                  4 * kRecord,
                  0,
                  {},
                  "  ERROR(-3): Cannot Allocate nphdr in ConvertNphdr()!\n"},
        ErrorCase{"KeptCopyNotAllocated",
                  4,
                  8,
                  kGrow,
                  4 * kRecord,
                  1,
                  {},
                  "  ERROR(-2): Failed at ConvertNphdr(0,13212,0) <db_errno=-2>!\n"},
        ErrorCase{"OldFileWillNotOpen",
                  4,
                  8,
                  kGrow,
                  4 * kRecord,
                  -1,
                  {{FaultOp::kOpen, "header.np"}},
                  "  ERROR(-8): Cannot Open header.np!\n"},
        // The old file ends half-way into record 3, the first record moved.
        ErrorCase{"OldFileShortOfFirstRecord",
                  4,
                  8,
                  kGrow,
                  3 * kRecord + 2202,
                  -1,
                  {},
                  "  ERROR(-4): Failed at ConvertNphdr(0,13212,0) <db_errno=-4>!\n"},
        // Records 0..6 present; new pack 1 is old pack 7.
        ErrorCase{"OldFileShortOfLaterRecord",
                  8,
                  4,
                  {6, 7, 0, 1},
                  7 * kRecord,
                  -1,
                  {},
                  "  ERROR(-4): Failed at ConvertNphdr(1,30828,4404) <db_errno=-4>!\n"},
        ErrorCase{"ReadFails",
                  4,
                  8,
                  kGrow,
                  4 * kRecord,
                  -1,
                  {{FaultOp::kRead, "OLD\\header.np", 2}},
                  "  ERROR(-4): Failed at ConvertNphdr(2,4404,8808) <db_errno=-4>!\n"},
        ErrorCase{"MovedRecordWriteShort",
                  4,
                  8,
                  kGrow,
                  4 * kRecord,
                  -1,
                  {{FaultOp::kWrite, "NEW\\header.np", 1, false, true}},
                  "  ERROR(-5): Failed at ConvertNphdr(1,0,4404) <db_errno=-5>!\n"},
        // The first fresh header; the old offset is that of the last record
        // moved (old pack 2 into new pack 3).
        ErrorCase{"FreshHeaderWriteShort",
                  4,
                  8,
                  kGrow,
                  4 * kRecord,
                  -1,
                  {{FaultOp::kWrite, "NEW\\header.np", 4, false, true}},
                  "  ERROR(-5): Failed at ConvertNphdr(4,8808,17616) <db_errno=-5>!\n"},
        ErrorCase{"LastFreshHeaderWriteFails",
                  4,
                  8,
                  kGrow,
                  4 * kRecord,
                  -1,
                  {{FaultOp::kWrite, "NEW\\header.np", 7}},
                  "  ERROR(-5): Failed at ConvertNphdr(7,8808,30828) <db_errno=-5>!\n"}),
    testing::ByLabel());

TEST_F(PackHeadersTest, NoNewFileWhenTheOldOneWillNotOpen) {
  SetMaps(4, 8, kGrow);
  host_.WriteFile("D:\\OLD\\header.np", OldHeaderFile(4));
  host_.platform().Arm({FaultOp::kOpen, "header.np"});
  // The text is ignored here, as OldFileWillNotOpen already checks it; what matters is that
  // neither the "Creating" line nor the new file appears.
  FatalTextOf([&] { ConvertNphdr(run); });
  EXPECT_EQ("", host_.platform().out());
  EXPECT_FALSE(host_.Exists("E:\\NEW\\header.np"));
}

}  // namespace
}  // namespace bv
