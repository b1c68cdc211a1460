// The fatal end of a run and what it tells: the database layer's last error
// code, the causes a run notes for the end to come, and the routines that
// end the run (the record they throw: bv/fatal.h).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "bv/fatal.h"
#include "bv/run_state.h"
#include "bv/text.h"
#include "procenv/causes.h"
#include "procenv/platform/platform.h"

namespace bv {

class Platform;

// The database layer's last error code; printed in every fatal line;
// process-wide because the signal handler prints it too. A run starts it
// afresh.
extern int32_t db_errno;

// What run has been told (made with its first cause); the routines of a
// step note and tell its causes there.
Causes& CausesOf(const RunState& run);
inline void NoteCause(const RunState& run, std::string cause, std::string file = {}) {
  CausesOf(run).Note(std::move(cause), std::move(file));
}
inline const HostStatus& ToldHost(const RunState& run, const HostStatus& status) {
  return CausesOf(run).Told(status);
}
template <typename T>
HostResult<T> ToldHost(const RunState& run, HostResult<T> result) {
  CausesOf(run).Told(result.status);
  return result;
}
inline int ToldHostError(const RunState& run, const HostStatus& status) {
  return CausesOf(run).ToldError(status);
}
inline void NoteHostFailure(const RunState& run) { CausesOf(run).NoteHostFailure(); }

// The cause of an old file whose byte at offset holds what the conversion
// cannot take: "PATH (HOST PATH): byte N: what; ...".
std::string DamagedAt(Platform& platform, std::string_view path, uint64_t offset,
                      std::string_view what);

// "PATH (HOST PATH)", or "PATH (on no mapped drive)" when it stands for none.
std::string PathOnHost(Platform& platform, std::string_view path);

// Ends the run with "  ERROR(%d): %s!\n" built from db_errno and message.
// Its cause is what causes hold (Causes::Take).
[[noreturn]] void FatalError(Causes& causes, std::string_view message);
[[noreturn]] inline void FatalError(const RunState& run, std::string_view message) {
  FatalError(CausesOf(run), message);
}

// FatalError with a printf-formatted message.
[[noreturn]] void FatalErrorF(Causes& causes, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void FatalErrorF(const RunState& run, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The causes of the fatal ends that a limit of the process makes, which no
// step has a line of its own for.
inline constexpr const char* NO_MEMORY_CAUSE =
    "not enough memory: the host refused the memory the conversion needs; end other "
    "programs, or raise the memory limit of this process (ulimit -v)";
inline constexpr const char* NO_THREAD_CAUSE =
    "cannot start a thread: the host refused one; raise the process limit of this user "
    "(ulimit -u) or the memory limit of this process (ulimit -v)";

// The fatal end of an exception that no step turned into a fatal end of its
// own (memory refused in a standard container, a thread that cannot start,
// any other): one line in the fatal form with db_errno -2, as an
// allocation failure has, and its cause.
FatalExit UnexpectedEnd(const std::exception_ptr& failure);

// Ends the run with a line that does not use the fatal form (usage line,
// disk-space line, registration exits) and its cause (none for the usage
// line).
[[noreturn]] void ExitWithText(std::string text, int status, std::string cause = {});

}  // namespace bv
