/*
 * Turns host failures into text for the user, looks up free space by drive number, and prints to
 * standard output without disturbing the progress line. The functions keep no state of their own
 * and work on their arguments and the Platform passed in. PrintOutF formats its text and hands it
 * to PrintOut.
 */
#include "procenv/platform.h"

#include <cerrno>
#include <cstdarg>

#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "procenv/progress.h"

namespace bv {

std::string FailureReason(const HostFailure& failure) {
  return failure.reason.empty() ? SystemErrorText(failure.error) : failure.reason;
}

std::string FileSizeLimitReason(uint64_t limit) {
  return "File too large: the file size limit of the process (ulimit -f) is " +
         GroupedNumber(limit) + " bytes; raise it and run again";
}

// Only ENOENT counts; other errors, such as denied access, do not show that the name is unused.
bool NamesNothing(const HostFailure& failure) { return failure.error == ENOENT; }

std::string OtherUsersFileReason(uint32_t owner) {
  return "belongs to user " + std::to_string(owner) +
         ", not to this run or the directory's owner: remove it or choose another directory";
}

// Drive 1 is A:, so 3 asks about "C:\". A result of 0 stands alike for no space available, a
// number outside 1 to 26 and space that could not be found out.
uint64_t DriveFreeBytes(Platform& platform, int drive_number) {
  if (drive_number < 1 || drive_number > 26) return 0;
  const std::string root = std::string(1, static_cast<char>('A' + drive_number - 1)) + ":\\";
  const std::optional<DiskSpace> space = platform.SpaceOf(root);
  return space ? space->available : 0;
}

// A line of standard output on the terminal that shows progress must not
// land in the middle of the progress line.
void PrintOut(Platform& platform, ProgressDisplay* progress, std::string_view text) {
  if (progress) progress->Erase();
  platform.WriteOut(text);
}

void PrintOutF(Platform& platform, ProgressDisplay* progress, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = StrVPrintf(fmt, ap);
  va_end(ap);
  PrintOut(platform, progress, text);
}

}  // namespace bv
