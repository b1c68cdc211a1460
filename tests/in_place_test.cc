// Converting in place: the new server directory is the current directory
// (the old server directory), however it is spelled. Its config.np is then
// the old database's own record. It stays untouched until the new record is
// whole on the disk and replaces it in one step; a failed run leaves it
// byte for byte and time for time as it was, so that the old server still
// starts and the run can be repeated, failing at the same place.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "format/file_table.h"
#include "tests/reliability_support.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::FaultOp;
using testing::FileEvent;
using testing::Fingerprint;
using testing::RunOutcome;
using testing::TestHost;

using Bytes = std::vector<uint8_t>;
constexpr const char* kServer = "C:\\SRV\\";
constexpr const char* kConfig = "C:\\SRV\\config.np";
constexpr const char* kTemp = "C:\\SRV\\config.np.tmp";
const Bytes kOldRecord = {7, 4, 0};

std::vector<std::string> Args(const std::string& server) {
  return {"bvdbconf", server, "E:\\NEWDB", "5"};
}

// The names of the files of a host folder.
std::set<std::string> FilesIn(const std::string& host_dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(host_dir)) names.insert(e.path().filename().string());
  return names;
}

class InPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::MakeSampleDb(host_.platform(), testing::WrappedRingRecipe());
    host_.MakeDir("E:\\NEWDB");
    host_.MakeDir("C:\\NEWSRV");
    ASSERT_EQ(kOldRecord, host_.ReadFile(kConfig));
    server_files_ = FilesIn(host_.HostPath(kServer));
    old_data_ = Fingerprint::Of({host_.HostPath("D:\\")});
    record_time_ = SetRecordTimeInThePast();
  }

  // Dates the old record a day back, so that a record written again during
  // a run shows, however coarse the file system's clock.
  fs::file_time_type SetRecordTimeInThePast() {
    const std::string record = host_.HostPath(kConfig);
    fs::last_write_time(record, fs::last_write_time(record) - std::chrono::hours(24));
    return fs::last_write_time(record);
  }

  // The old record as it was: same bytes and same modification time.
  void ExpectOldRecordUntouched(const std::string& label) {
    EXPECT_EQ(kOldRecord, host_.ReadFile(kConfig)) << label;
    EXPECT_EQ(record_time_.time_since_epoch().count(),
              fs::last_write_time(host_.HostPath(kConfig)).time_since_epoch().count())
        << label;
  }

  testing::MemoryHosts memory_;
  TestHost host_;
  std::set<std::string> server_files_;
  Fingerprint old_data_;
  fs::file_time_type record_time_;
};

// The new server directory named as the current directory in other words:
// the same letters in another case, a second drive letter for the same
// host folder.
TEST_F(InPlace, ASuccessfulRunReplacesTheRecordAndLeavesTheFilesOfAnyOtherRun) {
  // The same conversion into another server directory, for its output.
  RunOutcome elsewhere = testing::RunProgram(host_, Args("C:\\NEWSRV"));
  ASSERT_EQ(0, elsewhere.status) << elsewhere.out;
  const std::set<std::string> made = FilesIn(host_.HostPath("C:\\NEWSRV"));
  host_.SetEnv("BRISVANE_DRIVE_G", host_.HostPath("C:\\"));

  for (const char* server : {"C:\\SRV", "c:\\srv", "G:\\SRV"}) {
    host_.WriteFile(kConfig, kOldRecord);
    for (const std::string& name : made) {
      if (name != "config.np") host_.RemoveFile(kServer + name);
    }
    std::set<std::string> had;
    for (const ReservationFile& f : ReservationFiles(5))
      if (host_.Exists(kServer + std::string(f.name))) had.insert(f.name);
    RunOutcome r = testing::RunProgram(host_, Args(server));
    ASSERT_EQ(0, r.status) << server << "\n" << r.out;

    std::string want = elsewhere.out;
    for (size_t at; (at = want.find("C:\\NEWSRV\\")) != std::string::npos;)
      want.replace(at, 10, std::string(server) + "\\");
    EXPECT_EQ(want, r.out) << server;
    EXPECT_EQ((Bytes{7, 5, 0}), host_.ReadFile(kConfig)) << server;
    std::set<std::string> files = server_files_;
    files.insert(made.begin(), made.end());
    EXPECT_EQ(files, FilesIn(host_.HostPath(kServer))) << server;

    // The old record is never removed or truncated: the new one is written
    // beside it and flushed, a journal naming every file of the commit is
    // flushed with the directory, each new file takes its place in one
    // exchange (a rename where the name held none), config.np last, and
    // the directory flush after that is the commit; the old files and the
    // journal go afterwards.
    const std::string dir = std::string(server) + "\\";
    for (const FileEvent& e : host_.platform().events()) {
      if (e.path == dir + "config.np" &&
          (e.kind == FileEvent::kCreate || e.kind == FileEvent::kRemove))
        ADD_FAILURE() << server << ": the old record created or removed, kind " << e.kind;
    }
    std::vector<std::string> want_calls = {
        "create " + dir + "config.np.tmp", "sync " + dir + "config.np.tmp",
        "create " + dir + "config.jnl", "sync " + dir + "config.jnl", "sync " + dir};
    std::vector<std::string> settle;
    for (const ReservationFile& f : ReservationFiles(5)) {
      const std::string name = dir + f.name;
      want_calls.push_back((had.count(f.name) ? "exchange " : "rename ") + name + ".tmp " + name);
      if (had.count(f.name)) settle.push_back("remove " + name + ".tmp");
      if (std::string(f.name) == "dummy.db") settle.push_back("remove " + name);
    }
    want_calls.push_back("exchange " + dir + "config.np.tmp " + dir + "config.np");
    want_calls.push_back("sync " + dir);
    want_calls.insert(want_calls.end(), settle.begin(), settle.end());
    want_calls.insert(want_calls.end(), {"remove " + dir + "config.np.tmp", "sync " + dir,
                                         "remove " + dir + "config.jnl", "sync " + dir,
                                         "remove " + dir + "dummy.db"});
    const std::vector<std::string> calls = host_.platform().calls();
    const int first = host_.platform().CallIndex("create " + dir + "config.np.tmp");
    ASSERT_GE(first, 0) << server;
    EXPECT_EQ(want_calls, std::vector<std::string>(calls.begin() + first, calls.end())) << server;
  }
  EXPECT_TRUE(old_data_ == Fingerprint::Of({host_.HostPath("D:\\")}))
      << Fingerprint::Of({host_.HostPath("D:\\")}).DifferencesFrom(old_data_);
}

struct Failure {
  const char* name;
  Fault fault;
  std::string last;  // the run's last line
};
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class InPlaceFailure : public InPlace, public ::testing::WithParamInterface<Failure> {};

TEST_P(InPlaceFailure, LeavesTheOldRecordAsItWasAndFailsAgainAtTheSamePlace) {
  const Failure& f = GetParam();
  std::string first_out;
  for (int run = 1; run <= 2; ++run) {
    const std::string label = std::string(f.name) + " run " + std::to_string(run);
    host_.platform().Arm(f.fault);
    RunOutcome r = testing::RunProgram(host_, Args("C:\\SRV"));
    EXPECT_EQ(255, r.status) << label << "\n" << r.out;
    EXPECT_EQ(f.last, r.last) << label;
    if (run == 1) first_out = r.out;
    EXPECT_EQ(first_out, r.out) << label;
    ExpectOldRecordUntouched(label);
    EXPECT_FALSE(host_.Exists(kTemp)) << label;
    EXPECT_TRUE(old_data_ == Fingerprint::Of({host_.HostPath("D:\\")})) << label;
  }
}

const char kCannotWrite8[] = "  ERROR(-8): cannot write new config file!\n";
const char kCannotWrite5[] = "  ERROR(-5): cannot write new config file!\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, InPlaceFailure,
    ::testing::Values(Failure{"WritingAPackFile",
                              Fault{FaultOp::kWrite, "np2", 40, false, true, false},
                              "  ERROR(-5): Failed at ConvertNp(2,2) <db_errno=-5>!\n"},
                      Failure{"CreatingTheNewRecord",
                              Fault{FaultOp::kCreate, kTemp, 0, false, false, true}, kCannotWrite8},
                      Failure{"WritingTheNewRecord",
                              Fault{FaultOp::kWrite, kTemp, 0, false, true, true}, kCannotWrite5},
                      Failure{"FlushingTheNewRecord",
                              Fault{FaultOp::kSync, kTemp, 0, false, false, true}, kCannotWrite5},
                      Failure{"ExchangingTheNewRecord",
                              Fault{FaultOp::kExchange, kTemp, 0, false, false, true},
                              kCannotWrite5}),
    [](const ::testing::TestParamInfo<Failure>& p) { return std::string(p.param.name); });

// The directory flush after the exchanges, the commit itself, fails: the
// new record may not survive a power cut, so the run fails and the old
// record goes back in its place the same way, every byte of it (also those
// after the 3 that are read) and its modification time.
TEST_F(InPlace, AFailedFlushOfTheDirectoryAfterTheExchangesPutsTheOldRecordBack) {
  RunOutcome clean = testing::RunProgram(host_, Args("C:\\SRV"));
  ASSERT_EQ(0, clean.status) << clean.out;
  int dir_syncs = 0;
  for (const std::string& call : host_.platform().calls()) dir_syncs += call == "sync C:\\SRV\\";
  // With the new files and the journal, the commit, then two as the old
  // files and the journal go.
  ASSERT_GE(dir_syncs, 4);

  const Bytes longer_record = {7, 4, 0, 0x5A, 0xA5};
  host_.WriteFile(kConfig, longer_record);
  const fs::file_time_type time = SetRecordTimeInThePast();
  host_.platform().ClearEvents();
  host_.platform().Arm({FaultOp::kSync, kServer, dir_syncs - 3, false, false, true});
  RunOutcome r = testing::RunProgram(host_, Args("C:\\SRV"));
  EXPECT_EQ(255, r.status) << r.out;
  EXPECT_EQ(kCannotWrite5, r.last);
  EXPECT_EQ(longer_record, host_.ReadFile(kConfig));
  EXPECT_EQ(time.time_since_epoch().count(),
            fs::last_write_time(host_.HostPath(kConfig)).time_since_epoch().count());
  EXPECT_FALSE(host_.Exists(kTemp));
}

// The same in-place command run a second time: the record now gives the
// new pack count while NPDIR still names the old data. The run ends before
// it changes anything, growing or shrinking: the first run's new database
// and the server directory stay as the first run left them.
TEST(InPlaceAgain, ARecordThatIsNotTheOldFilesIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* label;
    int old_packs;
    int new_packs;
  };
  const Case cases[] = {{"growing", 4, 9}, {"shrinking", 8, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::MemoryHosts memory;
    TestHost host;
    sample::SampleRecipe recipe = testing::WrappedRingRecipe();
    recipe.npacks = c.old_packs;
    sample::MakeSampleDb(host.platform(), recipe);
    host.MakeDir("E:\\NEWDB");
    const std::vector<std::string> args = {"bvdbconf", "C:\\SRV", "E:\\NEWDB",
                                           std::to_string(c.new_packs)};
    RunOutcome first = testing::RunProgram(host, args);
    ASSERT_EQ(0, first.status) << first.out;
    const std::vector<std::string> dirs = {host.HostPath("C:\\SRV"), host.HostPath("E:\\NEWDB"),
                                           host.HostPath("D:\\DB")};
    const Fingerprint before = Fingerprint::Of(dirs);

    RunOutcome again = testing::RunProgram(host, args);
    EXPECT_EQ(255, again.status);
    EXPECT_EQ("DB Configuration Program Started\n  ERROR(0): config.np gives " +
                  std::to_string(c.new_packs) + " packs, the old database holds " +
                  std::to_string(c.old_packs) + "!\n",
              again.out);
    const Fingerprint after = Fingerprint::Of(dirs);
    EXPECT_TRUE(before == after) << after.DifferencesFrom(before);
  }
}

}  // namespace
}  // namespace bv
