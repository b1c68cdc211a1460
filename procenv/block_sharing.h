// Whether the kernel's copies onto a filesystem leave blocks shared with
// their source, and how the host learns it. A new file must own every block
// it holds: its allocation is how a short disk is found, and the reserve
// must hold real space.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace bv {

// How a filesystem treats the kernel's copies into it.
enum class BlockSharing : uint8_t {
  kUnknown,   // nothing copied there yet, or the last attempt to learn failed
  kNever,     // it copies the bytes: a copy has blocks of its own
  kUnshared,  // it clones, and gives a copy blocks of its own when asked
  // It refuses to give a copy blocks of its own and the host cannot tell
  // whether the copy holds them (its extents cannot be seen): the kernel
  // copies nothing there, the bytes are moved through memory.
  kKept,
  // It clones and cannot give a copy blocks of its own, as the extents of
  // the copy show (btrfs): the kernel's copies there move the bytes
  // through a pipe, which never clones; through memory where none can be
  // had.
  kCloneKept,
};

// What the first range copied onto a filesystem teaches. unshare_rc is the
// outcome of asking for that range to get blocks of its own (0 or an errno
// value); shared, consulted only when the filesystem refused the request
// (EOPNOTSUPP, EINVAL), tells whether the range holds an extent shared with
// another file, none when the filesystem cannot say. Any other failure is
// the copy's own (a full disk): kUnknown, and the next copy asks again.
BlockSharing LearnBlockSharing(int unshare_rc, std::optional<bool> shared);

// Whether [off, off+len) of the open file fd holds an extent shared with
// another file; none when the filesystem cannot map its extents. With
// flush, the range is written out first, so that what is still in memory
// is mapped as it lands; without, a range just cloned shows as shared all
// the same, and nothing is written before its time.
std::optional<bool> RangeHasSharedExtent(int fd, uint64_t off, uint64_t len, bool flush);

// Whether any extent of the file at host_path is shared with another file;
// none when it cannot be opened or its extents cannot be mapped.
std::optional<bool> FileHasSharedExtent(const std::string& host_path);

// What a platform has learnt of the filesystems it copied onto, by device.
// A filesystem keeps its rule while the platform lives; the copies of its
// threads may ask and learn at the same time.
class BlockSharingTable {
 public:
  BlockSharing Of(uint64_t device) const;
  void Learnt(uint64_t device, BlockSharing sharing);

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, BlockSharing> known_;
};

}  // namespace bv
