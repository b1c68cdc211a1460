#include "procenv/platform/host_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "procenv/platform/dos_path.h"

namespace bv::host {
namespace {

// Creations tried again when the name comes back between its removal and
// the exclusive creation: another writer of the directory, not a fault of
// the run's, so a few tries are enough.
constexpr int CREATE_ATTEMPTS = 5;

int OpenAt(int dir_fd, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Transfers of a regular file never block; its descriptor loses the flag
// that kept the open itself from waiting.
void Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The DOS name of a directory as holds are found by: separators as
// backslashes, none at the end; the current directory is ".".
std::string DirectoryKey(std::string_view dos) {
  std::string key(dos);
  std::replace(key.begin(), key.end(), '/', '\\');
  while (!key.empty() && key.back() == '\\') key.pop_back();
  while (key.starts_with(".\\")) key.erase(0, 2);
  return key.empty() ? "." : key;
}

}  // namespace

int OpenRegularAt(int dir_fd, const std::string& name, int access, int* fd) {
  // The type is looked at before the open: opening a device may do
  // something of its own, and a FIFO's open waits for a writer.
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return NOT_REGULAR;
  const int f = OpenAt(dir_fd, name, access | O_NONBLOCK | O_NOCTTY);
  if (f < 0) return errno;
  // The entry may have been replaced between the look and the open.
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int rc = S_ISDIR(st.st_mode) ? EISDIR : NOT_REGULAR;
    ::close(f);
    return rc;
  }
  Blocking(f);
  *fd = f;
  return 0;
}

bool IsOtherUsers(uint32_t owner, uint32_t dir_owner) {
  return owner != ::geteuid() && owner != dir_owner;
}

namespace {

// The owner of the directory that holds name (reached from dir_fd).
uint32_t DirectoryOwner(int dir_fd, const std::string& name) {
  struct stat st;
  if (dir_fd != AT_FDCWD) return ::fstat(dir_fd, &st) == 0 ? st.st_uid : ::geteuid();
  const size_t slash = name.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : name.substr(0, slash);
  return ::stat(dir.c_str(), &st) == 0 ? st.st_uid : ::geteuid();
}

}  // namespace

int CreateFileAt(int dir_fd, const std::string& name, int* fd, uint32_t* owner) {
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return EISDIR;
      if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        // Opened without truncating, so that what the open found can be
        // checked before a byte of it is lost.
        const int f = OpenAt(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (f < 0) {
          if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;  // changed meanwhile
          return errno;
        }
        struct stat now;
        if (::fstat(f, &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 1 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
          // Another user's file is never written: its owner would have the
          // run's data in a file of theirs, to change at will.
          if (IsOtherUsers(now.st_uid, DirectoryOwner(dir_fd, name))) {
            ::close(f);
            *owner = now.st_uid;
            return OTHER_USERS_FILE;
          }
          if (::ftruncate(f, 0) != 0) {
            const int rc = errno;
            ::close(f);
            return rc;
          }
          Blocking(f);
          *fd = f;
          return 0;
        }
        ::close(f);
        continue;
      }
      // A link, a file with other names, a FIFO, a socket or a device: the
      // name goes, and what it led to is left alone.
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    } else if (errno != ENOENT) {
      return errno;
    }
    const int f = OpenAt(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (f >= 0) {
      *fd = f;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

struct HeldDirectories::Held {
  int fd = -1;     // -1: held as absent
  int absent = 0;  // then the error of its open
  dev_t device = 0;
  ino_t inode = 0;
  std::string host_path;
  DirectoryLock lock = DirectoryLock::kShared;
  bool locked = false;
  std::vector<std::string> keys;  // one per hold
  // Whether a hold has this name. No name of an absent directory in any
  // case of its letters led to a directory when it was held.
  bool Named(const std::string& key) const {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
      return fd < 0 ? EqualsNoCase(k, key) : k == key;
    });
  }
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

class HeldDirectories::Lease final : public DirectoryHold {
 public:
  Lease(HeldDirectories* owner, std::shared_ptr<Held> held, std::string key)
      : owner_(owner), held_(std::move(held)), key_(std::move(key)) {}
  ~Lease() override { owner_->Release(*held_, key_); }

 private:
  HeldDirectories* owner_;
  std::shared_ptr<Held> held_;
  std::string key_;
};

bool HeldDirectories::Resolve(std::string_view path, HostName* out) const {
  if (held_.empty()) return false;
  auto find = [this](const std::string& key) -> const Held* {
    for (const std::shared_ptr<Held>& h : held_)
      if (h->Named(key)) return h.get();
    return nullptr;
  };
  if (const Held* h = find(DirectoryKey(path))) {
    *out = HostName{h->fd, ".", h->host_path, h->absent};
    return true;
  }
  const DosPathParts parts = SplitDosPath(path);
  if (parts.name.empty()) return false;
  const Held* h = find(DirectoryKey(parts.dir));
  if (h == nullptr) return false;
  std::string entry =
      h->fd < 0 ? std::string(parts.name) : FindEntryAt(h->fd, std::string(parts.name));
  *out = HostName{h->fd, entry, h->host_path + "/" + entry, h->absent};
  return true;
}

std::unique_ptr<DirectoryHold> HeldDirectories::Hold(std::string_view dos, int fd,
                                                     const std::string& host_path,
                                                     DirectoryLock lock, bool* in_use) {
  *in_use = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<Held> held;
  for (const std::shared_ptr<Held>& h : held_)
    if (h->fd >= 0 && h->device == st.st_dev && h->inode == st.st_ino) held = h;
  if (held) {
    ::close(fd);  // one descriptor a directory: a lock of this process's never meets its own
  } else {
    held = std::make_shared<Held>();
    held->fd = fd;
    held->device = st.st_dev;
    held->inode = st.st_ino;
    held->host_path = host_path;
  }
  const bool stronger =
      !held->locked || (lock == DirectoryLock::kExclusive && held->lock == DirectoryLock::kShared);
  if (lock != DirectoryLock::kNone && stronger) {
    int rc;
    do {
      rc = ::flock(held->fd, (lock == DirectoryLock::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) {
      // A shared lock given up on the way to an exclusive one is taken back.
      if (held->locked) (void)::flock(held->fd, LOCK_SH | LOCK_NB);
      *in_use = true;
      return nullptr;
    }
    // A filesystem that keeps no locks is held without one.
    if (rc == 0) {
      held->lock = lock;
      held->locked = true;
    }
  }
  return Lend(held, dos);
}

std::unique_ptr<DirectoryHold> HeldDirectories::HoldAbsent(std::string_view dos,
                                                           const std::string& host_path,
                                                           int error) {
  const std::string key = DirectoryKey(dos);
  for (const std::shared_ptr<Held>& h : held_)
    if (h->fd < 0 && h->Named(key)) return Lend(h, dos);
  auto held = std::make_shared<Held>();
  held->absent = error;
  held->host_path = host_path;
  return Lend(held, dos);
}

std::unique_ptr<DirectoryHold> HeldDirectories::Lend(const std::shared_ptr<Held>& held,
                                                     std::string_view dos) {
  if (held->keys.empty()) held_.push_back(held);
  std::string key = DirectoryKey(dos);
  held->keys.push_back(key);
  return std::make_unique<Lease>(this, held, std::move(key));
}

void HeldDirectories::Release(Held& held, const std::string& key) {
  auto k = std::find(held.keys.begin(), held.keys.end(), key);
  if (k != held.keys.end()) held.keys.erase(k);
  if (!held.keys.empty()) return;
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [&held](const std::shared_ptr<Held>& h) { return h.get() == &held; }),
              held_.end());
}

}  // namespace bv::host
