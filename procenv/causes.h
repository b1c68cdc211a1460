// What a run has been told of why it may stop, for the fatal end to tell:
// the routine that meets a condition is rarely the one that ends the run.
// A run (and each thread of a tool that reads on several) keeps its own
// and hands it to its steps; nothing of it is process-wide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "procenv/platform/platform.h"

namespace bv {

// A cause as the fatal end tells it: what failed, where, what to do, and
// the file that made the run stop, if one did.
struct Cause {
  std::string text;
  std::string file;
};

// "PATH (HOST PATH): system error"; a path on a drive letter that maps to
// no host directory names the variable that would map it.
Cause HostCause(const HostFailure& failure);

class Causes {
 public:
  // platform: where the paths of short reads are looked up (none: they are
  // told without their host paths).
  explicit Causes(Platform* platform = nullptr) : platform_(platform) {}
  void set_platform(Platform* platform) { platform_ = platform; }

  // The cause as the routine that met the condition knows it; the next
  // fatal end takes it.
  void Note(std::string cause, std::string file = {});

  // The outcome of the latest operation on a path (open, transfer,
  // allocation, flush, removal, renaming, clearing a directory): its
  // failure is the cause of a fatal end that nothing else explains, until a
  // later operation's outcome is told. Returns status.
  const HostStatus& Told(const HostStatus& status) {
    host_failure_ = status.failure();
    return status;
  }
  template <typename T>
  HostResult<T> Told(HostResult<T> result) {
    Told(result.status);
    return result;
  }
  // Told, for a caller that goes by the error number alone.
  int ToldError(const HostStatus& status) { return Told(status).error(); }
  // The failure of the latest operation told, if it failed.
  const std::optional<HostFailure>& host_failure() const { return host_failure_; }

  // Notes the failure of the latest operation told, if it failed, as the
  // cause: before a clean-up takes it away.
  void NoteHostFailure();
  void NoteHostFailure(const HostFailure& failure);

  // A read of path came short: the file ends at byte end, and the read
  // needed it to reach byte needed. The latest short read is the cause of
  // a fatal end that nothing else explains; any other transfer forgets it.
  void NoteShortRead(std::string_view path, uint64_t end, uint64_t needed);
  void ForgetShortRead() { short_read_.reset(); }

  // Forgets everything told (a run starts; what failed before is gone, or
  // never was).
  void Forget();

  // The cause of the fatal end being made, and everything forgotten: the
  // one noted, else the failure of the latest operation told, else the
  // latest short read.
  Cause Take();

 private:
  struct ShortRead {
    std::string path;
    uint64_t end = 0;     // where the file ends
    uint64_t needed = 0;  // where the read needed it to go on to
  };

  Platform* platform_;
  Cause noted_;
  std::optional<HostFailure> host_failure_;
  std::optional<ShortRead> short_read_;
};

}  // namespace bv
