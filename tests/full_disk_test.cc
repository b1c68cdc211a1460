// Real full disks: a small tmpfs mounted as the new data drive (or the new
// server directory's drive). The space check refuses a database that does
// not fit; a drive that another file fills after the check ends the run
// with the line of the step that meets it. Mounting needs root (CI runs as
// root); elsewhere the tests are skipped with a message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/reliability_support.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using testing::Ext2Mount;
using testing::Fingerprint;
using testing::RunOutcome;
using testing::TestHost;
using testing::TmpfsMount;

class FullDisk : public ::testing::Test {
 protected:
  // Makes the old database and mounts a tmpfs of mib MiB as drive G.
  // Returns false (the test is then skipped) when the tmpfs cannot be
  // mounted.
  bool Mount(uint64_t mib) {
    sample::SampleRecipe recipe;
    recipe.npacks = 4;
    sample::MakeSampleDb(host_.platform(), recipe);
    host_.MakeDir("E:\\NEWSRV");
    mount_ = std::make_unique<TmpfsMount>(host_.root() + "/g", mib);
    if (!mount_->mounted()) return false;
    host_.SetEnv("BRISVANE_DRIVE_G", mount_->dir());
    host_.MakeDir("G:\\NEWDB");
    old_dirs_ = {host_.HostPath("D:\\"), host_.HostPath("C:\\SRV")};
    old_print_ = Fingerprint::Of(old_dirs_);
    return true;
  }

  void ExpectNoCommitAndOldUntouched() {
    EXPECT_FALSE(host_.Exists("E:\\NEWSRV\\config.np"));
    EXPECT_FALSE(host_.Exists("G:\\NEWSRV\\config.np"));
    Fingerprint now = Fingerprint::Of(old_dirs_);
    EXPECT_TRUE(old_print_ == now) << now.DifferencesFrom(old_print_);
  }

  TestHost host_;
  // Declared after the host: unmounted before the host's folder goes.
  std::unique_ptr<TmpfsMount> mount_;
  std::vector<std::string> old_dirs_;
  Fingerprint old_print_;
};

#define MOUNT_OR_SKIP(mib)                                                          \
  if (!Mount(mib))                                                                  \
  GTEST_SKIP() << "cannot mount a tmpfs here (needs root and a kernel that allows " \
                  "it); the full-disk tests did not run"

// The four-pack sample needs 123,711 sectors, 133,951 with the margin:
// 66,975 KB, more than a 64 MiB drive holds.
TEST_F(FullDisk, TheSpaceCheckRefusesADatabaseThatDoesNotFit) {
  MOUNT_OR_SKIP(64);
  const uint64_t avail_kb = mount_->available() / 1024;
  RunOutcome r = testing::RunProgram(host_, {"bvdbconf", "E:\\NEWSRV", "G:\\NEWDB", "4"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("ERROR: Insufficient Diskspace: (required=66975 Kbytes, avail=" +
                std::to_string(avail_kb) + " Kbytes)!\n",
            r.last);
  EXPECT_NE(std::string::npos, r.out.find("The num of sectors in DB is 123711\n"));
  // Refused before the first new database file.
  EXPECT_EQ(std::string::npos, r.out.find("----  Creating"));
  EXPECT_TRUE(fs::is_empty(host_.HostPath("G:\\NEWDB")));
  ExpectNoCommitAndOldUntouched();
}

// The same database passes the check on a 96 MiB drive; then another file
// takes the space.
TEST_F(FullDisk, ADriveFilledBeforeAFileIsPlacedEndsWithInsufficientDiskspace) {
  MOUNT_OR_SKIP(96);
  // Once the first count-bitmap file is being made, another file leaves
  // 256 KB: enough for the three count-bitmap files, not for curperm.np.
  host_.platform().set_before_create([&](std::string_view path) {
    if (path == "G:\\NEWDB\\prfbms.knt") mount_->Fill(256 << 10);
  });
  RunOutcome r = testing::RunProgram(host_, {"bvdbconf", "E:\\NEWSRV", "G:\\NEWDB", "4"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("  ERROR(0): Insufficient Diskspace!\n", r.last) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("----  Creating G:\\NEWDB\\fldbms.knt\n"));
  EXPECT_EQ(std::string::npos, r.out.find("curperm.np"));
  ExpectNoCommitAndOldUntouched();
}

TEST_F(FullDisk, ADriveThatFillsBeforeAFileGetsItsLengthEndsWithInsufficientDiskSpace) {
  MOUNT_OR_SKIP(96);
  // prfinfo.dat is made empty: nothing is written to it before its length
  // is allocated, and by then the drive has no room left at all.
  host_.platform().set_before_create([&](std::string_view path) {
    if (path == "G:\\NEWDB\\prfinfo.dat") mount_->Fill(0);
  });
  RunOutcome r = testing::RunProgram(host_, {"bvdbconf", "E:\\NEWSRV", "G:\\NEWDB", "4"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("  ERROR(0): Insufficient Disk Space!\n", r.last) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("----  Creating G:\\NEWDB\\prfinfo.dat\n"));
  ExpectNoCommitAndOldUntouched();
}

TEST_F(FullDisk, ADriveThatFillsWhileAFileIsWrittenEndsWithItsConvertersLine) {
  MOUNT_OR_SKIP(96);
  // 1 MiB left for a pack file of 8,888,322 bytes: its offset map and
  // headlines fit, its story text does not.
  host_.platform().set_before_create([&](std::string_view path) {
    if (path == "G:\\NEWDB\\np0") mount_->Fill(1 << 20);
  });
  RunOutcome r = testing::RunProgram(host_, {"bvdbconf", "E:\\NEWSRV", "G:\\NEWDB", "4"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("  ERROR(-5): Failed at ConvertNp(0,0) <db_errno=-5>!\n", r.last) << r.out;
  ExpectNoCommitAndOldUntouched();
}

// The reservation files claim their space first: a new server directory
// on a drive without room for dummy.db stops the run there.
TEST_F(FullDisk, AServerDriveWithoutRoomForTheReserveEndsWithInsufficientDiskSpace) {
  MOUNT_OR_SKIP(4);
  host_.MakeDir("G:\\NEWSRV");
  RunOutcome r = testing::RunProgram(host_, {"bvdbconf", "G:\\NEWSRV", "E:\\NEWDB", "4"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("  ERROR(0): Insufficient Disk Space!\n", r.last) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("The num of sectors"));
  ExpectNoCommitAndOldUntouched();
}

// A filesystem that cannot reserve blocks without writing them (ext2): a
// new file is given its blocks by writing, where it reads zero, and keeps
// what was written; the conversion completes there.
TEST(NoFallocateDisk, AFileIsAllocatedByWritingAndAConversionCompletes) {
  TestHost host;
  Ext2Mount mount(host.root() + "/g", 160);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount an ext2 image here (needs root); not run";
  host.SetEnv("BRISVANE_DRIVE_G", mount.dir());
  host.MakeDir("G:\\NEWDB");
  host.MakeDir("G:\\NEWSRV");

  std::unique_ptr<File> f = host.platform().Open("G:\\NEWDB\\probe", OpenMode::kCreate).value;
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(3, f->WriteAt(5000, "abc", 3).value);
  ASSERT_EQ(0, f->Allocate(300001).error());
  EXPECT_EQ(300001, f->Size());
  f.reset();
  const std::string probe = mount.dir() + "/NEWDB/probe";
  std::ifstream in(probe, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expected(300001, '\0');
  expected.replace(5000, 3, "abc");
  EXPECT_TRUE(bytes == expected);
  struct stat st;
  ASSERT_EQ(0, ::stat(probe.c_str(), &st));
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 300001u) << "left sparse";
  host.RemoveFile("G:\\NEWDB\\probe");

  sample::SampleRecipe recipe;
  recipe.npacks = 4;
  sample::MakeSampleDb(host.platform(), recipe);
  const RunOutcome run = testing::RunProgram(host, {"bvdbconf", "G:\\NEWSRV", "G:\\NEWDB", "6"});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_TRUE(host.Exists("G:\\NEWSRV\\config.np"));
}

}  // namespace
}  // namespace bv
