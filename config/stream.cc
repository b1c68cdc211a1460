#include "config/stream.h"

#include "procenv/fatal.h"

namespace bv {

int64_t Stream::Read(void* buf, size_t n) {
  if (!file_) return -1;
  const HostResult<int64_t> read = file_->ReadAt(pos_, buf, n);
  ToldHost(read.status);
  const int64_t r = read.value;
  // A read that comes short tells where the file ends, should the run
  // stop for it; one that failed outright is the host's failure.
  if (r >= 0 && r < static_cast<int64_t>(n)) {
    const int64_t size = file_->Size();
    NoteShortRead(*platform_, path_,
                  size >= 0 ? static_cast<uint64_t>(size) : pos_ + static_cast<uint64_t>(r),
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
  const HostResult<int64_t> written = file_->WriteAt(pos_, buf, n);
  ToldHost(written.status);
  const int64_t r = written.value;
  if (r > 0) {
    if (created_) AddRange(written_, pos_, pos_ + static_cast<uint64_t>(r));
    pos_ += static_cast<uint64_t>(r);
  }
  return r;
}

Stream OpenStream(Platform& platform, std::string_view path, OpenMode mode) {
  ForgetShortRead();  // a short read of another file is no longer the latest
  HostResult<std::unique_ptr<File>> opened = platform.Open(path, mode);
  ToldHost(opened.status);
  if (!opened.value) return Stream();
  return Stream(platform, std::move(opened.value), std::string(path), mode == OpenMode::kCreate);
}

}  // namespace bv
