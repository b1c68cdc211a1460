// Converting in place, the commit is all or nothing: each call of it that
// fails leaves the old server directory file by file as it was (or, once
// the commit holds, the new one), and a power cut after any of its calls
// leaves what the next run finishes or undoes, silently, before it reads
// the record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "format/commit_journal.h"
#include "procenv/registration.h"
#include "tests/reliability_support.h"
#include "tools/inspect/check.h"
#include "tools/inspect/database.h"
#include "tools/inspect/plan.h"
#include "tools/inspect/render.h"
#include "tools/inspect/verify.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::FaultOp;
using testing::FileEvent;
using testing::Fingerprint;
using testing::RunOutcome;

using Files = std::map<std::string, std::vector<uint8_t>>;
const std::vector<std::string> kConvert = {"bvdbconf", "C:\\SRV", "E:\\NEWDB", "5"};
// A run that recovers and then stops before it writes anything of its own
// in the server directory: what it leaves there is what the recovery left.
const std::vector<std::string> kNextRun = {"bvdbconf", "C:\\SRV", "E:\\NEWDB", "3"};
const char* const kServerFiles[] = {"query0.bms", "query1.bms", "query.dat", "cview0.bms",
                                    "cview1.bms"};

std::optional<FaultOp> OpOf(FileEvent::Kind kind) {
  switch (kind) {
    case FileEvent::kCreate:
      return FaultOp::kCreate;
    case FileEvent::kWrite:
      return FaultOp::kWrite;
    case FileEvent::kSync:
      return FaultOp::kSync;
    case FileEvent::kRemove:
      return FaultOp::kRemove;
    case FileEvent::kRename:
      return FaultOp::kRename;
    case FileEvent::kExchange:
      return FaultOp::kExchange;
    default:
      return std::nullopt;
  }
}

class InPlaceCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::MakeSampleDb(host_.platform(), testing::WrappedRingRecipe());
    host_.MakeDir("E:\\NEWDB");
    // The old server's own files of the names the run makes, but query.dat
    // and dummy.db, which it lacks: those names are renamed into, not
    // exchanged.
    for (const char* name : kServerFiles) {
      if (std::string(name) != "query.dat") host_.WriteText(std::string("C:\\SRV\\") + name, name);
    }
    old_ = ServerFiles();
    old_data_ = Fingerprint::Of({host_.HostPath("D:\\")});
    RunOutcome clean = testing::RunProgram(host_, kConvert);
    ASSERT_EQ(0, clean.status) << clean.out;
    committed_ = ServerFiles();
    clean_events_ = host_.platform().events();
    ASSERT_NE(old_, committed_);
    RunOutcome next = testing::RunProgram(host_, kNextRun);
    ASSERT_EQ(255, next.status);
    next_out_[true] = next.out;
    PutBack(old_);
    next = testing::RunProgram(host_, kNextRun);
    ASSERT_EQ(255, next.status);
    next_out_[false] = next.out;
    ASSERT_EQ(old_, ServerFiles());
  }

  // Every file of the old server directory with its bytes.
  Files ServerFiles() const {
    Files files;
    for (const auto& e : fs::directory_iterator(host_.HostPath("C:\\SRV")))
      files[e.path().filename().string()] =
          host_.ReadFile("C:\\SRV\\" + e.path().filename().string());
    return files;
  }

  void PutBack(const Files& files) {
    for (const auto& e : fs::directory_iterator(host_.HostPath("C:\\SRV"))) fs::remove(e.path());
    for (const auto& [name, bytes] : files) host_.WriteFile("C:\\SRV\\" + name, bytes);
  }

  // What the next run leaves: the old directory or the committed one, file
  // by file, and it says nothing of the recovery.
  bool NextRunSettles(const std::string& label) {
    host_.platform().CutAfter(std::nullopt);
    host_.platform().DisarmAll();
    RunOutcome next = testing::RunProgram(host_, kNextRun);
    const Files now = ServerFiles();
    EXPECT_EQ(next_out_[now == committed_], next.out) << label;
    EXPECT_TRUE(now == old_ || now == committed_) << label;
    EXPECT_TRUE(old_data_ == Fingerprint::Of({host_.HostPath("D:\\")})) << label;
    return now == committed_;
  }

  // Index in the clean run's record of the first event matching.
  size_t IndexOf(FileEvent::Kind kind, const std::string& path, const std::string& to = "") const {
    for (size_t i = 0; i < clean_events_.size(); ++i) {
      const FileEvent& e = clean_events_[i];
      if (e.kind == kind && e.path == path && (to.empty() || e.to == to)) return i;
    }
    ADD_FAILURE() << "no event for " << path;
    return clean_events_.size();
  }

  testing::MemoryHosts memory_;
  testing::TestHost host_;
  Files old_, committed_;
  Fingerprint old_data_;
  std::vector<FileEvent> clean_events_;
  std::map<bool, std::string> next_out_;  // what the next run prints, committed or not
};

// Each creation, write, flush, exchange, rename and removal of the commit
// fails in turn. Up to the directory flush after the last exchange the run
// fails with an error line and the old server directory is as it was;
// after it the run has committed, and whatever it could not remove the
// next run removes.
TEST_F(InPlaceCommit, EachCallOfTheCommitFailingInTurnLeavesOneWholeDirectory) {
  const size_t first = IndexOf(FileEvent::kCreate, "C:\\SRV\\config.np.tmp");
  const size_t swap = IndexOf(FileEvent::kExchange, "C:\\SRV\\config.np.tmp", "C:\\SRV\\config.np");
  size_t commit = swap + 1;
  while (commit < clean_events_.size() && clean_events_[commit].kind != FileEvent::kSync) ++commit;
  int failing = 0;
  for (size_t i = first; i < clean_events_.size(); ++i) {
    const FileEvent& e = clean_events_[i];
    std::optional<FaultOp> op = OpOf(e.kind);
    if (!op) continue;
    int skip = 0;
    for (size_t j = 0; j < i; ++j)
      skip += OpOf(clean_events_[j].kind) == op && clean_events_[j].path == e.path;
    const std::string label = "failing call " + std::to_string(i) + " (" + std::to_string(e.kind) +
                              " " + e.path + " " + e.to + ")";
    ++failing;
    PutBack(old_);
    const int fired = host_.platform().fired();
    host_.platform().Arm({*op, e.path, skip, false, false, true});
    RunOutcome r = testing::RunProgram(host_, kConvert);
    ASSERT_EQ(fired + 1, host_.platform().fired()) << label;
    if (i <= commit) {
      EXPECT_EQ(255, r.status) << label << "\n" << r.out;
      EXPECT_TRUE(r.last.starts_with("  ERROR(")) << label << ": " << r.last;
      EXPECT_EQ(old_, ServerFiles()) << label;
    } else {
      EXPECT_EQ(0, r.status) << label << "\n" << r.out;
      EXPECT_EQ(7, host_.ReadFile("C:\\SRV\\config.np")[0]) << label;
      EXPECT_EQ(5, host_.ReadFile("C:\\SRV\\config.np")[1]) << label;
    }
    EXPECT_EQ(i > commit, NextRunSettles(label));
    host_.platform().DisarmAll();
  }
  EXPECT_GE(failing, 20);  // the commit's calls were all there to fail
}

// A power cut after each call of the commit: every call before it reached
// the disk, none after. The next run finishes the commit once config.np is
// the new record, and undoes it otherwise.
TEST_F(InPlaceCommit, APowerCutAfterEachCallOfTheCommitIsSettledByTheNextRun) {
  std::optional<int> start;
  host_.platform().set_before_create([&](std::string_view path) {
    if (path == "C:\\SRV\\config.np.tmp" && !start) start = host_.platform().changes();
  });
  host_.platform().CutAfter(std::nullopt);
  RunOutcome clean = testing::RunProgram(host_, kConvert);
  ASSERT_EQ(0, clean.status) << clean.out;
  const int total = host_.platform().changes();
  host_.platform().set_before_create({});
  ASSERT_TRUE(start);
  bool seen_committed = false;
  for (int cut = *start; cut <= total; ++cut) {
    const std::string label = "cut after " + std::to_string(cut - *start) + " calls of the commit";
    PutBack(old_);
    host_.platform().CutAfter(cut);
    testing::RunProgram(host_, kConvert);
    const bool new_record = host_.ReadFile("C:\\SRV\\config.np")[1] == 5;
    const bool committed = NextRunSettles(label);
    EXPECT_EQ(new_record, committed) << label;
    // Once committed, every later cut is too.
    EXPECT_FALSE(seen_committed && !committed) << label;
    seen_committed |= committed;
  }
  EXPECT_TRUE(seen_committed);
}

// A run that fails before its commit takes away every file it made in the
// old server directory: none of its temporary files, no dummy.db.
TEST_F(InPlaceCommit, AFailureBeforeTheCommitLeavesNoFileOfTheRun) {
  const std::vector<Fault> faults = {
      {FaultOp::kAllocate, "C:\\SRV\\cview1.bms.tmp"},
      {FaultOp::kWrite, "E:\\NEWDB\\np2", 3},
      {FaultOp::kSync, "C:\\SRV\\query.dat.tmp"},
  };
  for (const Fault& f : faults) {
    PutBack(old_);
    host_.platform().Arm(f);
    RunOutcome r = testing::RunProgram(host_, kConvert);
    EXPECT_EQ(255, r.status) << f.path_part << "\n" << r.out;
    EXPECT_EQ(old_, ServerFiles()) << f.path_part;
    host_.platform().DisarmAll();
  }
  // A power cut while the reservation files are made or the database is
  // written leaves them; the next run removes them by the journal that
  // marked them before the first was made.
  struct Cut {
    const char* before_create;
    int after;
  };
  for (const Cut& c : {Cut{"C:\\SRV\\dummy.db.tmp", 0}, Cut{"C:\\SRV\\cview1.bms.tmp", 1},
                       Cut{"E:\\NEWDB\\glob0.dic", 0}}) {
    PutBack(old_);
    host_.platform().set_before_create([&](std::string_view path) {
      if (path == c.before_create) host_.platform().CutAfter(c.after);
    });
    testing::RunProgram(host_, kConvert);
    host_.platform().set_before_create({});
    EXPECT_NE(old_, ServerFiles()) << c.before_create;
    EXPECT_FALSE(NextRunSettles(c.before_create));
  }
  // An exception (memory refused) in the commit before its journal names
  // the files ends the run as a failure, which takes them away too.
  struct Throw {
    const char* before_create;
    int nth;  // the probe and the marking make config.jnl before the journal
  };
  for (const Throw& t : {Throw{"C:\\SRV\\config.np.tmp", 1}, Throw{"C:\\SRV\\config.jnl", 3}}) {
    PutBack(old_);
    int seen = 0;
    host_.platform().set_before_create([&](std::string_view path) {
      if (path == t.before_create && ++seen == t.nth) throw std::bad_alloc();
    });
    RunOutcome r = testing::RunProgram(host_, kConvert);
    host_.platform().set_before_create({});
    EXPECT_EQ(255, r.status) << t.before_create << "\n" << r.out;
    EXPECT_EQ(t.nth, seen) << t.before_create;
    EXPECT_EQ(old_, ServerFiles()) << t.before_create;
  }
}

// A journal is settled only under an exclusive hold of the current
// directory: while another run holds it, the run ends as any run meeting
// another's lock, and the directory stays as the cut left it.
TEST_F(InPlaceCommit, AJournalIsSettledOnlyUnderAnExclusiveHold) {
  host_.platform().set_before_create([&](std::string_view path) {
    // Cut once the journal is written and flushed, before any exchange.
    if (path == "C:\\SRV\\config.np.tmp") host_.platform().CutAfter(6);
  });
  testing::RunProgram(host_, kConvert);
  host_.platform().set_before_create({});
  host_.platform().CutAfter(std::nullopt);
  ASSERT_TRUE(host_.Exists("C:\\SRV\\config.jnl"));
  const Files cut = ServerFiles();
  {
    const int fd = ::open(host_.HostPath("C:\\SRV").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::flock(fd, LOCK_SH | LOCK_NB));
    RunOutcome r = testing::RunProgram(host_, kConvert);
    ::close(fd);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("  ERROR(0): Current Directory is in use by another run!\n", r.last);
    EXPECT_EQ(cut, ServerFiles());
  }
  EXPECT_FALSE(NextRunSettles("after the other run"));
  EXPECT_FALSE(host_.Exists("C:\\SRV\\config.jnl"));
}

// A journal names files of the directory it lies in. One planted there
// that names files elsewhere, with their identities, must not make a run
// exchange or remove them: it is no journal of a commit, and the run
// leaves everything outside the directory as it was.
TEST_F(InPlaceCommit, AJournalNamingFilesOutsideItsDirectoryMovesNothing) {
  host_.MakeDir("C:\\OUT");
  auto identity = [&](const std::string& dos) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(host_.HostPath(dos).c_str(), &st)) << dos;
    return std::pair<uint64_t, uint64_t>{st.st_dev, st.st_ino};
  };
  auto text = [&](const std::string& dos) {
    const std::vector<uint8_t> bytes = host_.ReadFile(dos);
    return std::string(bytes.begin(), bytes.end());
  };
  struct Planted {
    const char* label;
    const char* name;         // the entry's name
    const char* identity_of;  // the file whose identity it carries
    bool with_record;         // config.np follows, as the new record
  };
  const Planted cases[] = {
      {"climbs by backslashes", "..\\OUT\\victim", "C:\\OUT\\victim", false},
      {"climbs by slashes", "../OUT/victim", "C:\\OUT\\victim.tmp", true},
      {"names a drive", "C:\\OUT\\victim", "C:\\OUT\\victim", false},
      {"is the parent", "..", "C:\\OUT\\victim", false},
  };
  for (const Planted& c : cases) {
    PutBack(old_);
    host_.WriteText("C:\\OUT\\victim", "kept");
    host_.WriteText("C:\\OUT\\victim.tmp", "kept too");
    const auto [dev, ino] = identity(c.identity_of);
    std::vector<JournalEntry> entries = {{c.name, true, false, dev, ino}};
    if (c.with_record) {
      const auto [rdev, rino] = identity("C:\\SRV\\config.np");
      entries.push_back({"config.np", true, false, rdev, rino});
    }
    host_.WriteFile("C:\\SRV\\config.jnl", EncodeJournal(entries));
    RunOutcome next = testing::RunProgram(host_, kNextRun);
    EXPECT_EQ(next_out_[false], next.out) << c.label;
    EXPECT_EQ(old_, ServerFiles()) << c.label;
    EXPECT_EQ("kept", text("C:\\OUT\\victim")) << c.label;
    EXPECT_TRUE(host_.Exists("C:\\OUT\\victim.tmp")) << c.label;
    if (host_.Exists("C:\\OUT\\victim.tmp")) {
      EXPECT_EQ("kept too", text("C:\\OUT\\victim.tmp")) << c.label;
    }
  }
}

// A filesystem that cannot exchange two files cannot commit in place all
// or nothing: the run refuses before it writes or erases anything.
TEST_F(InPlaceCommit, AFilesystemWithoutExchangeIsRefusedBeforeAnythingIsWritten) {
  host_.WriteText("E:\\NEWDB\\keep.txt", "kept");
  host_.platform().set_exchange_error(EINVAL);
  host_.platform().set_error_terminal(true);
  RunOutcome r = testing::RunProgram(host_, kConvert);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(
      "DB Configuration Program Started\n"
      "  ERROR(0): Directory C:\\SRV cannot replace its files in one step!\n",
      r.out);
  EXPECT_NE(std::string::npos, host_.platform().err().find("cannot exchange two files"))
      << host_.platform().err();
  EXPECT_EQ(old_, ServerFiles());
  EXPECT_TRUE(host_.Exists("E:\\NEWDB\\keep.txt"));
  host_.platform().set_exchange_error(0);
}

// A journal left behind is told by bvdb check (one problem, naming it), by
// bvdb verify (the same problem, once though both records lie beside it)
// and by bvdb plan (a warning saying which way the run will settle it),
// and the plan's prediction is the run that settles it.
TEST_F(InPlaceCommit, CheckAndPlanTellOfAJournalLeftBehind) {
  struct Cut {
    int after;  // calls of the commit
    const char* settled;
  };
  for (const Cut& c : {Cut{6, "undoes it"}, Cut{14, "finishes it"}}) {
    PutBack(old_);
    host_.platform().set_before_create([&](std::string_view path) {
      if (path == "C:\\SRV\\config.np.tmp") host_.platform().CutAfter(c.after);
    });
    testing::RunProgram(host_, kConvert);
    host_.platform().set_before_create({});
    host_.platform().CutAfter(std::nullopt);
    ASSERT_TRUE(host_.Exists("C:\\SRV\\config.jnl")) << c.settled;

    const inspect::Described old_db = inspect::DescribeFromSettings(host_.platform());
    ASSERT_TRUE(old_db.db) << old_db.error;
    const inspect::CheckResult checked = inspect::CheckDatabase(host_.platform(), *old_db.db);
    int told = 0;
    std::string told_text;
    for (const inspect::Problem& p : checked.problems) {
      if (p.file != "config.jnl" || p.text.find("cut short during its commit") == std::string::npos)
        continue;
      ++told;
      told_text = inspect::ProblemLine(p);
    }
    EXPECT_EQ(1, told) << c.settled;

    const inspect::Described new_db = inspect::DescribeByDirectories(
        host_.platform(), {"E:\\NEWDB"}, "C:\\SRV", inspect::DbKind::kNew);
    ASSERT_TRUE(new_db.db) << new_db.error;
    const inspect::VerifyResult verified =
        inspect::VerifyConversion(host_.platform(), *old_db.db, *new_db.db);
    ASSERT_EQ(1u, verified.interrupted_commits.size()) << c.settled;
    EXPECT_EQ("C:\\SRV\\" + told_text, inspect::ProblemLine(verified.interrupted_commits[0]))
        << c.settled;
    const std::string report = "\n" + inspect::RenderVerifyText(verified);
    const size_t at = report.find("\nC:\\SRV\\" + told_text);
    EXPECT_NE(std::string::npos, at) << report;
    EXPECT_EQ(std::string::npos, report.find("config.jnl", at + told_text.size() + 8)) << report;

    const Files cut = ServerFiles();
    const inspect::PlanReport plan =
        inspect::PlanConversion(host_.platform(), "C:\\SRV", "E:\\NEWDB", "3");
    EXPECT_EQ(cut, ServerFiles()) << c.settled << ": the plan changed the directory";
    int warned = 0;
    for (const inspect::PlanReport::Warning& w : plan.warnings)
      warned += w.kind == "interrupted-commit" && w.text.find(c.settled) != std::string::npos;
    EXPECT_EQ(1, warned) << c.settled;
    ResetRegistration();
    RunOutcome next = testing::RunProgram(host_, kNextRun);
    EXPECT_EQ(next.out, plan.output) << c.settled;
    EXPECT_FALSE(host_.Exists("C:\\SRV\\config.jnl")) << c.settled;
  }
}

}  // namespace
}  // namespace bv
