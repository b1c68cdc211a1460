// The fatal end of a run and what it tells: the database layer's last error
// code, the cause noted for the end to come, and the routines that end the
// run (the record they throw: bv/fatal.h).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "bv/fatal.h"
#include "procenv/causes.h"
#include "procenv/platform.h"

namespace bv {

class Platform;

// The database layer's last error code; printed in every fatal line. With
// the cause noted beside it (the noting thread's own), the one channel by
// which every layer, down to the host's transfers, tells the fatal end why
// it comes; process-wide because the signal handler prints it too. A run
// starts them afresh.
extern int32_t db_errno;

// printf-style formatting into a std::string.
std::string StrPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string StrVPrintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// The causes of the calling thread's run, for the steps that are not
// handed their run's own: the routines below note and tell them there.
Causes& ThreadCauses();

// The cause of the fatal end that the caller is about to make, as the
// routine that met the condition knows it: what failed, where, and what to
// do; file names the file that made the run stop, if one did. The next
// fatal end takes it.
void NoteCause(std::string cause, std::string file = {});

// Tells the fatal end the outcome of the latest operation on a path (open,
// transfer, allocation, flush, removal, renaming, clearing a directory):
// its failure is the cause of a fatal end that nothing else explains,
// until a later operation's outcome is told. Returns status.
const HostStatus& ToldHost(const HostStatus& status);

// ToldHost of a result's outcome; returns the result.
template <typename T>
HostResult<T> ToldHost(HostResult<T> result) {
  ToldHost(result.status);
  return result;
}

// ToldHost for a caller that goes by the error number alone: 0 or an
// errno value.
inline int ToldHostError(const HostStatus& status) { return ToldHost(status).error(); }

// The failure of the latest operation told, if it failed.
const std::optional<HostFailure>& ToldHostFailure();

// Notes the failure of the latest operation told, if it failed, as the
// cause: before a clean-up takes it away.
void NoteHostFailure();

// Notes a host's failure as the cause.
void NoteHostFailure(const HostFailure& failure);

// A read of path came short: the file ends at byte end, and the read
// needed it to reach byte needed. The latest short read is the cause of a
// fatal end that nothing else explains; any other transfer forgets it.
// The path is named as platform maps it.
void NoteShortRead(Platform& platform, std::string_view path, uint64_t end, uint64_t needed);
void ForgetShortRead();

// Forgets every noted cause and the failure told (a run starts; what
// failed before is gone, or never was).
void ForgetCauses();

// The cause of an old file whose byte at offset holds what the conversion
// cannot take: "PATH (HOST PATH): byte N: what; ...".
std::string DamagedAt(Platform& platform, std::string_view path, uint64_t offset,
                      std::string_view what);

// "PATH (HOST PATH)", or "PATH (on no mapped drive)" when it stands for none.
std::string PathOnHost(Platform& platform, std::string_view path);

// A count as people read it: 12288 is "12,288".
std::string GroupedNumber(uint64_t n);

// Ends the run with "  ERROR(%d): %s!\n" built from db_errno and message.
// Its cause is what causes hold (Causes::Take).
[[noreturn]] void FatalError(Causes& causes, std::string_view message);
[[noreturn]] void FatalError(std::string_view message);  // the thread's causes

// FatalError with a printf-formatted message.
[[noreturn]] void FatalErrorF(Causes& causes, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void FatalErrorF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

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
