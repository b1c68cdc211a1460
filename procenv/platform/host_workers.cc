#include "procenv/platform/host_workers.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>

namespace bv {
namespace {

// Runs work on a thread of its own that takes no signals: they stay with
// the program's thread. False when the host cannot start one (a process
// or memory limit): the worker is there for speed, so the caller does its
// work itself instead.
bool StartWorker(std::function<void()> work) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace

BackgroundWriteback& BackgroundWriteback::Get() {
  // Never destroyed: the worker may still wait on it while the process ends.
  static BackgroundWriteback* instance = new BackgroundWriteback();
  return *instance;
}

void BackgroundWriteback::Start(int fd) {
  // A child process forked after the worker began has no worker, nor has
  // a process that could not start it.
  if (!started_ || ::getpid() != owner_) {
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Request& r : pending_)
      if (r.fd == fd) return;
    // Never below 3: with a standard stream closed, a copy there would take
    // the program's output into the file.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) {
      pending_.push_back({fd, copy});
      ready_.notify_one();
      return;
    }
  }
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // no descriptor to spare
}

BackgroundWriteback::BackgroundWriteback()
    : owner_(::getpid()), started_(StartWorker([this] { Run(); })) {}

void BackgroundWriteback::Run() {
  for (;;) {
    Request r;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !pending_.empty(); });
      r = pending_.front();
      pending_.pop_front();
    }
    ::sync_file_range(r.copy, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(r.copy);
  }
}

ReadAhead& ReadAhead::Get() {
  // Never destroyed: the worker may still wait on it while the process ends.
  static ReadAhead* instance = new ReadAhead();
  return *instance;
}

std::shared_ptr<ReadAhead::Source> ReadAhead::Open(int fd, uint64_t size) {
  // A forked child has no worker, nor has a process that could not start it.
  if (!started_ || ::getpid() != owner_) return nullptr;
  // Never below 3, as the writeback's copies.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  auto source = std::make_shared<Source>();
  source->fd = copy;
  source->size = size;
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.push_back(source);
  return source;
}

void ReadAhead::Copying(Source& s, uint64_t from, uint64_t to) {
  std::lock_guard<std::mutex> lock(mutex_);
  s.asked = std::max(s.asked, from);
  s.want = std::max(s.want, std::min(s.size, to + WINDOW));
  ready_.notify_one();
}

void ReadAhead::Close(Source& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  s.closed = true;
  ready_.notify_one();
}

ReadAhead::ReadAhead() : owner_(::getpid()), started_(StartWorker([this] { Run(); })) {}

void ReadAhead::Run() {
  for (;;) {
    int fd = -1;
    uint64_t off = 0, len = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return NextStep(&fd, &off, &len); });
    }
    if (len > 0) {
      (void)::posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(len),
                            POSIX_FADV_WILLNEED);
    } else {
      ::close(fd);
    }
  }
}

std::atomic<bool> ReadAhead::planned_{false};

void ReadAhead::Plan(std::vector<PlannedFile> files, std::vector<PlannedRange> ranges) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PlannedFile& f : plan_files_) plan_closing_.push_back(f.fd);
  plan_files_.clear();
  plan_.clear();
  // A forked child has no worker, nor has a process that could not start
  // it: the descriptors are closed here, and nothing is read ahead.
  if (!started_ || ::getpid() != owner_) {
    for (int fd : plan_closing_) ::close(fd);
    plan_closing_.clear();
    for (const PlannedFile& f : files) ::close(f.fd);
    files.clear();
    ranges.clear();
  }
  plan_files_ = std::move(files);
  plan_ = std::move(ranges);
  plan_at_ = plan_next_ = 0;
  plan_part_ = plan_ahead_ = 0;
  // What was asked for is remembered while plans follow each other.
  if (plan_.empty()) plan_asked_.clear();
  planned_.store(!plan_.empty(), std::memory_order_relaxed);
  ready_.notify_one();
}

void ReadAhead::Reading(uint64_t device, uint64_t inode, uint64_t offset) {
  // The run reads in the plan's order: its read lies in one of the next
  // ranges, or is not one the plan names.
  constexpr size_t LOOK = 64;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t end = std::min(plan_.size(), plan_at_ + LOOK);
  for (size_t i = plan_at_; i < end; ++i) {
    const PlannedRange& r = plan_[i];
    const PlannedFile& f = plan_files_[r.file];
    if (f.device != device || f.inode != inode || offset < r.offset ||
        offset - r.offset >= r.length)
      continue;
    // Another read of the range the run is in changes nothing the worker
    // waits for: it is not woken for it.
    if (i == plan_at_) return;
    for (size_t j = plan_at_; j < i && j < plan_next_; ++j) plan_ahead_ -= plan_[j].length;
    if (i > plan_next_) {
      // The run has caught up: what was asked of the range it passed counts no more.
      plan_next_ = i;
      plan_part_ = 0;
      plan_ahead_ = 0;
    }
    plan_at_ = i;
    ready_.notify_one();
    return;
  }
}

bool ReadAhead::NextPlannedStep(int* fd, uint64_t* off, uint64_t* len) {
  if (!plan_closing_.empty()) {
    *fd = plan_closing_.back();
    *len = 0;
    plan_closing_.pop_back();
    return true;
  }
  while (plan_next_ < plan_.size() && plan_ahead_ < WINDOW) {
    const PlannedRange& r = plan_[plan_next_];
    const PlannedFile& f = plan_files_[r.file];
    *fd = f.fd;
    *off = r.offset + plan_part_;
    *len = std::min(STEP, r.length - plan_part_);
    plan_part_ += *len;
    // Asked for already counts as ahead all the same: the window holds it.
    plan_ahead_ += *len;
    if (plan_part_ == r.length) {
      ++plan_next_;
      plan_part_ = 0;
    }
    // A plan renewed (the headline ranges added once they are known) names
    // again what an earlier one had asked for: that is not asked twice.
    RangeSet& asked = plan_asked_[{f.device, f.inode}];
    if (MissingFrom(asked, *off, *off + *len) == 0) continue;
    AddRange(asked, *off, *off + *len);
    return true;
  }
  return false;
}

bool ReadAhead::NextStep(int* fd, uint64_t* off, uint64_t* len) {
  for (size_t n = 0; n < sources_.size(); ++n) {
    next_ = next_ % sources_.size();
    Source& s = *sources_[next_];
    if (s.closed) {
      *fd = s.fd;
      *len = 0;
      sources_.erase(sources_.begin() + static_cast<long>(next_));
      return true;
    }
    ++next_;
    if (s.asked < s.want) {
      *fd = s.fd;
      *off = s.asked;
      *len = std::min(STEP, s.want - s.asked);
      s.asked += *len;
      return true;
    }
  }
  return NextPlannedStep(fd, off, len);
}

}  // namespace bv
