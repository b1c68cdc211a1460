/*
 * Words host failures as text and answers small questions about missing names and drive space.
 */
#include <cerrno>

#include "bv/text.h"
#include "procenv/platform/platform.h"

namespace bv {

// A reason already given wins over the error number's text.
std::string FailureReason(const HostFailure& failure) {
  return failure.reason.empty() ? SystemErrorText(failure.error) : failure.reason;
}

std::string FileSizeLimitReason(uint64_t limit) {
  return "File too large: the file size limit of the process (ulimit -f) is " +
         GroupedNumber(limit) + " bytes; raise it and run again";
}

// Also true for a path on an unmapped drive, which fails with ENOENT too.
bool NamesNothing(const HostFailure& failure) { return failure.error == ENOENT; }

std::string OtherUsersFileReason(uint32_t owner) {
  return "belongs to user " + std::to_string(owner) +
         ", not to this run or the directory's owner: remove it or choose another directory";
}

// Drives count from 1 for A, so 4 asks about "D:\"; 0 can mean a bad number, an unmapped drive or
// no space left.
uint64_t DriveFreeBytes(Platform& platform, int drive_number) {
  if (drive_number < 1 || drive_number > 26) return 0;
  const std::string root = std::string(1, static_cast<char>('A' + drive_number - 1)) + ":\\";
  const std::optional<DiskSpace> space = platform.SpaceOf(root);
  return space ? space->available : 0;
}

}  // namespace bv
