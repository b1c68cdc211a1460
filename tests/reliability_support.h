// Support for the reliability tests (fault sweeps, hostile databases, full
// disks, durability): a platform placed over a TestHost's FaultPlatform that
// keeps one ordered log of everything the program asks of the host's files,
// with modes, sizes and outcomes; the shape of a run's last line; and the
// four-pack sample database several of them convert.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bv/fatal.h"
#include "driver/conversion.h"
#include "procenv/platform.h"
#include "tests/support/fatal_end.h"
#include "tests/support/fingerprint.h"
#include "tests/support/test_host.h"
#include "tools/sample/sample_db.h"

namespace bv::testing {

// Makes the test hosts created from now on (in this process) live on the
// machine's memory file system when it has one with room: sweeps of
// hundreds of whole conversions write gigabytes, and on a real disk its
// writeback would take most of their time. Nothing they check depends on
// the file system. Declare one before the TestHost it is for.
struct MemoryHosts {
  MemoryHosts() {
    static const bool placed = [] {
      std::error_code ec;
      const std::filesystem::space_info room = std::filesystem::space("/dev/shm", ec);
      if (!ec && room.available >= (uint64_t{2} << 30)) setenv("TMPDIR", "/dev/shm", 1);
      return true;
    }();
    (void)placed;
  }
};

// A four-pack database whose full ring wraps: oldest pack 2, current pack 1
// (so glob1.dic is the dictionary read).
inline sample::SampleRecipe WrappedRingRecipe() {
  sample::SampleRecipe recipe;
  recipe.npacks = 4;
  recipe.current = 1;
  recipe.oldest = 2;
  return recipe;
}

// A tmpfs of a given size mounted on a fresh folder for the lifetime of the
// object, unmounted on the way out whatever happened.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, uint64_t mib) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string cmd =
        "mount -t tmpfs -o size=" + std::to_string(mib) + "m tmpfs '" + dir_ + "' 2>/dev/null";
    mounted_ = std::system(cmd.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) (void)!std::system(("umount '" + dir_ + "'").c_str());
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }
  uint64_t available() const { return std::filesystem::space(dir_).available; }

  // Takes all of the drive's free space but keep bytes with another file.
  void Fill(uint64_t keep) const {
    std::ofstream filler(dir_ + "/filler", std::ios::binary | std::ios::app);
    const std::vector<char> block(1 << 16, '\x5a');
    uint64_t free = available();
    while (free > keep) {
      const uint64_t n = std::min<uint64_t>(block.size(), free - keep);
      if (!filler.write(block.data(), static_cast<std::streamsize>(n)) || !filler.flush()) break;
      const uint64_t now = available();
      if (now >= free) break;  // nothing taken: the drive is full
      free = now;
    }
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// One thing the program asked of a file.
struct FileEvent {
  enum Kind { kOpen, kCreate, kRead, kWrite, kAllocate, kSync, kRemove, kErase, kClose, kRename };
  Kind kind = kOpen;
  std::string path;                 // DOS path, as the program gave it
  OpenMode mode = OpenMode::kRead;  // kOpen, kCreate
  uint64_t offset = 0;              // kRead, kWrite; length for kAllocate
  size_t asked = 0;                 // kRead, kWrite
  int64_t result = 0;   // bytes moved; 1 / 0 for an open that did / did not succeed; rc otherwise
  std::string to = {};  // kRename: the new name (path is the old one)
  bool in_kernel = false;  // kRead, kWrite: one side of an in-kernel copy
};

// Passes everything to the platform below and logs the file operations in
// the order they happen. A hook, when set, runs before each create (tests
// that change the world at a chosen point of a run).
class EventLog final : public PlatformWrapper {
 public:
  explicit EventLog(Platform* base) : PlatformWrapper(base), scope_(this) {}

  const std::vector<FileEvent>& events() const { return events_; }
  void Clear() { events_.clear(); }
  void set_before_create(std::function<void(std::string_view path)> hook) {
    before_create_ = std::move(hook);
  }

  std::unique_ptr<File> Open(std::string_view path, OpenMode mode) override {
    const bool create = mode == OpenMode::kCreate;
    if (create && before_create_) before_create_(path);
    std::unique_ptr<File> f = target()->Open(path, mode);
    Log({create ? FileEvent::kCreate : FileEvent::kOpen, std::string(path), mode, 0, 0, f ? 1 : 0});
    if (!f) return nullptr;
    return std::make_unique<LoggedFile>(std::move(f), std::string(path), this);
  }
  int Remove(std::string_view path) override {
    int rc = target()->Remove(path);
    Log({FileEvent::kRemove, std::string(path), OpenMode::kRead, 0, 0, rc});
    return rc;
  }
  int Rename(std::string_view from, std::string_view to) override {
    int rc = target()->Rename(from, to);
    Log({FileEvent::kRename, std::string(from), OpenMode::kRead, 0, 0, rc, std::string(to)});
    return rc;
  }
  int RemoveFilesIn(std::string_view dir) override {
    int rc = target()->RemoveFilesIn(dir);
    Log({FileEvent::kErase, std::string(dir), OpenMode::kRead, 0, 0, rc});
    return rc;
  }
  int SyncPath(std::string_view path) override {
    int rc = target()->SyncPath(path);
    Log({FileEvent::kSync, std::string(path), OpenMode::kRead, 0, 0, rc});
    return rc;
  }

 private:
  class LoggedFile final : public FileWrapper {
   public:
    LoggedFile(std::unique_ptr<File> base, std::string path, EventLog* log)
        : FileWrapper(std::move(base)), path_(std::move(path)), log_(log) {}
    ~LoggedFile() override { log_->Log({FileEvent::kClose, path_}); }
    int64_t ReadAt(uint64_t off, void* buf, size_t n) override {
      int64_t r = target()->ReadAt(off, buf, n);
      log_->Log({FileEvent::kRead, path_, OpenMode::kRead, off, n, r});
      return r;
    }
    int64_t WriteAt(uint64_t off, const void* buf, size_t n) override {
      int64_t r = target()->WriteAt(off, buf, n);
      log_->Log({FileEvent::kWrite, path_, OpenMode::kRead, off, n, r});
      return r;
    }
    // An in-kernel copy reads its source and writes this file as a read and
    // a write of the same range would, and is logged as those two.
    std::optional<CopyEnd> CopyFrom(File& src, uint64_t src_off, uint64_t dst_off,
                                    size_t n) override {
      std::optional<CopyEnd> end = FileWrapper::CopyFrom(src, src_off, dst_off, n);
      if (!end) return end;
      const LoggedFile* from = FileWrapper::LayerOf<LoggedFile>(src);
      const std::string src_path = from != nullptr ? from->path_ : std::string();
      const auto moved = static_cast<int64_t>(end->copied);
      if (end->stop == CopyEnd::kReadFailed) {
        log_->Log({FileEvent::kRead,
                   src_path,
                   OpenMode::kRead,
                   src_off,
                   n,
                   moved > 0 ? moved : -1,
                   {},
                   true});
        return end;
      }
      log_->Log({FileEvent::kRead,
                 src_path,
                 OpenMode::kRead,
                 src_off,
                 n,
                 static_cast<int64_t>(n),
                 {},
                 true});
      const bool failed = end->stop == CopyEnd::kWriteFailed && moved == 0;
      log_->Log(
          {FileEvent::kWrite, path_, OpenMode::kRead, dst_off, n, failed ? -1 : moved, {}, true});
      return end;
    }
    int Allocate(uint64_t len) override {
      int rc = target()->Allocate(len);
      log_->Log({FileEvent::kAllocate, path_, OpenMode::kRead, len, 0, rc});
      return rc;
    }
    int Sync() override {
      int rc = target()->Sync();
      log_->Log({FileEvent::kSync, path_, OpenMode::kRead, 0, 0, rc});
      return rc;
    }

   private:
    std::string path_;
    EventLog* log_;
  };

  void Log(FileEvent e) { events_.push_back(std::move(e)); }

  ScopedPlatform scope_;
  std::vector<FileEvent> events_;
  std::function<void(std::string_view)> before_create_;
};

// The last line of a run's output (with its line end), or "". The clearing
// lines end without a line end, so what follows them shares their line; they
// are not part of it.
inline std::string LastLine(const std::string& out) {
  std::string_view s(out);
  size_t stop = s.size();
  if (stop > 0 && s[stop - 1] == '\n') --stop;
  size_t nl = stop == 0 ? std::string_view::npos : s.rfind('\n', stop - 1);
  std::string_view last = nl == std::string_view::npos ? s : s.substr(nl + 1);
  constexpr std::string_view kClearing = "Removing files in dir: ";
  while (last.starts_with(kClearing)) last.remove_prefix(kClearing.size());
  return std::string(last);
}

// The disk-space line of the space check.
inline bool IsDiskSpaceLine(const std::string& line) {
  static const std::regex form(
      R"(ERROR: Insufficient Diskspace: \(required=[0-9]+ Kbytes, avail=[0-9]+ Kbytes\)!\n)");
  return std::regex_match(line, form);
}

struct RunOutcome {
  int status = 0;
  std::string out;
  std::string last;
};

// Runs the whole program in-process and returns its status and output;
// every owner's state is reset afterwards, as a new process would find it.
inline RunOutcome RunProgram(TestHost& host, const std::vector<std::string>& args) {
  host.platform().ClearOut();
  RunOutcome r;
  r.status = RunBvdbconf(args);
  r.out = host.platform().out();
  r.last = LastLine(r.out);
  host.platform().DisarmAll();
  host.platform().ClearWrites();
  ResetAllState();
  return r;
}

}  // namespace bv::testing
