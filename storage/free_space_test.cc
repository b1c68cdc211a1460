/*
 * Runs the reservation-file and free-space code against a TestHost, whose platform records its
 * calls and can be armed to fail or given a fixed amount of free space. The reservation tests
 * share one fixture: they set run.npacks_new, call ReserveAllFiles, then check both the bytes left
 * on disk and the calls that made them. A run that must end is wrapped in EndingOf, so that its
 * text and status can be compared. The tests look for the files under their bare names, so they
 * cover a new server directory and not a conversion in place. FputByte, DriveIndexOf and
 * GetFreeSectors are tested apart from that fixture.
 */
#include "storage/free_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bv/db.h"
#include "config/stream.h"
#include "storage/new_files.h"
#include "storage/storage_test_util.h"

namespace bv {
namespace {

using testing::EndingOf;
using testing::FatalLine;
using testing::FaultOp;
using testing::SetDataDirs;
using testing::TestHost;

// The final backslash is needed: ReserveFile appends the file name to srvdir with no separator of
// its own.
constexpr const char* kSrv = "C:\\NEWSRV\\";

class ReservationTest : public ::testing::Test {
 protected:
  ReservationTest() {
    host_.MakeDir(kSrv);
    run.srvdir = kSrv;
    run.srvdir_len = static_cast<uint16_t>(run.srvdir.size());
  }

  // A reservation file made at size: size + 1 bytes, zero up to the end
  // marker 4, its whole length allocated.
  void ExpectReserved(const std::string& name, uint32_t size) {
    SCOPED_TRACE(name);
    const std::string path = std::string(kSrv) + name;
    // Stops this helper, though not the calling test, on a wrong length; past it the file has at
    // least the marker byte, so back() and pop_back() are valid.
    ASSERT_EQ(host_.FileSize(path), static_cast<int64_t>(size) + 1);
    std::vector<uint8_t> bytes = host_.ReadFile(path);
    EXPECT_EQ(bytes.back(), 4);
    bytes.pop_back();
    // With the marker popped, size bytes remain, so a count of size zeros means that no other byte
    // is among them.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(size));
    // The space after the path ends the match there, so a longer path with the same beginning is
    // not counted. A single allocation is expected, covering the marker too: 5,242,881 bytes for
    // dummy.db.
    std::vector<std::string> allocs = host_.platform().CallsStartingWith("allocate " + path + " ");
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0], "allocate " + path + " " + std::to_string(size + 1));
  }

  // Must stay declared before run, which is built from its platform: members are initialised in
  // the order of their declaration.
  TestHost host_;
  RunState run{host_.platform()};
};

struct ReservationCase {
  uint16_t npacks;
  uint32_t query_bms;  // query0.bms and query1.bms
  uint32_t cview_bms;  // cview0.bms and cview1.bms
};
// GoogleTest finds this by its name and prints a failing case with it; without it the parameter
// would show as raw bytes.
void PrintTo(const ReservationCase& c, std::ostream* os) { *os << "P" << c.npacks; }

class ReserveAllFilesTest : public ReservationTest,
                            public ::testing::WithParamInterface<ReservationCase> {};

TEST_P(ReserveAllFilesTest, MakesTheSixFilesInOrderAtTheirSizes) {
  const ReservationCase c = GetParam();
  run.npacks_new = c.npacks;
  ReserveAllFiles(run);

  // Literal sizes, not taken from ReservationFiles, so that a change in the file table shows up
  // here. Only the bms files vary with the pack count: at 5 packs query0.bms is 5 x 524,288 =
  // 2,621,440, while cview0.bms is (5 / 2) x 1,048,576 = 2,097,152.
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"dummy.db", 5242880}, {"query0.bms", c.query_bms}, {"query1.bms", c.query_bms},
      {"query.dat", 794624}, {"cview0.bms", c.cview_bms}, {"cview1.bms", c.cview_bms},
  };
  std::vector<std::string> creates;
  for (const auto& [name, size] : expected) {
    ExpectReserved(name, size);
    creates.push_back(std::string("create ") + kSrv + name);
  }
  // Compares the complete list of creations, so an extra file or another order fails as well as a
  // missing one.
  EXPECT_EQ(host_.platform().CallsStartingWith("create "), creates);
  EXPECT_EQ(host_.platform().out(), "");
}

INSTANTIATE_TEST_SUITE_P(PackCounts, ReserveAllFilesTest,
                         ::testing::Values(ReservationCase{4, 2097152, 2097152},
                                           // an odd count loses its half in the cview files
                                           ReservationCase{5, 2621440, 2097152},
                                           ReservationCase{128, 67108864, 67108864}),
                         [](const auto& case_info) {
                           return "P" + std::to_string(case_info.param.npacks);
                         });

TEST_F(ReservationTest, AnExistingFileIsTruncatedAndMadeAgain) {
  // Longer than the new size and full of other bytes.
  host_.WriteFile(std::string(kSrv) + "query0.bms", std::vector<uint8_t>(3000000, 0xAB));
  // The opposite case: shorter than the new size. In both files a 0xAB byte left over would spoil
  // the zero count in ExpectReserved.
  host_.WriteFile(std::string(kSrv) + "cview1.bms", std::vector<uint8_t>(10, 0xAB));
  run.npacks_new = 4;
  ReserveAllFiles(run);
  ExpectReserved("query0.bms", 2097152);
  ExpectReserved("cview1.bms", 2097152);
}

TEST_F(ReservationTest, ReservationFilesAreFlushedBeforeTheCommit) {
  run.npacks_new = 4;
  ReserveAllFiles(run);
  // ReserveFile hands each path to RememberNewFile as soon as the file is open; a file that was
  // not remembered would have no sync call here.
  FlushNewFiles(run);
  std::vector<std::string> syncs = host_.platform().CallsStartingWith("sync ");
  for (const char* name :
       {"dummy.db", "query0.bms", "query1.bms", "query.dat", "cview0.bms", "cview1.bms"}) {
    EXPECT_NE(std::find(syncs.begin(), syncs.end(), std::string("sync ") + kSrv + name),
              syncs.end())
        << name;
  }
  // The directory is synced as well as the files, since syncing a file does not by itself make its
  // directory entry durable.
  EXPECT_NE(std::find(syncs.begin(), syncs.end(), std::string("sync ") + kSrv), syncs.end());
}

TEST_F(ReservationTest, MissingServerDirectoryNamesTheBareFile) {
  run.srvdir = "C:\\NOSUCH\\";
  db_errno = -21;  // left as it is by these steps
  run.npacks_new = 4;
  auto end = EndingOf([&] { ReserveAllFiles(run); });
  ASSERT_TRUE(end);
  // The message carries the name passed to ReserveFile, not the full path that failed to open.
  EXPECT_EQ(end->text, FatalLine(-21, "Cannot Create dummy.db").Text());
  EXPECT_EQ(end->status, 255);
}

struct ShortDiskCase {
  const char* label;
  FaultOp op;  // the operation that fails on query1.bms
};
void PrintTo(const ShortDiskCase& c, std::ostream* os) { *os << c.label; }

class ReservationShortDiskTest : public ReservationTest,
                                 public ::testing::WithParamInterface<ShortDiskCase> {};

TEST_P(ReservationShortDiskTest, StopsWithInsufficientDiskSpaceAndKeepsEarlierFiles) {
  // query1.bms is the third of the six, so two files are complete before the fault and query.dat,
  // the fourth, is never begun.
  host_.platform().Arm({GetParam().op, "query1.bms", 0, false, false});
  run.npacks_new = 4;
  auto end = EndingOf([&] { ReserveAllFiles(run); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, FatalLine(0, "Insufficient Disk Space").Text());
  EXPECT_EQ(end->status, 255);
  // ReserveAllFiles undoes nothing when it ends the run: the files finished earlier keep their
  // full length and marker.
  ExpectReserved("dummy.db", 5242880);
  ExpectReserved("query0.bms", 2097152);
  EXPECT_FALSE(host_.Exists(std::string(kSrv) + "query.dat"));
}

// One case for each stage of ReserveFile: the allocation itself, and the marker written after an
// allocation that succeeded. Both end with the same message.
INSTANTIATE_TEST_SUITE_P(Faults, ReservationShortDiskTest,
                         ::testing::Values(ShortDiskCase{"AllocationFails", FaultOp::kAllocate},
                                           ShortDiskCase{"MarkerWriteFails", FaultOp::kWrite}),
                         testing::ByLabel());

TEST_F(ReservationTest, DriveTooSmallForTheNextFileStopsThere) {
  // Room for dummy.db and query0.bms, 100 bytes short of query1.bms.
  host_.platform().SetDriveFree('C', 5242881 + 2097153 + 2097153 - 100);
  run.npacks_new = 4;
  auto end = EndingOf([&] { ReserveAllFiles(run); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, FatalLine(0, "Insufficient Disk Space").Text());
  ExpectReserved("query0.bms", 2097152);
}

TEST_F(ReservationTest, ReleaseReserveDeletesDummyDbOnly) {
  run.npacks_new = 4;
  ReserveAllFiles(run);
  ReleaseReserve(run);
  EXPECT_FALSE(host_.Exists(std::string(kSrv) + "dummy.db"));
  for (const char* name : {"query0.bms", "query1.bms", "query.dat", "cview0.bms", "cview1.bms"})
    EXPECT_TRUE(host_.Exists(std::string(kSrv) + name)) << name;
  ReleaseReserve(run);  // already gone: not an error
}

TEST(FputByteTest, ReturnsTheByteOrMinusOne) {
  TestHost host;
  Stream s = OpenStream(host.platform(), "C:\\f", OpenMode::kCreate);
  ASSERT_TRUE(s);
  s.Seek(5);
  // 0xFF is the byte that a signed char would turn into -1, the failure value; FputByte returns it
  // from a uint8_t, so it comes back as 255. The seek to 5 on an empty file leaves the five zeros
  // read back below.
  EXPECT_EQ(FputByte(0xFF, s), 0xFF);
  EXPECT_EQ(s.Tell(), 6u);
  EXPECT_EQ(FputByte(4, s), 4);
  s.Close();
  EXPECT_EQ(host.ReadFile("C:\\f"), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0xFF, 4}));

  Stream r =
      OpenStream(host.platform(), "C:\\f", OpenMode::kRead);  // writing to a read-only handle fails
  EXPECT_EQ(FputByte(4, r), -1);
}

TEST(DriveIndexOfTest, LettersCToYOnly) {
  // Covers both ends of the range (C gives 0, Y gives 22), lower case, the letters just outside
  // it, prefixes too short to hold a colon, a second character that is no colon, and a digit
  // before the colon.
  const std::vector<std::pair<std::string, int>> cases = {
      {"C:\\DATA\\", 0}, {"c:\\data\\", 0}, {"D:\\", 1},       {"y:\\X\\", 22},
      {"Z:\\X\\", -1},   {"A:\\X\\", -1},   {"B:\\X\\", -1},   {"DATA\\", -1},
      {"D", -1},         {"", -1},          {"\\\\srv\\", -1}, {"1:\\X\\", -1},
  };
  for (const auto& [prefix, index] : cases) EXPECT_EQ(DriveIndexOf(prefix), index) << prefix;
}

struct FreeSectorsCase {
  const char* label;
  std::vector<std::string> dirs;
  // May list drives that no directory in dirs uses, such as E in the first case; their space must
  // not be counted.
  std::vector<std::pair<char, uint64_t>> free;  // replaced free space per drive
  uint64_t sectors;
  std::vector<std::pair<int, uint64_t>> entries;  // expected drive_free entries
};
void PrintTo(const FreeSectorsCase& c, std::ostream* os) { *os << c.label; }

class GetFreeSectorsTest : public ::testing::TestWithParam<FreeSectorsCase> {};

TEST_P(GetFreeSectorsTest, SumsEachDriveOnceRoundedOnItsOwn) {
  const FreeSectorsCase& c = GetParam();
  TestHost host;
  RunState run{host.platform()};
  for (const auto& [letter, bytes] : c.free) host.platform().SetDriveFree(letter, bytes);
  run.drive_free.fill(777777);  // stale entries of drives not measured are cleared
  SetDataDirs(run, BACKUP_DB, c.dirs);
  SetDataDirs(run, MAIN_DB, {"E:\\OLD\\"});  // another slot's directories do not count

  EXPECT_EQ(GetFreeSectors(run, BACKUP_DB), c.sectors);
  // Starts as all zeros, so a drive the case does not list must have been cleared from 777777 to
  // 0.
  std::array<uint64_t, NUM_DRIVES> expected{};
  for (const auto& [index, bytes] : c.entries) expected[index] = bytes;
  EXPECT_EQ(run.drive_free, expected);
}

// A sector is 512 bytes and a part of one counts as a whole: 1,025 bytes give 3. LargeDrive gives
// 9,765,625,000 sectors, more than 32 bits hold, so the sum must stay 64-bit. In the last case Z
// and B have a megabyte free each, yet only D's one sector counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetFreeSectorsTest,
    ::testing::Values(
        FreeSectorsCase{"OneByteIsOneSector", {"D:\\NEW\\"}, {{'D', 1}, {'E', 5000}}, 1, {{1, 1}}},
        FreeSectorsCase{"HundredBytesAreOneSector", {"D:\\NEW\\"}, {{'D', 100}}, 1, {{1, 100}}},
        FreeSectorsCase{"ZeroBytesAreNoSector", {"D:\\NEW\\"}, {{'D', 0}}, 0, {}},
        FreeSectorsCase{"WholeSector", {"D:\\NEW\\"}, {{'D', 1024}}, 2, {{1, 1024}}},
        FreeSectorsCase{"SectorAndOneByte", {"D:\\NEW\\"}, {{'D', 1025}}, 3, {{1, 1025}}},
        FreeSectorsCase{"TwoDirectoriesOnOneDriveCountOnce",
                        {"D:\\NEW\\", "d:\\MORE\\"},
                        {{'D', 10 * 512}},
                        10,
                        {{1, 10 * 512}}},
        // 1 + 1 bytes would be one sector if the drives were summed first.
        FreeSectorsCase{"EachDriveRoundedOnItsOwn",
                        {"D:\\NEW\\", "F:\\NEW\\"},
                        {{'D', 1}, {'F', 1}},
                        2,
                        {{1, 1}, {3, 1}}},
        FreeSectorsCase{"LargeDrive",
                        {"F:\\NEW\\"},
                        {{'F', 5000000000000ull}},
                        9765625000ull,
                        {{3, 5000000000000ull}}},
        FreeSectorsCase{"DirectoriesOffTheDrivesAddNothing",
                        {"Z:\\NEW\\", "NEW\\", "D:\\NEW\\", "B:\\X\\"},
                        {{'D', 512}, {'Z', 1 << 20}, {'B', 1 << 20}},
                        1,
                        {{1, 512}}}),
    testing::ByLabel());

}  // namespace
}  // namespace bv
