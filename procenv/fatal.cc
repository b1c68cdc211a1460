// The fatal end of a run and the database layer's error code.
#include "bv/fatal.h"

#include <cstdio>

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

// "PATH (HOST PATH): system error" of the host's latest failure, or empty.
// A fatal condition is met by the routine that made the failing call or by
// its immediate caller, so a failure of the latest call is the cause.
std::string FailureCause() {
  std::optional<HostFailure> failure = Host().LastFailure();
  if (!failure) return {};
  std::string where = failure->host_path.empty()
                          ? failure->path + " (on no mapped drive)"
                          : failure->path + " (" + failure->host_path + ")";
  return where + ": " + FailureReason(*failure);
}

}  // namespace

void FatalError(std::string_view message) {
  throw FatalExit(StrPrintf("  ERROR(%d): %.*s!\n", db_errno, static_cast<int>(message.size()),
                            message.data()),
                  EXIT_FATAL, FailureCause());
}

void FatalErrorF(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = StrVPrintf(fmt, ap);
  va_end(ap);
  FatalError(message);
}

void ExitWithText(std::string text, int status) { throw FatalExit(std::move(text), status); }

}  // namespace bv
