/*
 * Runs the whole-request transfers, the chunked range copy and the life of a new database file
 * against a test host that offers drives, files and armed faults. Creation depends on state set
 * beforehand: the slot's data directories and the free bytes per drive in run.drive_free.
 * CreateNewFile hands back a stream and a drive index, and CloseNewFile takes both to finish the
 * file and measure that drive again; the flush tests come after that. Calls expected to end the
 * run go through EndingOf, whose result carries the final text and status and is empty when the
 * run goes on.
 */
#include "storage/new_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "config/stream.h"
#include "storage/free_space.h"
#include "storage/storage_test_util.h"

namespace bv {
namespace {

using testing::EndingOf;
using testing::FatalLine;
using testing::FaultOp;
using testing::PokeBytes;
using testing::SetDataDirs;
using testing::TestHost;

// Length of the buffer handed to CopyFileRange, and so of each full transfer. The expected read
// counts and the sizes of partly copied files are worked out from it.
constexpr uint32_t kChunk = 64512;

// A pattern that differs at every offset of a few chunks.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The i / 251 term keeps the chunks apart. i * 7 alone repeats after 256 bytes, and 64512 is 252
  // * 256, so chunks would be identical and a swapped one would go unnoticed. Across one chunk i /
  // 251 grows by 257 or 258, which shifts the byte by 1 or 2 modulo 256.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
  return v;
}

class TransferTest : public ::testing::Test {
 protected:
  TestHost host_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kChunk);
};

TEST_F(TransferTest, ItemTransfersAreWholeOrNothing) {
  host_.WriteFile("D:\\f", Pattern(100, 1));
  Stream s = OpenStream(host_.platform(), "D:\\f", OpenMode::kRead);
  uint8_t buf[100];

  // From offset 10 of a 100-byte file, 9 * 10 bytes end exactly at 100. The next request would
  // have to reach 110, and its result is 0 although nine of its ten items are there.
  s.Seek(10);
  EXPECT_EQ(FreadItems(buf, 9, 10, s), 10u);  // 90 bytes, exactly to the end
  EXPECT_EQ(s.Tell(), 100u);
  s.Seek(10);
  EXPECT_EQ(FreadItems(buf, 10, 10, s), 0u);  // one byte short: no partial count
  s.Seek(40);
  EXPECT_EQ(FreadItems(buf, 4, 0, s), 0u);  // nothing asked: nothing read
  EXPECT_EQ(s.Tell(), 40u);

  Stream w = OpenStream(host_.platform(), "D:\\g", OpenMode::kCreate);
  w.Seek(3);
  EXPECT_EQ(FwriteItems(buf, 2, 5, w), 5u);
  // The number in a fault says how many matching calls pass before it strikes, counted from the
  // arming: 0 hits the next write even though one to this file has already succeeded. A short
  // write and a failed one give the caller the same 0.
  host_.platform().Arm({FaultOp::kWrite, "D:\\g", 0, false, /*short*/ true});
  EXPECT_EQ(FwriteItems(buf, 2, 5, w), 0u);
  host_.platform().Arm({FaultOp::kWrite, "D:\\g", 0, false, false});
  EXPECT_EQ(FwriteItems(buf, 2, 5, w), 0u);
}

// A copy of len bytes from offset s of the source to offset t of the target. The expected reads
// are len / kChunk rounded up: 64512 + 5 bytes take 2, 7 bytes take 1.
struct CopyCase {
  const char* label;
  uint32_t s, t, len;
  int reads;  // read transfers (a zero remainder moves nothing)
};
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so it
// has to stay in the namespace of the struct. Without it a failure would show the raw bytes of the
// case.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

class CopyFileRangeTest : public TransferTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyFileRangeTest, CopiesTheRangeInChunks) {
  const CopyCase& c = GetParam();
  // Ten bytes follow the range in the source, so a copy that runs past len finds data there and
  // makes the target too long.
  const std::vector<uint8_t> src_bytes = Pattern(c.s + c.len + 10, 3);
  host_.WriteFile("D:\\src", src_bytes);
  Stream src = OpenStream(host_.platform(), "D:\\src", OpenMode::kRead);
  Stream dst = OpenStream(host_.platform(), "E:\\dst", OpenMode::kCreate);
  src.Seek(1);  // the previous positions do not matter
  dst.Seek(999999);

  const int reads_before = host_.platform().count(FaultOp::kRead);
  EXPECT_EQ(CopyFileRange(src, dst, c.s, c.t, c.len, buffer_), 0);
  EXPECT_EQ(host_.platform().count(FaultOp::kRead) - reads_before, c.reads);
  dst.Close();

  // The target starts empty and is written from t on, so the t bytes before the range read back as
  // zeros and the file ends at t + len. A write at the old position 999999 would break this
  // comparison.
  std::vector<uint8_t> expected(c.t, 0);
  expected.insert(expected.end(), src_bytes.begin() + c.s, src_bytes.begin() + c.s + c.len);
  EXPECT_EQ(host_.ReadFile("E:\\dst"), expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CopyFileRangeTest,
                         ::testing::Values(CopyCase{"ThreeChunksNoRemainder", 17, 5, 3 * kChunk, 3},
                                           CopyCase{"ChunkAndRemainder", 0, 100, kChunk + 5, 2},
                                           CopyCase{"RemainderOnly", 3, 0, 7, 1},
                                           CopyCase{"Nothing", 3, 0, 0, 0}),
                         testing::ByLabel());

TEST_F(TransferTest, ShortSourceIsMinusFourAfterTheWholeChunks) {
  // 96768 bytes, one chunk and a half, against 129024 asked for. The second read finds 32256 of
  // its 64512 bytes, and that half chunk is not written.
  host_.WriteFile("D:\\src", Pattern(kChunk + kChunk / 2, 5));
  Stream src = OpenStream(host_.platform(), "D:\\src", OpenMode::kRead);
  Stream dst = OpenStream(host_.platform(), "E:\\dst", OpenMode::kCreate);
  EXPECT_EQ(CopyFileRange(src, dst, 0, 0, 2 * kChunk, buffer_), -4);
  dst.Close();
  EXPECT_EQ(host_.FileSize("E:\\dst"), kChunk);  // the first chunk went through

  // The source stream is used again after the failed copy, which works because CopyFileRange goes
  // to s by itself. From offset 64512 the source has 32256 bytes left and 32257 are asked for, one
  // too many.
  Stream dst2 = OpenStream(host_.platform(), "E:\\dst2", OpenMode::kCreate);
  // A short remainder.
  EXPECT_EQ(CopyFileRange(src, dst2, kChunk, 0, kChunk / 2 + 1, buffer_), -4);
}

TEST_F(TransferTest, ReadErrorIsMinusFour) {
  host_.WriteFile("D:\\src", Pattern(3 * kChunk, 5));
  Stream src = OpenStream(host_.platform(), "D:\\src", OpenMode::kRead);
  Stream dst = OpenStream(host_.platform(), "E:\\dst", OpenMode::kCreate);
  // The first read passes and the second fails, so the error falls in the middle of the copy. The
  // result is the same -4 that a short source gives.
  host_.platform().Arm({FaultOp::kRead, "D:\\src", 1, false, false});
  EXPECT_EQ(CopyFileRange(src, dst, 0, 0, 3 * kChunk, buffer_), -4);
}

TEST_F(TransferTest, FailingWriteIsMinusFive) {
  host_.WriteFile("D:\\src", Pattern(3 * kChunk, 5));
  Stream src = OpenStream(host_.platform(), "D:\\src", OpenMode::kRead);
  for (bool short_write : {false, true}) {
    SCOPED_TRACE(short_write ? "short" : "failed");
    Stream dst = OpenStream(host_.platform(), "E:\\dst", OpenMode::kCreate);
    host_.platform().Arm({FaultOp::kWrite, "E:\\dst", 1, false, short_write});
    EXPECT_EQ(CopyFileRange(src, dst, 0, 0, 3 * kChunk, buffer_), -5);
    // Faults belong to the host, not to the stream, so they are cleared before the next round
    // opens the same path again.
    host_.platform().DisarmAll();
  }
  // The remainder's write fails as well.
  Stream dst = OpenStream(host_.platform(), "E:\\dst", OpenMode::kCreate);
  // Ten bytes are less than one chunk, so the first write to the target is already the
  // remainder's.
  host_.platform().Arm({FaultOp::kWrite, "E:\\dst", 0, false, false});
  EXPECT_EQ(CopyFileRange(src, dst, 0, 0, 10, buffer_), -5);
}

// New files in three directories on the drives D, E and F.
class NewFileTest : public ::testing::Test {
 protected:
  NewFileTest() {
    for (const char* dir : {"D:\\N1\\", "E:\\N2\\", "F:\\N3\\"}) host_.MakeDir(dir);
    SetDataDirs(run, BACKUP_DB, {"D:\\N1\\", "E:\\N2\\", "F:\\N3\\"});
  }

  // host_ has to be declared before run: members are built in declaration order, and run is made
  // from host_.platform().
  TestHost host_;
  RunState run{host_.platform()};
};

// The three sizes go to run.drive_free[1] to [3], the indexes of D, E and F. dir is the first
// directory whose drive passes the test, not the one with the most room.
struct PlacementCase {
  const char* label;
  uint64_t d, e, f;  // drive_free of D, E, F
  const char* dir;   // chosen directory, or null: no room
};
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.label; }

class PlacementTest : public NewFileTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementTest, FirstDirectoryWithMoreFreeBytesThanTheSize) {
  const PlacementCase& c = GetParam();
  constexpr uint32_t kSize = 131072;
  run.drive_free[1] = c.d;
  run.drive_free[2] = c.e;
  run.drive_free[3] = c.f;
  int drive = -1;
  auto end = EndingOf([&] { Stream s = CreateNewFile(run, BACKUP_DB, FID_TIME, kSize, &drive); });
  if (c.dir == nullptr) {
    ASSERT_TRUE(end);
    EXPECT_EQ(end->text, FatalLine(0, "Insufficient Diskspace").Text());
    EXPECT_EQ(end->status, 255);
    // The directory is chosen before anything is printed or created, so a run without room leaves
    // no "Creating" line and no file behind.
    EXPECT_EQ(host_.platform().out(), "");
    EXPECT_TRUE(host_.platform().CallsStartingWith("create ").empty());
    return;
  }
  ASSERT_FALSE(end) << end->text;
  const std::string path = std::string(c.dir) + "time.idx";
  EXPECT_EQ(host_.platform().out(), "----  Creating " + path + "\n");
  EXPECT_EQ(drive, DriveIndexOf(c.dir));
  EXPECT_EQ(host_.FileSize(path), 0);
}

// The comparison is strict because a finished file is one byte longer than its size: 131072 bytes
// take 131073 on disk. With 131072 free on D and 131073 on E, the file therefore goes to E.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    ::testing::Values(PlacementCase{"FirstHasRoom", 131073, 1 << 30, 1 << 30, "D:\\N1\\"},
                      PlacementCase{"EqualIsNotEnough", 131072, 131073, 0, "E:\\N2\\"},
                      PlacementCase{"FirstTooSmall", 100, 0, 131073, "F:\\N3\\"},
                      PlacementCase{"AllEqualToTheSize", 131072, 131072, 131072, nullptr},
                      PlacementCase{"NoDriveMeasured", 0, 0, 0, nullptr}),
    testing::ByLabel());

TEST_F(NewFileTest, NoDirectoryAtAllHasNoRoom) {
  SetDataDirs(run, BACKUP_DB, {});
  // Each drive has room here, so the run ends for want of a directory and not of space.
  run.drive_free.fill(1 << 30);
  int drive = -1;
  auto end = EndingOf([&] { CreateNewFile(run, BACKUP_DB, FID_TIME, 1, &drive); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, FatalLine(0, "Insufficient Diskspace").Text());
}

TEST_F(NewFileTest, DirectoryOffTheDrivesIsPassedOver) {
  // Z has no drive index, so its directory is skipped whatever the free space. D has room too but
  // is not among the directories, which leaves E, index 2.
  SetDataDirs(run, BACKUP_DB, {"Z:\\N0\\", "E:\\N2\\"});
  run.drive_free.fill(1 << 30);
  int drive = -1;
  Stream s = CreateNewFile(run, BACKUP_DB, FID_NP0 + 2, 10, &drive);
  EXPECT_EQ(host_.platform().out(), "----  Creating E:\\N2\\np2\n");
  EXPECT_EQ(drive, 2);
}

TEST_F(NewFileTest, FilesMoveOnWhenADriveFillsUp) {
  // D holds the first file; what is left after it is too little for the
  // second, which goes to E; the third fits on D again.
  host_.platform().SetDriveFree('D', 300000);
  host_.platform().SetDriveFree('E', 1 << 30);
  host_.platform().SetDriveFree('F', 1 << 30);
  GetFreeSectors(run, BACKUP_DB);

  // Each file takes size + 1 bytes. The first leaves D 300000 - 200001 = 99999, which is not more
  // than 100000, so the second goes to E. The third needs more than 99998, fits on D and leaves it
  // with exactly 0.
  const std::vector<std::pair<int, uint32_t>> files = {
      {FID_TIME, 200000}, {FID_NAME, 100000}, {FID_SUBJ, 99998}};
  for (const auto& [id, size] : files) {
    int drive = -1;
    Stream s = CreateNewFile(run, BACKUP_DB, id, size, &drive);
    CloseNewFile(run, s, size, drive);
  }
  EXPECT_EQ(host_.platform().out(),
            "----  Creating D:\\N1\\time.idx\n"
            "----  Creating E:\\N2\\name.idx\n"
            "----  Creating D:\\N1\\subj.idx\n");
  EXPECT_EQ(run.drive_free[1], 300000u - 200001 - 99999);  // measured again after each file
  EXPECT_EQ(run.drive_free[2], (1u << 30) - 100001);
}

TEST_F(NewFileTest, CloseGivesTheLengthAndKeepsWhatWasWritten) {
  host_.platform().SetDriveFree('D', 1000000);
  GetFreeSectors(run, BACKUP_DB);
  int drive = -1;
  Stream s = CreateNewFile(run, BACKUP_DB, FID_HEADER, 5000, &drive);
  s.Seek(100);
  ASSERT_EQ(FwriteItems("\x11\x22\x33", 1, 3, s), 3u);
  s.Seek(4999);
  ASSERT_EQ(FwriteItems("\x44", 1, 1, s), 1u);
  CloseNewFile(run, s, 5000, drive);

  // Offsets 0 to 4999 belong to the contents and the end marker, value 4, sits at offset 5000. The
  // byte written at 4999 shows that the marker does not overwrite the last one of the contents,
  // and the gaps read as zeros.
  std::vector<uint8_t> expected(5001, 0);
  expected[100] = 0x11;
  expected[101] = 0x22;
  expected[102] = 0x33;
  expected[4999] = 0x44;
  expected[5000] = 4;
  EXPECT_EQ(host_.ReadFile("D:\\N1\\header.np"), expected);
  EXPECT_EQ(host_.platform().CallsStartingWith("allocate "),
            std::vector<std::string>{"allocate D:\\N1\\header.np 5001"});
  EXPECT_EQ(run.drive_free[1], 1000000u - 5001);
}

struct CloseFaultCase {
  const char* label;
  FaultOp op;
};
void PrintTo(const CloseFaultCase& c, std::ostream* os) { *os << c.label; }

class CloseFaultTest : public NewFileTest, public ::testing::WithParamInterface<CloseFaultCase> {};

TEST_P(CloseFaultTest, InsufficientDiskSpaceLeavesTheFileWithoutItsMarker) {
  run.drive_free.fill(1 << 30);
  db_errno = -4;  // unchanged by these steps
  int drive = -1;
  Stream s = CreateNewFile(run, BACKUP_DB, FID_HEADER, 5000, &drive);
  // Nothing is written between creation and close, so the first write to header.np is the
  // marker's.
  host_.platform().Arm({GetParam().op, "header.np", 0, false, false});
  auto end = EndingOf([&] { CloseNewFile(run, s, 5000, drive); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, FatalLine(-4, "Insufficient Disk Space").Text());
  s.Close();
  std::vector<uint8_t> bytes = host_.ReadFile("D:\\N1\\header.np");
  // The size is compared first, so a file that never got its length is not indexed at 5000.
  EXPECT_TRUE(bytes.size() < 5001 || bytes[5000] != 4);
}

INSTANTIATE_TEST_SUITE_P(Faults, CloseFaultTest,
                         ::testing::Values(CloseFaultCase{"AllocationFails", FaultOp::kAllocate},
                                           CloseFaultCase{"MarkerWriteFails", FaultOp::kWrite}),
                         testing::ByLabel());

TEST_F(NewFileTest, CreationFailureIsCannotOpenFile) {
  run.drive_free.fill(1 << 30);
  host_.platform().Arm({FaultOp::kCreate, "time.idx", 0, false, false});
  int drive = -1;
  auto end = EndingOf([&] { CreateNewFile(run, BACKUP_DB, FID_TIME, 10, &drive); });
  ASSERT_TRUE(end);
  // The line is printed before the file is created, so it appears even when the creation fails.
  EXPECT_EQ(host_.platform().out(), "----  Creating D:\\N1\\time.idx\n");
  EXPECT_EQ(end->text, FatalLine(0, "Cannot Open File").Text());
}

// An old database in C:\OLD\ whose files are located.
class OldNewTest : public NewFileTest {
 protected:
  OldNewTest() {
    SetDataDirs(run, MAIN_DB, {"C:\\OLD\\"});
    run.drive_free.fill(1 << 30);
  }

  // Writes an old file and records its location: 0 is the index of C:\OLD\, the one directory of
  // MAIN_DB. OpenOldNew relies on that entry, as the NOT_FOUND case shows.
  void MakeOld(int id, const std::vector<uint8_t>& bytes) {
    host_.WriteFile("C:\\OLD\\" + DbFileName(id), bytes);
    run.fileloc[MAIN_DB][id] = 0;
  }
};

TEST_F(OldNewTest, OpensTheOldFileAndCreatesTheNewOne) {
  MakeOld(FID_PRFINFO, {1, 2, 3});
  run.drive_free[1] = 0;  // D is full: the new file goes to E
  Stream old_file, new_file;
  OpenOldNew(run, FID_PRFINFO, &old_file, &new_file, 4096);
  EXPECT_EQ(run.newest_drive, 2);
  EXPECT_EQ(host_.platform().out(), "----  Creating E:\\N2\\prfinfo.dat\n");
  uint8_t b[3];
  old_file.Seek(0);
  EXPECT_EQ(FreadItems(b, 1, 3, old_file), 3u);
  old_file.Close();
  CloseNewFile(run, new_file, 4096, run.newest_drive);
  EXPECT_EQ(host_.FileSize("E:\\N2\\prfinfo.dat"), 4097);
}

TEST_F(OldNewTest, OldPackFileToAnotherNewPackFile) {
  MakeOld(FID_NP0 + 1, {9});
  Stream old_file, new_file;
  // The old and new ids differ: np1 is read while np3 is created, and the placement and the
  // printed name follow the new id.
  OpenOldNewAs(run, FID_NP0 + 1, FID_NP0 + 3, &old_file, &new_file, 10);
  EXPECT_EQ(host_.platform().out(), "----  Creating D:\\N1\\np3\n");
  EXPECT_EQ(run.newest_drive, 1);
}

TEST_F(OldNewTest, OldFileThatWillNotOpenEndsBeforeAnyNewFile) {
  struct Case {
    int old_id;
    bool located;
    const char* message;
  };
  for (const Case& c : {Case{FID_HEADER, true, "Cannot Open header.np"},
                        Case{FID_HEADER, false, "Cannot Open header.np"},
                        Case{FID_NP0 + 2, true, "Cannot Open np2"}}) {
    SCOPED_TRACE(c.message);
    // The old file exists in each case, so the failure comes from the armed open or from the
    // missing location, not from an absent file.
    MakeOld(c.old_id, {1});
    if (c.located) {
      host_.platform().Arm({FaultOp::kOpen, "OLD\\" + DbFileName(c.old_id), 0, false, false});
    } else {
      run.fileloc[MAIN_DB][c.old_id] = NOT_FOUND;
    }
    // Reset in each round, so the -8 checked below was set by this call and not by the one before.
    db_errno = 0;
    Stream old_file, new_file;
    auto end = EndingOf([&] { OpenOldNew(run, c.old_id, &old_file, &new_file, 100); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->text, FatalLine(-8, c.message).Text());
    EXPECT_EQ(end->status, 255);
    EXPECT_EQ(db_errno, -8);
    EXPECT_EQ(host_.platform().out(), "");
    EXPECT_TRUE(host_.platform().CallsStartingWith("create ").empty());
    EXPECT_FALSE(host_.Exists("D:\\N1\\" + DbFileName(c.old_id)));
  }
}

TEST_F(OldNewTest, FlushReachesEveryNewFileAndItsDirectoryOnce) {
  for (int id : {FID_TIME, FID_NAME}) {
    int drive = -1;
    Stream s = CreateNewFile(run, BACKUP_DB, id, 10, &drive);
    CloseNewFile(run, s, 10, drive);
  }
  host_.platform().ClearOut();
  FlushNewFiles(run);
  // The filesystem as a whole first, once, then every file and directory.
  EXPECT_EQ(host_.platform().CallsStartingWith("sync"),
            (std::vector<std::string>{"syncfs D:\\N1\\", "sync D:\\N1\\time.idx",
                                      "sync D:\\N1\\name.idx", "sync D:\\N1\\"}));

  // FlushNewFiles takes the run as const and leaves its list as it was, so a second call visits
  // the same files and meets the fault on name.idx.
  host_.platform().Arm({FaultOp::kSync, "name.idx", 0, false, false});
  auto end = EndingOf([&] { FlushNewFiles(run); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, FatalLine(0, "Cannot flush D:\\N1\\name.idx").Text());
}

TEST_F(OldNewTest, AFileGoneBeforeTheFlushIsAFailure) {
  int drive = -1;
  Stream s = CreateNewFile(run, BACKUP_DB, FID_TIME, 10, &drive);
  CloseNewFile(run, s, 10, drive);
  // The path stays in run.new_files after the file is gone, and the run ends with the same line as
  // for a failed sync.
  host_.RemoveFile("D:\\N1\\time.idx");
  auto end = EndingOf([&] { FlushNewFiles(run); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, FatalLine(0, "Cannot flush D:\\N1\\time.idx").Text());
}

}  // namespace
}  // namespace bv
