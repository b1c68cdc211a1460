// The host platform's two worker threads: the writeback of new files and
// the read-ahead of the sources of in-kernel copies. Each takes requests
// from the program's thread and works off it; neither takes signals.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace bv {

// Starts the kernel's writeback of files off the caller's thread:
// sync_file_range blocks while the disk's queue is full, and the caller has
// reading and copying to do meanwhile, which then overlaps the disk's work.
// Each request holds a descriptor of its own, so that a file may be closed
// before its request has run. A request finds every page that is dirty
// when it runs, so a file with one still waiting needs no second one.
class BackgroundWriteback {
 public:
  static BackgroundWriteback& Get();

  void Start(int fd);

 private:
  struct Request {
    int fd;    // the caller's descriptor, to know the file again
    int copy;  // the worker's own
  };

  BackgroundWriteback();

  void Run();

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Request> pending_;
  const bool started_;  // after the fields the worker uses
};

// Reads the sources of in-kernel copies ahead, off the caller's thread. A
// copy reads its source in the page cache's read-ahead steps, which start
// small again at every range, so that a disk without the pages is left
// idle between them; asked for here, the next ranges are on their way
// while one is copied. Never further than WINDOW past the end of the
// latest copy from a file, so that a file copied in part (the packs a
// conversion drops) is not read whole.
class ReadAhead {
 public:
  static constexpr uint64_t WINDOW = uint64_t{64} << 20;
  static constexpr uint64_t STEP = uint64_t{2} << 20;

  // One file read ahead; its fields belong to the worker's lock.
  struct Source {
    int fd = -1;  // the worker's own descriptor
    uint64_t size = 0;
    uint64_t asked = 0;  // read ahead up to here
    uint64_t want = 0;   // to be read ahead up to here
    bool closed = false;
  };

  static ReadAhead& Get();

  // A source for the file open as fd, or null when none can be had.
  std::shared_ptr<Source> Open(int fd, uint64_t size);

  // A copy of [from, to) begins: what lies before it is not asked for any
  // more, and the window past it is.
  void Copying(Source& s, uint64_t from, uint64_t to);

  void Close(Source& s);

 private:
  ReadAhead();

  // One step at a time for each source in turn.
  void Run();

  // Under the lock: a step to take (len 0: a descriptor to close), if any.
  bool NextStep(int* fd, uint64_t* off, uint64_t* len);

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::shared_ptr<Source>> sources_;
  size_t next_ = 0;
  const bool started_;  // after the fields the worker uses
};

}  // namespace bv
