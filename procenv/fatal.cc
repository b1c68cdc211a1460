// The fatal end of a run and the database layer's error code.
#include "procenv/fatal.h"

#include <cstdio>
#include <new>
#include <optional>
#include <system_error>

#include "procenv/platform/dos_path.h"
#include "procenv/platform/platform.h"

namespace bv {

int32_t db_errno = 0;

Causes& CausesOf(const RunState& run) {
  // Made on first use, so a run that notes nothing carries no record; later calls reach the same
  // one.
  if (!run.causes) run.causes = std::make_shared<Causes>(&run.platform);
  return *run.causes;
}

std::string PathOnHost(Platform& platform, std::string_view path) {
  const std::optional<std::string> host = platform.HostPathOf(path);
  // Keeps the path as the user wrote it and adds where it lies on the host, so a missing drive
  // mapping shows in the message itself.
  return std::string(path) + (host ? " (" + *host + ")" : " (on no mapped drive)");
}

std::string DamagedAt(Platform& platform, std::string_view path, uint64_t offset,
                      std::string_view what) {
  return PathOnHost(platform, path) + ": byte " + GroupedNumber(offset) + ": " + std::string(what) +
         "; the old database is damaged there (bvdb check names every problem it has)";
}

void FatalError(Causes& causes, std::string_view message) {
  // The cause is taken before the throw and travels inside the exception. The printed code is
  // whatever db_errno holds now, so callers set it first: with -22 and the message X the line
  // reads "  ERROR(-22): X!".
  Cause cause = causes.Take();
  throw FatalExit(
      StrPrintf("  ERROR(%d): %.*s!\n", db_errno, static_cast<int>(message.size()), message.data()),
      EXIT_FATAL, std::move(cause.text), std::move(cause.file));
}

void FatalErrorF(Causes& causes, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = StrVPrintf(fmt, ap);
  // The argument list must be closed here, since FatalError leaves by throwing and does not come
  // back.
  va_end(ap);
  FatalError(causes, message);
}

void FatalErrorF(const RunState& run, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = StrVPrintf(fmt, ap);
  va_end(ap);
  FatalError(CausesOf(run), message);
}

// Expects a non-null exception pointer, as rethrow_exception requires. The record is returned
// rather than thrown, leaving its delivery to the caller.
FatalExit UnexpectedEnd(const std::exception_ptr& failure) {
  db_errno = DB_ERR_NO_MEMORY;
  const char* message = "Unexpected Failure";
  std::string cause;
  try {
    // Rethrowing lets the handlers sort the failure by type; the specific ones must stand before
    // std::exception, which would otherwise catch them.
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

// The text is passed on unchanged, without the error code or the fatal form, and the caller
// chooses the exit status.
void ExitWithText(std::string text, int status, std::string cause) {
  throw FatalExit(std::move(text), status, std::move(cause));
}

}  // namespace bv
