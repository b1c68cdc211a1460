// Support for the reliability tests (fault sweeps, hostile databases, full
// disks, durability): running the whole program in-process, a tmpfs of a
// chosen size, the shape of a run's last line, and the four-pack sample
// database several of them convert.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/conversion.h"
#include "procenv/fatal.h"
#include "procenv/platform/overlay_platform.h"
#include "procenv/platform/platform.h"
#include "procenv/registration.h"
#include "tests/support/expected_causes.h"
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
  // inodes: the most files and directories it can hold (0: the default).
  TmpfsMount(const std::string& dir, uint64_t mib, uint64_t inodes = 0) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string cmd = "mount -t tmpfs -o size=" + std::to_string(mib) + "m" +
                            (inodes ? ",nr_inodes=" + std::to_string(inodes) : "") + " tmpfs '" +
                            dir_ + "' 2>/dev/null";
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

// A filesystem of a given size made by mkfs (a command that takes the
// image's path last) in an image file, mounted through a loop device on a
// fresh folder for the lifetime of the object; unmounted and the image
// removed on the way out. Not mounted where the command or root is missing.
class ImageMount {
 public:
  ImageMount(const std::string& dir, uint64_t mib, const std::string& mkfs)
      : dir_(dir), image_(dir + ".img") {
    std::filesystem::create_directories(dir_);
    { std::ofstream image(image_, std::ios::binary); }
    std::filesystem::resize_file(image_, mib << 20);
    mounted_ = std::system((mkfs + " '" + image_ + "' >/dev/null 2>&1 && " + "mount -o loop '" +
                            image_ + "' '" + dir_ + "' 2>/dev/null")
                               .c_str()) == 0;
  }
  ~ImageMount() {
    // A descriptor a worker thread of the host has not closed yet keeps the
    // filesystem busy for a moment.
    if (mounted_)
      (void)!std::system(("for i in 1 2 3 4 5 6 7 8 9 10; do umount '" + dir_ +
                          "' 2>/dev/null && exit 0; sleep 0.2; done; umount -l '" + dir_ + "'")
                             .c_str());
    std::error_code ec;
    std::filesystem::remove(image_, ec);
  }
  ImageMount(const ImageMount&) = delete;
  ImageMount& operator=(const ImageMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string image_;
  bool mounted_ = false;
};

// An ext2 filesystem (blocks of 1 KiB): a disk filesystem that cannot
// reserve blocks without writing them.
class Ext2Mount : public ImageMount {
 public:
  Ext2Mount(const std::string& dir, uint64_t mib)
      : ImageMount(dir, mib, "mkfs.ext2 -q -F -b 1024") {}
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
  std::string cause;  // what a terminal was told after "bvdbconf: ", or ""
};

// Runs the whole program in-process and returns its status, output and
// cause; the platform's record then holds the run's file events alone. The
// cause is held to the file of expected causes (expected_causes.h) as the
// case label, or as the run's number within the test. Every owner's state
// is reset afterwards, as a new process would find it.
inline RunOutcome RunProgram(TestHost& host, Platform& on, const std::vector<std::string>& args,
                             std::string_view label = {}) {
  FaultPlatform& platform = host.platform();
  platform.ClearOut();
  platform.ClearEvents();
  const size_t err_from = platform.err().size();
  platform.set_watch_causes(true);
  RunOutcome r;
  r.status = RunBvdbconf(on, args);
  r.out = platform.out();
  r.last = LastLine(r.out);
  r.cause = CauseTold(std::string_view(platform.err()).substr(err_from));
  if (r.cause.empty()) r.cause = CauseTold(platform.watched_err());
  platform.set_watch_causes(false);
  ExpectCause(label, r.cause, host.root());
  platform.DisarmAll();
  ResetRegistration();
  return r;
}

// RunProgram on the test's platform itself.
inline RunOutcome RunProgram(TestHost& host, const std::vector<std::string>& args,
                             std::string_view label = {}) {
  return RunProgram(host, host.platform(), args, label);
}

// The dry run of args on the overlay over the test's platform, then the run
// itself, which the plan must predict: status and output alike.
struct PlanOutcome {
  int status = 0;
  std::string error;
  std::string cause;
};
struct PlannedRun {
  PlanOutcome plan;
  RunOutcome ran;
};
inline PlannedRun PlanThenRun(TestHost& host, const std::vector<std::string>& args) {
  PlannedRun r;
  std::string predicted;
  {
    OverlayPlatform overlay(&host.platform());
    const ConversionResult plan = RunConversion(overlay, args);
    r.plan = {plan.status, plan.error, plan.cause};
    predicted = overlay.out();
  }
  ResetRegistration();
  r.ran = RunProgram(host, args);
  EXPECT_EQ(r.plan.status, r.ran.status);
  EXPECT_EQ(predicted, r.ran.out);
  return r;
}

}  // namespace bv::testing
