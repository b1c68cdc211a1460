// What a run does to the disk, read from its log of calls: every file of
// the new database reaches the disk before config.np, the commit record,
// is created; config.np and its directory reach it before the run reports
// success; and the old database is only ever read, its files opened for
// reading and never changed in content or time, whatever the run's outcome.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "bv/db.h"
#include "tests/reliability_support.h"
#include "tests/support/cases.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

using testing::Fault;
using testing::FaultOp;
using testing::FileEvent;
using testing::Fingerprint;
using testing::RunOutcome;
using testing::TestHost;
using testing::WrappedRingRecipe;

constexpr const char* kNewServer = "C:\\NEWSRV\\";
constexpr const char* kNewConfig = "C:\\NEWSRV\\config.np";
const std::vector<std::string> kArgs = {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "5"};

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
std::string DirectoryOf(const std::string& path) {
  return path.substr(0, path.find_last_of('\\') + 1);
}

// An old database over two data directories, converted into two new data
// directories: drive E holds the first new files only, F the rest, so that
// both directories receive files (and the list data.dir) and must be
// flushed.
class DiskOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::SampleRecipe recipe = WrappedRingRecipe();
    recipe.data_dirs = {"D:\\DB", "D:\\DB2"};
    sample::MakeSampleDb(host_.platform(), recipe);
    host_.MakeDir("C:\\NEWSRV");
    host_.WriteText("E:\\NEWDB\\data.dir", "F:\\NEWDB2\r\n");
    host_.MakeDir("F:\\NEWDB2");
    host_.platform().SetDriveFree('E', 3ull << 20);
    host_.platform().SetDriveFree('F', 1ull << 40);
    old_dirs_ = {host_.HostPath("D:\\"), host_.HostPath("C:\\SRV")};
    old_print_ = Fingerprint::Of(old_dirs_);
  }

  // Index of the first event matching, from start on; -1 when none.
  int Find(FileEvent::Kind kind, const std::string& path, int start = 0) {
    const std::vector<FileEvent>& ev = host_.platform().events();
    for (size_t i = static_cast<size_t>(start); i < ev.size(); ++i) {
      if (ev[i].kind == kind && ev[i].path == path) return static_cast<int>(i);
    }
    return -1;
  }
  int FindLast(FileEvent::Kind kind, const std::string& path) {
    const std::vector<FileEvent>& ev = host_.platform().events();
    for (size_t i = ev.size(); i-- > 0;) {
      if (ev[i].kind == kind && ev[i].path == path) return static_cast<int>(i);
    }
    return -1;
  }

  // True for a path of the old database or of the old server directory.
  static bool IsOld(const std::string& path) {
    return StartsWith(path, "D:\\") || StartsWith(path, "C:\\SRV\\") ||
           path.find('\\') == std::string::npos || StartsWith(path, ".\\");
  }

  testing::MemoryHosts memory_;
  TestHost host_;
  std::vector<std::string> old_dirs_;
  Fingerprint old_print_;
};

TEST_F(DiskOrder, EveryNewFileIsFlushedBeforeTheCommitRecordIsCreated) {
  RunOutcome r = testing::RunProgram(host_, kArgs);
  ASSERT_EQ(0, r.status) << r.out;
  ASSERT_NE(std::string::npos, r.out.find("----  Creating F:\\NEWDB2\\"));
  const std::vector<FileEvent>& ev = host_.platform().events();
  const int commit = Find(FileEvent::kCreate, kNewConfig);
  ASSERT_GE(commit, 0);

  // Every file the run made, the list and the reservation files included.
  std::set<std::string> made, dirs;
  for (int i = 0; i < commit; ++i) {
    if (ev[i].kind != FileEvent::kCreate) continue;
    made.insert(ev[i].path);
    dirs.insert(DirectoryOf(ev[i].path));
  }
  EXPECT_EQ(NUM_DB_FILES + 6u + 1u, made.size());
  EXPECT_EQ((std::set<std::string>{kNewServer, "E:\\NEWDB\\", "F:\\NEWDB2\\"}), dirs);
  for (const std::string& path : made) {
    // Flushed after its last write and its close, and before the commit.
    const int last_write = FindLast(FileEvent::kWrite, path);
    const int closed = Find(FileEvent::kClose, path, last_write < 0 ? 0 : last_write);
    const int flushed = Find(FileEvent::kSync, path, closed < 0 ? 0 : closed);
    ASSERT_GE(last_write, 0) << path;
    EXPECT_GE(closed, 0) << path;
    EXPECT_GE(flushed, 0) << path << " never flushed after its last write";
    EXPECT_LT(flushed, commit) << path << " flushed after the commit record";
    if (flushed >= 0) {
      EXPECT_EQ(0, ev[flushed].result) << path;
    }
  }
  // Each directory, after the last file created in it, before the commit.
  for (const std::string& dir : dirs) {
    int last_create = -1;
    for (int i = 0; i < commit; ++i) {
      if (ev[i].kind == FileEvent::kCreate && DirectoryOf(ev[i].path) == dir) last_create = i;
    }
    const int flushed = Find(FileEvent::kSync, dir, last_create);
    EXPECT_GE(flushed, 0) << dir << " never flushed after its last new file";
    EXPECT_LT(flushed, commit) << dir;
  }
  // Nothing of the new database is written after the commit.
  for (size_t i = static_cast<size_t>(commit); i < ev.size(); ++i) {
    if (ev[i].kind == FileEvent::kWrite || ev[i].kind == FileEvent::kAllocate ||
        ev[i].kind == FileEvent::kCreate) {
      EXPECT_EQ(kNewConfig, ev[i].path) << "after the commit record";
    }
  }
}

TEST_F(DiskOrder, TheCommitRecordAndItsDirectoryAreFlushedBeforeSuccess) {
  RunOutcome r = testing::RunProgram(host_, kArgs);
  ASSERT_EQ(0, r.status) << r.out;
  const int create = Find(FileEvent::kCreate, kNewConfig);
  const int write = Find(FileEvent::kWrite, kNewConfig, create);
  const int flushed = Find(FileEvent::kSync, kNewConfig, write);
  const int dir_flushed = Find(FileEvent::kSync, kNewServer, flushed);
  ASSERT_GE(create, 0);
  ASSERT_GT(write, create);
  ASSERT_GT(flushed, write) << "config.np not flushed after it was written";
  ASSERT_GT(dir_flushed, flushed) << "the server directory not flushed after config.np";
  EXPECT_EQ(3, host_.platform().events()[static_cast<size_t>(write)].result);
  EXPECT_EQ(0, host_.platform().events()[static_cast<size_t>(flushed)].result);
  EXPECT_EQ(0, host_.platform().events()[static_cast<size_t>(dir_flushed)].result);
  // The reserve goes only after the commit record is safe.
  EXPECT_GT(Find(FileEvent::kRemove, std::string(kNewServer) + "dummy.db"), dir_flushed);
  EXPECT_EQ((std::vector<uint8_t>{7, 5, 0}), host_.ReadFile(kNewConfig));
}

// The erase of the new data directories is written out before the space
// check measures them, so that the blocks it freed are counted free, and
// before anything new is put there. Only the directories that held files
// are written out: an empty one gives nothing back.
struct ErasedCase {
  const char* label;
  std::vector<std::string> files;  // besides E:\NEWDB\data.dir
  std::string flushed;             // the directories written out
};
void PrintTo(const ErasedCase& c, std::ostream* os) { *os << c.label; }

class ErasedFlush : public DiskOrder, public ::testing::WithParamInterface<ErasedCase> {};

TEST_P(ErasedFlush, TheErasedDirectoriesFilesystemsAreFlushedBeforeTheSpaceCheck) {
  for (const std::string& f : GetParam().files) host_.WriteFile(f, std::vector<uint8_t>(4096, 1));
  RunOutcome r = testing::RunProgram(host_, kArgs);
  ASSERT_EQ(0, r.status) << r.out;
  const int erased_first = Find(FileEvent::kErase, "E:\\NEWDB\\");
  const int erased_last = Find(FileEvent::kErase, "F:\\NEWDB2\\");
  ASSERT_GE(erased_first, 0);
  ASSERT_GT(erased_last, erased_first);
  const int flushed = Find(FileEvent::kSyncFilesystems, GetParam().flushed, erased_last);
  ASSERT_GT(flushed, erased_last) << "the erase was not written out";
  EXPECT_LT(flushed, Find(FileEvent::kCreate, "E:\\NEWDB\\data.dir"));
  int flushes = 0;
  for (const FileEvent& e : host_.platform().events())
    flushes += e.kind == FileEvent::kSyncFilesystems;
  EXPECT_EQ(2, flushes) << "one after the erase, one before the new files are flushed";
}

INSTANTIATE_TEST_SUITE_P(
    Directories, ErasedFlush,
    ::testing::Values(ErasedCase{"BothHeldFiles",
                                 {"E:\\NEWDB\\np9", "F:\\NEWDB2\\np8"},
                                 "E:\\NEWDB\\ F:\\NEWDB2\\"},
                      ErasedCase{"TheSecondWasEmpty", {"E:\\NEWDB\\np9"}, "E:\\NEWDB\\"},
                      // data.dir alone is removed (and put back after).
                      ErasedCase{"TheListAlone", {}, "E:\\NEWDB\\"}),
    [](const ::testing::TestParamInfo<ErasedCase>& p) { return std::string(p.param.label); });

TEST_F(DiskOrder, AFlushThatFailsStopsTheRunBeforeTheCommitRecord) {
  host_.platform().Arm({FaultOp::kSync, "F:\\NEWDB2\\", 0, false, false});
  RunOutcome r = testing::RunProgram(host_, kArgs);
  EXPECT_EQ(255, r.status);
  std::optional<testing::FatalLine> fatal = testing::ParseFatal(r.last);
  ASSERT_TRUE(fatal) << r.out;
  EXPECT_TRUE(StartsWith(fatal->message, "Cannot flush F:\\NEWDB2\\")) << r.last;
  EXPECT_EQ(-1, Find(FileEvent::kCreate, kNewConfig));
  EXPECT_FALSE(host_.Exists(kNewConfig));
}

// The old database is only read: its files, its list and the settings
// file are opened for reading; the configuration record is opened for
// update (a database whose record cannot be rewritten is refused) but
// never written. Nothing old is created, written, allocated, flushed or
// removed.
TEST_F(DiskOrder, OldFilesAreOpenedForReadingOnly) {
  RunOutcome r = testing::RunProgram(host_, kArgs);
  ASSERT_EQ(0, r.status) << r.out;
  std::set<std::string> opened;
  for (const FileEvent& e : host_.platform().events()) {
    if (!IsOld(e.path)) continue;
    switch (e.kind) {
      case FileEvent::kOpen:
        opened.insert(e.path);
        if (e.path == "config.np") {
          EXPECT_EQ(OpenMode::kReadWrite, e.mode);
        } else {
          EXPECT_EQ(OpenMode::kRead, e.mode) << e.path;
        }
        break;
      case FileEvent::kRead:
      case FileEvent::kClose:
        break;
      default:
        ADD_FAILURE() << "old file touched: kind " << e.kind << " " << e.path;
    }
  }
  // Every file but the dictionary copy of the other parity (glob0.dic, as
  // the current pack is odd), the list, the settings file and the record.
  EXPECT_EQ(NUM_DB_FILES - 1u + 3u, opened.size());
  EXPECT_EQ(0u, opened.count("D:\\DB2\\glob0.dic") + opened.count("D:\\DB\\glob0.dic"));
  EXPECT_TRUE(old_print_ == Fingerprint::Of(old_dirs_))
      << Fingerprint::Of(old_dirs_).DifferencesFrom(old_print_);
}

struct Outcome {
  const char* name;
  std::optional<Fault> fault;
  int status;
};
using bv::testing::PrintTo;

class OldDatabaseUntouched : public DiskOrder, public ::testing::WithParamInterface<Outcome> {};

TEST_P(OldDatabaseUntouched, NoOldFileChangesInContentOrTime) {
  const Outcome& o = GetParam();
  if (o.fault) host_.platform().Arm(*o.fault);
  RunOutcome r = testing::RunProgram(host_, kArgs);
  EXPECT_EQ(o.status, r.status) << r.out;
  Fingerprint now = Fingerprint::Of(old_dirs_);
  EXPECT_TRUE(old_print_ == now) << now.DifferencesFrom(old_print_);
  if (o.status != 0) {
    EXPECT_FALSE(host_.Exists(kNewConfig));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OldDatabaseUntouched,
    ::testing::Values(
        Outcome{"Success", std::nullopt, 0},
        Outcome{"FailsReadingTheDictionary", Fault{FaultOp::kRead, "glob1.dic", 3, false, false},
                255},
        Outcome{"FailsWritingAPackFile", Fault{FaultOp::kWrite, "np2", 40, false, true}, 255},
        Outcome{"FailsCopyingTheLastSet", Fault{FaultOp::kRead, "subj.idx", 3, false, false}, 255},
        Outcome{"FailsAtTheCommit", Fault{FaultOp::kSync, kNewConfig, 0, false, false}, 255},
        Outcome{"FailsLeavingTheReserve", Fault{FaultOp::kRemove, "dummy.db", 0, false, false}, 0}),
    testing::ByLabel());

}  // namespace
}  // namespace bv
