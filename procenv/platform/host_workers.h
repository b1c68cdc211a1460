// The host platform's two worker threads: the writeback of new files and
// the read-ahead of the run's plan of reads and of the sources of in-kernel
// copies. Each takes requests
// from the program's thread and works off it; neither takes signals.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "procenv/platform/range_set.h"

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

  // The run's plan of what it reads next (Platform::WillRead): files the
  // host opened for it, and their ranges in the order the run reads them.
  // The worker asks for them in that order, never more than WINDOW ahead
  // of the range the run reads now, so that the reads of the next steps
  // are on their way, several at once, while one is copied; a file copied
  // in part is read only where the run reads it.
  struct PlannedFile {
    int fd = -1;  // the worker's own, closed by it
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  struct PlannedRange {
    size_t file = 0;  // index into the plan's files
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  // Replaces the plan (an empty one ends the reading ahead).
  void Plan(std::vector<PlannedFile> files, std::vector<PlannedRange> ranges);

  // True while a plan is in place: the files read then tell where they read.
  static bool Planned() { return planned_.load(std::memory_order_relaxed); }

  // The run reads the file (device, inode) at offset.
  void Reading(uint64_t device, uint64_t inode, uint64_t offset);

 private:
  ReadAhead();

  // One step at a time for each source in turn.
  void Run();

  // Under the lock: a step to take (len 0: a descriptor to close), if any.
  bool NextStep(int* fd, uint64_t* off, uint64_t* len);
  bool NextPlannedStep(int* fd, uint64_t* off, uint64_t* len);

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::shared_ptr<Source>> sources_;
  size_t next_ = 0;

  static std::atomic<bool> planned_;
  std::vector<PlannedFile> plan_files_;
  std::vector<PlannedRange> plan_;
  size_t plan_at_ = 0;       // the range the run reads now
  size_t plan_next_ = 0;     // the range to ask for next
  uint64_t plan_part_ = 0;   // of which this much is asked for already
  uint64_t plan_ahead_ = 0;  // bytes asked for from plan_at_ on
  // What the plans in place since the last empty one asked for, by file
  // (device, inode).
  std::map<std::pair<uint64_t, uint64_t>, RangeSet> plan_asked_;
  std::vector<int> plan_closing_;  // descriptors of plans replaced

  const bool started_;  // after the fields the worker uses
};

}  // namespace bv
