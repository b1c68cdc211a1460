// A Platform for tests: passes everything to a host platform rooted in a
// temporary folder, and on top of it replaces drive free space, arms faults
// on chosen operations, captures standard output and keeps one ordered
// record of everything asked of the host's files, with modes, sizes and
// outcomes. In-kernel copies pass through too, as one read of the source
// and one write of the target for each chunk the copier names, so faults
// reach them as they reach the transfers of a loop of that chunk. Of the
// process services it can fake the process id, answer pop-ups from a list
// of keys and refuse a signal handler, and it records
// the segments opened, the pop-ups shown, the semaphores asked for and the
// signal handlers installed (installing none unless asked to).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "procenv/platform/platform.h"
#include "procenv/platform/posix_platform.h"

namespace bv::testing {

// kAllocate is a file's disk space; kMemory a working buffer and kSemaphore
// a semaphore's creation (both with the path "").
enum class FaultOp {
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kAllocate,
  kSync,
  kRemove,
  kRename,
  kExchange,
  kMemory,
  kSemaphore
};

// A fault fires on the (skip + 1)th operation of its kind whose DOS path
// contains path_part (every path when empty; is path_part when exact); a
// persistent fault fires on every matching operation from then on. A short
// fault moves half of a transfer (at least one byte less than asked)
// instead of failing it. A rename is matched by the name it renames.
struct Fault {
  FaultOp op = FaultOp::kWrite;
  std::string path_part;
  int skip = 0;
  bool persistent = false;
  bool short_transfer = false;
  bool exact = false;
};

// One thing asked of a file or a folder.
struct FileEvent {
  enum Kind {
    kOpen,
    kCreate,
    kRead,
    kWrite,
    kAllocate,
    kSync,
    kSyncFilesystems,
    kRemove,
    kErase,
    kClose,
    kRename,
    kExchange
  };
  Kind kind = kOpen;
  std::string path;  // DOS path, as the program gave it (kSyncFilesystems: each, spaced)
  OpenMode mode = OpenMode::kRead;  // kOpen, kCreate
  uint64_t offset = 0;              // kRead, kWrite; length for kAllocate
  size_t asked = 0;                 // kRead, kWrite
  int64_t result = 0;   // bytes moved; 1 / 0 for an open that did / did not succeed; rc otherwise
  std::string to = {};  // kRename: the new name (path is the old one); kExchange: the other name
  bool in_kernel = false;  // kRead, kWrite: one side of an in-kernel copy
};

class FaultFile;

class FaultPlatform : public PlatformWrapper {
 public:
  // base must outlive this object.
  explicit FaultPlatform(Platform* base);
  ~FaultPlatform() override;

  // Replaces the free space of a drive, which then acts as a filesystem of
  // its own (FAKE_DEVICE) whose allocation unit is unit bytes: it shrinks by
  // what files on that drive allocate or write past the units they hold,
  // grows by what a removed, recreated or renamed-over file held, and an
  // allocation beyond it fails with ENOSPC (writes are not refused). A file
  // that was there before holds what the host gives it; hard links are not
  // seen.
  void SetDriveFree(char drive_letter, uint64_t bytes, uint64_t unit = 1);
  void Arm(Fault fault);
  void DisarmAll();
  // Fails the (n + 1)th operation of a kind from now on, whatever its path.
  void FailNth(FaultOp op, int n) { Arm({op, "", n, false, false}); }
  // A power cut once `changes` more operations that change or flush the
  // disk (creations, writes, allocations, flushes, removals, renamings,
  // exchanges) have been done: every later one fails, so that the disk
  // stays as the cut left it whatever the run tries next. nullopt: no cut.
  void CutAfter(std::optional<int> changes) {
    cut_ = changes;
    changes_ = 0;
  }
  // The operations that change or flush the disk seen so far (all paths),
  // counted as CutAfter counts them.
  int changes() const { return changes_; }
  // Every exchange fails with this error (EINVAL: a filesystem that cannot
  // exchange two names), or reaches the host when 0.
  void set_exchange_error(int error) { exchange_error_ = error; }
  // With false, files refuse in-kernel copies, so that the caller moves the
  // bytes itself (the chunk loop), as on a filesystem that cannot copy.
  void set_kernel_copies(bool on) { kernel_copies_ = on; }

  // Everything written to standard output.
  const std::string& out() const { return out_; }
  void ClearOut() { out_.clear(); }
  // Also pass output through to the real standard output.
  void set_echo(bool echo) { echo_ = echo; }

  // Everything asked of files and folders since the record was last
  // cleared, in order, faulted operations included.
  const std::vector<FileEvent>& events() const { return events_; }
  void ClearEvents();
  // The record's opens, creates, allocations, flushes, removals, renamings
  // and folder clearings, each as a line such as "create D:\NEW\np0",
  // "allocate D:\NEW\np0 8888323", "sync D:\NEW\np0", "remove C:\SRV\dummy.db",
  // "rename C:\SRV\config.np.tmp C:\SRV\config.np",
  // "exchange C:\SRV\config.np.tmp C:\SRV\config.np".
  std::vector<std::string> calls() const;
  // Those of the calls that begin with prefix ("create ", "open ", ...).
  std::vector<std::string> CallsStartingWith(std::string_view prefix) const;
  // Index of a call among calls(), or -1.
  int CallIndex(std::string_view call) const;
  // The record's writes (in-kernel copies included): the file's DOS path,
  // the offset and the length asked.
  struct WriteRecord {
    std::string path;
    uint64_t offset = 0;
    size_t size = 0;
  };
  std::vector<WriteRecord> writes() const;
  // The process id the program sees instead of its own.
  void set_pid(uint32_t pid) { pid_ = pid; }
  // Keys the pop-ups return, in turn, the last one repeating; without keys
  // every pop-up returns Esc, a key other than F1.
  void set_keys(std::vector<uint8_t> keys) { keys_ = std::move(keys); }
  // A signal handler that cannot be installed.
  void RefuseSignalHandler(HostSignal sig) { refused_.insert(sig); }
  // Handlers are only recorded unless they are to reach the host (in a
  // child process that is sent real signals); so is holding signals back.
  void set_install_handlers(bool install) { install_handlers_ = install; }
  // The names of the segments opened, the pop-up texts shown, the signal
  // handlers installed and (event, initial state) of each semaphore asked
  // for, in order.
  const std::vector<std::string>& segments_opened() const { return segments_opened_; }
  const std::vector<std::string>& popups() const { return popups_; }
  const std::vector<HostSignal>& signal_handlers() const { return signal_handlers_; }
  const std::vector<std::pair<bool, bool>>& semaphores() const { return semaphores_; }
  // Runs before every segment is opened (to play another process).
  void set_before_open_segment(std::function<void(std::string_view name)> hook) {
    before_open_segment_ = std::move(hook);
  }
  // Runs before each create (tests that change the world at a chosen point
  // of a run).
  void set_before_create(std::function<void(std::string_view path)> hook) {
    before_create_ = std::move(hook);
  }
  // Number of operations of a kind seen so far (all paths).
  int count(FaultOp op) const;
  // Number of faults that have fired.
  int fired() const { return fired_; }

  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override;
  HostStatus Remove(std::string_view path) override;
  HostStatus Rename(std::string_view from, std::string_view to) override;
  HostStatus Exchange(std::string_view a, std::string_view b) override;
  HostStatus RemoveFilesIn(std::string_view dir) override;
  HostStatus SyncPath(std::string_view path) override;
  void SyncFilesystemsOf(const std::vector<std::string>& dirs) override;
  std::optional<std::vector<DirEntry>> ListDirectory(std::string_view dir) override;
  std::optional<DiskSpace> SpaceOf(std::string_view path) override;
  std::unique_ptr<uint8_t[]> AllocateZeroed(size_t n) override;
  uint32_t ProcessId() override;
  std::unique_ptr<SharedSegment> OpenSegment(std::string_view name, int* status) override;
  int CreateSemaphore(bool event, bool initial_state) override;
  uint8_t PopupKey(std::string_view text) override;
  bool SetSignalHandler(HostSignal sig, void (*handler)(int)) override;
  void IgnoreSignal(HostSignal) override {}
  void HoldSignals(bool hold) override {
    if (install_handlers_) target()->HoldSignals(hold);
  }
  void WriteOut(std::string_view text) override;
  void FlushOut() override;
  int ErrorTerminalColumns() override { return error_terminal_ || watch_causes_ ? 80 : 0; }
  void WriteErr(std::string_view text) override {
    (error_terminal_ ? err_ : watched_err_).append(text);
  }
  std::optional<std::string> GetEnv(std::string_view name) override;

  // Whether standard error passes for a terminal, and what was written to it.
  void set_error_terminal(bool terminal) { error_terminal_ = terminal; }
  const std::string& err() const { return err_; }
  // Watching causes, standard error passes for a terminal without a
  // progress display, so that a fatal end tells its cause there, but what
  // reaches it is kept apart from err() (tests that asked for no terminal
  // see none).
  void set_watch_causes(bool watch) {
    watch_causes_ = watch;
    watched_err_.clear();
  }
  const std::string& watched_err() const { return watched_err_; }

  // Internal: called by the wrapped files.
  struct Decision {
    bool fail = false;
    bool short_transfer = false;
  };
  // Files may be read on several threads at once (bvdb verify). A fault
  // that fires is no failure of the host's: it has nothing to tell.
  Decision Check(FaultOp op, std::string_view path);
  // Whether Check would fire a fault now, without counting the operation.
  bool WouldFire(FaultOp op, std::string_view path) const;
  bool kernel_copies() const { return kernel_copies_; }
  // Set when the host has refused an in-kernel copy: from then on copies
  // are refused before any fault is asked, so that operations are counted
  // alike in every run.
  void NoteCopyRefused() { copy_refused_ = true; }
  bool copy_refused() const { return copy_refused_; }
  // The file of this platform that an in-kernel copy is going into while
  // the copy passes its source's layers (null otherwise): the source's file
  // finds the write's faults there.
  FaultFile* copy_target() const { return copy_target_; }
  void set_copy_target(FaultFile* file) { copy_target_ = file; }
  void Log(FileEvent e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::optional<uint64_t>* FreeFor(std::string_view path);
  // Takes the growth of a file on a faked drive to extent bytes (in whole
  // units); false, and nothing taken, when it must fit and does not.
  bool Charge(std::string_view path, uint64_t extent, bool must_fit);

  // The device of a drive whose space is replaced: this bit and its letter.
  static constexpr uint64_t FAKE_DEVICE = uint64_t{0xFA} << 56;

 private:
  mutable std::mutex mutex_;
  uint64_t UnitFor(std::string_view path) const;
  uint64_t Held(const std::string& dir, const DirEntry& e) const;
  void GiveBack(const std::string& dir, const DirEntry& e);
  std::optional<DirEntry> EntryOf(std::string_view path);
  HostStatus RemoveOnHost(std::string_view path);
  HostStatus RenameOnHost(std::string_view from, std::string_view to);

  std::map<char, std::optional<uint64_t>> free_;
  std::map<char, uint64_t> unit_;
  std::map<std::string, uint64_t> charged_;  // lower-case DOS path: bytes it holds
  std::vector<Fault> faults_;
  std::map<FaultOp, int> counts_;
  std::vector<FileEvent> events_;
  std::function<void(std::string_view)> before_create_;
  std::string out_;
  std::string err_;
  std::string watched_err_;
  bool error_terminal_ = false;
  bool watch_causes_ = false;
  bool echo_ = false;
  bool kernel_copies_ = true;
  bool copy_refused_ = false;
  FaultFile* copy_target_ = nullptr;
  int fired_ = 0;
  std::optional<int> cut_;
  int changes_ = 0;
  int exchange_error_ = 0;
  std::optional<uint32_t> pid_;
  std::vector<uint8_t> keys_;
  std::set<HostSignal> refused_;
  bool install_handlers_ = false;
  std::function<void(std::string_view)> before_open_segment_;
  std::vector<std::string> segments_opened_;
  std::vector<std::string> popups_;
  std::vector<HostSignal> signal_handlers_;
  std::vector<std::pair<bool, bool>> semaphores_;
};

// The host platform a HostFaultPlatform passes its calls to; a base of its
// own, so that it is made before the FaultPlatform over it.
struct OwnHostPlatform {
  std::unique_ptr<Platform> host = MakeHostPlatform();
};

// A FaultPlatform over a host platform of its own: for tests that arm
// faults (working buffers, say) but need no folders of a TestHost.
class HostFaultPlatform : private OwnHostPlatform, public FaultPlatform {
 public:
  HostFaultPlatform() : FaultPlatform(host.get()) {}
};

}  // namespace bv::testing
