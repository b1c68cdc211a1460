#include "config/stream.h"

#include "procenv/fatal.h"

namespace bv {

int64_t Stream::Read(void* buf, size_t n) {
  if (!file_) return -1;
  const HostResult<int64_t> read = file_->ReadAt(pos_, buf, n);
  const int64_t r = read.value;
  if (causes_) {
    causes_->Told(read.status);
    // A read that comes short tells where the file ends, should the run
    // stop for it; one that failed outright is the host's failure.
    if (r >= 0 && r < static_cast<int64_t>(n)) {
      const int64_t size = file_->Size();
      causes_->NoteShortRead(
          path_, size >= 0 ? static_cast<uint64_t>(size) : pos_ + static_cast<uint64_t>(r),
          pos_ + n);
    } else {
      causes_->ForgetShortRead();
    }
  }
  if (r > 0) pos_ += static_cast<uint64_t>(r);
  return r;
}

int64_t Stream::Write(const void* buf, size_t n) {
  if (!file_) return -1;
  const HostResult<int64_t> written = file_->WriteAt(pos_, buf, n);
  if (causes_) {
    causes_->ForgetShortRead();  // a write came since
    causes_->Told(written.status);
  }
  const int64_t r = written.value;
  if (r > 0) {
    if (created_) AddRange(written_, pos_, pos_ + static_cast<uint64_t>(r));
    pos_ += static_cast<uint64_t>(r);
  }
  return r;
}

Stream OpenStream(Platform& platform, std::string_view path, OpenMode mode) {
  HostResult<std::unique_ptr<File>> opened = platform.Open(path, mode);
  if (!opened.value) return Stream();
  return Stream(std::move(opened.value), std::string(path), mode == OpenMode::kCreate);
}

Stream OpenStream(Platform& platform, Causes& causes, std::string_view path, OpenMode mode) {
  causes.ForgetShortRead();  // a short read of another file is no longer the latest
  HostResult<std::unique_ptr<File>> opened = causes.Told(platform.Open(path, mode));
  if (!opened.value) return Stream();
  return Stream(std::move(opened.value), std::string(path), mode == OpenMode::kCreate, &causes);
}

Stream OpenStream(const RunState& run, std::string_view path, OpenMode mode) {
  return OpenStream(run.platform, CausesOf(run), path, mode);
}

}  // namespace bv
