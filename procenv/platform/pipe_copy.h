// The in-kernel copy between two files through a pipe of the copy's own.
// copy_file_range(2) onto a filesystem that does not clone moves the bytes
// through the kernel's pipe of 16 pages, so that the destination is
// written 64 KiB at a time, and where a range starts off a page boundary
// (the pack slots and text areas of a pack file do) the page cache then
// takes it in folios of one or two pages. Through a pipe of 1 MiB the same
// bytes go in writes long enough for large folios, with less work per byte.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace bv {

class PipeCopy {
 public:
  // The least pipe worth copying through: the kernel's own is 64 KiB.
  static constexpr size_t kSize = size_t{1} << 20;

  // A pipe of kSize bytes, or none (false) when the host gives none that
  // large or only one among the standard streams' descriptors.
  PipeCopy();
  ~PipeCopy();
  PipeCopy(const PipeCopy&) = delete;
  PipeCopy& operator=(const PipeCopy&) = delete;

  explicit operator bool() const { return read_end_ >= 0; }

  // As copy_file_range(2): moves up to n bytes of in at in_off to out at
  // out_off; returns the bytes out took (fewer than n when in ends or out
  // takes no more), 0 at the end of in, or -1 with errno when nothing
  // moved. Bytes in took and out refused are dropped: every later call
  // fails with out's error, as a copy that went on would meet it again.
  ssize_t Move(int in, uint64_t in_off, int out, uint64_t out_off, size_t n);

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  int refused_ = 0;  // out's error once the pipe holds bytes out refused
};

}  // namespace bv
