// How the host's file calls reach a name, and the two opens that keep a run
// inside the directories it was pointed at: a database file is read only
// when it is a regular file (a FIFO would block the run for good), and a
// new file is written only where it is a file of its own (never through a
// link, nor into a file that has other names elsewhere).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "procenv/platform/platform.h"

namespace bv::host {

// Returned instead of an errno value for an entry that is neither a
// regular file nor a directory.
inline constexpr int NOT_REGULAR = -1;

// A name as the *at calls take it: relative to dir_fd (AT_FDCWD for a host
// path that is not in a held directory); host_path tells it to a person.
// A name that is, or lies in, a directory held as absent has no dir_fd
// (-1) and is never looked up: absent is the error every call on it
// fails with.
struct HostName {
  int dir_fd;
  std::string name;
  std::string host_path;
  int absent = 0;
};

// Opens an existing regular file (a link followed) for access (O_RDONLY or
// O_RDWR) without blocking. Returns 0 with *fd set, EISDIR, NOT_REGULAR or
// an errno value.
int OpenRegularAt(int dir_fd, const std::string& name, int access, int* fd);

// Returned instead of an errno value for an ordinary file that belongs to
// another user: neither to this process's user nor to the owner of its
// directory.
inline constexpr int OTHER_USERS_FILE = -2;

// Opens name for writing as an empty file of its own: an ordinary file of
// one name is truncated in place (its inode, owner and mode stay) unless it
// is another user's; any other entry but a directory is removed and the
// file made exclusively, again a few times when the name comes back
// meanwhile. Returns 0 with *fd set, OTHER_USERS_FILE with *owner set (the
// file left as it was), or an errno value (EISDIR for a directory).
int CreateFileAt(int dir_fd, const std::string& name, int* fd, uint32_t* owner);

// True when a file owned by owner in a directory owned by dir_owner is
// another user's for this process.
bool IsOtherUsers(uint32_t owner, uint32_t dir_owner);

// The directories a run holds, each open once: a name in one is reached
// through its descriptor, whatever becomes of its path afterwards.
class HeldDirectories {
 public:
  HeldDirectories() = default;
  HeldDirectories(const HeldDirectories&) = delete;
  HeldDirectories& operator=(const HeldDirectories&) = delete;

  // The name that path (a DOS path) stands for when it is a held directory
  // (name ".") or an entry of one (found regardless of ASCII case); false
  // when it is neither.
  bool Resolve(std::string_view path, HostName* out) const;

  // Holds the directory that dos names, already open as fd (taken over),
  // with the lock asked for; a directory held already under another name
  // keeps its one descriptor. Returns the hold, or null with *in_use set
  // when another process's lock conflicts (false: the lock failed else).
  std::unique_ptr<DirectoryHold> Hold(std::string_view dos, int fd, const std::string& host_path,
                                      DirectoryLock lock, bool* in_use);

  // Holds dos as a directory that could not be opened (error, from the
  // open): whatever appears at its name afterwards is never reached. A
  // name held as absent already keeps that hold.
  std::unique_ptr<DirectoryHold> HoldAbsent(std::string_view dos, const std::string& host_path,
                                            int error);

 private:
  struct Held;
  class Lease;
  std::unique_ptr<DirectoryHold> Lend(const std::shared_ptr<Held>& held, std::string_view dos);
  void Release(Held& held, const std::string& key);

  std::vector<std::shared_ptr<Held>> held_;
};

}  // namespace bv::host
