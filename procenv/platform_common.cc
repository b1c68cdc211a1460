#include "procenv/platform.h"

#include <cerrno>
#include <cstdarg>

#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "procenv/progress.h"
#include "procenv/range_set.h"

namespace bv {

OpenMode ParseOpenMode(std::string_view mode) {
  if (!mode.empty() && (mode[0] == 'w' || mode[0] == 'a')) return OpenMode::kCreate;
  if (mode.find('+') != std::string_view::npos) return OpenMode::kReadWrite;
  return OpenMode::kRead;
}

std::string FailureReason(const HostFailure& failure) {
  return failure.reason.empty() ? SystemErrorText(failure.error) : failure.reason;
}

std::string FileSizeLimitReason(uint64_t limit) {
  return "File too large: the file size limit of the process (ulimit -f) is " +
         GroupedNumber(limit) + " bytes; raise it and run again";
}

bool NamesNothing(const HostFailure& failure) { return failure.error == ENOENT; }

std::string OtherUsersFileReason(uint32_t owner) {
  return "belongs to user " + std::to_string(owner) +
         ", not to this run or the directory's owner: remove it or choose another directory";
}

std::unique_ptr<uint8_t[]> AllocateWorkingBuffer(size_t n) { return Host().AllocateZeroed(n); }

int64_t Stream::Read(void* buf, size_t n) {
  if (!file_) return -1;
  int64_t r = file_->ReadAt(pos_, buf, n);
  // A read that comes short tells where the file ends, should the run
  // stop for it; one that failed outright is the host's failure.
  if (r >= 0 && r < static_cast<int64_t>(n)) {
    const int64_t size = file_->Size();
    NoteShortRead(path_, size >= 0 ? static_cast<uint64_t>(size) : pos_ + static_cast<uint64_t>(r),
                  pos_ + n);
  } else {
    ForgetShortRead();
  }
  if (r > 0) pos_ += static_cast<uint64_t>(r);
  return r;
}

int64_t Stream::Write(const void* buf, size_t n) {
  if (!file_) return -1;
  ForgetShortRead();  // a write came since
  int64_t r = file_->WriteAt(pos_, buf, n);
  if (r > 0) {
    if (created_) AddRange(written_, pos_, pos_ + static_cast<uint64_t>(r));
    pos_ += static_cast<uint64_t>(r);
  }
  return r;
}

Stream OpenStream(std::string_view path, OpenMode mode) {
  ForgetShortRead();  // a short read of another file is no longer the latest
  std::unique_ptr<File> f = Host().Open(path, mode);
  if (!f) return Stream();
  return Stream(std::move(f), std::string(path), mode == OpenMode::kCreate);
}

// A line of standard output on the terminal that shows progress must not
// land in the middle of the progress line.
void PrintOut(std::string_view text) {
  if (ProgressDisplay* progress = ActiveProgress()) progress->Erase();
  Host().WriteOut(text);
}

void PrintOutF(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = StrVPrintf(fmt, ap);
  va_end(ap);
  PrintOut(text);
}

}  // namespace bv
