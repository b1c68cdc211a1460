#include "procenv/causes.h"

#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"

namespace bv {

Cause HostCause(const HostFailure& failure) {
  if (!failure.host_path.empty())
    return {failure.path + " (" + failure.host_path + "): " + FailureReason(failure), failure.path};
  const char letter = DriveLetterOf(failure.path);
  const std::string reason =
      letter != 0
          ? StrPrintf("%c: maps to no host directory: set BRISVANE_DRIVE_%c", letter, letter)
          : FailureReason(failure);
  return {failure.path + " (on no mapped drive): " + reason, failure.path};
}

void Causes::Note(std::string cause, std::string file) {
  noted_ = {std::move(cause), std::move(file)};
}

void Causes::NoteHostFailure() {
  if (host_failure_) NoteHostFailure(*host_failure_);
}

void Causes::NoteHostFailure(const HostFailure& failure) { noted_ = HostCause(failure); }

void Causes::NoteShortRead(std::string_view path, uint64_t end, uint64_t needed) {
  short_read_ = ShortRead{std::string(path), end, needed};
}

void Causes::Forget() {
  noted_ = {};
  host_failure_.reset();
  short_read_.reset();
}

// A fatal condition is met by the routine that made the failing call or by
// its immediate caller, so what the latest call left is the cause.
Cause Causes::Take() {
  Cause cause = std::move(noted_);
  std::optional<HostFailure> failure = std::move(host_failure_);
  std::optional<ShortRead> read = std::move(short_read_);
  Forget();
  if (!cause.text.empty()) return cause;
  if (failure) return HostCause(*failure);
  if (read) {
    const std::optional<std::string> host =
        platform_ ? platform_->HostPathOf(read->path) : std::nullopt;
    return {read->path + (host ? " (" + *host + ")" : " (on no mapped drive)") + ": ends at byte " +
                GroupedNumber(read->end) + "; the conversion needs " + GroupedNumber(read->needed) +
                ": the file is cut short",
            read->path};
  }
  // Every fatal end notes its cause; this is for one that could not.
  return {
      "the conversion stopped at this step; bvdb check tells what is wrong with the old "
      "database",
      {}};
}

}  // namespace bv
