/*
 * Checks the space estimate of a new database and the decision whether the drives can hold it. The
 * estimate tests compare the separate rows first and then the sum that CalcDbSectors prints, so a
 * wrong row is not hidden by a total that happens to fit. The check tests keep one estimate and
 * vary the free bytes of a single drive around the limit. Pack counts and dictionary header must
 * be in the run before either function is called.
 */
#include "storage/space_check.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "bv/db.h"
#include "storage/free_space.h"
#include "storage/storage_test_util.h"

namespace bv {
namespace {

using testing::EndingOf;
using testing::SetDataDirs;
using testing::TestHost;

// Sets the three header fields in which the estimate cases differ.
GlobalHeader Header(uint16_t maxgword, uint16_t maxsyms, uint16_t gsectsize) {
  GlobalHeader h;
  h.maxgword = maxgword;
  h.maxsyms = maxsyms;
  h.gsectsize = gsectsize;
  return h;
}

using Rows = std::array<uint32_t, NUM_DB_SECTOR_ROWS>;

// Inputs of one estimate with its expected rows and their sum. New and old pack counts are
// separate because some rows follow the one and some the other.
struct EstimateCase {
  const char* label;
  uint16_t npacks_new, npacks_old;
  GlobalHeader old_ghdr;
  Rows rows;
  uint32_t total;
};
void PrintTo(const EstimateCase& c, std::ostream* os) { *os << c.label; }

class EstimateTest : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(EstimateTest, RowsEachRoundedThenSummedAndPrinted) {
  const EstimateCase& c = GetParam();
  TestHost host;
  RunState run{host.platform()};
  run.npacks_new = c.npacks_new;
  run.npacks_old = c.npacks_old;
  // Calls the row function directly with the case's header, so this comparison does not depend on
  // what the run holds. CalcDbSectors reads the header from the run, which is why db_ghdr is set
  // before it.
  EXPECT_EQ(DbSectorRows(c.npacks_new, c.npacks_old, c.old_ghdr), c.rows);
  run.db_ghdr = c.old_ghdr;
  EXPECT_EQ(CalcDbSectors(run), c.total);
  EXPECT_EQ(host.platform().out(), "The num of sectors in DB is " + std::to_string(c.total) + "\n");
}

// The first four rows show the rounding: one pack gives 17361, two give 34721 and 32 give 555521,
// which is 17360 a pack and one sector more. With old values changed and four new packs, the first
// twelve rows stay as in FourPacks and the last four move.
INSTANTIATE_TEST_SUITE_P(
    Cases, EstimateTest,
    ::testing::Values(EstimateCase{"FourPacks",
                                   4,
                                   4,
                                   Header(30000, 6144, 27000),
                                   {17361, 17361, 17361, 17361, 35, 8192, 256, 6144, 384, 128, 352,
                                    2189, 1476, 1476, 32666, 969},
                                   123711},
                      EstimateCase{"EightPacks",
                                   8,
                                   8,
                                   Header(38192, 8192, 34372),
                                   {34721, 34721, 34721, 34721, 69, 16384, 512, 12288, 768, 256,
                                    704, 4378, 1768, 1768, 65323, 1001},
                                   244103},
                      // np0 holds two packs, np1 to np3 one each.
                      EstimateCase{"FivePacks",
                                   5,
                                   4,
                                   Header(30000, 6144, 27000),
                                   {34721, 17361, 17361, 17361, 44, 10240, 320, 7680, 480, 160, 440,
                                    2736, 1476, 1476, 40789, 969},
                                   153614},
                      // The dictionary rows and the last two follow the old pack count
                      // (bitmaps of 2 bytes for 12 packs) and the old header.
                      EstimateCase{"OldValuesForTheDictionaryRows",
                                   4,
                                   12,
                                   Header(40000, 7000, 36000),
                                   {17361, 17361, 17361, 17361, 35, 8192, 256, 6144, 384, 128, 352,
                                    2189, 2033, 2033, 32991, 1008},
                                   125189},
                      EstimateCase{"LargestAccepted",
                                   128,
                                   128,
                                   Header(65535, 65535, 65535),
                                   {555521, 555521, 555521, 555521, 1101, 262144, 8192, 196608,
                                    12288, 4096, 11264, 70034, 9906, 9906, 1045033, 1107},
                                   3853763}),
    testing::ByLabel());

struct CheckCase {
  const char* label;
  uint64_t free_bytes;  // of drive D, the one new data drive
  const char* error;    // the line ending the run, or null
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class CheckDiskSpaceTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckDiskSpaceTest, EstimatePlusMarginAgainstFreeSectors) {
  // 123,711 sectors estimated, 133,951 required.
  const CheckCase& c = GetParam();
  TestHost host;
  RunState run{host.platform()};
  run.npacks_new = 4;
  run.npacks_old = 4;
  // Both directories lie on D, whose free bytes must count once. Counted twice, the case that is
  // one sector short would pass.
  SetDataDirs(run, BACKUP_DB, {"D:\\NEW\\", "D:\\MORE\\"});
  host.platform().SetDriveFree('D', c.free_bytes);
  host.platform().SetDriveFree('C', 1ull << 40);  // the server directory's drive holds no data dir

  run.db_ghdr = Header(30000, 6144, 27000);
  auto end = EndingOf([&] { CheckDiskSpace(run); });
  // The estimate is printed before the comparison, so this line appears whether or not the run
  // ends. The error itself is in the ending's text, not in the output.
  EXPECT_EQ(host.platform().out(), "The num of sectors in DB is 123711\n");
  EXPECT_EQ(run.drive_free[1], c.free_bytes);  // measured for the placement of new files
  if (c.error == nullptr) {
    EXPECT_FALSE(end) << end->text;
    return;
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, c.error);
  EXPECT_EQ(end->status, 255);
}

// The limit is 123711 + 10240 = 133951 sectors, and an equal amount is enough. One byte beyond
// 133950 sectors counts as a whole sector and passes. Kbytes are sectors / 2 rounded down, so
// 133951 and 133950 both print as 66975 though one is too few, and 3 sectors print as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckDiskSpaceTest,
    ::testing::Values(
        CheckCase{"ExactlyEnough", 133951ull * 512, nullptr},
        CheckCase{"PartSectorCountsWhole", 133950ull * 512 + 1, nullptr},
        CheckCase{"OneSectorShort", 133950ull * 512,
                  "ERROR: Insufficient Diskspace: (required=66975 Kbytes, avail=66975 Kbytes)!\n"},
        CheckCase{"NothingFree", 0,
                  "ERROR: Insufficient Diskspace: (required=66975 Kbytes, avail=0 Kbytes)!\n"},
        CheckCase{"OddSectorsRoundDown", 3 * 512,
                  "ERROR: Insufficient Diskspace: (required=66975 Kbytes, avail=1 Kbytes)!\n"}),
    testing::ByLabel());

}  // namespace
}  // namespace bv
