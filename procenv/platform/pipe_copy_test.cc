#include "procenv/platform/pipe_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bv {
namespace {

constexpr size_t MIB = size_t{1} << 20;

// A folder of the test's own, removed with what it holds.
class PipeCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/bv-pipe-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { (void)!std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A file of len bytes that differ from one offset to the next.
  std::string Source(size_t len) {
    std::vector<char> bytes(len);
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4099);
    const std::string path = dir_ + "/src";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(fd, bytes.data(), len), static_cast<ssize_t>(len));
    ::close(fd);
    return path;
  }

  std::string Slurp(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buf[65536];
    for (ssize_t r; fd >= 0 && (r = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, r);
    if (fd >= 0) ::close(fd);
    return bytes;
  }

  std::string dir_;
};

// How a run of calls ended: the bytes moved, and the error of the call
// that failed or 0.
struct Moved {
  uint64_t bytes = 0;
  int error = 0;
  bool operator==(const Moved&) const = default;
};

using Mover = std::function<ssize_t(int, uint64_t, int, uint64_t, size_t)>;

// Calls move until n bytes went, the source ended or a call failed.
Moved MoveAll(const Mover& move, int in, uint64_t in_off, int out, uint64_t out_off, size_t n) {
  Moved m;
  while (m.bytes < n) {
    errno = 0;
    const ssize_t r = move(in, in_off + m.bytes, out, out_off + m.bytes, n - m.bytes);
    m.error = r < 0 ? errno : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    m.bytes += static_cast<uint64_t>(r);
  }
  return m;
}

Moved MoveAllThrough(PipeCopy& pipe, int in, uint64_t in_off, int out, uint64_t out_off, size_t n) {
  return MoveAll(
      [&](int i, uint64_t io, int o, uint64_t oo, size_t k) { return pipe.Move(i, io, o, oo, k); },
      in, in_off, out, out_off, n);
}

ssize_t KernelCopy(int in, uint64_t in_off, int out, uint64_t out_off, size_t n) {
  loff_t from = static_cast<loff_t>(in_off), to = static_cast<loff_t>(out_off);
  return ::copy_file_range(in, &from, out, &to, n, 0);
}

// Through its pipe the copy ends as copy_file_range ends and leaves the
// same bytes: ranges off page boundaries, longer than the pipe, past the
// source's end, into a hole beyond the destination's end, and onto a
// destination that cannot be written.
TEST_F(PipeCopyTest, EndsAsTheKernelsCopyAndLeavesTheSameBytes) {
  struct Case {
    const char* label;
    uint64_t in_off, out_off;
    size_t n;
    bool writable = true;
  };
  const size_t len = 5 * MIB + 123;
  const std::string src = Source(len);
  for (const Case& c : {
           Case{"off page boundaries, longer than the pipe", 2, 2596866, 3 * MIB + 5},
           Case{"past the source's end", 4 * MIB + 1, 0, 2 * MIB},
           Case{"from the source's end", len, 0, MIB},
           Case{"beyond the destination's end", 0, 7 * MIB + 3, MIB + 1},
           Case{"onto a file open only for reading", 0, 0, 2 * MIB, false},
       }) {
    SCOPED_TRACE(c.label);
    Moved moved[2];
    std::string bytes[2];
    for (int way = 0; way < 2; ++way) {
      const std::string dst = dir_ + "/dst" + std::to_string(way);
      ::close(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
      const int in = ::open(src.c_str(), O_RDONLY);
      const int out = ::open(dst.c_str(), c.writable ? O_WRONLY : O_RDONLY);
      ASSERT_GE(in, 0);
      ASSERT_GE(out, 0);
      if (way == 0) {
        PipeCopy pipe;
        ASSERT_TRUE(pipe) << "no pipe of " << PipeCopy::kSize << " bytes on this host";
        moved[way] = MoveAllThrough(pipe, in, c.in_off, out, c.out_off, c.n);
      } else {
        moved[way] = MoveAll(KernelCopy, in, c.in_off, out, c.out_off, c.n);
      }
      ::close(in);
      ::close(out);
      bytes[way] = Slurp(dst);
    }
    EXPECT_EQ(moved[0], moved[1]) << "moved " << moved[0].bytes << " against " << moved[1].bytes
                                  << ", errno " << moved[0].error << " against " << moved[1].error;
    EXPECT_TRUE(bytes[0] == bytes[1]) << "the destinations differ";
  }
}

// A destination that takes part of what the pipe holds (the file size
// limit of the process) gets as much as the kernel's copy gives it, and
// every later call fails as the kernel's copy would fail again.
TEST_F(PipeCopyTest, ADestinationThatTakesPartGetsWhatTheKernelsCopyGives) {
  const std::string src = Source(3 * MIB);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {MIB + 4095, MIB + 4095};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    Moved moved[2];
    for (int way = 0; way < 2; ++way) {
      const std::string dst = dir_ + "/dst" + std::to_string(way);
      const int in = ::open(src.c_str(), O_RDONLY);
      const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0) ::_exit(11);
      if (way == 0) {
        PipeCopy pipe;
        if (!pipe) ::_exit(12);
        moved[way] = MoveAllThrough(pipe, in, 3, out, 5, 2 * MIB);
        // The bytes the destination refused are not moved later.
        errno = 0;
        if (pipe.Move(in, 3 + moved[way].bytes, out, 5 + moved[way].bytes, 10) != -1 ||
            errno != EFBIG)
          ::_exit(13);
      } else {
        moved[way] = MoveAll(KernelCopy, in, 3, out, 5, 2 * MIB);
      }
      ::close(in);
      ::close(out);
    }
    if (moved[0].bytes != MIB + 4090 || moved[0].error != EFBIG) ::_exit(14);
    ::_exit(moved[0] == moved[1] ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(dir_ + "/dst0"), Slurp(dir_ + "/dst1"));
}

}  // namespace
}  // namespace bv
