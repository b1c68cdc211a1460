// A database file opened as the conversion uses it: a handle with a current
// position that transfers start at (the "seek before every transfer" of the
// file rules); each transfer goes straight to the file at that position.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bv/run_state.h"
#include "procenv/causes.h"
#include "procenv/platform/platform.h"
#include "procenv/platform/range_set.h"

namespace bv {

class Stream {
 public:
  Stream() = default;
  // created: the file was made empty for this stream, which then keeps
  // where it has written in it (see written). Its transfers tell causes
  // their outcomes (none: nobody).
  Stream(std::unique_ptr<File> file, std::string path, bool created = false,
         Causes* causes = nullptr)
      : file_(std::move(file)), path_(std::move(path)), created_(created), causes_(causes) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  explicit operator bool() const { return file_ != nullptr; }
  void Seek(uint64_t offset) { pos_ = offset; }
  uint64_t Tell() const { return pos_; }
  // One transfer of n bytes at the position. Returns the bytes moved (less
  // than n on a short transfer, -1 on an error) and advances by them.
  int64_t Read(void* buf, size_t n);
  int64_t Write(const void* buf, size_t n);
  File* file() { return file_.get(); }
  // Where the file has been written since this stream made it empty: each
  // Write, and what a caller that puts bytes there through file() adds
  // itself. Null for a file that was there before, whose bytes the stream
  // does not know.
  RangeSet* written() { return created_ ? &written_ : nullptr; }
  // The DOS path the stream was opened by.
  const std::string& path() const { return path_; }
  // The run's count of what is written to its new files, when this stream
  // writes one of them, and the progress display its writes are shown on
  // (none when nothing is shown).
  void CountWritesIn(WriteTally* tally, ProgressDisplay* progress) {
    tally_ = tally;
    progress_ = progress;
  }
  WriteTally* tally() const { return tally_; }
  ProgressDisplay* progress() const { return progress_; }
  // What its transfers tell their outcomes to; null for nobody.
  Causes* causes() const { return causes_; }
  void Close() { file_.reset(); }

 private:
  std::unique_ptr<File> file_;
  std::string path_;
  uint64_t pos_ = 0;
  bool created_ = false;
  RangeSet written_;  // what it put there
  WriteTally* tally_ = nullptr;
  ProgressDisplay* progress_ = nullptr;
  Causes* causes_ = nullptr;
};

// Opens a stream on platform; an empty stream on failure. The open and the
// stream's transfers tell causes their outcomes: a step's its run's (on the
// run's platform), a tool's its own; the first form tells nobody (tools
// that make or edit files).
Stream OpenStream(Platform& platform, std::string_view path, OpenMode mode);
Stream OpenStream(Platform& platform, Causes& causes, std::string_view path, OpenMode mode);
Stream OpenStream(const RunState& run, std::string_view path, OpenMode mode);

}  // namespace bv
