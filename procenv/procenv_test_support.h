// Test helpers of the process environment: real POSIX shared memory
// objects under a prefix of the test's own (so tests run side by side and
// never touch a server's table), and a child process whose standard output
// is captured.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bv/coding.h"
#include "procenv/db_layer.h"
#include "procenv/platform/platform.h"
#include "procenv/platform/posix_platform.h"
#include "tests/support/fault_platform.h"

namespace bv::testing {

// Shared memory objects made by one test, removed when it ends.
class TestSegments {
 public:
  TestSegments() {
    static int counter = 0;
    prefix_ = "bvtest." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".";
  }
  ~TestSegments() {
    for (auto& [name, m] : mapped_) {
      ::munmap(m.data(), m.size());
      ::shm_unlink(SegmentObjectName(name, prefix_).c_str());
    }
  }
  TestSegments(const TestSegments&) = delete;
  TestSegments& operator=(const TestSegments&) = delete;

  // What the host platform of the test puts before every segment name.
  const std::string& prefix() const { return prefix_; }

  // Creates the object of a segment name, size bytes of zeros, and maps it.
  std::span<uint8_t> Create(std::string_view segment_name, size_t size = 64) {
    std::string name(segment_name);
    std::string object = SegmentObjectName(name, prefix_);
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) throw std::runtime_error("shm_open " + object);
    if (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      throw std::runtime_error("ftruncate " + object);
    }
    void* p = size > 0 ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
    ::close(fd);
    if (p == MAP_FAILED) throw std::runtime_error("mmap " + object);
    std::span<uint8_t> bytes(static_cast<uint8_t*>(p), size);
    mapped_[name] = bytes;
    return bytes;
  }

  // The process table and the feed and user segments, as a running server
  // leaves them: every slot free.
  void CreateServerSegments() {
    Create(PID_TABLE_SEGMENT);
    Create(FEED_SEGMENT, 4096);
    Create(USER_SEGMENT, 4096);
    Create(USER_PID_SEGMENT, 4096);
  }

  // Slot of a kind in the process table, read and written as the bytes on
  // the segment (u32 little-endian at 4 * (kind - 1)).
  uint32_t Slot(int kind) const { return LoadU32(Table(), 4 * static_cast<size_t>(kind - 1)); }
  void SetSlot(int kind, uint32_t pid) {
    StoreU32(Table(), 4 * static_cast<size_t>(kind - 1), pid);
  }
  bool HasTable() const { return mapped_.count(std::string(PID_TABLE_SEGMENT)) != 0; }
  std::vector<uint8_t> TableBytes() const {
    std::span<uint8_t> t = Table();
    return {t.begin(), t.end()};
  }

 private:
  std::span<uint8_t> Table() const {
    auto it = mapped_.find(std::string(PID_TABLE_SEGMENT));
    if (it == mapped_.end()) throw std::logic_error("no process table made");
    return it->second;
  }

  std::string prefix_;
  std::map<std::string, std::span<uint8_t>> mapped_;
};

// The host platform with the test's segment prefix and nothing else changed.
inline std::unique_ptr<Platform> MakeTestHostPlatform(const std::string& segment_prefix) {
  HostOptions options;
  options.segment_prefix = segment_prefix;
  return MakeHostPlatform(options);
}

// How a child process ended and what it wrote to standard output.
struct ChildEnd {
  bool exited = false;  // by _exit or a return; else killed by term_signal
  int status = -1;
  int term_signal = 0;
  std::string out;
};

// Waits for the child process pid to end and records how in end.
inline void WaitForChild(pid_t pid, ChildEnd& end) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  end.exited = WIFEXITED(wstatus);
  end.status = end.exited ? WEXITSTATUS(wstatus) : -1;
  end.term_signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
}

// Runs child in a forked process with standard output into a pipe; its
// return value is the exit status. parent (optional) runs meanwhile with
// the child's pid and the read end of the pipe, and returns what it read.
inline ChildEnd RunChild(const std::function<int()>& child,
                         const std::function<std::string(pid_t, int)>& parent = {}) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    int status = 255;
    try {
      status = child();
    } catch (...) {
      status = 254;
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  ChildEnd end;
  if (parent) end.out = parent(pid, fds[0]);
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  WaitForChild(pid, end);
  return end;
}

// Reads from fd until what was read ends with marker (or the input ends).
inline std::string ReadUntil(int fd, std::string_view marker) {
  std::string got;
  char c;
  while (got.size() < marker.size() ||
         got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.push_back(c);
  }
  return got;
}

// A host on which one directory (a DOS path without a final backslash)
// belongs to another user, known to the host by name or only by number.
class OtherOwnerPlatform : public PlatformWrapper {
 public:
  OtherOwnerPlatform(Platform* target, std::string dir, uint32_t owner,
                     std::optional<std::string> name)
      : PlatformWrapper(target), dir_(std::move(dir)), owner_(owner), name_(std::move(name)) {}
  std::optional<uint32_t> OwnerOf(std::string_view path) override {
    if (path == dir_) return owner_;
    return PlatformWrapper::OwnerOf(path);
  }
  std::optional<std::string> UserNameOf(uint32_t user) override {
    if (user == owner_) return name_;
    return PlatformWrapper::UserNameOf(user);
  }

 private:
  std::string dir_;
  uint32_t owner_;
  std::optional<std::string> name_;
};

}  // namespace bv::testing
