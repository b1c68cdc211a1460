/*
 * Copies a stretch of one file to another by splicing it into a private pipe and out again. Each
 * call starts with an empty pipe: Move either drains what it took in or records an error that
 * blocks later calls.
 */
#include "procenv/platform/pipe_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace bv {

PipeCopy::PipeCopy() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  // Never one of the standard streams' numbers: with one closed, the
  // program's output would go into the pipe while the copy holds it.
  const bool sized =
      ends[0] > STDERR_FILENO && ends[1] > STDERR_FILENO &&
      ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kSize)) >= static_cast<int>(kSize);
  if (!sized) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  read_end_ = ends[0];
  write_end_ = ends[1];
}

PipeCopy::~PipeCopy() {
  if (read_end_ < 0) return;
  ::close(read_end_);
  ::close(write_end_);
}

ssize_t PipeCopy::Move(int in, uint64_t in_off, int out, uint64_t out_off, size_t n) {
  if (refused_ != 0) {
    errno = refused_;
    return -1;
  }
  loff_t from = static_cast<loff_t>(in_off);
  const ssize_t got = ::splice(in, &from, write_end_, nullptr, std::min(n, kSize), 0);
  if (got <= 0) return got;
  loff_t to = static_cast<loff_t>(out_off);
  size_t put = 0;
  // Leftover bytes would come out ahead of the next call's data, so the loop drains the pipe,
  // retrying when interrupted.
  while (put < static_cast<size_t>(got)) {
    const ssize_t r = ::splice(read_end_, nullptr, out, &to, static_cast<size_t>(got) - put, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A zero return sets no errno, so EIO stands in.
      refused_ = r < 0 ? errno : EIO;
      break;
    }
    put += static_cast<size_t>(r);
  }
  // After a partial move the count is returned first; the error surfaces on the next call.
  if (put == 0) {
    errno = refused_;
    return -1;
  }
  return static_cast<ssize_t>(put);
}

}  // namespace bv
