// The host implementation of Platform on Linux.
#include "procenv/platform/posix_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "procenv/platform/block_sharing.h"
#include "procenv/platform/dos_path.h"
#include "procenv/platform/host_names.h"
#include "procenv/platform/host_workers.h"
#include "procenv/platform/pipe_copy.h"
#include "procenv/platform/terminal_popup.h"

namespace bv {
namespace {

constexpr int64_t NANOS_PER_SECOND = 1000000000;

// A path relative to the current directory, as a person can look it up
// from anywhere.
std::string AbsoluteHostPath(const std::string& host_path) {
  if (host_path.empty() || host_path[0] == '/') return host_path;
  std::vector<char> cwd(4096);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return host_path;
  std::string_view rest(host_path);
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return std::string(cwd.data()) + "/" + std::string(rest);
}

// The file size limit of the process (ulimit -f); none when unlimited.
std::optional<uint64_t> ProcessFileSizeLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

// The host's refusal of an operation on path (its host path): a file that
// cannot grow because of the process's own limit is told so, since the
// system's text alone reads as a fault of the file.
HostFailure RefusalOf(std::string_view path, const std::string& host_path, int error,
                      std::string reason = {}) {
  if (error == EFBIG && reason.empty()) {
    if (std::optional<uint64_t> limit = ProcessFileSizeLimit())
      reason = FileSizeLimitReason(*limit);
  }
  return HostFailure{std::string(path), AbsoluteHostPath(host_path), error, std::move(reason)};
}

// The outcome of an operation on path that ended with rc (0 or an errno value).
HostStatus OutcomeOf(std::string_view path, const std::string& host_path, int rc) {
  if (rc == 0) return {};
  return RefusalOf(path, host_path, rc);
}

// XFS gives a range it unshares blocks in steps of the file's extent size
// hint for copies (32 blocks unless set), and keeps those outside the range
// with the file for a long while, counted as taken, where no count of the
// file's length sees them. While one lives, the file's steps are one block;
// then the file has its own hint again. A filesystem without such hints
// refuses both calls, and nothing changes.
class UnshareSteps {
 public:
  explicit UnshareSteps(int fd) : fd_(fd) {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || ::ioctl(fd_, FS_IOC_FSGETXATTR, &saved_) != 0) return;
    struct fsxattr one = saved_;
    one.fsx_xflags |= FS_XFLAG_COWEXTSIZE;
    one.fsx_cowextsize = static_cast<uint32_t>(st.st_blksize);
    set_ = ::ioctl(fd_, FS_IOC_FSSETXATTR, &one) == 0;
  }
  ~UnshareSteps() {
    if (set_) (void)::ioctl(fd_, FS_IOC_FSSETXATTR, &saved_);
  }
  UnshareSteps(const UnshareSteps&) = delete;
  UnshareSteps& operator=(const UnshareSteps&) = delete;

 private:
  int fd_;
  struct fsxattr saved_ = {};
  bool set_ = false;
};

class HostFile final : public File, public CopyDestination {
 public:
  HostFile(int fd, std::string_view path, std::string host_path,
           std::shared_ptr<BlockSharingTable> sharing)
      : fd_(fd), path_(path), host_path_(std::move(host_path)), sharing_(std::move(sharing)) {}
  ~HostFile() override {
    if (ahead_) ReadAhead::Get().Close(*ahead_);
    if (allocated_ahead_ != 0) GiveBackPastEnd();
    ::close(fd_);
  }

  HostResult<int64_t> ReadAt(uint64_t off, void* buf, size_t n) override {
    if (ReadAhead::Planned()) TellReading(off);
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
      ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return {done > 0 ? static_cast<int64_t>(done) : -1, Failed(errno)};
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    // The end of the file is not the host's failure.
    return {static_cast<int64_t>(done), {}};
  }

  HostResult<int64_t> WriteAt(uint64_t off, const void* buf, size_t n) override {
    size_t done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < n) {
      ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        return {done > 0 ? static_cast<int64_t>(done) : -1, r < 0 ? Failed(errno) : HostStatus()};
      }
      done += static_cast<size_t>(r);
    }
    return {static_cast<int64_t>(done), {}};
  }

  void AllocateAhead(uint64_t len) override {
    if (len == 0 || allocated_ahead_ != 0 || Size() != 0) return;
    if (Fallocate(FALLOC_FL_KEEP_SIZE, 0, len) == 0) {
      allocated_ahead_ = len;
      return;
    }
    // A filesystem that ran short may have given part of the blocks.
    (void)!::ftruncate(fd_, 0);
  }

  HostStatus Allocate(uint64_t len) override {
    if (len == 0) return {};
    // Blocks taken ahead that the file still holds whole are all it needs:
    // asked for again, XFS would want them free a second time. Its length
    // is left to the write of its last byte, which follows: set here, XFS
    // would first write out every byte past what it has on disk and wait.
    // A length past the process's file size limit is refused all the same,
    // as setting it would be.
    if (allocated_ahead_ == len && RangeIsOwnedWhole(fd_, len) == true) {
      struct rlimit limit;
      if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
          len > limit.rlim_cur) {
        GiveBackPastEnd();
        allocated_ahead_ = 0;
        return Outcome(EFBIG);
      }
      return {};
    }
    int rc = Fallocate(0, 0, len);
    // XFS sets aside free blocks for the whole range asked, also where the
    // file already holds them: a file whose bytes are written needs its
    // length free again. Asked for its holes alone, it needs only what the
    // file lacks, as the space check counts.
    if (rc == ENOSPC) rc = AllocateHoles(len);
    // A filesystem that cannot reserve blocks without writing them (ext2,
    // an ext3 file, some network filesystems) is given them by writing.
    if (rc == EOPNOTSUPP) rc = AllocateByWriting(len);
    if (rc == 0) {
      DropBlocksPastEnd(len);
    } else {
      GiveBackPastEnd();
    }
    allocated_ahead_ = 0;
    return Outcome(rc);
  }

  // XFS gives a file that grows by writes blocks past its end ahead of the
  // writes; once the file is marked allocated, those that were written out
  // before the allocation stay with it when it is closed (at random: as the
  // kernel's writeback came before the allocation or after it), taking
  // space that no count of the file's length sees. Setting the length
  // again gives them back. Nothing else is changed by it, and a failure
  // only leaves the blocks where they were.
  void DropBlocksPastEnd(uint64_t len) {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) != len) return;
    const uint64_t block = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 4096;
    if (static_cast<uint64_t>(st.st_blocks) * 512 <= (len + block - 1) / block * block) return;
    (void)!::ftruncate(fd_, static_cast<off_t>(len));
  }

  // Setting the length again gives back the blocks allocated ahead past
  // it; a file that has reached their end has none.
  void GiveBackPastEnd() {
    const int64_t size = Size();
    if (size >= 0 && static_cast<uint64_t>(size) < allocated_ahead_)
      (void)!::ftruncate(fd_, static_cast<off_t>(size));
  }

  HostStatus Sync() override { return Outcome(::fsync(fd_) == 0 ? 0 : errno); }

  // Allocates the holes of [0, len) one by one, the length then len; 0 or
  // an errno value.
  int AllocateHoles(uint64_t len) {
    const int64_t size = Size();
    if (size < 0) return errno;
    const uint64_t data_end = std::min(static_cast<uint64_t>(size), len);
    uint64_t at = 0;
    while (at < data_end) {
      const off_t hole = ::lseek(fd_, static_cast<off_t>(at), SEEK_HOLE);
      if (hole < 0) return errno;
      if (static_cast<uint64_t>(hole) >= data_end) break;
      const off_t data = ::lseek(fd_, hole, SEEK_DATA);
      if (data < 0 && errno != ENXIO) return errno;
      const uint64_t end = data < 0 ? data_end : std::min(static_cast<uint64_t>(data), data_end);
      const int rc = Fallocate(0, static_cast<uint64_t>(hole), end - static_cast<uint64_t>(hole));
      if (rc != 0) return rc;
      at = end;
    }
    return len > data_end ? Fallocate(0, data_end, len - data_end) : 0;
  }

  // Gives every block of [0, len) a byte, so that none stays a hole: a zero
  // where the block reads zero there, nothing where a byte was written.
  // The file may be open for writing only, so it is read through a second
  // descriptor. On failure the file gets back its length.
  int AllocateByWriting(uint64_t len) {
    struct stat st;
    struct statvfs vfs;
    if (::fstat(fd_, &st) != 0 || ::fstatvfs(fd_, &vfs) != 0) return errno;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t block = std::clamp<uint64_t>(vfs.f_frsize, 512, 4096);
    int reader = -1;
    if (size > 0) {
      reader = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDONLY | O_CLOEXEC);
      if (reader < 0) return EOPNOTSUPP;
    }
    int rc = 0;
    for (uint64_t end = std::min(len, block);; end = std::min(len, end + block)) {
      const off_t pos = static_cast<off_t>(end - 1);
      unsigned char c = 0;
      ssize_t n = 0;
      if (end - 1 < size) {
        do n = ::pread(reader, &c, 1, pos);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
          rc = errno;
          break;
        }
      }
      if (n != 1 || c == 0) {
        do n = ::pwrite(fd_, "", 1, pos);
        while (n < 0 && errno == EINTR);
        if (n != 1) {
          rc = n < 0 ? errno : ENOSPC;
          break;
        }
      }
      if (end == len) break;
    }
    if (reader >= 0) ::close(reader);
    if (rc != 0 && len > size) (void)!::ftruncate(fd_, static_cast<off_t>(size));
    return rc;
  }

  void StartWriteback() override { BackgroundWriteback::Get().Start(fd_); }

  int64_t Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
  }

  HostStatus Unwrite(uint64_t off, uint64_t n, uint64_t length) override {
    if (off < length && n > 0) {
      const uint64_t below = std::min(n, length - off);
      int rc = Fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, below);
      if (rc == EOPNOTSUPP) rc = WriteZeros(off, below);
      if (rc != 0) return Outcome(rc);
    }
    const int64_t size = Size();
    if (size < 0) return Outcome(errno);
    if (static_cast<uint64_t>(size) > length && ::ftruncate(fd_, static_cast<off_t>(length)) != 0)
      return Outcome(errno);
    return {};
  }

  // The destination's layers are passed: the source's see the copy next.
  std::optional<CopyEnd> CopyFrom(File& src, uint64_t src_off, uint64_t dst_off, size_t n,
                                  size_t /*chunk*/) override {
    return src.CopyInto(*this, src_off, dst_off, n);
  }

  std::optional<CopyEnd> CopyInto(CopyDestination& far_end, uint64_t src_off, uint64_t dst_off,
                                  size_t n) override {
    // Only this host's files are its copies' far ends.
    auto* to = dynamic_cast<HostFile*>(&far_end);
    if (to == nullptr) return std::nullopt;
    HostFile& dst = *to;
    // A filesystem that cannot be told to give a copy blocks of its own is
    // copied into through memory; one whose clones cannot be given them,
    // through a pipe, which moves the bytes, where one can be had.
    const BlockSharing sharing = dst.Sharing();
    if (sharing == BlockSharing::kKept) return std::nullopt;
    std::optional<PipeCopy> pipe;
    if (sharing == BlockSharing::kCloneKept && !pipe.emplace()) return std::nullopt;
    if (ReadAhead::Planned()) {
      TellReading(src_off);
    } else {
      ReadingAhead(src_off, n);
    }
    // Between filesystems the kernel refused to copy across, it is not
    // asked again: the copy goes through memory at once.
    const std::optional<uint64_t> from = Device();
    if (from && dst.device_ && sharing_->Refuses(*from, *dst.device_)) return std::nullopt;
    const int64_t dst_size = dst.Size();
    // Where the kernel's copy would only move the bytes, a long range goes
    // through a larger pipe of its own (procenv/platform/pipe_copy.h). Onto a
    // filesystem known to clone, every range does: moved, never cloned,
    // the copy owns its blocks with no unsharing after it, which XFS
    // answers with blocks set aside around the range that it keeps long
    // after the file is closed.
    // So does a long range no part of which can be cloned (its offsets
    // lie at different places in a block), whatever the filesystem does.
    const bool never_cloned = dst.block_ != 0 && src_off % dst.block_ != dst_off % dst.block_;
    if ((n > PIPE_COPY_FROM && (sharing == BlockSharing::kNever || never_cloned)) ||
        sharing == BlockSharing::kUnshared)
      pipe.emplace();
    // The copy that learns how the filesystem treats copies may be cloned
    // and unshared: asked for in steps of one block (OwnBlocks), the
    // unsharing sets aside nothing around the range.
    std::optional<UnshareSteps> steps;
    std::optional<UnshareSteps>* learning = sharing == BlockSharing::kUnknown ? &steps : nullptr;
    CopyEnd end;
    while (end.copied < n) {
      loff_t in = static_cast<loff_t>(src_off + end.copied);
      loff_t out = static_cast<loff_t>(dst_off + end.copied);
      ssize_t r = pipe && *pipe ? pipe->Move(fd_, static_cast<uint64_t>(in), dst.fd_,
                                             static_cast<uint64_t>(out), n - end.copied)
                                : ::copy_file_range(fd_, &in, dst.fd_, &out, n - end.copied, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && end.copied == 0 && CopyRefused(errno)) {
        if (!(pipe && *pipe) && RefusedBetweenFilesystems(errno) && from && dst.device_)
          sharing_->Refused(*from, *dst.device_);
        return std::nullopt;
      }
      if (r < 0) {
        const int err = errno;
        end.stop = FailedSide(err, src_off + end.copied);
        // The failure is told as the loop's transfer of that side tells it.
        end.status = end.stop == CopyEnd::kReadFailed ? Failed(err) : dst.Failed(err);
        return end;
      }
      if (r == 0) {
        end.stop = CopyEnd::kSourceEnded;
        return end;
      }
      // The length dst had before this part: where a failure cuts it back to.
      const uint64_t before = std::max<uint64_t>(dst_size < 0 ? 0 : static_cast<uint64_t>(dst_size),
                                                 dst_off + end.copied);
      // Bytes the pipe moved were written: they hold blocks of their own.
      const CopyEnd owned = pipe && *pipe
                                ? CopyEnd{static_cast<uint64_t>(r), CopyEnd::kDone, {}}
                                : OwnBlocks(dst, src_off + end.copied, dst_off + end.copied,
                                            static_cast<uint64_t>(r), before, learning);
      end.copied += owned.copied;
      if (owned.stop != CopyEnd::kDone) {
        end.stop = owned.stop;
        end.status = owned.status;
        return end;
      }
    }
    return end;
  }

 private:
  // Ranges of the kernel's own pipe (64 KiB) or shorter gain nothing from
  // a pipe of their own.
  static constexpr size_t PIPE_COPY_FROM = size_t{64} << 10;

  // Errors that say the kernel cannot copy between these two files (other
  // filesystems, a kernel without the call), not that a transfer failed.
  static bool CopyRefused(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
  }
  // Of those, the ones that hold for every copy between the same two
  // filesystems (EINVAL and EBADF may be of the files alone).
  static bool RefusedBetweenFilesystems(int err) {
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP;
  }

  // The side of a copy that an error came from: the errors only a write
  // meets are the target's; for any other this file, the source, is asked
  // for the byte the copy stopped at, and the error is the source's when it
  // cannot give it.
  CopyEnd::Stop FailedSide(int err, uint64_t src_off) {
    if (err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS)
      return CopyEnd::kWriteFailed;
    uint8_t byte;
    ssize_t r;
    do {
      r = ::pread(fd_, &byte, 1, static_cast<off_t>(src_off));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? CopyEnd::kReadFailed : CopyEnd::kWriteFailed;
  }

  // This file is the source of a copy of n bytes at off: it is read ahead.
  void ReadingAhead(uint64_t off, uint64_t n) {
    if (!ahead_ && !no_ahead_) {
      const int64_t size = Size();
      if (size > 0) ahead_ = ReadAhead::Get().Open(fd_, static_cast<uint64_t>(size));
      no_ahead_ = !ahead_;
    }
    if (ahead_) ReadAhead::Get().Copying(*ahead_, off, off + n);
  }

  // The run's plan of reads is told where this file is read, so that the
  // reading ahead keeps its distance.
  void TellReading(uint64_t off) {
    if (!identity_) {
      struct stat st;
      if (::fstat(fd_, &st) != 0) return;
      identity_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    ReadAhead::Get().Reading(identity_->device, identity_->inode, off);
  }

  // Zeros over [off, off+n) where no hole can be punched; 0 or an errno value.
  int WriteZeros(uint64_t off, uint64_t n) {
    static const char zeros[64 * 1024] = {};
    while (n > 0) {
      const ssize_t r =
          ::pwrite(fd_, zeros, std::min<uint64_t>(n, sizeof zeros), static_cast<off_t>(off));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r < 0 ? errno : EIO;
      off += static_cast<uint64_t>(r);
      n -= static_cast<uint64_t>(r);
    }
    return 0;
  }

  // What the host knows of how this file's filesystem treats copies.
  BlockSharing Sharing() {
    if (!Device()) return BlockSharing::kKept;  // nothing to learn by
    return sharing_->Of(*device_);
  }

  // The device of this file's filesystem, asked once; none when it cannot
  // be asked.
  std::optional<uint64_t> Device() {
    if (!device_) {
      struct stat st;
      if (::fstat(fd_, &st) != 0) return std::nullopt;
      device_ = static_cast<uint64_t>(st.st_dev);
      block_ = static_cast<uint64_t>(st.st_blksize);
    }
    return device_;
  }

  // The kernel has just copied n bytes of this file at src_off into dst at
  // dst_off: a filesystem that cloned them is made to give dst blocks of
  // its own, so that the copy holds its space as a written copy's would.
  // Where it cannot, the bytes are written again over the clone (a write
  // there gets new blocks) and the filesystem is not copied into by the
  // kernel again. Ends kDone with all n bytes, or as a transfer that failed
  // after copied bytes, the rest taken back to the length dst had before.
  // With steps, dst is unshared in steps of one block while the copy lasts
  // (set at the first unsharing, only where the kernel copied anything).
  CopyEnd OwnBlocks(HostFile& dst, uint64_t src_off, uint64_t dst_off, uint64_t n, uint64_t before,
                    std::optional<UnshareSteps>* steps) {
    const BlockSharing known = dst.Sharing();
    CopyEnd end;
    // Whether the range ends the source is asked only where it matters.
    const uint64_t block = dst.block_;
    const bool short_aligned =
        block != 0 && n < block && src_off % block == 0 && dst_off % block == 0;
    const CloneShape shape = ShapeOfCopy(
        src_off, dst_off, n, short_aligned && Size() <= static_cast<int64_t>(src_off + n), block);
    // A range that cannot have been cloned holds blocks of its own: nothing
    // to ask, nothing to learn.
    if (shape == CloneShape::kCannot && known != BlockSharing::kKept &&
        known != BlockSharing::kCloneKept) {
      end.copied = n;
      return end;
    }
    if (known != BlockSharing::kKept && known != BlockSharing::kCloneKept) {
      if (steps != nullptr && !*steps && known != BlockSharing::kNever) steps->emplace(dst.fd_);
      // One that refused before is not asked again; the extents still
      // tell for every copy whether this one was cloned.
      const int rc = known == BlockSharing::kNever
                         ? EOPNOTSUPP
                         : dst.Fallocate(FALLOC_FL_UNSHARE_RANGE, dst_off, n);
      const BlockSharing learnt = LearnBlockSharing(
          rc, rc == 0 ? std::nullopt : RangeHasSharedExtent(dst.fd_, dst_off, n, false),
          shape == CloneShape::kTells);
      if (learnt == BlockSharing::kUnknown && !UnshareRefused(rc)) {
        end.status = dst.Failed(rc);
        end.stop = CopyEnd::kWriteFailed;
        return end;
      }
      // A copy that could not have been cloned teaches nothing: it owns
      // its blocks, and the rule is left to one that can tell.
      if (learnt != BlockSharing::kUnknown && learnt != known && dst.device_)
        dst.sharing_->Learnt(*dst.device_, learnt);
      if (learnt != BlockSharing::kKept && learnt != BlockSharing::kCloneKept) {
        end.copied = n;
        return end;
      }
    }
    std::vector<uint8_t> buffer(std::min<uint64_t>(n, 64 * 1024));
    while (end.copied < n) {
      const size_t part = static_cast<size_t>(std::min<uint64_t>(buffer.size(), n - end.copied));
      const HostResult<int64_t> got = ReadAt(src_off + end.copied, buffer.data(), part);
      const HostResult<int64_t> put = got.value == static_cast<int64_t>(part)
                                          ? dst.WriteAt(dst_off + end.copied, buffer.data(), part)
                                          : HostResult<int64_t>{-1, got.status};
      if (put.value != static_cast<int64_t>(part)) {
        end.stop =
            got.value == static_cast<int64_t>(part) ? CopyEnd::kWriteFailed : CopyEnd::kReadFailed;
        end.status = put.status;
        if (put.value > 0) end.copied += static_cast<uint64_t>(put.value);
        (void)dst.Unwrite(dst_off + end.copied, n - end.copied,
                          std::max(before, dst_off + end.copied));
        return end;
      }
      end.copied += part;
    }
    return end;
  }

  // fallocate(2) on this file, again when a signal cuts it short: 0 or an
  // errno value.
  int Fallocate(int mode, uint64_t off, uint64_t len) {
    int rc;
    do {
      const int r = ::fallocate(fd_, mode, static_cast<off_t>(off), static_cast<off_t>(len));
      rc = r == 0 ? 0 : errno;
    } while (rc == EINTR);
    return rc;
  }

  HostStatus Failed(int error) const { return RefusalOf(path_, host_path_, error); }
  HostStatus Outcome(int rc) const { return OutcomeOf(path_, host_path_, rc); }

  int fd_;
  std::string path_;
  std::string host_path_;
  std::shared_ptr<BlockSharingTable> sharing_;
  std::optional<uint64_t> device_;            // of the file's filesystem, once asked
  uint64_t block_ = 0;                        // that filesystem's block, with it
  std::shared_ptr<ReadAhead::Source> ahead_;  // when the file is the source of copies
  bool no_ahead_ = false;
  std::optional<FileIdentity> identity_;  // once a plan of reads is told of it
  // The length AllocateAhead took blocks for, while the file may stop
  // short of it: the blocks past where it stops are given back.
  uint64_t allocated_ahead_ = 0;
};

class HostSegment final : public SharedSegment {
 public:
  HostSegment(void* base, size_t size) : base_(base), size_(size) {}
  ~HostSegment() override { ::munmap(base_, size_); }
  std::span<uint8_t> bytes() override { return {static_cast<uint8_t*>(base_), size_}; }

 private:
  void* base_;
  size_t size_;
};

// The semaphores the database layer creates live until the process ends.
struct Semaphore {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool posted;
};

// A program started with a standard stream closed would give that number
// to the next file it opens, and its output would then be written into
// the file; the null device takes the place instead.
void TakeClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);
  }
}

class HostPlatform final : public Platform {
 public:
  explicit HostPlatform(HostOptions options) : options_(std::move(options)) {
    TakeClosedStandardStreams();
  }

  HostResult<std::unique_ptr<DirectoryHold>> HoldDirectory(std::string_view dir, DirectoryLock lock,
                                                           bool* in_use) override {
    *in_use = false;
    std::optional<host::HostName> at = Name(dir);
    if (!at) {
      // Held as absent already (or lying in one): that hold it is.
      host::HostName absent;
      if (held_.Resolve(dir, &absent) && absent.absent != 0) {
        return {held_.HoldAbsent(dir, absent.host_path, absent.absent),
                RefusalOf(dir, absent.host_path, absent.absent)};
      }
      return {nullptr, RefusalOf(dir, "", ENOENT)};
    }
    int fd = OpenDirectory(*at);
    // A directory this process may enter but not list is held all the
    // same, by a handle that only names it.
    if (fd < 0 && errno == EACCES) fd = OpenDirectory(*at, O_PATH);
    if (fd < 0) {
      const int error = errno;
      return {held_.HoldAbsent(dir, at->host_path, error), RefusalOf(dir, at->host_path, error)};
    }
    std::unique_ptr<DirectoryHold> hold = held_.Hold(dir, fd, at->host_path, lock, in_use);
    if (!hold) {
      return {nullptr,
              RefusalOf(dir, at->host_path, EWOULDBLOCK, *in_use ? DIRECTORY_IN_USE_REASON : "")};
    }
    return {std::move(hold), {}};
  }

  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    std::optional<host::HostName> at = Name(path);
    if (!at) return {nullptr, Unreached(path)};
    int fd = -1;
    uint32_t owner = 0;
    const int rc = mode == OpenMode::kCreate
                       ? host::CreateFileAt(at->dir_fd, at->name, &fd, &owner)
                       : host::OpenRegularAt(at->dir_fd, at->name,
                                             mode == OpenMode::kRead ? O_RDONLY : O_RDWR, &fd);
    if (rc == host::NOT_REGULAR)
      return {nullptr, RefusalOf(path, at->host_path, EINVAL, NOT_REGULAR_REASON)};
    if (rc == host::OTHER_USERS_FILE)
      return {nullptr, RefusalOf(path, at->host_path, EPERM, OtherUsersFileReason(owner))};
    if (rc != 0) return {nullptr, RefusalOf(path, at->host_path, rc)};
    return {std::make_unique<HostFile>(fd, path, at->host_path, sharing_), {}};
  }

  bool Exists(std::string_view path) override {
    std::optional<host::HostName> at = Name(path);
    return at && ::faccessat(at->dir_fd, at->name.c_str(), F_OK, 0) == 0;
  }

  HostStatus Remove(std::string_view path) override {
    std::optional<host::HostName> at = Name(path);
    if (!at) return Unreached(path);
    return OutcomeOf(path, at->host_path,
                     ::unlinkat(at->dir_fd, at->name.c_str(), 0) == 0 ? 0 : errno);
  }

  HostStatus Rename(std::string_view from, std::string_view to) override {
    std::optional<host::HostName> at_from = Name(from);
    std::optional<host::HostName> at_to = Name(to);
    if (!at_from) return Unreached(from);
    if (!at_to) return Unreached(to);
    const int rc =
        ::renameat(at_from->dir_fd, at_from->name.c_str(), at_to->dir_fd, at_to->name.c_str()) == 0
            ? 0
            : errno;
    return OutcomeOf(from, at_from->host_path, rc);
  }

  HostStatus Exchange(std::string_view a, std::string_view b) override {
    std::optional<host::HostName> at_a = Name(a);
    std::optional<host::HostName> at_b = Name(b);
    if (!at_a) return RefusalOf(a, "", ENOENT);
    if (!at_b) return RefusalOf(b, "", ENOENT);
    const int rc = ::renameat2(at_a->dir_fd, at_a->name.c_str(), at_b->dir_fd, at_b->name.c_str(),
                               RENAME_EXCHANGE) == 0
                       ? 0
                       : errno;
    return OutcomeOf(a, at_a->host_path, rc);
  }

  // Every entry is removed through the directory's own descriptor, so that
  // the directory cannot be swapped for another halfway, and a link is
  // removed, never followed.
  HostStatus RemoveFilesIn(std::string_view dir) override {
    std::optional<host::HostName> at = Name(dir);
    if (!at) return Unreached(dir);
    DIR* d = OpenListing(*at);
    if (d == nullptr) return OutcomeOf(dir, at->host_path, errno);
    const int fd = ::dirfd(d);
    int first_error = 0;
    while (struct dirent* e = ::readdir(d)) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      if (::unlinkat(fd, e->d_name, 0) != 0 && first_error == 0) first_error = errno;
    }
    ::closedir(d);
    return OutcomeOf(dir, at->host_path, first_error);
  }

  HostStatus MakeDirectory(std::string_view path) override {
    std::optional<std::string> host = Map(path);
    if (!host) return RefusalOf(path, "", ENOENT);
    return OutcomeOf(path, *host, MakeHostDirectory(*host));
  }

  HostStatus SyncPath(std::string_view path) override {
    std::optional<host::HostName> at = Name(path);
    if (!at) return Unreached(path);
    const int fd = OpenToSync(*at);
    if (fd < 0) return OutcomeOf(path, at->host_path, errno);
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return OutcomeOf(path, at->host_path, rc);
  }

  void SyncFilesystemsOf(const std::vector<std::string>& dirs) override {
    std::set<dev_t> done;
    for (const std::string& dir : dirs) {
      std::optional<host::HostName> at = Name(dir);
      if (!at) continue;
      const int fd = OpenDirectory(*at);
      if (fd < 0) continue;
      struct stat st;
      if (::fstat(fd, &st) == 0 && done.insert(st.st_dev).second) SyncAndSettle(fd);
      ::close(fd);
    }
  }

  // Writes out the filesystem of fd. Where that gives back blocks (XFS frees
  // the blocks of removed files in the background once their removal is
  // written out), waits a little while the free figure still rises, so
  // that a space query next counts them.
  static void SyncAndSettle(int fd) {
    struct statvfs vfs;
    const auto free_now = [&]() -> uint64_t {
      return ::fstatvfs(fd, &vfs) == 0 ? static_cast<uint64_t>(vfs.f_bfree) : 0;
    };
    uint64_t before = free_now();
    ::syncfs(fd);
    for (int i = 0; i < 100; ++i) {
      const uint64_t now = free_now();
      if (now <= before) break;
      before = now;
      ::usleep(10000);
    }
  }

  // Each file is opened once, as the run would open it but on a descriptor
  // of the reading ahead's own; one that cannot be opened is left out, and
  // no failure is recorded: the run's own open and reads report it.
  void WillRead(const std::vector<ReadRange>& ranges) override {
    constexpr size_t NOT_OPEN = SIZE_MAX;
    std::vector<ReadAhead::PlannedFile> files;
    std::vector<ReadAhead::PlannedRange> planned;
    std::map<std::string, size_t, std::less<>> file_of;
    for (const ReadRange& r : ranges) {
      if (r.length == 0) continue;
      auto it = file_of.find(r.path);
      if (it == file_of.end()) {
        std::optional<ReadAhead::PlannedFile> f = OpenToReadAhead(r.path);
        it = file_of.emplace(r.path, f ? files.size() : NOT_OPEN).first;
        if (f) files.push_back(*f);
      }
      if (it->second != NOT_OPEN) planned.push_back({it->second, r.offset, r.length});
    }
    if (planned.empty() && !ReadAhead::Planned()) {
      for (const ReadAhead::PlannedFile& f : files) ::close(f.fd);
      return;  // nothing to stop, and no worker to start for it
    }
    ReadAhead::Get().Plan(std::move(files), std::move(planned));
  }

  std::optional<FileIdentity> Identify(std::string_view path) override {
    struct stat st;
    if (!Stat(path, &st)) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  std::optional<int64_t> ModifiedTime(std::string_view path) override {
    struct stat st;
    if (!Stat(path, &st)) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * NANOS_PER_SECOND + st.st_mtim.tv_nsec;
  }

  HostStatus SetModifiedTime(std::string_view path, int64_t ns) override {
    std::optional<host::HostName> at = Name(path);
    if (!at) return Unreached(path);
    // The access time is left as it is.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / NANOS_PER_SECOND);
    times[1].tv_nsec = static_cast<long>(ns % NANOS_PER_SECOND);
    if (times[1].tv_nsec < 0) {
      times[1].tv_sec -= 1;
      times[1].tv_nsec += NANOS_PER_SECOND;
    }
    return OutcomeOf(path, at->host_path,
                     ::utimensat(at->dir_fd, at->name.c_str(), times, 0) == 0 ? 0 : errno);
  }

  std::optional<std::vector<DirEntry>> ListDirectory(std::string_view dir) override {
    std::optional<host::HostName> at = Name(dir);
    if (!at) return std::nullopt;
    DIR* d = OpenListing(*at);
    if (d == nullptr) return std::nullopt;
    const int fd = ::dirfd(d);
    struct stat dir_st;
    const uid_t me = ::geteuid();
    const bool sticky = ::fstat(fd, &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) != 0 && me != 0 &&
                        dir_st.st_uid != me;
    std::vector<DirEntry> entries;
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      DirEntry entry;
      entry.name = name;
      entry.directory = S_ISDIR(st.st_mode);
      entry.regular = S_ISREG(st.st_mode);
      if (S_ISLNK(st.st_mode)) entry.link_target = LinkTarget(fd, name);
      entry.size = st.st_size;
      entry.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
      entry.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      entry.links = st.st_nlink;
      entry.removable = !sticky || st.st_uid == me;
      entry.owner = st.st_uid;
      entries.push_back(std::move(entry));
    }
    ::closedir(d);
    return entries;
  }

  std::optional<DiskSpace> SpaceOf(std::string_view path) override {
    struct statvfs vfs;
    struct stat st;
    if (!StatVfs(path, &vfs, &st)) return std::nullopt;
    DiskSpace space;
    space.device = static_cast<uint64_t>(st.st_dev);
    space.unit = vfs.f_frsize;
    space.available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    space.free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    // The blocks a filesystem keeps back are open to the superuser.
    space.privileged = ::geteuid() == 0;
    space.read_only = (vfs.f_flag & ST_RDONLY) != 0;
    if (vfs.f_files != 0) space.free_files = static_cast<uint64_t>(vfs.f_favail);
    const int64_t type = FilesystemType(path);
    space.estimate_error = EstimateError(type, vfs);
    space.emptied_dirs_shrink = type == XFS_MAGIC;
    return space;
  }

  bool Writable(std::string_view path) override {
    std::optional<host::HostName> at = Name(path);
    struct stat st;
    if (!at || ::fstatat(at->dir_fd, at->name.c_str(), &st, 0) != 0) return false;
    // Entries of a directory are made and removed through its search right.
    const int how = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    return ::faccessat(at->dir_fd, at->name.c_str(), how, AT_EACCESS) == 0;
  }

  std::optional<uint64_t> FileSizeLimit() override { return ProcessFileSizeLimit(); }

  uint32_t UserId() override { return ::geteuid(); }

  HostStatus GiveOwnerAndMode(std::string_view path, std::string_view like) override {
    struct stat model;
    if (!Stat(like, &model)) return OutcomeOf(like, HostPathOf(like).value_or(""), errno);
    std::optional<host::HostName> at = Name(path);
    if (!at) return RefusalOf(path, "", ENOENT);
    int rc = 0;
    if (::fchownat(at->dir_fd, at->name.c_str(), model.st_uid, model.st_gid, AT_SYMLINK_NOFOLLOW) !=
        0) {
      rc = errno;
    } else if (::fchmodat(at->dir_fd, at->name.c_str(), model.st_mode & 07777, 0) != 0) {
      rc = errno;
    }
    return OutcomeOf(path, at->host_path, rc);
  }

  std::optional<uint32_t> OwnerOf(std::string_view path) override {
    struct stat st;
    if (!Stat(path, &st)) return std::nullopt;
    return st.st_uid;
  }
  std::optional<uint32_t> GroupOf(std::string_view path) override {
    struct stat st;
    if (!Stat(path, &st)) return std::nullopt;
    return st.st_gid;
  }
  bool MayGiveGroupIn(std::string_view dir, uint32_t group) override {
    if (::geteuid() == 0 || ::getegid() == group) return true;
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      std::vector<gid_t> groups(static_cast<size_t>(n));
      const int got = ::getgroups(n, groups.data());
      for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == group) return true;
    }
    // A directory with the set-group-ID bit gives its new files its group.
    struct stat st;
    return Stat(dir, &st) && (st.st_mode & S_ISGID) != 0 && st.st_gid == group;
  }
  std::optional<std::string> UserNameOf(uint32_t user) override {
    std::vector<char> buf(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || found->pw_name[0] == '\0')
      return std::nullopt;
    return std::string(found->pw_name);
  }

  std::unique_ptr<uint8_t[]> AllocateZeroed(size_t n) override {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]());
  }

  std::optional<std::string> GetEnv(std::string_view name) override {
    if (auto it = options_.env.find(std::string(name)); it != options_.env.end()) return it->second;
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(::getpid()); }

  std::unique_ptr<SharedSegment> OpenSegment(std::string_view name, int* status) override {
    std::string object = SegmentObjectName(name, options_.segment_prefix);
    int fd = ::shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) {
      *status = errno == ENOENT ? OS_ERROR_FILE_NOT_FOUND : errno;
      return nullptr;
    }
    // A segment its creator has not sized yet cannot be mapped.
    struct stat st;
    int stat_rc = ::fstat(fd, &st);
    if (stat_rc != 0 || st.st_size <= 0) {
      *status = stat_rc != 0 ? errno : EINVAL;
      ::close(fd);
      return nullptr;
    }
    void* base_addr =
        ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    ::close(fd);
    if (base_addr == MAP_FAILED) {
      *status = err;
      return nullptr;
    }
    *status = 0;
    return std::make_unique<HostSegment>(base_addr, static_cast<size_t>(st.st_size));
  }

  int CreateSemaphore(bool event, bool initial_state) override {
    auto sem = std::make_unique<Semaphore>();
    if (int rc = ::pthread_mutex_init(&sem->mutex, nullptr); rc != 0) return rc;
    if (event) {
      if (int rc = ::pthread_cond_init(&sem->cond, nullptr); rc != 0) return rc;
    }
    sem->posted = initial_state;
    std::lock_guard<std::mutex> lock(semaphores_mutex_);
    semaphores_.push_back(std::move(sem));
    return 0;
  }

  uint8_t PopupKey(std::string_view text) override;

  bool SetSignalHandler(HostSignal sig, void (*handler)(int)) override {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    // The signals that end the program share one handler: none may
    // interrupt another's handler halfway. A handler that returns (the run
    // has already settled its end) lets interrupted calls go on.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, s);
    return ::sigaction(SignalNumber(sig), &sa, nullptr) == 0;
  }

  void IgnoreSignal(HostSignal sig) override { ::signal(SignalNumber(sig), SIG_IGN); }

  void HoldSignals(bool hold) override {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    ::sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
  }

  // Output goes straight to the descriptor, unbuffered, so that every line
  // printed before any kind of exit (a signal's included) has reached it.
  // A line that cannot be written (the reader has gone) is lost; the run
  // goes on.
  void WriteOut(std::string_view text) override { WriteAll(STDOUT_FILENO, text); }
  void FlushOut() override {}

  int ErrorTerminalColumns() override {
    if (::isatty(STDERR_FILENO) != 1) return 0;
    struct winsize ws;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;  // a terminal that does not say how wide it is
  }
  void WriteErr(std::string_view text) override { WriteAll(STDERR_FILENO, text); }

  std::optional<std::string> HostPathOf(std::string_view path) override {
    host::HostName held;
    if (held_.Resolve(path, &held)) return AbsoluteHostPath(held.host_path);
    std::optional<host::HostName> at = Name(path);
    if (!at) return std::nullopt;
    return AbsoluteHostPath(at->host_path);
  }

 private:
  static void WriteAll(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t r = ::write(fd, text.data() + done, text.size() - done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      done += static_cast<size_t>(r);
    }
  }

  // Each ancestor in turn, then the directory itself; those that exist
  // already are left as they are. Returns 0 or an errno value.
  static int MakeHostDirectory(const std::string& host) {
    for (size_t slash = host.find('/', 1);; slash = host.find('/', slash + 1)) {
      std::string prefix = host.substr(0, slash);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      if (slash == std::string::npos) break;
    }
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }

  static int SignalNumber(HostSignal sig) {
    switch (sig) {
      case HostSignal::kInterrupt:
        return SIGINT;
      case HostSignal::kTerminate:
        return SIGTERM;
      case HostSignal::kHangUp:
        return SIGHUP;
      case HostSignal::kBrokenPipe:
        return SIGPIPE;
      case HostSignal::kFileSizeLimit:
        return SIGXFSZ;
    }
    return SIGTERM;
  }

  std::optional<std::string> Map(std::string_view path) {
    return MapDosPath(
        path, [this](std::string_view n) { return GetEnv(n); }, options_.base_dir);
  }

  // Where the *at calls find path: through a held directory, else by its
  // host path; none when it lies on no drive or is, or lies in, a
  // directory held as absent (Unreached tells which).
  std::optional<host::HostName> Name(std::string_view path) {
    host::HostName at;
    if (held_.Resolve(path, &at)) {
      if (at.absent != 0) return std::nullopt;
      return at;
    }
    std::optional<std::string> mapped = Map(path);
    if (!mapped) return std::nullopt;
    return host::HostName{AT_FDCWD, *mapped, *mapped};
  }

  // A descriptor from the upper half of what the process may hold is
  // given back: the run's own opens must never meet a limit that the
  // reading ahead brought nearer.
  std::optional<ReadAhead::PlannedFile> OpenToReadAhead(std::string_view path) {
    std::optional<host::HostName> at = Name(path);
    int fd = -1;
    if (!at || host::OpenRegularAt(at->dir_fd, at->name, O_RDONLY, &fd) != 0) return std::nullopt;
    struct rlimit limit;
    struct stat st;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(fd) >= limit.rlim_cur / 2) ||
        ::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return ReadAhead::PlannedFile{fd, static_cast<uint64_t>(st.st_dev),
                                  static_cast<uint64_t>(st.st_ino)};
  }

  // The failure of a call on a path that Name found no way to: the error
  // of its absent directory's open, else none of a drive.
  HostFailure Unreached(std::string_view path) {
    host::HostName at;
    if (held_.Resolve(path, &at) && at.absent != 0) return RefusalOf(path, at.host_path, at.absent);
    return RefusalOf(path, "", ENOENT);
  }

  bool Stat(std::string_view path, struct stat* st) {
    std::optional<host::HostName> at = Name(path);
    return at && ::fstatat(at->dir_fd, at->name.c_str(), st, 0) == 0;
  }

  // The type of the filesystem holding an existing path (statfs's magic
  // number), or 0.
  int64_t FilesystemType(std::string_view path) {
    std::optional<host::HostName> at = Name(path);
    if (!at) return 0;
    const int fd = ::openat(at->dir_fd, at->name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return 0;
    struct statfs fs;
    const int64_t type = ::fstatfs(fd, &fs) == 0 ? static_cast<int64_t>(fs.f_type) : 0;
    ::close(fd);
    return type;
  }

  // btrfs tells its free space from the chunks it has allocated, and takes
  // room for the metadata of what is written as it goes: what a run can
  // write there strays from the figure by up to a thirty-second of the
  // filesystem (measured on images of 1 GiB: some 4.4 MiB either way).
  static uint64_t EstimateError(int64_t type, const struct statvfs& vfs) {
    if (type != BTRFS_MAGIC) return 0;
    const uint64_t size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return std::max<uint64_t>(size / 32, 8ull << 20);
  }
  static constexpr int64_t BTRFS_MAGIC = 0x9123683E;
  static constexpr int64_t XFS_MAGIC = 0x58465342;

  // The filesystem of an existing path, and (st not null) the path's own
  // status, from one lookup of its name.
  bool StatVfs(std::string_view path, struct statvfs* vfs, struct stat* st) {
    std::optional<host::HostName> at = Name(path);
    if (!at) return false;
    const int fd = ::openat(at->dir_fd, at->name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fstatvfs(fd, vfs) == 0 && (st == nullptr || ::fstat(fd, st) == 0);
    ::close(fd);
    return ok;
  }

  // A descriptor of the directory at (one placed by a link is the directory
  // it leads to), or -1 with errno set. With O_PATH it only names the
  // directory: enough to reach the names in it, where it cannot be listed.
  static int OpenDirectory(const host::HostName& at, int access = O_RDONLY) {
    int fd;
    do {
      fd = ::openat(at.dir_fd, at.name.c_str(), access | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  // The directory at opened for reading its entries, or null with errno set.
  static DIR* OpenListing(const host::HostName& at) {
    const int fd = OpenDirectory(at);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int rc = errno;
      ::close(fd);
      errno = rc;
    }
    return d;
  }

  // A descriptor to flush the file or directory at: a FIFO is not waited for.
  static int OpenToSync(const host::HostName& at) {
    int fd;
    do {
      fd = ::openat(at.dir_fd, at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  static std::string LinkTarget(int dir_fd, const std::string& name) {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }

  HostOptions options_;
  std::shared_ptr<BlockSharingTable> sharing_ = std::make_shared<BlockSharingTable>();
  host::HeldDirectories held_;
  std::mutex semaphores_mutex_;
  std::vector<std::unique_ptr<Semaphore>> semaphores_;
};

uint8_t HostPlatform::PopupKey(std::string_view text) { return TerminalPopupKey(text); }

}  // namespace

std::string SegmentObjectName(std::string_view segment_name, std::string_view prefix) {
  std::string_view base = segment_name;
  if (size_t slash = base.find_last_of('\\'); slash != std::string_view::npos)
    base.remove_prefix(slash + 1);
  std::string object(1, '/');
  object.append(prefix).append(base);
  return object;
}

std::string SystemErrorText(int error) { return std::strerror(error); }

std::unique_ptr<Platform> MakeHostPlatform(HostOptions options) {
  return std::make_unique<HostPlatform>(std::move(options));
}

}  // namespace bv
