// The fatal end of a run and the database layer's error code.
#include "procenv/fatal.h"

#include <cstdio>
#include <new>
#include <optional>
#include <system_error>

#include "procenv/dos_path.h"
#include "procenv/platform.h"

namespace bv {

int32_t db_errno = 0;

std::string StrVPrintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string StrPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = StrVPrintf(fmt, ap);
  va_end(ap);
  return s;
}

namespace {

// The causes noted for the fatal end to come: the routine that knows a
// cause is not the one that ends the run. They belong to the thread whose
// run comes to that end (the transfers of bvdb verify's threads note short
// reads at once); db_errno, which the signal handler prints, is the
// process's.
thread_local std::string noted_cause;
thread_local std::string noted_file;
thread_local std::optional<HostFailure> host_failure;  // of the latest operation told

struct ShortRead {
  std::string path;
  uint64_t end = 0;     // where the file ends
  uint64_t needed = 0;  // where the read needed it to go on to
};
thread_local std::optional<ShortRead> short_read;

struct Cause {
  std::string text;
  std::string file;
};

// "PATH (HOST PATH): system error"; a path on a drive letter that maps to
// no host directory names the variable that would map it.
Cause HostCause(const HostFailure& failure) {
  if (!failure.host_path.empty())
    return {failure.path + " (" + failure.host_path + "): " + FailureReason(failure),
            failure.path};
  const char letter = DriveLetterOf(failure.path);
  const std::string reason =
      letter != 0
          ? StrPrintf("%c: maps to no host directory: set BRISVANE_DRIVE_%c", letter, letter)
          : FailureReason(failure);
  return {failure.path + " (on no mapped drive): " + reason, failure.path};
}

// The cause of the fatal end being made. A fatal condition is met by the
// routine that made the failing call or by its immediate caller, so what
// the latest call left is the cause: a cause noted by the routine that
// knew it, the host's refusal, or a file that ended before the bytes a
// read needed.
Cause TakeCause() {
  Cause cause{std::move(noted_cause), std::move(noted_file)};
  std::optional<ShortRead> read = std::move(short_read);
  std::optional<HostFailure> failure = std::move(host_failure);
  ForgetCauses();
  if (!cause.text.empty()) return cause;
  if (failure) return HostCause(*failure);
  if (read) {
    return {PathOnHost(read->path) + ": ends at byte " + GroupedNumber(read->end) +
                "; the conversion needs " + GroupedNumber(read->needed) + ": the file is cut short",
            read->path};
  }
  // Every fatal end notes its cause; this is for one that could not.
  return {
      "the conversion stopped at this step; bvdb check tells what is wrong with the old "
      "database",
      {}};
}

}  // namespace

void NoteCause(std::string cause, std::string file) {
  noted_cause = std::move(cause);
  noted_file = std::move(file);
}

const HostStatus& ToldHost(const HostStatus& status) {
  host_failure = status.failure();
  return status;
}

const std::optional<HostFailure>& ToldHostFailure() { return host_failure; }

void NoteHostFailure() {
  if (host_failure) NoteHostFailure(*host_failure);
}

void NoteHostFailure(const HostFailure& failure) {
  Cause cause = HostCause(failure);
  NoteCause(std::move(cause.text), std::move(cause.file));
}

void NoteShortRead(std::string_view path, uint64_t end, uint64_t needed) {
  short_read = ShortRead{std::string(path), end, needed};
}

void ForgetShortRead() { short_read.reset(); }

void ForgetCauses() {
  noted_cause.clear();
  noted_file.clear();
  host_failure.reset();
  short_read.reset();
}

std::string PathOnHost(std::string_view path) {
  const std::optional<std::string> host = Host().HostPathOf(path);
  return std::string(path) + (host ? " (" + *host + ")" : " (on no mapped drive)");
}

std::string DamagedAt(std::string_view path, uint64_t offset, std::string_view what) {
  return PathOnHost(path) + ": byte " + GroupedNumber(offset) + ": " + std::string(what) +
         "; the old database is damaged there (bvdb check names every problem it has)";
}

std::string GroupedNumber(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

void FatalError(std::string_view message) {
  Cause cause = TakeCause();
  throw FatalExit(
      StrPrintf("  ERROR(%d): %.*s!\n", db_errno, static_cast<int>(message.size()), message.data()),
      EXIT_FATAL, std::move(cause.text), std::move(cause.file));
}

void FatalErrorF(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = StrVPrintf(fmt, ap);
  va_end(ap);
  FatalError(message);
}

FatalExit UnexpectedEnd(const std::exception_ptr& failure) {
  ForgetCauses();
  db_errno = DB_ERR_NO_MEMORY;
  const char* message = "Unexpected Failure";
  std::string cause;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    message = "Cannot Allocate Memory";
    cause = NO_MEMORY_CAUSE;
  } catch (const std::system_error& e) {
    // The standard library's thread start fails with this code alone.
    if (e.code() == std::errc::resource_unavailable_try_again) {
      message = "Cannot Start a Thread";
      cause = NO_THREAD_CAUSE;
    } else {
      cause = std::string("the host refused a call: ") + e.what();
    }
  } catch (const std::exception& e) {
    cause = std::string("the conversion stopped on a failure of its own: ") + e.what();
  } catch (...) {
    cause = "the conversion stopped on a failure of its own";
  }
  return FatalExit(StrPrintf("  ERROR(%d): %s!\n", db_errno, message), EXIT_FATAL,
                   std::move(cause));
}

void ExitWithText(std::string text, int status, std::string cause) {
  ForgetCauses();
  throw FatalExit(std::move(text), status, std::move(cause));
}

}  // namespace bv
