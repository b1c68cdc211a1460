// A run writes only into the directories it was pointed at, only into files
// of its own, and one run at a time: a name it makes that holds a link, a
// file with other names or a FIFO is replaced, never written through; the
// old server directory is the old server's until the commit; a directory
// another run holds ends the run before anything is written; a directory
// swapped for a link halfway changes nothing the run does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/reliability_support.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::FaultOp;
using testing::Fingerprint;
using testing::RunOutcome;
using testing::TestHost;

const char* const kServerFiles[] = {"query0.bms", "query1.bms", "query.dat", "cview0.bms",
                                    "cview1.bms"};

std::vector<std::string> Args(const std::string& server) {
  return {"bvdbconf", server, "E:\\NEWDB", "5"};
}

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::MakeSampleDb(host_.platform(), testing::WrappedRingRecipe());
    host_.MakeDir("E:\\NEWDB");
    host_.MakeDir("C:\\NEWSRV");
    // An old server directory as a server leaves it: its own files of the
    // names the run makes, with content of its own.
    for (const char* name : kServerFiles) host_.WriteText(std::string("C:\\SRV\\") + name, name);
    fs::create_directory(host_.root() + "/outside");
    victim_ = host_.root() + "/outside/victim";
    std::ofstream(victim_) << "not the run's to write";
    victim_print_ = Victim();
  }

  Fingerprint OldServer() { return Fingerprint::Of({host_.HostPath("C:\\SRV")}); }
  Fingerprint Victim() { return Fingerprint::Of({host_.root() + "/outside"}); }

  testing::MemoryHosts memory_;
  TestHost host_;
  std::string victim_;
  Fingerprint victim_print_;
};

// The habit of making the new server directory as a copy of hard links of
// the old one: the old server's files keep their bytes and times.
TEST_F(NamesTest, AServerDirectoryOfHardLinksLeavesTheOldServersFilesAlone) {
  fs::remove(host_.HostPath("C:\\NEWSRV"));
  fs::create_directory(host_.HostPath("C:\\NEWSRV"));
  for (const auto& e : fs::directory_iterator(host_.HostPath("C:\\SRV")))
    fs::create_hard_link(e.path(),
                         host_.HostPath("C:\\NEWSRV") + "/" + e.path().filename().string());
  const Fingerprint before = OldServer();

  RunOutcome r = testing::RunProgram(host_, Args("C:\\NEWSRV"));
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(before == OldServer()) << OldServer().DifferencesFrom(before);
  for (const char* name : kServerFiles) {
    struct stat st;
    ASSERT_EQ(0, ::stat((host_.HostPath("C:\\NEWSRV") + "/" + name).c_str(), &st)) << name;
    EXPECT_EQ(1u, st.st_nlink) << name;
  }
  EXPECT_EQ((std::vector<uint8_t>{7, 5, 0}), host_.ReadFile("C:\\NEWSRV\\config.np"));
  EXPECT_EQ((std::vector<uint8_t>{7, 4, 0}), host_.ReadFile("C:\\SRV\\config.np"));
}

// Whatever an entry at a name the run makes leads to stays as it was, and
// the run ends as a run into clean directories ends.
TEST_F(NamesTest, ANameTheRunMakesNeverWritesWhereItLeads) {
  RunOutcome clean = testing::RunProgram(host_, Args("C:\\NEWSRV"));
  ASSERT_EQ(0, clean.status) << clean.out;
  RunOutcome clean_in_place = testing::RunProgram(host_, Args("C:\\SRV"));
  ASSERT_EQ(0, clean_in_place.status) << clean_in_place.out;

  struct Plant {
    const char* label;
    std::function<void(const std::string& at, const std::string& victim)> make;
  };
  const std::vector<Plant> plants = {
      {"symbolic link",
       [](const std::string& at, const std::string& v) { fs::create_symlink(v, at); }},
      {"hard link",
       [](const std::string& at, const std::string& v) { fs::create_hard_link(v, at); }},
      {"FIFO",
       [](const std::string& at, const std::string&) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0644)); }},
  };
  struct Name {
    const char* server;
    const char* dos;
  };
  const std::vector<Name> names = {
      {"C:\\NEWSRV", "C:\\NEWSRV\\query.dat"},  {"C:\\NEWSRV", "C:\\NEWSRV\\dummy.db"},
      {"C:\\NEWSRV", "C:\\NEWSRV\\cview1.bms"}, {"C:\\NEWSRV", "C:\\NEWSRV\\config.np"},
      {"C:\\SRV", "C:\\SRV\\config.np.tmp"},    {"C:\\SRV", "C:\\SRV\\query0.bms.tmp"},
      {"C:\\SRV", "C:\\SRV\\dummy.db.tmp"},
  };
  for (const Plant& plant : plants) {
    for (const Name& name : names) {
      const std::string label = std::string(plant.label) + " at " + name.dos;
      host_.WriteFile("C:\\SRV\\config.np", {7, 4, 0});
      const std::string at = host_.HostPath(name.dos);
      fs::remove(at);
      plant.make(at, victim_);
      RunOutcome r = testing::RunProgram(host_, Args(name.server));
      EXPECT_EQ(0, r.status) << label << "\n" << r.out;
      const std::string& want =
          std::string(name.server) == "C:\\SRV" ? clean_in_place.out : clean.out;
      EXPECT_EQ(want, r.out) << label;
      EXPECT_TRUE(victim_print_ == Victim()) << label;
      fs::remove(at);
    }
  }
}

struct InPlaceStop {
  const char* name;
  Fault fault;
};
void PrintTo(const InPlaceStop& s, std::ostream* os) { *os << s.name; }

class InPlaceStopTest : public NamesTest, public ::testing::WithParamInterface<InPlaceStop> {};

// Converting in place, a run that fails at any step leaves every file of the
// old server directory as it was; what it made lies beside them under
// temporary names, and the next run succeeds over them.
TEST_P(InPlaceStopTest, LeavesEveryFileOfTheOldServerDirectoryAsItWas) {
  const Fingerprint before = OldServer();
  host_.platform().Arm(GetParam().fault);
  RunOutcome failed = testing::RunProgram(host_, Args("C:\\SRV"));
  ASSERT_EQ(255, failed.status) << failed.out;
  Fingerprint after = OldServer();
  for (const auto& e : fs::directory_iterator(host_.HostPath("C:\\SRV"))) {
    if (e.path().extension() == ".tmp") fs::remove(e.path());
  }
  EXPECT_TRUE(before == OldServer()) << OldServer().DifferencesFrom(before);

  RunOutcome again = testing::RunProgram(host_, Args("C:\\SRV"));
  EXPECT_EQ(0, again.status) << again.out;
  for (const char* name : kServerFiles)
    EXPECT_EQ(host_.FileSize(std::string("C:\\NEWSRV\\") + name), -1) << name;
  EXPECT_FALSE(host_.Exists("C:\\SRV\\query0.bms.tmp"));
  EXPECT_GT(host_.FileSize("C:\\SRV\\query0.bms"), 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InPlaceStopTest,
    ::testing::Values(InPlaceStop{"MissingNewDataDirectory",
                                  Fault{FaultOp::kCreate, "E:\\NEWDB\\glob0.dic"}},
                      InPlaceStop{"LastReserveFile", Fault{FaultOp::kAllocate, "cview1.bms"}},
                      InPlaceStop{"PackFile", Fault{FaultOp::kWrite, "np2", 3}},
                      InPlaceStop{"NewRecord", Fault{FaultOp::kWrite, "config.np.tmp"}}),
    [](const ::testing::TestParamInfo<InPlaceStop>& p) { return std::string(p.param.name); });

// A reservation file that cannot take its place at the commit ends the run
// with its line before the record is replaced: the old server's files of
// the names not yet replaced, and its record, keep their bytes.
TEST_F(NamesTest, AReserveFileThatCannotTakeItsPlaceEndsTheRunBeforeTheRecord) {
  host_.platform().Arm(Fault{FaultOp::kExchange, "query0.bms.tmp"});
  RunOutcome r = testing::RunProgram(host_, Args("C:\\SRV"));
  EXPECT_EQ(255, r.status) << r.out;
  EXPECT_TRUE(r.last.ends_with("Cannot Create query0.bms!\n")) << r.last;
  for (const char* name : kServerFiles) {
    const std::string text(name);
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()),
              host_.ReadFile(std::string("C:\\SRV\\") + name))
        << name;
  }
  EXPECT_EQ((std::vector<uint8_t>{7, 4, 0}), host_.ReadFile("C:\\SRV\\config.np"));
}

// Another run's lock on a directory, as a descriptor of another process
// holds it.
class ForeignLock {
 public:
  ForeignLock(const std::string& host_dir, int how)
      : fd_(::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    locked_ = fd_ >= 0 && ::flock(fd_, how | LOCK_NB) == 0;
  }
  ~ForeignLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// A run meets another's lock before it writes anything: the new server
// directory keeps its config.np, the new data directory its files.
TEST_F(NamesTest, ADirectoryAnotherRunHoldsEndsTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* dir;
    int how;
    const char* line;  // empty: the run goes on
  };
  const std::vector<Case> cases = {
      {"E:\\NEWDB", LOCK_EX, "  ERROR(0): Directory E:\\NEWDB is in use by another run!\n"},
      {"E:\\NEWDB", LOCK_SH, "  ERROR(0): Directory E:\\NEWDB is in use by another run!\n"},
      {"C:\\NEWSRV", LOCK_SH, "  ERROR(0): Directory C:\\NEWSRV is in use by another run!\n"},
      {"D:\\DB", LOCK_EX, "  ERROR(0): Directory D:\\DB is in use by another run!\n"},
      {"C:\\SRV", LOCK_EX, "  ERROR(0): Current Directory is in use by another run!\n"},
      // Runs from one old database into directories of their own.
      {"D:\\DB", LOCK_SH, ""},
      {"C:\\SRV", LOCK_SH, ""},
  };
  for (const Case& c : cases) {
    host_.WriteText("C:\\NEWSRV\\config.np", "\x07\x09");
    host_.WriteText("E:\\NEWDB\\keep", "kept");
    const Fingerprint before =
        Fingerprint::Of({host_.HostPath("C:\\NEWSRV"), host_.HostPath("E:\\NEWDB")});
    ForeignLock lock(host_.HostPath(c.dir), c.how);
    ASSERT_TRUE(lock.locked()) << c.dir;
    RunOutcome r = testing::RunProgram(host_, Args("C:\\NEWSRV"));
    if (*c.line == '\0') {
      EXPECT_EQ(0, r.status) << c.dir << "\n" << r.out;
      continue;
    }
    EXPECT_EQ(255, r.status) << c.dir;
    EXPECT_EQ(std::string("DB Configuration Program Started\n") + c.line, r.out) << c.dir;
    const Fingerprint after =
        Fingerprint::Of({host_.HostPath("C:\\NEWSRV"), host_.HostPath("E:\\NEWDB")});
    EXPECT_TRUE(before == after) << c.dir << "\n" << after.DifferencesFrom(before);
  }
}

// The bytes of every file of host folders, by name.
std::map<std::string, std::string> ContentOf(const std::vector<std::string>& dirs) {
  std::map<std::string, std::string> files;
  for (const std::string& dir : dirs) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

// Runs of the program in child processes that start together; each ends
// with its status, its output in a file beside the drives.
struct ChildRun {
  int status = -1;
  std::string out;
};
std::vector<ChildRun> RunTogether(TestHost& host,
                                  const std::vector<std::vector<std::string>>& runs) {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  std::vector<pid_t> children;
  for (size_t i = 0; i < runs.size(); ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // the gate opens for all at once
      RunOutcome r = testing::RunProgram(host, runs[i]);
      std::ofstream(host.root() + "/out." + std::to_string(i)) << r.out;
      ::_exit(r.status);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<ChildRun> ends;
  for (size_t i = 0; i < children.size(); ++i) {
    int wstatus = 0;
    ::waitpid(children[i], &wstatus, 0);
    ChildRun end;
    end.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    std::ifstream in(host.root() + "/out." + std::to_string(i));
    end.out = std::string(std::istreambuf_iterator<char>(in), {});
    ends.push_back(end);
  }
  return ends;
}

// Of two runs at once into the same directories, the one that holds them
// makes the whole conversion and the other ends before writing anything;
// two into directories of their own both make theirs.
TEST_F(NamesTest, TwoRunsAtOnceNeverShareADirectoryTheyWrite) {
  host_.MakeDir("C:\\NEWSRV2");
  host_.MakeDir("F:\\NEWDB2");
  RunOutcome clean = testing::RunProgram(host_, Args("C:\\NEWSRV"));
  ASSERT_EQ(0, clean.status) << clean.out;
  const std::vector<std::string> new_dirs = {host_.HostPath("C:\\NEWSRV"),
                                             host_.HostPath("E:\\NEWDB")};
  const std::map<std::string, std::string> made = ContentOf(new_dirs);
  const std::string refused =
      "DB Configuration Program Started\n  ERROR(0): Directory C:\\NEWSRV is in use by another "
      "run!\n";

  for (int round = 0; round < 4; ++round) {
    std::vector<ChildRun> ends = RunTogether(host_, {Args("C:\\NEWSRV"), Args("C:\\NEWSRV")});
    ASSERT_EQ(2u, ends.size());
    int succeeded = 0;
    for (const ChildRun& end : ends) {
      if (end.status == 0) {
        ++succeeded;
        EXPECT_EQ(clean.out, end.out) << "round " << round;
      } else {
        EXPECT_EQ(255, end.status) << "round " << round;
        EXPECT_EQ(refused, end.out) << "round " << round;
      }
    }
    EXPECT_GE(succeeded, 1) << "round " << round;
    EXPECT_TRUE(made == ContentOf(new_dirs)) << "round " << round;
  }

  std::vector<std::string> elsewhere = {"bvdbconf", "C:\\NEWSRV2", "F:\\NEWDB2", "5"};
  std::vector<ChildRun> ends = RunTogether(host_, {Args("C:\\NEWSRV"), elsewhere});
  ASSERT_EQ(2u, ends.size());
  EXPECT_EQ(0, ends[0].status) << ends[0].out;
  EXPECT_EQ(0, ends[1].status) << ends[1].out;
  EXPECT_TRUE(made == ContentOf(new_dirs));
}

// Swaps a directory for a link to another one when the run first does an
// operation of a kind on a path in it.
class SwappingPlatform : public PlatformWrapper {
 public:
  SwappingPlatform(Platform* target, std::string host_dir, std::string elsewhere)
      : PlatformWrapper(target), dir_(std::move(host_dir)), elsewhere_(std::move(elsewhere)) {}
  void SwapAtErase() { at_erase_ = true; }
  void SwapAtCreate(std::string path) { at_create_ = std::move(path); }
  // At the hold that locks the directory dos exclusively.
  void SwapAtLock(std::string dos) { at_lock_ = std::move(dos); }
  bool swapped() const { return swapped_; }

  HostResult<std::unique_ptr<DirectoryHold>> HoldDirectory(std::string_view dir, DirectoryLock lock,
                                                           bool* in_use) override {
    if (lock == DirectoryLock::kExclusive && !at_lock_.empty() && dir == at_lock_) Swap();
    return PlatformWrapper::HoldDirectory(dir, lock, in_use);
  }
  HostStatus RemoveFilesIn(std::string_view dir) override {
    if (at_erase_) Swap();
    return PlatformWrapper::RemoveFilesIn(dir);
  }
  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    if (mode == OpenMode::kCreate && !at_create_.empty() && path == at_create_) Swap();
    return PlatformWrapper::Open(path, mode);
  }

 private:
  void Swap() {
    if (swapped_) return;
    swapped_ = true;
    fs::rename(dir_, dir_ + ".held");
    fs::create_directory_symlink(elsewhere_, dir_);
  }

  std::string dir_, elsewhere_;
  bool at_erase_ = false;
  std::string at_create_;
  std::string at_lock_;
  bool swapped_ = false;
};

TEST_F(NamesTest, ADirectorySwappedForALinkHalfwayChangesNothingTheRunDoes) {
  RunOutcome clean = testing::RunProgram(host_, Args("C:\\NEWSRV"));
  ASSERT_EQ(0, clean.status) << clean.out;
  const Fingerprint made = Fingerprint::Of({host_.HostPath("E:\\NEWDB")});

  for (const char* moment : {"erase", "create"}) {
    const std::string elsewhere = host_.root() + "/elsewhere";
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere + "/precious") << "not the run's to erase";
    const Fingerprint others = Fingerprint::Of({elsewhere});
    fs::remove_all(host_.HostPath("E:\\NEWDB") + ".held");

    SwappingPlatform swapping(&host_.platform(), host_.HostPath("E:\\NEWDB"), elsewhere);
    if (std::string(moment) == "erase") {
      swapping.SwapAtErase();
    } else {
      swapping.SwapAtCreate("E:\\NEWDB\\np0");
    }
    const RunOutcome r = testing::RunProgram(host_, swapping, Args("C:\\NEWSRV"));
    ASSERT_TRUE(swapping.swapped()) << moment;
    EXPECT_EQ(0, r.status) << moment << "\n" << r.out;
    EXPECT_EQ(clean.out, r.out) << moment;
    EXPECT_TRUE(others == Fingerprint::Of({elsewhere}))
        << moment << "\n"
        << Fingerprint::Of({elsewhere}).DifferencesFrom(others);
    // The new database lies whole in the directory the run held.
    EXPECT_EQ(made.size(), Fingerprint::Of({host_.HostPath("E:\\NEWDB") + ".held"}).size())
        << moment;
    fs::remove(host_.HostPath("E:\\NEWDB"));
    fs::rename(host_.HostPath("E:\\NEWDB") + ".held", host_.HostPath("E:\\NEWDB"));
  }
}

// The new data directory whose data.dir the run read is the one it goes on
// to empty and fill, though its name leads elsewhere by the time it is
// locked: the list and the directory are one directory's.
TEST_F(NamesTest, TheNewDataDirectoryIsTheOneItsListWasReadFrom) {
  host_.MakeDir("F:\\MORE");
  host_.WriteText("E:\\NEWDB\\data.dir", "F:\\MORE\r\n");
  RunOutcome clean = testing::RunProgram(host_, Args("C:\\NEWSRV"));
  ASSERT_EQ(0, clean.status) << clean.out;
  const Fingerprint made = Fingerprint::Of({host_.HostPath("E:\\NEWDB")});

  const std::string elsewhere = host_.root() + "/elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere + "/data.dir") << "F:\\ELSE\r\n";
  const Fingerprint others = Fingerprint::Of({elsewhere});
  SwappingPlatform swapping(&host_.platform(), host_.HostPath("E:\\NEWDB"), elsewhere);
  swapping.SwapAtLock("E:\\NEWDB\\");
  const RunOutcome r = testing::RunProgram(host_, swapping, Args("C:\\NEWSRV"));
  ASSERT_TRUE(swapping.swapped());
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(clean.out, r.out);
  EXPECT_TRUE(others == Fingerprint::Of({elsewhere}))
      << Fingerprint::Of({elsewhere}).DifferencesFrom(others);
  EXPECT_EQ(made.size(), Fingerprint::Of({host_.HostPath("E:\\NEWDB") + ".held"}).size());
}

// Makes a directory appear at a name that did not exist when the run held
// its directories: at the run's first erase, or at its first creation of a
// file in that directory.
class AppearingPlatform : public PlatformWrapper {
 public:
  AppearingPlatform(Platform* target, std::function<void()> appear, std::string at_create)
      : PlatformWrapper(target), appear_(std::move(appear)), at_create_(std::move(at_create)) {}
  bool appeared() const { return appeared_; }

  HostStatus RemoveFilesIn(std::string_view dir) override {
    if (at_create_.empty()) Appear();
    return PlatformWrapper::RemoveFilesIn(dir);
  }
  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    if (mode == OpenMode::kCreate && !at_create_.empty() && path.starts_with(at_create_)) Appear();
    return PlatformWrapper::Open(path, mode);
  }

 private:
  void Appear() {
    if (appeared_) return;
    appeared_ = true;
    appear_();
  }

  std::function<void()> appear_;
  std::string at_create_;
  bool appeared_ = false;
};

// A directory the run uses that does not exist when it is held stays
// missing for the run: a directory or a link to the old database's own
// directory made there before the erase or before a creation changes
// nothing; the run ends as it ends with the directory missing, and nothing
// outside the named new directories changes.
TEST_F(NamesTest, ADirectoryMissingAtTheHoldStaysMissingWhateverAppearsThere) {
  struct Role {
    const char* label;
    std::vector<std::string> args;
    const char* late;     // the directory missing at the hold
    const char* old_dir;  // the old directory a link there would lead to
    std::function<void(TestHost&)> setup;
  };
  const std::vector<Role> roles = {
      {"new data directory",
       {"bvdbconf", "C:\\NEWSRV", "E:\\LATE", "5"},
       "E:\\LATE",
       "D:\\DB",
       [](TestHost&) {}},
      {"new server directory",
       {"bvdbconf", "C:\\LATESRV", "E:\\NEWDB", "5"},
       "C:\\LATESRV",
       "C:\\SRV",
       [](TestHost&) {}},
      // Listed in the new data.dir; the first new data directory's drive
      // has no room, so that files go to the listed one.
      {"listed new data directory", Args("C:\\NEWSRV"), "F:\\LATE", "D:\\DB",
       [](TestHost& h) {
         h.WriteText("E:\\NEWDB\\data.dir", "F:\\LATE\r\n");
         h.platform().SetDriveFree('E', 0);
       }},
  };
  for (const Role& role : roles) {
    role.setup(host_);
    const std::string late = host_.HostPath(role.late);
    const RunOutcome missing = testing::RunProgram(host_, role.args);
    ASSERT_EQ(255, missing.status) << role.label << "\n" << missing.out;
    for (const bool as_link : {true, false}) {
      for (const bool at_create : {false, true}) {
        const std::string label = std::string(role.label) +
                                  (as_link ? ", a link" : ", a directory") +
                                  (at_create ? " before a creation" : " before the erase");
        const Fingerprint old_world = Fingerprint::Of(
            {host_.HostPath("D:\\DB"), host_.HostPath("C:\\SRV"), host_.root() + "/outside"});
        AppearingPlatform appearing(
            &host_.platform(),
            [&] {
              if (as_link) {
                fs::create_directory_symlink(host_.HostPath(role.old_dir), late);
              } else {
                fs::create_directory(late);
              }
            },
            at_create ? std::string(role.late) + "\\" : "");
        const RunOutcome r = testing::RunProgram(host_, appearing, role.args);
        EXPECT_TRUE(appearing.appeared()) << label;
        EXPECT_EQ(255, r.status) << label;
        EXPECT_EQ(missing.out, r.out) << label;
        const Fingerprint now = Fingerprint::Of(
            {host_.HostPath("D:\\DB"), host_.HostPath("C:\\SRV"), host_.root() + "/outside"});
        EXPECT_TRUE(old_world == now) << label << "\n" << now.DifferencesFrom(old_world);
        if (!as_link) {
          EXPECT_TRUE(fs::is_empty(late)) << label;
        }
        fs::remove(late);
      }
    }
  }
}

// A directory mounted a second time at a new folder for the object's
// lifetime, where this process may mount (as root).
class BindMount {
 public:
  BindMount(const std::string& dir, const std::string& at) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::system(("mount --bind '" + dir + "' '" + at_ + "' 2>/dev/null").c_str()) == 0;
  }
  ~BindMount() {
    if (mounted_) (void)!::system(("umount '" + at_ + "'").c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Each new data directory once: a new data.dir that lists the new data
// directory itself or one directory twice, by name or as a link or mount
// of it, ends the run before anything is written, naming both.
TEST_F(NamesTest, ANewDataDirectoryNamedTwiceEndsTheRunBeforeAnythingIsWritten) {
  host_.MakeDir("F:\\A");
  fs::create_directory_symlink(host_.HostPath("E:\\NEWDB"), host_.HostPath("E:\\") + "/LINK");
  fs::create_directory_symlink(host_.HostPath("F:\\A"), host_.HostPath("F:\\") + "/ALINK");
  // A second mount of the new data directory, where this process may mount.
  const BindMount bound(host_.HostPath("E:\\NEWDB"), host_.HostPath("F:\\") + "/BOUND");
  struct Case {
    const char* list;  // the new data.dir
    const char* line;  // the error line
  };
  std::vector<Case> cases = {
      {"E:\\NEWDB\r\n", "New Data Directory E:\\NEWDB is the same directory as E:\\NEWDB"},
      {"F:\\A\r\ne:\\newdb\\\r\n",
       "New Data Directory e:\\newdb\\ is the same directory as E:\\NEWDB"},
      {"E:\\LINK\r\n", "New Data Directory E:\\LINK is the same directory as E:\\NEWDB"},
      {"F:\\A\r\nF:\\A\r\n", "New Data Directory F:\\A is the same directory as F:\\A"},
      {"F:\\A\r\nF:\\ALINK\r\n", "New Data Directory F:\\ALINK is the same directory as F:\\A"},
      {"F:\\NONE\r\nf:\\none\r\n", "New Data Directory f:\\none is the same directory as F:\\NONE"},
  };
  if (bound.mounted()) {
    cases.push_back(
        {"F:\\BOUND\r\n", "New Data Directory F:\\BOUND is the same directory as E:\\NEWDB"});
  }
  host_.WriteText("C:\\NEWSRV\\config.np", "\x07\x09");
  host_.WriteText("E:\\NEWDB\\keep", "kept");
  host_.WriteText("F:\\A\\keep", "kept");
  for (const Case& c : cases) {
    host_.WriteText("E:\\NEWDB\\data.dir", c.list);
    const Fingerprint before = Fingerprint::Of({host_.root()});
    RunOutcome r = testing::RunProgram(host_, Args("C:\\NEWSRV"));
    EXPECT_EQ(255, r.status) << c.list;
    EXPECT_EQ("DB Configuration Program Started\n  ERROR(0): " + std::string(c.line) + "!\n", r.out)
        << c.list;
    const Fingerprint after = Fingerprint::Of({host_.root()});
    EXPECT_TRUE(before == after) << c.list << "\n" << after.DifferencesFrom(before);
  }
}

// An old database file, the old record or a settings file that is a FIFO
// ends the run with the line of a file that cannot be opened; nothing waits
// for a writer.
TEST_F(NamesTest, AFifoAtAFileTheRunReadsEndsTheRunAsAFileThatCannotBeOpened) {
  struct Case {
    const char* dos;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"D:\\DB\\np2", "  ERROR(-8): Cannot Open np2!\n"},
      {"D:\\DB\\curperm.np", "  ERROR(-8): Cannot Open File in LoadHdr()!\n"},
      {"C:\\SRV\\config.np", "  ERROR(-8): Cannot read old configuration file!\n"},
      {"C:\\SRV\\BRISVANE.INI", "  ERROR(0): Failed at getIni()!\n"},
      {"E:\\NEWDB\\data.dir", "  ERROR(0): Invalid Data.dir in New Data Directory!\n"},
  };
  for (const Case& c : cases) {
    const std::string at = host_.HostPath(c.dos);
    const std::string saved = at + ".saved";
    if (fs::exists(at)) fs::rename(at, saved);
    ASSERT_EQ(0, ::mkfifo(at.c_str(), 0644)) << c.dos;
    RunOutcome r = testing::RunProgram(host_, Args("C:\\NEWSRV"));
    EXPECT_EQ(255, r.status) << c.dos;
    EXPECT_EQ(c.line, r.last) << c.dos << "\n" << r.out;
    fs::remove(at);
    if (fs::exists(saved)) fs::rename(saved, at);
  }
}

}  // namespace
}  // namespace bv
