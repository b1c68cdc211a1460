// Whole conversions interrupted by a signal at a chosen operation, each in
// a child process with the real signal handling: before the commit record
// is on the disk the run fails with the interrupt line and leaves no
// config.np; a signal that comes while config.np is being written waits for
// it, and one that comes after it no longer fails the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/conversion.h"
#include "procenv/procenv_test_support.h"
#include "tests/reliability_support.h"

namespace bv {
namespace {

using testing::ChildEnd;
using testing::FaultOp;
using testing::LastLine;
using testing::ParseFatal;
using testing::RunChild;
using testing::TestHost;

const std::vector<std::string> kArgs = {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "5"};

// The operation at which the child sends itself the signal, just before
// the host carries it out: the nth of its kind on that path.
enum class Op { kCreate, kSync, kRemove };

// The test host's platform with the host's own signal handling and standard
// output beneath it (a whole run in a child process), sending a signal to
// the process itself before one chosen operation.
class SignallingPlatform final : public PlatformWrapper {
 public:
  SignallingPlatform(Platform* files, Platform* host, Op op, std::string path, int nth, int sig)
      : PlatformWrapper(files),
        host_(host),
        op_(op),
        path_(std::move(path)),
        nth_(nth),
        sig_(sig) {}

  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    if (mode == OpenMode::kCreate) At(Op::kCreate, path);
    return PlatformWrapper::Open(path, mode);
  }
  HostStatus SyncPath(std::string_view path) override {
    At(Op::kSync, path);
    return PlatformWrapper::SyncPath(path);
  }
  HostStatus Remove(std::string_view path) override {
    At(Op::kRemove, path);
    return PlatformWrapper::Remove(path);
  }
  bool SetSignalHandler(HostSignal sig, void (*handler)(int)) override {
    return host_->SetSignalHandler(sig, handler);
  }
  void IgnoreSignal(HostSignal sig) override { host_->IgnoreSignal(sig); }
  void HoldSignals(bool hold) override { host_->HoldSignals(hold); }
  void WriteOut(std::string_view text) override { host_->WriteOut(text); }
  void FlushOut() override { host_->FlushOut(); }

 private:
  void At(Op op, std::string_view path) {
    if (op == op_ && path == path_ && --nth_ == 0) ::raise(sig_);
  }

  Platform* host_;
  Op op_;
  std::string path_;
  int nth_;
  int sig_;
};

// How the run ends.
enum class End {
  kInterrupted,  // status 255 with the interrupt line
  kCompletes,    // status 0 all the same
  kOwnFailure,   // the failure it meets, with its own line
};

struct InterruptCase {
  const char* label;
  Op op;
  const char* path;
  int nth;
  int sig;
  End end;
  bool fail_commit = false;  // the flush of config.np fails
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.label; }

class InterruptedConversionTest : public ::testing::TestWithParam<InterruptCase> {
 protected:
  void SetUp() override {
    sample::MakeSampleDb(host_.platform(), testing::WrappedRingRecipe());
    host_.MakeDir("C:\\NEWSRV");
    host_.MakeDir("E:\\NEWDB");
  }

  ChildEnd Run(const InterruptCase& c) {
    return RunChild([&]() -> int {
      SignallingPlatform signalling(&host_.platform(), host_.platform().target(), c.op, c.path,
                                    c.nth, c.sig);
      if (c.fail_commit) host_.platform().Arm({FaultOp::kSync, "config.np"});
      return RunBvdbconf(signalling, kArgs);
    });
  }

  TestHost host_;
};

TEST_P(InterruptedConversionTest, FailsUntilTheCommitRecordIsOnTheDisk) {
  const InterruptCase& c = GetParam();
  const ChildEnd end = Run(c);
  ASSERT_TRUE(end.exited) << "killed by " << end.term_signal << "\n" << end.out;
  EXPECT_TRUE(end.out.starts_with("DB Configuration Program Started\n")) << end.out;
  if (c.end == End::kCompletes) {
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_TRUE(end.out.find("ERROR") == std::string::npos) << end.out;
    EXPECT_EQ(host_.ReadFile("C:\\NEWSRV\\config.np"), (std::vector<uint8_t>{7, 5, 0}));
    EXPECT_FALSE(host_.Exists("C:\\NEWSRV\\dummy.db"));
  } else {
    EXPECT_EQ(end.status, EXIT_FATAL) << end.out;
    const std::optional<testing::FatalLine> fatal = ParseFatal(LastLine(end.out));
    ASSERT_TRUE(fatal.has_value()) << end.out;
    EXPECT_EQ(fatal->message, c.end == End::kInterrupted ? "Conversion interrupted"
                                                         : "cannot write new config file")
        << end.out;
    EXPECT_EQ(end.out.find("ERROR"), end.out.rfind("ERROR")) << "one fatal line\n" << end.out;
    EXPECT_FALSE(host_.Exists("C:\\NEWSRV\\config.np"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptedConversionTest,
    ::testing::Values(InterruptCase{"InterruptAtTheReserveFile", Op::kCreate,
                                    "C:\\NEWSRV\\dummy.db", 1, SIGINT, End::kInterrupted},
                      InterruptCase{"HangUpAtANewFile", Op::kCreate, "E:\\NEWDB\\np2", 1, SIGHUP,
                                    End::kInterrupted},
                      InterruptCase{"TerminationAtTheFlushOfTheNewFiles", Op::kSync,
                                    "E:\\NEWDB\\np0", 1, SIGTERM, End::kInterrupted},
                      // The server directory is flushed first with the reservation files.
                      InterruptCase{"InterruptAtTheFlushOfTheServerDirectory", Op::kSync,
                                    "C:\\NEWSRV\\", 1, SIGINT, End::kInterrupted},
                      InterruptCase{"TerminationWhileConfigIsWritten", Op::kCreate,
                                    "C:\\NEWSRV\\config.np", 1, SIGTERM, End::kCompletes},
                      InterruptCase{"InterruptWhileConfigIsFlushed", Op::kSync, "C:\\NEWSRV\\", 2,
                                    SIGINT, End::kCompletes},
                      // A commit that fails ends as that failure: the signal waited for it.
                      InterruptCase{"TerminationWhileAFailingConfigIsWritten", Op::kCreate,
                                    "C:\\NEWSRV\\config.np", 1, SIGTERM, End::kOwnFailure, true},
                      InterruptCase{"TerminationAtTheReleaseOfTheReserve", Op::kRemove,
                                    "C:\\NEWSRV\\dummy.db", 1, SIGTERM, End::kCompletes},
                      InterruptCase{"HangUpAtTheReleaseOfTheReserve", Op::kRemove,
                                    "C:\\NEWSRV\\dummy.db", 1, SIGHUP, End::kCompletes}),
    [](const ::testing::TestParamInfo<InterruptCase>& param) { return param.param.label; });

// With a person at the terminal, an interruption ends as any other failure:
// its line on standard output, then on the terminal the progress line
// cleared, the cause and the summary of where the run stopped. A second
// signal ends the run at once.
class InterruptedOnATerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::MakeSampleDb(host_.platform(), testing::WrappedRingRecipe());
    host_.MakeDir("C:\\NEWSRV");
    host_.MakeDir("E:\\NEWDB");
    host_.SetEnv("NO_COLOR", "1");
    host_.SetEnv("TERM", "xterm");
  }

  // A run on the terminal through platform: its standard output, then
  // what the terminal was shown, after a marker line. What the signal
  // handler itself writes to standard error comes with standard output.
  ChildEnd Run(const std::function<std::unique_ptr<Platform>()>& platform) {
    return RunChild([&]() -> int {
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      std::unique_ptr<Platform> signalling = platform();
      host_.platform().set_error_terminal(true);
      const int status = RunBvdbconf(*signalling, kArgs);
      const std::string shown = std::string(kShownMark) + host_.platform().err();
      (void)!::write(STDOUT_FILENO, shown.data(), shown.size());
      return status;
    });
  }

  // The platform that sends sig at the first creation of path.
  std::unique_ptr<Platform> SendingAt(Platform* files, const char* path, int sig) {
    return std::make_unique<SignallingPlatform>(files, host_.platform().target(), Op::kCreate, path,
                                                1, sig);
  }

  static constexpr std::string_view kShownMark = "\n--- terminal ---\n";
  TestHost host_;
};

TEST_F(InterruptedOnATerminalTest, EndsWithTheCauseAndTheSummaryOfAFailure) {
  const ChildEnd end = Run([&] { return SendingAt(&host_.platform(), "E:\\NEWDB\\np2", SIGINT); });
  ASSERT_TRUE(end.exited) << "killed by " << end.term_signal << "\n" << end.out;
  EXPECT_EQ(end.status, EXIT_FATAL);
  const size_t mark = end.out.find(kShownMark);
  ASSERT_NE(mark, std::string::npos) << end.out;
  const std::string out = end.out.substr(0, mark);
  const std::string shown = end.out.substr(mark + kShownMark.size());
  const std::optional<testing::FatalLine> fatal = ParseFatal(LastLine(out));
  ASSERT_TRUE(fatal.has_value()) << out;
  EXPECT_EQ(fatal->message, "Conversion interrupted");
  EXPECT_EQ(out.find("ERROR"), out.rfind("ERROR")) << "one fatal line\n" << out;
  EXPECT_FALSE(host_.Exists("C:\\NEWSRV\\config.np"));
  // The progress line is cleared before the cause, which comes once.
  const std::string cause =
      "\r\x1b[Kbvdbconf: interrupted by Ctrl-C (SIGINT): the new database is not complete and "
      "has no config.np; run bvdbconf again to convert from the start\n";
  EXPECT_NE(shown.find(cause), std::string::npos) << shown;
  EXPECT_EQ(shown.find("interrupted by"), shown.rfind("interrupted by")) << shown;
  EXPECT_TRUE(shown.ends_with("bvdbconf summary: stopped while writing E:\\NEWDB\\np2: " +
                              fatal->Text().substr(2, fatal->Text().size() - 3) +
                              "; the new database is not complete\n"))
      << shown;
}

TEST_F(InterruptedOnATerminalTest, ASecondSignalEndsTheRunAtOnce) {
  // Two signals at once: the first is left to the run's thread, the second
  // ends the process in the handler, before any summary, with its cause.
  std::unique_ptr<Platform> first;
  const ChildEnd end = Run([&] {
    first = SendingAt(&host_.platform(), "E:\\NEWDB\\glob0.dic", SIGTERM);
    return SendingAt(first.get(), "E:\\NEWDB\\glob0.dic", SIGHUP);
  });
  ASSERT_TRUE(end.exited) << "killed by " << end.term_signal << "\n" << end.out;
  EXPECT_EQ(end.status, EXIT_FATAL);
  EXPECT_EQ(end.out.find(kShownMark), std::string::npos) << end.out;
  const std::string told =
      "\r\x1b[Kbvdbconf: interrupted by a termination request (SIGTERM): the new database is not "
      "complete and has no config.np; run bvdbconf again to convert from the start\n";
  ASSERT_TRUE(end.out.ends_with(told)) << end.out;
  const std::string out = end.out.substr(0, end.out.size() - told.size());
  const std::optional<testing::FatalLine> fatal = ParseFatal(LastLine(out));
  ASSERT_TRUE(fatal.has_value()) << out;
  EXPECT_EQ(fatal->message, "Conversion interrupted");
}

// Runs one after another in one process: whatever the first left (an end
// settled by its failure, its interruption or its commit), a signal in the
// second ends the second, whether it is deferred (a terminal) or not.
struct RunAfterRunCase {
  const char* label;
  std::vector<std::string> first_args;
  bool first_interrupted;  // a signal comes in the first run too
  int first_status;
  bool terminal;
};

void PrintTo(const RunAfterRunCase& c, std::ostream* os) { *os << c.label; }

class RunAfterRunTest : public ::testing::TestWithParam<RunAfterRunCase> {
 protected:
  void SetUp() override {
    sample::MakeSampleDb(host_.platform(), testing::WrappedRingRecipe());
    host_.MakeDir("C:\\NEWSRV");
    host_.MakeDir("E:\\NEWDB");
    host_.SetEnv("BVDB_PROGRESS", "0");
  }
  TestHost host_;
};

TEST_P(RunAfterRunTest, ASignalEndsTheSecondRun) {
  const RunAfterRunCase& c = GetParam();
  constexpr std::string_view kSecond = "--- second run ---\n";
  const ChildEnd end = RunChild([&]() -> int {
    host_.platform().set_error_terminal(c.terminal);
    Platform* files = &host_.platform();
    Platform* host = host_.platform().target();
    SignallingPlatform first(files, host, Op::kCreate, "E:\\NEWDB\\np2",
                             c.first_interrupted ? 1 : 0, SIGINT);
    const int status = RunBvdbconf(first, c.first_args);
    if (status != c.first_status) return 100 + status;
    (void)!::write(STDOUT_FILENO, kSecond.data(), kSecond.size());
    SignallingPlatform second(files, host, Op::kCreate, "E:\\NEWDB\\np2", 1, SIGTERM);
    return RunBvdbconf(second, kArgs);
  });
  ASSERT_TRUE(end.exited) << "killed by " << end.term_signal << "\n" << end.out;
  ASSERT_NE(end.out.find(kSecond), std::string::npos) << "status " << end.status << "\n" << end.out;
  const std::string second = end.out.substr(end.out.find(kSecond) + kSecond.size());
  EXPECT_EQ(end.status, EXIT_FATAL) << second;
  const std::optional<testing::FatalLine> fatal = ParseFatal(LastLine(second));
  ASSERT_TRUE(fatal.has_value()) << second;
  EXPECT_EQ(fatal->message, "Conversion interrupted") << second;
  EXPECT_EQ(second.find("ERROR"), second.rfind("ERROR")) << "one fatal line\n" << second;
  EXPECT_FALSE(host_.Exists("C:\\NEWSRV\\config.np"));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RunAfterRunTest,
    ::testing::Values(RunAfterRunCase{"AfterAFailedRun",
                                      {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "3"},
                                      false,
                                      EXIT_FATAL,
                                      false},
                      RunAfterRunCase{"AfterAFailedRunOnATerminal",
                                      {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "3"},
                                      false,
                                      EXIT_FATAL,
                                      true},
                      RunAfterRunCase{"AfterAnInterruptedRunOnATerminal", kArgs, true, EXIT_FATAL,
                                      true},
                      RunAfterRunCase{"AfterACompleteRun", kArgs, false, 0, false},
                      RunAfterRunCase{"AfterACompleteRunOnATerminal", kArgs, false, 0, true}),
    [](const ::testing::TestParamInfo<RunAfterRunCase>& param) { return param.param.label; });

// Converting in place the run's own files lie beside the old server's, so
// a first signal, with or without a terminal, ends the run at its next
// check point as a failure does: the old server directory is left file by
// file as it was. One that comes once the commit has begun waits for it,
// and the run completes. A second signal still ends the run at once.
struct InPlaceInterruptCase {
  const char* label;
  Op op;
  const char* path;
  int nth;
  int sig;
  bool completes = false;
};

void PrintTo(const InPlaceInterruptCase& c, std::ostream* os) { *os << c.label; }

class InPlaceInterruptTest : public ::testing::TestWithParam<InPlaceInterruptCase> {
 protected:
  using Files = std::map<std::string, std::vector<uint8_t>>;

  void SetUp() override {
    sample::MakeSampleDb(host_.platform(), testing::WrappedRingRecipe());
    host_.MakeDir("E:\\NEWDB");
    // Old server files of the names the run replaces; query.dat is left
    // out, a name the commit renames into.
    for (const char* name : {"query0.bms", "query1.bms", "cview0.bms", "cview1.bms"})
      host_.WriteText(std::string("C:\\SRV\\") + name, name);
    old_ = ServerFiles();
  }

  Files ServerFiles() const {
    Files files;
    for (const auto& e : std::filesystem::directory_iterator(host_.HostPath("C:\\SRV"))) {
      const std::string name = e.path().filename().string();
      files[name] = host_.ReadFile("C:\\SRV\\" + name);
    }
    return files;
  }

  // The run in place, sent sig before the chosen operation, times times.
  ChildEnd Run(const InPlaceInterruptCase& c, int times = 1) {
    return RunChild([&]() -> int {
      Platform* host = host_.platform().target();
      std::vector<std::unique_ptr<Platform>> layers;
      Platform* top = &host_.platform();
      for (int i = 0; i < times; ++i) {
        layers.push_back(
            std::make_unique<SignallingPlatform>(top, host, c.op, c.path, c.nth, c.sig));
        top = layers.back().get();
      }
      return RunBvdbconf(*top, kInPlace);
    });
  }

  const std::vector<std::string> kInPlace = {"bvdbconf", "C:\\SRV", "E:\\NEWDB", "5"};
  TestHost host_;
  Files old_;
};

TEST_P(InPlaceInterruptTest, LeavesTheOldServerDirectoryAsItWas) {
  const InPlaceInterruptCase& c = GetParam();
  const ChildEnd end = Run(c);
  ASSERT_TRUE(end.exited) << "killed by " << end.term_signal << "\n" << end.out;
  if (c.completes) {
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out.find("ERROR"), std::string::npos) << end.out;
    const Files now = ServerFiles();
    EXPECT_EQ(now.at("config.np"), (std::vector<uint8_t>{7, 5, 0}));
    for (const auto& [name, bytes] : now)
      EXPECT_TRUE(!name.ends_with(".tmp") && name != "config.jnl" && name != "dummy.db") << name;
    return;
  }
  EXPECT_EQ(end.status, EXIT_FATAL) << end.out;
  const std::optional<testing::FatalLine> fatal = ParseFatal(LastLine(end.out));
  ASSERT_TRUE(fatal.has_value()) << end.out;
  EXPECT_EQ(fatal->message, "Conversion interrupted") << end.out;
  EXPECT_EQ(end.out.find("ERROR"), end.out.rfind("ERROR")) << "one fatal line\n" << end.out;
  EXPECT_EQ(old_, ServerFiles());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InPlaceInterruptTest,
    ::testing::Values(InPlaceInterruptCase{"InterruptBeforeTheReservationFiles", Op::kCreate,
                                           "C:\\SRV\\config.jnl.tmp", 1, SIGINT},
                      InPlaceInterruptCase{"TerminationAmongTheReservationFiles", Op::kCreate,
                                           "C:\\SRV\\cview0.bms.tmp", 1, SIGTERM},
                      InPlaceInterruptCase{"HangUpDuringTheCopies", Op::kCreate, "E:\\NEWDB\\np2",
                                           1, SIGHUP},
                      InPlaceInterruptCase{"InterruptAtTheFlushBeforeTheCommit", Op::kSync,
                                           "C:\\SRV\\query0.bms.tmp", 1, SIGINT},
                      InPlaceInterruptCase{"TerminationWhileTheCommitIsWritten", Op::kCreate,
                                           "C:\\SRV\\config.np.tmp", 1, SIGTERM, true}),
    [](const ::testing::TestParamInfo<InPlaceInterruptCase>& param) { return param.param.label; });

TEST_F(InPlaceInterruptTest, ASecondSignalEndsTheRunAtOnce) {
  const ChildEnd end = Run({"TwoSignals", Op::kCreate, "C:\\SRV\\cview0.bms.tmp", 1, SIGTERM}, 2);
  ASSERT_TRUE(end.exited) << "killed by " << end.term_signal << "\n" << end.out;
  EXPECT_EQ(end.status, EXIT_FATAL);
  const std::optional<testing::FatalLine> fatal = ParseFatal(LastLine(end.out));
  ASSERT_TRUE(fatal.has_value()) << end.out;
  EXPECT_EQ(fatal->message, "Conversion interrupted");
  // Ended in the handler, before the file was made; the journal beside the
  // run's files tells the next run to take them away.
  EXPECT_FALSE(host_.Exists("C:\\SRV\\cview0.bms.tmp"));
  EXPECT_TRUE(host_.Exists("C:\\SRV\\config.jnl"));
}

// Not in place a signal still ends the run at once, in the handler: the
// file it came before is never made.
TEST(InterruptNotInPlaceTest, EndsAtOnceWithoutATerminal) {
  TestHost host;
  sample::MakeSampleDb(host.platform(), testing::WrappedRingRecipe());
  host.MakeDir("C:\\NEWSRV");
  host.MakeDir("E:\\NEWDB");
  const ChildEnd end = RunChild([&]() -> int {
    SignallingPlatform signalling(&host.platform(), host.platform().target(), Op::kCreate,
                                  "E:\\NEWDB\\np2", 1, SIGINT);
    return RunBvdbconf(signalling, kArgs);
  });
  ASSERT_TRUE(end.exited) << "killed by " << end.term_signal << "\n" << end.out;
  EXPECT_EQ(end.status, EXIT_FATAL);
  EXPECT_TRUE(end.out.ends_with("): Conversion interrupted!\n")) << end.out;
  EXPECT_FALSE(host.Exists("E:\\NEWDB\\np2"));
  EXPECT_TRUE(host.Exists("C:\\NEWSRV\\dummy.db"));
}

}  // namespace
}  // namespace bv
