/*
 * Keeps two tallies in step: the allocation units each file holds and the bytes its filesystem
 * counts as taken or released. Writes, allocations and cuts charge or refund only the change in a
 * file's units, so rewriting a held unit costs nothing. Free space is worked out from those
 * counters on demand, so files that point at one FsSpace compete for the same room.
 */
#include "procenv/platform/overlay_space.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bv::overlay {

uint64_t FsSpace::Available() const {
  // taken can pass this total once an allocation draws on the reserve, so the difference stops at
  // zero instead of wrapping around.
  const uint64_t total = reported + released;
  return total > taken ? total - taken : 0;
}

bool FsSpace::CanMakeFile() const {
  const std::optional<uint64_t> free = FreeFiles();
  return !free || *free > 0;
}

std::optional<uint64_t> FsSpace::FreeFiles() const {
  if (!base.free_files) return std::nullopt;
  const uint64_t total = *base.free_files + files_released;
  return total > files_made ? total - files_made : 0;
}

uint64_t FsSpace::Allocatable() const {
  const bool own_figure = reported == base.available;
  return Available() + (own_figure ? base.ReserveOpenToProcess() : 0);
}

void FsSpace::Took(uint64_t lacked) {
  least_left = std::min(least_left, Available());
  most_short = std::max(most_short, lacked);
}

int64_t FileSpace::Put(uint64_t off, const uint8_t* data, uint64_t n) {
  if (n == 0) return 0;
  // Half-open unit range: 200 bytes at 4000 with 4096-byte units give first 0 and end 2.
  const uint64_t first = off / unit, end = (off + n - 1) / unit + 1;
  const uint64_t room = fs->Allocatable() / unit;
  uint64_t placed = n;
  uint64_t stop = end;
  if (MissingFrom(units, first, end) > room) {
    uint64_t left = room;
    for (stop = first; stop < end; ++stop) {
      // Units already held cost no room, so the walk passes them even when left is zero.
      if (MissingFrom(units, stop, stop + 1) == 0) continue;
      if (left == 0) break;
      --left;
    }
    // With room for two units, 12288 bytes at 0 stop at unit 2 and 8192 are placed.
    placed = stop * unit > off ? stop * unit - off : 0;
  }
  const uint64_t before = TotalLength(units);
  AddRange(units, first, stop);
  fs->taken += (TotalLength(units) - before) * unit;
  // Runs after taken is raised, so least_left sees this charge, and before the -1 return, so a
  // total failure is noted too.
  fs->Took(n - placed);
  if (placed == 0) return -1;
  Grow(off + placed);
  // Grow must come first: it sizes bytes, and may clear held.
  if (held && data != nullptr) std::memcpy(bytes.data() + off, data, placed);
  return static_cast<int64_t>(placed);
}

int FileSpace::Allocate(uint64_t len) {
  if (len == 0) return 0;
  const uint64_t end = (len - 1) / unit + 1;
  const uint64_t missing = MissingFrom(units, 0, end);
  const uint64_t room = fs->Allocatable() / unit;
  if (missing > room) {
    fs->Took((missing - room) * unit);
    return ENOSPC;
  }
  AddRange(units, 0, end);
  fs->taken += missing * unit;
  fs->Took(0);
  Grow(len);
  return 0;
}

void FileSpace::Unwrite(uint64_t off, uint64_t n, uint64_t len) {
  const uint64_t before = TotalLength(units);
  const uint64_t below = off < len ? std::min(n, len - off) : 0;
  if (below > 0) {
    // Start rounds up and end rounds down, so shared units stay: 8000 bytes at 1000 free only unit
    // 1.
    RemoveRange(units, (off + unit - 1) / unit, (off + below) / unit);
    if (held) std::memset(bytes.data() + off, 0, below);
  }
  if (length > len) {
    RemoveRange(units, (len + unit - 1) / unit, UINT64_MAX);
    length = len;
    if (held) bytes.resize(length);
  }
  fs->taken -= (before - TotalLength(units)) * unit;
}

uint64_t FileSpace::Read(uint64_t off, void* buf, uint64_t n, bool* inexact) const {
  if (off >= length || n == 0) return 0;
  const uint64_t len = std::min<uint64_t>(n, length - off);
  if (held) {
    std::memcpy(buf, bytes.data() + off, len);
  } else {
    std::memset(buf, 0, len);
    const uint64_t first = off / unit, end = (off + len - 1) / unit + 1;
    // Holes are truly zero; only a unit in the set makes the zeros doubtful.
    if (MissingFrom(units, first, end) < end - first) *inexact = true;
  }
  return len;
}

void FileSpace::Truncate() {
  fs->taken -= TotalLength(units) * unit;
  // foreign was not charged to taken, so it returns through released.
  fs->released += foreign;
  units.clear();
  foreign = 0;
  length = 0;
  held = true;
  bytes.clear();
}

void FileSpace::Grow(uint64_t len) {
  if (len <= length) return;
  length = len;
  if (!held) return;
  if (length > HELD_BYTES) {
    held = false;
    bytes.clear();
    bytes.shrink_to_fit();
  } else {
    bytes.resize(length);
  }
}

}  // namespace bv::overlay
