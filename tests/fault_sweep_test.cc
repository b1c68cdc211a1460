// Whole conversions in which one operation of the host fails or falls
// short: the Nth open, create, allocation, flush or working-buffer
// allocation for every N of a small conversion, and the Nth read or write
// for a dense sample of N (the first and last transfers of every file and a
// stride between). Every run must end with status 255 and one clear line
// that names what the failing step was doing, leave the old database byte
// for byte and time for time as it was, and leave no config.np in the new
// server directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bv/db.h"
#include "tests/reliability_support.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

using testing::Fault;
using testing::FaultOp;
using testing::FileEvent;
using testing::Fingerprint;
using testing::RunOutcome;
using testing::TestHost;
namespace fs = std::filesystem;

const std::vector<std::string> kArgs = {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "5"};
constexpr const char* kNewConfig = "E:\\NEWSRV\\config.np";
constexpr const char* kNewList = "E:\\NEWDB\\data.dir";
constexpr const char* kNewListText = "F:\\NEWDB2\r\n";
// The old database keeps its current pack 2: its dictionary is glob0.dic.
constexpr int kOldCurrent = 2;

std::string BaseName(const std::string& dos) { return dos.substr(dos.find_last_of('\\') + 1); }
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// What a failed run must end with: the code of its fatal line (when it is
// fixed) and its message, exactly or by one of several starts and its end.
struct Expect {
  std::optional<int> code;
  std::string message;  // exact, unless starts is not empty
  std::vector<std::string> starts;
  std::string suffix;
  bool any = false;  // any message in the fatal form

  static Expect Any() { return {std::nullopt, "", {}, "", true}; }
  static Expect Exactly(std::optional<int> code, std::string message) {
    return {code, std::move(message), {}, "", false};
  }
  static Expect Framed(int code, std::vector<std::string> starts, std::string suffix) {
    return {code, "", std::move(starts), std::move(suffix), false};
  }
  bool Matches(const testing::FatalLine& f) const {
    if (any) return true;
    if (code && *code != f.code) return false;
    if (starts.empty()) return f.message == message;
    const bool starts_right = std::any_of(starts.begin(), starts.end(), [&](const std::string& p) {
      return StartsWith(f.message, p);
    });
    return starts_right && f.message.size() >= suffix.size() &&
           f.message.compare(f.message.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  std::string Describe() const {
    if (starts.empty()) return message;
    std::string d;
    for (const std::string& p : starts) d += (d.empty() ? "" : " or ") + p + "..." + suffix;
    return d;
  }
};

// The converter of each new file, by name, and how its failures read.
Expect ConverterFailure(const std::string& new_name, int code) {
  const std::string rc = " <db_errno=" + std::to_string(code) + ">";
  if (new_name == "glob0.dic" || new_name == "glob1.dic") {
    if (code == -5)
      return Expect::Exactly(code, "Failed at FwriteGdict(" + new_name.substr(4, 1) + ") (rc=-5)");
    return Expect::Exactly(code, "Failed at ReadOldGdict(" + std::to_string(kOldCurrent) +
                                     ") (rc=" + std::to_string(code) + ")");
  }
  if (new_name == "prfbms.knt" || new_name == "srcbms.knt" || new_name == "fldbms.knt")
    return Expect::Exactly(
        code, "Failed at ConvertKntbms(" + new_name + ") (rc=" + std::to_string(code) + ")");
  if (new_name == "curperm.np")
    return Expect::Exactly(
        code, code == -5 ? "Failed at FwriteCurperm() (rc=-5)"
                         : "Failed at FreadCurperm() (rc=" + std::to_string(code) + ")");
  if (new_name == "header.np") return Expect::Framed(code, {"Failed at ConvertNphdr("}, rc);
  if (new_name == "linkhdr.np") return Expect::Framed(code, {"Failed at ConvertLinkhdr("}, rc);
  if (StartsWith(new_name, "np")) {
    // The offset maps and text areas name the new file; the headlines
    // between them their offsets.
    return Expect::Framed(
        code, {"Failed at ConvertNp(" + new_name.substr(2) + ",", "Failed at ConvertHdline("}, rc);
  }
  return Expect::Exactly(code, "Failed at Copy_File(" + new_name + ")" + rc);
}

// A conversion of a four-pack database over two data directories into a
// five-pack one over two new directories, run again and again with one
// fault armed. The clean run's log numbers the operations.
class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::SampleRecipe recipe;
    recipe.npacks = 4;
    recipe.current = kOldCurrent;
    recipe.oldest = 3;
    recipe.data_dirs = {"D:\\DB", "D:\\DB2"};
    old_ = sample::MakeSampleDb(host_.platform(), recipe);
    host_.MakeDir("E:\\NEWSRV");
    host_.MakeDir("F:\\NEWDB2");
    old_dirs_ = {host_.HostPath("D:\\"), host_.HostPath("C:\\SRV")};
    old_print_ = Fingerprint::Of(old_dirs_);
    ASSERT_GT(old_print_.size(), 30u);

    Prepare();
    RunOutcome clean = testing::RunProgram(host_, kArgs);
    ASSERT_EQ(0, clean.status) << clean.out;
    ASSERT_TRUE(host_.Exists(kNewConfig));
    clean_ = host_.platform().events();
  }

  // Every run starts from the same new directories: the list of the new
  // database in place, and no config.np from an earlier run.
  void Prepare() {
    host_.RemoveFile(kNewConfig);
    host_.WriteText(kNewList, kNewListText);
    host_.platform().ClearEvents();
  }

  // The clean run's events of one kind, in order.
  std::vector<FileEvent> CleanOf(FileEvent::Kind kind) const {
    std::vector<FileEvent> out;
    for (const FileEvent& e : clean_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  // The new file being written when the clean run reached its event i of
  // the given kind: the last one created before it.
  std::string WritingAt(FileEvent::Kind kind, size_t i) const {
    std::string writing;
    size_t seen = 0;
    for (const FileEvent& e : clean_) {
      if (e.kind == FileEvent::kCreate) writing = e.path;
      if (e.kind == kind && seen++ == i) return writing;
    }
    return writing;
  }

  // How many opens of path the clean run made up to and including its
  // event i of the given kind.
  int OpensOfUpTo(const std::string& path, FileEvent::Kind kind, size_t i) const {
    int opens = 0;
    size_t seen = 0;
    for (const FileEvent& e : clean_) {
      if (e.kind == FileEvent::kOpen && e.path == path) ++opens;
      if (e.kind == kind && seen++ == i) break;
    }
    return opens;
  }

  // Runs the conversion with the fault armed and checks what every failed
  // run must show; returns the run for checks of its own.
  RunOutcome RunFailing(const Fault& fault, const std::string& what, const Expect& expect) {
    Prepare();
    host_.platform().Arm(fault);
    return Check(testing::RunProgram(host_, kArgs, what), what, expect);
  }

  RunOutcome Check(RunOutcome r, const std::string& what, const Expect& expect) {
    ++runs_;
    EXPECT_EQ(255, r.status) << what << "\n" << r.out;
    std::optional<testing::FatalLine> fatal = testing::ParseFatal(r.last);
    if (fatal) {
      EXPECT_TRUE(expect.Matches(*fatal))
          << what << ": ended with \"" << r.last << "\", expected \"" << expect.Describe()
          << "\" with code " << (expect.code ? std::to_string(*expect.code) : "any");
    } else {
      ADD_FAILURE() << what << ": last line not in the fatal form: \"" << r.last << "\"";
    }
    EXPECT_FALSE(host_.Exists(kNewConfig)) << what;
    // However it stopped, no file it made holds blocks past its length.
    for (const char* drive : {"E:\\", "F:\\"}) {
      for (const auto& e : fs::recursive_directory_iterator(host_.HostPath(drive))) {
        struct stat st;
        if (!e.is_regular_file() || ::stat(e.path().c_str(), &st) != 0) continue;
        const auto block = static_cast<uint64_t>(st.st_blksize);
        EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512,
                  (static_cast<uint64_t>(st.st_size) + block - 1) / block * block)
            << what << ": " << e.path();
      }
    }
    Fingerprint now = Fingerprint::Of(old_dirs_);
    EXPECT_TRUE(now == old_print_) << what << ":" << now.DifferencesFrom(old_print_);
    return r;
  }

  // A deterministic sample of the indexes of events of one kind: for every
  // path, its first and last `ends` events, and every stride-th between (none
  // for a stride of 0).
  std::vector<size_t> Sample(const std::vector<FileEvent>& events, size_t ends, size_t stride,
                             const std::function<bool(const FileEvent&)>& keep) const {
    std::map<std::string, std::vector<size_t>> by_path;
    for (size_t i = 0; i < events.size(); ++i) {
      if (keep(events[i])) by_path[events[i].path].push_back(i);
    }
    std::set<size_t> picked;
    for (const auto& [path, idx] : by_path) {
      for (size_t k = 0; k < idx.size(); ++k) {
        if (k < ends || k + ends >= idx.size() || (stride > 0 && k % stride == 0))
          picked.insert(idx[k]);
      }
    }
    return {picked.begin(), picked.end()};
  }

  testing::MemoryHosts memory_;
  TestHost host_;
  sample::SampleDb old_;
  std::vector<std::string> old_dirs_;
  Fingerprint old_print_;
  std::vector<FileEvent> clean_;
  int runs_ = 0;
};

// What a failed read of the old database's or the settings' file reads as.
Expect ReadFailure(const std::string& path, const std::string& writing, int opens,
                   const FileEvent& read) {
  const std::string name = BaseName(path);
  if (path == "config.np") return Expect::Exactly(-4, "Cannot read old configuration file");
  if (name == "BRISVANE.INI") return Expect::Exactly(0, "Failed at getIni()");
  if (path == "D:\\DB\\data.dir") return Expect::Exactly(0, "Failed at Get_All_Npdir(MAIN_DB )");
  if (path == kNewList) {
    return Expect::Exactly(0, opens == 1 ? "Invalid Data.dir in New Data Directory"
                                         : "Cannot read data.dir in New Data Directory");
  }
  // The ring head and the dictionary header are read before any new file
  // is made, and the old dictionary and pack table before their new files.
  if (name == "curperm.np" && read.offset == 0 && read.asked == RingHead::kSize)
    return Expect::Exactly(0, "Cannot Read cuaprckid_old");
  if (name == "glob0.dic" && read.offset == 0 && read.asked == GlobalHeader::kSize)
    return Expect::Exactly(0, "Cannot Read db_ghdr");
  if (name == "curperm.np" || name == "glob0.dic") return ConverterFailure(name, -4);
  return ConverterFailure(BaseName(writing), -4);
}

TEST_F(FaultSweep, EveryOpenFails) {
  const std::vector<FileEvent> opens = CleanOf(FileEvent::kOpen);
  ASSERT_GT(opens.size(), 30u);
  std::map<std::string, int> seen;
  for (size_t i = 0; i < opens.size(); ++i) {
    const FileEvent& e = opens[i];
    const int nth = ++seen[e.path];
    const std::string what = "open #" + std::to_string(i + 1) + " " + e.path;
    if (!e.result) {
      // An open of a file that is not there (a data directory without a
      // list) fails in the clean run too: nothing to inject.
      continue;
    }
    const std::string name = BaseName(e.path);
    Expect expect;
    if (e.path == "config.np") {
      expect = Expect::Exactly(-8, "Cannot read old configuration file");
    } else if (name == "BRISVANE.INI") {
      expect = Expect::Exactly(0, "Failed at getIni()");
    } else if (e.path == "D:\\DB\\data.dir") {
      expect = Expect::Exactly(0, "Failed at Get_All_Npdir(MAIN_DB )");
    } else if (e.path == kNewList) {
      expect = Expect::Exactly(0, nth == 1 ? "Invalid Data.dir in New Data Directory"
                                           : "Cannot read data.dir in New Data Directory");
    } else if ((name == "curperm.np" || name == "glob0.dic") && nth == 1) {
      expect = Expect::Exactly(-8, "Cannot Open File in LoadHdr()");
    } else if (name == "curperm.np" || name == "glob0.dic" || name.ends_with(".knt")) {
      expect = ConverterFailure(name, -8);
    } else {
      expect = Expect::Exactly(-8, "Cannot Open " + name);
    }
    RunFailing({FaultOp::kOpen, "", static_cast<int>(i), false, false}, what, expect);
  }
  EXPECT_GT(runs_, 30);
}

TEST_F(FaultSweep, EveryCreateFails) {
  const std::vector<FileEvent> creates = CleanOf(FileEvent::kCreate);
  ASSERT_EQ(6u + 1u + NUM_DB_FILES + 1u, creates.size());
  for (size_t i = 0; i < creates.size(); ++i) {
    const FileEvent& e = creates[i];
    const std::string name = BaseName(e.path);
    Expect expect;
    if (e.path == kNewConfig) {
      expect = Expect::Exactly(-8, "cannot write new config file");
    } else if (e.path == kNewList) {
      expect = Expect::Exactly(0, "Cannot restore data.dir in New Data Directory");
    } else if (StartsWith(e.path, "E:\\NEWSRV\\")) {
      expect = Expect::Exactly(0, "Cannot Create " + name);
    } else {
      expect = Expect::Exactly(std::nullopt, "Cannot Open File");
    }
    RunFailing({FaultOp::kCreate, "", static_cast<int>(i), false, false},
               "create #" + std::to_string(i + 1) + " " + e.path, expect);
  }
}

TEST_F(FaultSweep, EveryAllocationOfDiskSpaceFails) {
  const std::vector<FileEvent> allocations = CleanOf(FileEvent::kAllocate);
  ASSERT_EQ(6u + NUM_DB_FILES, allocations.size());
  for (size_t i = 0; i < allocations.size(); ++i) {
    RunFailing({FaultOp::kAllocate, "", static_cast<int>(i), false, false},
               "allocation #" + std::to_string(i + 1) + " " + allocations[i].path,
               Expect::Exactly(std::nullopt, "Insufficient Disk Space"));
  }
}

TEST_F(FaultSweep, EveryFlushFails) {
  const std::vector<FileEvent> syncs = CleanOf(FileEvent::kSync);
  ASSERT_GT(syncs.size(), 6u + NUM_DB_FILES);
  int config_syncs = 0;
  for (size_t i = 0; i < syncs.size(); ++i) {
    const FileEvent& e = syncs[i];
    // The flushes of the commit record: the file, then its directory.
    const bool commit = e.path == kNewConfig || (config_syncs > 0 && e.path == "E:\\NEWSRV\\");
    if (e.path == kNewConfig) ++config_syncs;
    const Expect expect = commit ? Expect::Exactly(-5, "cannot write new config file")
                                 : Expect::Exactly(std::nullopt, "Cannot flush " + e.path);
    RunFailing({FaultOp::kSync, "", static_cast<int>(i), false, false},
               "flush #" + std::to_string(i + 1) + " " + e.path, expect);
  }
  EXPECT_EQ(1, config_syncs);
}

// The read sweeps: each read of the sample fails outright, or brings half of
// what it asks.
class ReadSweep : public FaultSweep {
 protected:
  void SetUp() override {
    FaultSweep::SetUp();
    reads_ = CleanOf(FileEvent::kRead);
    ASSERT_GT(reads_.size(), 500u);
  }
  Expect ExpectAt(size_t i) const {
    return ReadFailure(reads_[i].path, WritingAt(FileEvent::kRead, i),
                       OpensOfUpTo(reads_[i].path, FileEvent::kRead, i), reads_[i]);
  }
  std::vector<FileEvent> reads_;
};

TEST_F(ReadSweep, ReadsFail) {
  for (size_t i : Sample(reads_, 2, 50, [](const FileEvent&) { return true; })) {
    RunFailing({FaultOp::kRead, "", static_cast<int>(i), false, false},
               "failed read #" + std::to_string(i + 1) + " " + reads_[i].path, ExpectAt(i));
  }
}

TEST_F(ReadSweep, ReadsFallShort) {
  // A short read only shows where the clean read brought more than half.
  auto shortens = [](const FileEvent& e) { return e.result > static_cast<int64_t>(e.asked / 2); };
  for (size_t i : Sample(reads_, 1, 0, shortens)) {
    RunFailing({FaultOp::kRead, "", static_cast<int>(i), false, true},
               "short read #" + std::to_string(i + 1) + " " + reads_[i].path, ExpectAt(i));
  }
}

// The reads of in-kernel copies: the first and last of each old file's,
// failing, falling short, and failing from there on.
TEST_F(ReadSweep, InKernelCopiesFailToRead) {
  const std::vector<size_t> picked =
      Sample(reads_, 1, 0, [](const FileEvent& e) { return e.in_kernel; });
  if (picked.empty()) GTEST_SKIP() << "the host does not copy inside the kernel here";
  for (size_t i : picked) {
    for (const auto& [persistent, short_transfer, how] : {std::tuple{false, false, "failed"},
                                                          {false, true, "short"},
                                                          {true, false, "persistent"}}) {
      RunFailing({FaultOp::kRead, "", static_cast<int>(i), persistent, short_transfer},
                 std::string(how) + " copy read #" + std::to_string(i + 1) + " " + reads_[i].path,
                 ExpectAt(i));
    }
  }
}

// A disk that stops reading from some point on: every read from the Nth
// fails, for every 40th N. Nothing retries its way into a hang.
TEST_F(ReadSweep, ReadsFailFromSomePointOn) {
  for (size_t i = 0; i < reads_.size(); i += 40) {
    RunFailing({FaultOp::kRead, "", static_cast<int>(i), true, false},
               "reads failing from #" + std::to_string(i + 1) + " " + reads_[i].path, ExpectAt(i));
  }
}

// What a failed write of a new file reads as.
Expect WriteFailure(const FileEvent& w, bool end_marker) {
  const std::string name = BaseName(w.path);
  if (w.path == kNewConfig) return Expect::Exactly(-5, "cannot write new config file");
  if (w.path == kNewList)
    return Expect::Exactly(0, "Cannot restore data.dir in New Data Directory");
  if (end_marker) return Expect::Exactly(std::nullopt, "Insufficient Disk Space");
  return ConverterFailure(name, -5);
}

// The write sweeps: each write of the sample fails outright, or writes
// half of what it asks.
class WriteSweep : public FaultSweep {
 protected:
  void SetUp() override {
    FaultSweep::SetUp();
    writes_ = CleanOf(FileEvent::kWrite);
    ASSERT_GT(writes_.size(), 500u);
    for (size_t i = 0; i < writes_.size(); ++i) last_write_[writes_[i].path] = i;
  }
  Expect ExpectAt(size_t i) const {
    // The end marker is the one-byte write that ends each file.
    const FileEvent& w = writes_[i];
    const bool marker =
        w.asked == 1 && last_write_.at(w.path) == i && w.path != kNewConfig && w.path != kNewList;
    return WriteFailure(w, marker);
  }
  std::vector<FileEvent> writes_;
  std::map<std::string, size_t> last_write_;
};

TEST_F(WriteSweep, WritesFail) {
  for (size_t i : Sample(writes_, 2, 50, [](const FileEvent&) { return true; })) {
    RunFailing({FaultOp::kWrite, "", static_cast<int>(i), false, false},
               "failed write #" + std::to_string(i + 1) + " " + writes_[i].path, ExpectAt(i));
  }
}

TEST_F(WriteSweep, WritesFallShort) {
  for (size_t i : Sample(writes_, 1, 0, [](const FileEvent&) { return true; })) {
    RunFailing({FaultOp::kWrite, "", static_cast<int>(i), false, true},
               "short write #" + std::to_string(i + 1) + " " + writes_[i].path, ExpectAt(i));
  }
}

TEST_F(WriteSweep, WritesFailFromSomePointOn) {
  for (size_t i = 0; i < writes_.size(); i += 40) {
    RunFailing({FaultOp::kWrite, "", static_cast<int>(i), true, false},
               "writes failing from #" + std::to_string(i + 1) + " " + writes_[i].path,
               ExpectAt(i));
  }
}

// The writes of in-kernel copies: the first and last into each new file,
// failing, falling short, and failing from there on.
TEST_F(WriteSweep, InKernelCopiesFailToWrite) {
  const std::vector<size_t> picked =
      Sample(writes_, 1, 0, [](const FileEvent& e) { return e.in_kernel; });
  if (picked.empty()) GTEST_SKIP() << "the host does not copy inside the kernel here";
  for (size_t i : picked) {
    for (const auto& [persistent, short_transfer, how] : {std::tuple{false, false, "failed"},
                                                          {false, true, "short"},
                                                          {true, false, "persistent"}}) {
      RunFailing({FaultOp::kWrite, "", static_cast<int>(i), persistent, short_transfer},
                 std::string(how) + " copy write #" + std::to_string(i + 1) + " " + writes_[i].path,
                 ExpectAt(i));
    }
  }
}

// A few faults with their whole line, exactly.
TEST_F(FaultSweep, RepresentativeLinesExactly) {
  struct Exact {
    Fault fault;
    std::string line;
  };
  const Exact cases[] = {
      {{FaultOp::kWrite, "E:\\NEWDB\\time.idx", 2, false, false},
       "  ERROR(-5): Failed at Copy_File(time.idx) <db_errno=-5>!\n"},
      {{FaultOp::kRead, "D:\\DB2\\user0.bms", 0, false, true},
       "  ERROR(-4): Failed at Copy_File(user1.bms) <db_errno=-4>!\n"},
      {{FaultOp::kWrite, "E:\\NEWDB\\np1", 0, false, false},
       "  ERROR(-5): Failed at ConvertNp(1,1) <db_errno=-5>!\n"},
      {{FaultOp::kWrite, "E:\\NEWDB\\np0", 1, false, true},
       "  ERROR(-5): Failed at ConvertHdline(16386,16386) <db_errno=-5>!\n"},
      {{FaultOp::kRead, "D:\\DB\\linkhdr.np", 1, false, false},
       "  ERROR(-4): Failed at ConvertLinkhdr(0,858392,0) <db_errno=-4>!\n"},
      {{FaultOp::kWrite, "E:\\NEWDB\\header.np", 4, false, false},
       "  ERROR(-5): Failed at ConvertNphdr(4,8808,17616) <db_errno=-5>!\n"},
      {{FaultOp::kRead, "D:\\DB\\srcbms.knt", 8, false, true},
       "  ERROR(-4): Failed at ConvertKntbms(srcbms.knt) (rc=-4)!\n"},
      {{FaultOp::kWrite, "E:\\NEWDB\\glob1.dic", 0, false, false},
       "  ERROR(-5): Failed at FwriteGdict(1) (rc=-5)!\n"},
      {{FaultOp::kOpen, "D:\\DB\\np3", 0, false, false}, "  ERROR(-8): Cannot Open np3!\n"},
      {{FaultOp::kCreate, "E:\\NEWSRV\\query.dat", 0, false, false},
       "  ERROR(0): Cannot Create query.dat!\n"},
      {{FaultOp::kAllocate, "E:\\NEWDB\\prfinfo.dat", 0, false, false},
       "  ERROR(0): Insufficient Disk Space!\n"},
      {{FaultOp::kSync, kNewConfig, 0, false, false},
       "  ERROR(-5): cannot write new config file!\n"},
      {{FaultOp::kWrite, kNewConfig, 0, false, true},
       "  ERROR(-5): cannot write new config file!\n"},
      {{FaultOp::kSync, "E:\\NEWDB\\np2", 0, false, false},
       "  ERROR(0): Cannot flush E:\\NEWDB\\np2!\n"},
      {{FaultOp::kRemove, kNewConfig, 0, false, false},
       "  ERROR(0): Cannot Remove E:\\NEWSRV\\config.np!\n"},
  };
  for (const Exact& c : cases) {
    Prepare();
    if (c.fault.op == FaultOp::kRemove) host_.WriteFile(kNewConfig, {7, 4, 0});
    host_.platform().Arm(c.fault);
    RunOutcome r = testing::RunProgram(host_, kArgs);
    EXPECT_EQ(255, r.status) << c.line;
    EXPECT_EQ(c.line, r.last) << r.out;
    if (c.fault.op != FaultOp::kRemove) {
      EXPECT_FALSE(host_.Exists(kNewConfig)) << c.line;
    }
    EXPECT_TRUE(Fingerprint::Of(old_dirs_) == old_print_) << c.line;
  }
}

// Working buffers: the Nth allocation fails, for every N.
TEST_F(FaultSweep, EveryWorkingBufferAllocationFails) {
  Prepare();
  const int before = host_.platform().count(FaultOp::kMemory);
  RunOutcome clean = testing::RunProgram(host_, kArgs);
  ASSERT_EQ(0, clean.status) << clean.out;
  const int total = host_.platform().count(FaultOp::kMemory) - before;
  ASSERT_GT(total, 30);

  // Every message that names a buffer, or the routine that lost one.
  const std::set<std::string> kNamed = {
      "Failed at getIni()",
      "Unable to allocate pid_map[]",
      "Unable to allocate pidnew_map[]",
      "Failed at AllocGdictMem (rc=-2)",
      "Failed at FwriteGdict(0) (rc=-5)",
      "Failed at FwriteGdict(1) (rc=-5)",
      "Failed at ConvertAllKntbms(), Allocating Memory for npknt",
      "Failed at AllocCurperm()",
      "Cannot Allocate File buffer",
      "Cannot Allocate nphdr in ConvertNphdr()",
      "Cannot Allocate Mapoff in ConvertNp()",
      "Cannot Allocate hdlbuf in ConvertNp()",
      "Cannot Allocate hdr_linksty in ConvertLinkhdr()",
      "Cannot Allocate linksty Buffer in ConvertLinkhdr()",
      "Cannot Allocate linkbmw in ConvertLinkhdr()",
  };
  std::set<std::string> met;
  for (int n = 1; n <= total; ++n) {
    const std::string what = "allocation #" + std::to_string(n);
    const RunOutcome r = RunFailing({FaultOp::kMemory, "", n - 1, false, false}, what,
                                    Expect::Any());  // the message is checked below
    if (std::optional<testing::FatalLine> f = testing::ParseFatal(r.last)) {
      const bool known = kNamed.count(f->message) > 0 ||
                         StartsWith(f->message, "Failed at ConvertNphdr(") ||
                         StartsWith(f->message, "Failed at getIni()");
      EXPECT_TRUE(known) << what << ": " << r.last;
      met.insert(StartsWith(f->message, "Failed at ConvertNphdr(") ? "ConvertNphdr" : f->message);
    }
  }
  for (const std::string& m : kNamed) EXPECT_TRUE(met.count(m)) << "never met: " << m;
  EXPECT_TRUE(met.count("ConvertNphdr"));
}

}  // namespace
}  // namespace bv
