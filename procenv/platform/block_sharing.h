// Whether the kernel's copies onto a filesystem leave blocks shared with
// their source, and how the host learns it. A new file must own every block
// it holds: its allocation is how a short disk is found, and the reserve
// must hold real space.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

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

// What a range copied onto a filesystem teaches. unshare_rc is the outcome
// of asking for that range to get blocks of its own (0 or an errno value);
// shared, consulted only when the filesystem refused the request
// (EOPNOTSUPP, EINVAL), tells whether the range holds an extent shared with
// another file, none when the filesystem cannot say. could_clone tells
// whether the range was one that is cloned wherever the filesystem clones
// (CloneShape::kTells): one that was not, found unshared, teaches nothing
// (kUnknown). Any other failure is
// the copy's own (a full disk): kUnknown, and the next copy asks again.
BlockSharing LearnBlockSharing(int unshare_rc, std::optional<bool> shared, bool could_clone);

// Whether the unshare request's outcome is the filesystem's refusal of it
// rather than a failure of the copy.
bool UnshareRefused(int unshare_rc);

// What a range copied from src_off to dst_off, len bytes long, can have
// been made of on a filesystem of blocks of block bytes (0: not known): a
// clone takes whole blocks at the start of a block in both files, or the
// rest of the source from such a start.
enum class CloneShape : uint8_t {
  kCannot,  // never cloned: the copy holds blocks of its own
  kMay,     // the short end of the source: cloned or not, it proves nothing
            // of the filesystem (it may be kept inline, unshared)
  kTells,   // cloned wherever the filesystem clones
};
CloneShape ShapeOfCopy(uint64_t src_off, uint64_t dst_off, uint64_t len, bool to_source_end,
                       uint64_t block);

// Whether [off, off+len) of the open file fd holds an extent shared with
// another file; none when the filesystem cannot map its extents. With
// flush, the range is written out first, so that what is still in memory
// is mapped as it lands; without, a range just cloned shows as shared all
// the same, and nothing is written before its time.
std::optional<bool> RangeHasSharedExtent(int fd, uint64_t off, uint64_t len, bool flush);

// Whether every byte of [0, len) of the open file fd, its length or past
// it, lies in blocks the file holds alone on disk (written or allocated
// unwritten): no hole, no block still to be chosen, none shared; none when
// the filesystem cannot map its extents.
std::optional<bool> RangeIsOwnedWhole(int fd, uint64_t len);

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
  // Whether the kernel refused to copy from the filesystem of device from
  // to that of device to (other filesystems): it is not asked again.
  bool Refuses(uint64_t from, uint64_t to) const;
  void Refused(uint64_t from, uint64_t to);

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, BlockSharing> known_;
  std::set<std::pair<uint64_t, uint64_t>> refused_;
};

}  // namespace bv
