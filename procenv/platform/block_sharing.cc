#include "procenv/platform/block_sharing.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace bv {

bool UnshareRefused(int unshare_rc) { return unshare_rc == EOPNOTSUPP || unshare_rc == EINVAL; }

BlockSharing LearnBlockSharing(int unshare_rc, std::optional<bool> shared, bool could_clone) {
  if (unshare_rc == 0) return BlockSharing::kUnshared;
  if (!UnshareRefused(unshare_rc)) return BlockSharing::kUnknown;
  // A refusal alone does not tell a filesystem that never clones from one
  // that cannot undo its clones; the extents of a copy that could have
  // been cloned do.
  if (shared == false) return could_clone ? BlockSharing::kNever : BlockSharing::kUnknown;
  return shared ? BlockSharing::kCloneKept : BlockSharing::kKept;
}

CloneShape ShapeOfCopy(uint64_t src_off, uint64_t dst_off, uint64_t len, bool to_source_end,
                       uint64_t block) {
  if (block == 0) return CloneShape::kTells;  // as any copy may be
  if (src_off % block != 0 || dst_off % block != 0) return CloneShape::kCannot;
  if (len >= block) return CloneShape::kTells;
  return to_source_end ? CloneShape::kMay : CloneShape::kCannot;
}

namespace {

// Hands each extent of [off, off+len) of fd to each, in order, until each
// returns false or the range is mapped: false when the extents cannot be
// mapped. With flush, the range is written out first.
bool WalkExtents(int fd, uint64_t off, uint64_t len, bool flush,
                 const std::function<bool(const struct fiemap_extent&)>& each) {
  // The extents are asked for in batches: a file of many fragments is
  // walked from the end of the last one mapped.
  constexpr uint32_t kBatch = 64;
  std::vector<uint64_t> storage(
      (sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent)) / sizeof(uint64_t) + 1);
  const uint64_t end = off + len;
  uint64_t at = off;
  while (at < end) {
    std::memset(storage.data(), 0, storage.size() * sizeof(uint64_t));
    auto* map = reinterpret_cast<struct fiemap*>(storage.data());
    map->fm_start = at;
    map->fm_length = end - at;
    map->fm_flags = flush ? FIEMAP_FLAG_SYNC : 0;
    map->fm_extent_count = kBatch;
    int rc;
    do rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    if (map->fm_mapped_extents == 0) return true;
    bool last = false;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      if (!each(e)) return true;
      at = e.fe_logical + e.fe_length;
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) return true;
  }
  return true;
}

}  // namespace

std::optional<bool> RangeHasSharedExtent(int fd, uint64_t off, uint64_t len, bool flush) {
  if (len == 0) return false;
  bool shared = false;
  const bool mapped = WalkExtents(fd, off, len, flush, [&](const struct fiemap_extent& e) {
    shared = (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0;
    return !shared;
  });
  if (!mapped) return std::nullopt;
  return shared;
}

std::optional<bool> RangeIsOwnedWhole(int fd, uint64_t len) {
  // Blocks not yet chosen, shared, or kept with other data or in another
  // form than the bytes are not blocks the file holds alone.
  constexpr uint32_t kNotOwned = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                 FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_NOT_ALIGNED |
                                 FIEMAP_EXTENT_ENCODED;
  uint64_t whole_to = 0;
  bool owned = true;
  const bool mapped = WalkExtents(fd, 0, len, false, [&](const struct fiemap_extent& e) {
    owned = e.fe_logical <= whole_to && (e.fe_flags & kNotOwned) == 0;
    whole_to = std::max<uint64_t>(whole_to, e.fe_logical + e.fe_length);
    return owned;
  });
  if (!mapped) return std::nullopt;
  return owned && whole_to >= len;
}

std::optional<bool> FileHasSharedExtent(const std::string& host_path) {
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<bool> shared = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    shared = std::nullopt;
  } else if (st.st_size > 0) {
    shared = RangeHasSharedExtent(fd, 0, static_cast<uint64_t>(st.st_size), true);
  }
  ::close(fd);
  return shared;
}

BlockSharing BlockSharingTable::Of(uint64_t device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = known_.find(device);
  return it == known_.end() ? BlockSharing::kUnknown : it->second;
}

void BlockSharingTable::Learnt(uint64_t device, BlockSharing sharing) {
  std::lock_guard<std::mutex> lock(mutex_);
  known_[device] = sharing;
}

bool BlockSharingTable::Refuses(uint64_t from, uint64_t to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_.count({from, to}) != 0;
}

void BlockSharingTable::Refused(uint64_t from, uint64_t to) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_.insert({from, to});
}

}  // namespace bv
