// bvdbconf of the build started as a process on a made database, with its
// standard streams as users leave them: an output whose reader goes away or
// that is not open at all, and a standard error that is or is not a
// terminal. Judged by the exit status, the lines that arrive, the new
// database and what reaches standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "procenv/procenv_test_support.h"
#include "tests/reliability_support.h"

namespace bv {
namespace {

using testing::ChildEnd;
using testing::TestHost;
using testing::WaitForChild;

std::string Program(const char* name) { return std::string(BV_BUILD_DIR) + "/" + name; }

// What becomes of the program's standard output.
enum class Output {
  kRead,          // a pipe read to its end
  kReaderGone,    // a pipe whose read end is closed before the program starts
  kReadTenBytes,  // a pipe closed by its reader after the first 10 bytes
  kNotOpen,       // descriptor 1 closed
};

// Reads from fd up to limit bytes or its end.
std::string ReadFrom(int fd, size_t limit = SIZE_MAX) {
  std::string got;
  char buf[4096];
  while (got.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A made database in D:\DB with its settings in C:\SRV, and empty C:\NEWSRV
// and E:\NEWDB; programs of the build run in C:\SRV with only the drives in
// their environment.
class ProgramStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::MakeSampleDb(host_.platform(), testing::WrappedRingRecipe());
    host_.MakeDir("C:\\NEWSRV");
    host_.MakeDir("E:\\NEWDB");
    for (char d = 'C'; d <= 'F'; ++d) {
      env_.push_back(std::string("BRISVANE_DRIVE_") + d + "=" + host_.root() + "/" +
                     static_cast<char>(d - 'A' + 'a'));
    }
  }

  // Runs a program of the build with the arguments after its name;
  // standard error goes to err_fd (-1: /dev/null).
  ChildEnd Run(const char* program, const std::vector<std::string>& args,
               Output output = Output::kRead, int err_fd = -1) {
    const std::string path = Program(program);
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = host_.HostPath("C:\\SRV");

    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    if (output == Output::kReaderGone) ::close(fds[0]);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      if (output == Output::kNotOpen) {
        ::close(STDOUT_FILENO);
      } else {
        ::dup2(fds[1], STDOUT_FILENO);
      }
      ::close(fds[1]);
      if (output != Output::kReaderGone) ::close(fds[0]);
      int err = err_fd >= 0 ? err_fd : ::open("/dev/null", O_WRONLY);
      ::dup2(err, STDERR_FILENO);
      if (err != STDERR_FILENO) ::close(err);
      // The program finds SIGPIPE as a shell leaves it: at its default.
      ::signal(SIGPIPE, SIG_DFL);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ChildEnd end;
    if (output == Output::kRead || output == Output::kNotOpen) {
      end.out = ReadFrom(fds[0]);
    } else if (output == Output::kReadTenBytes) {
      end.out = ReadFrom(fds[0], 10);
    }
    if (output != Output::kReaderGone) ::close(fds[0]);
    WaitForChild(pid, end);
    return end;
  }

  TestHost host_;
  std::vector<std::string> env_;
};

const std::vector<std::string> kConvert = {"C:\\NEWSRV", "E:\\NEWDB", "5"};
const std::vector<std::string> kVerify = {"verify", "C:\\NEWSRV", "E:\\NEWDB"};

// However the output is lost, the conversion runs to its end: status 0, the
// commit record written, and a new database that is exactly the conversion
// of the old one.
TEST_F(ProgramStreamsTest, ALostOutputDoesNotStopAConversion) {
  struct Case {
    const char* label;
    Output output;
  };
  for (const Case& c : {Case{"reader gone before the start", Output::kReaderGone},
                        Case{"reader gone after 10 bytes", Output::kReadTenBytes},
                        Case{"output not open", Output::kNotOpen}}) {
    SCOPED_TRACE(c.label);
    host_.RemoveFile("C:\\NEWSRV\\config.np");
    const ChildEnd end = Run("bvdbconf", kConvert, c.output);
    ASSERT_TRUE(end.exited) << "killed by " << end.term_signal;
    EXPECT_EQ(end.status, 0);
    if (c.output == Output::kReadTenBytes) {
      EXPECT_EQ(end.out, "DB Configu");
    }
    EXPECT_EQ(host_.ReadFile("C:\\NEWSRV\\config.np"), (std::vector<uint8_t>{7, 5, 0}));
    EXPECT_FALSE(host_.Exists("C:\\NEWSRV\\dummy.db"));
    const ChildEnd verify = Run("bvdb", kVerify);
    EXPECT_EQ(verify.status, 0) << verify.out;
  }
}

TEST_F(ProgramStreamsTest, AFailedRunWithoutReaderStillEndsWithItsStatus) {
  for (Output output : {Output::kReaderGone, Output::kNotOpen}) {
    const ChildEnd end = Run("bvdbconf", {"C:\\NEWSRV", "E:\\NEWDB", "3"}, output);
    ASSERT_TRUE(end.exited) << "killed by " << end.term_signal;
    EXPECT_EQ(end.status, 255);
    EXPECT_FALSE(host_.Exists("C:\\NEWSRV\\config.np"));
  }
}

// Standard error as a test gives it to a program: a pipe or a terminal
// (the far side of a pseudo-terminal, raw, so that the bytes arrive as
// written). What arrived is read once the program has ended.
class ErrorStream {
 public:
  explicit ErrorStream(bool terminal) {
    if (terminal) {
      reader_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (reader_ < 0 || ::grantpt(reader_) != 0 || ::unlockpt(reader_) != 0)
        throw std::runtime_error("no pseudo-terminal");
      writer_ = ::open(::ptsname(reader_), O_RDWR | O_NOCTTY);
      struct termios t;
      if (writer_ < 0 || ::tcgetattr(writer_, &t) != 0) throw std::runtime_error("pty");
      ::cfmakeraw(&t);
      ::tcsetattr(writer_, TCSANOW, &t);
    } else {
      int fds[2];
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      reader_ = fds[0];
      writer_ = fds[1];
    }
    ::fcntl(reader_, F_SETFD, FD_CLOEXEC);
  }
  ~ErrorStream() {
    if (writer_ >= 0) ::close(writer_);
    ::close(reader_);
  }
  ErrorStream(const ErrorStream&) = delete;
  ErrorStream& operator=(const ErrorStream&) = delete;

  int writer() const { return writer_; }
  // Everything written, once no program holds the writing side any more
  // (a terminal's reader then sees an error instead of an end).
  std::string Arrived() {
    ::close(writer_);
    writer_ = -1;
    return ReadFrom(reader_);
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
};

// The progress display is kept off where standard error is judged whole:
// its summary is the business of its own tests.
TEST_F(ProgramStreamsTest, OnATerminalAFatalEndNamesItsCauseOnStandardError) {
  host_.RemoveFile("E:\\NEWDB");
  env_.push_back("BVDB_PROGRESS=0");
  ErrorStream pipe(false), terminal(true);
  const ChildEnd plain = Run("bvdbconf", kConvert, Output::kRead, pipe.writer());
  const ChildEnd told = Run("bvdbconf", kConvert, Output::kRead, terminal.writer());
  EXPECT_EQ(plain.status, 255);
  EXPECT_TRUE(plain.out.ends_with("  ERROR(0): Cannot Open File!\n")) << plain.out;
  EXPECT_EQ(pipe.Arrived(), "");
  EXPECT_EQ(told.status, plain.status);
  EXPECT_EQ(told.out, plain.out);
  EXPECT_EQ(terminal.Arrived(), "bvdbconf: E:\\NEWDB (" + host_.HostPath("E:\\NEWDB") +
                                    ") does not exist: create it, or name another\n");
}

TEST_F(ProgramStreamsTest, OnATerminalAnEndWithoutAHostRefusalTellsItsCause) {
  env_.push_back("BVDB_PROGRESS=0");
  ErrorStream terminal(true);
  const ChildEnd end =
      Run("bvdbconf", {"C:\\NEWSRV", "E:\\NEWDB", "3"}, Output::kRead, terminal.writer());
  EXPECT_EQ(end.status, 255);
  EXPECT_TRUE(end.out.ends_with("  ERROR(0): Number of packs Out of Range!\n")) << end.out;
  EXPECT_EQ(terminal.Arrived(),
            "bvdbconf: the new pack count \"3\" is 3; a database has 4 to 128 packs: give a "
            "decimal number in that range\n");
}

TEST_F(ProgramStreamsTest, OnATerminalTheUsageLineAddsNothing) {
  env_.push_back("BVDB_PROGRESS=0");
  ErrorStream terminal(true);
  const ChildEnd end = Run("bvdbconf", {"C:\\NEWSRV"}, Output::kRead, terminal.writer());
  EXPECT_EQ(end.status, 255);
  EXPECT_TRUE(end.out.starts_with("Usage: ")) << end.out;
  EXPECT_EQ(terminal.Arrived(), "");
}

}  // namespace
}  // namespace bv
