// The space accounting of the dry run, apart from every host call: each
// filesystem's free bytes as the overlay's files move them, and each file's
// bytes and the allocation units they take, as a filesystem that nothing
// else writes to would account them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "procenv/platform/platform.h"
#include "procenv/platform/range_set.h"

namespace bv::overlay {

// Files up to this length keep their bytes; longer ones only their length.
inline constexpr uint64_t HELD_BYTES = 1 << 20;

// One filesystem: its space as the host gave it when first asked, and what
// the overlay has moved since.
struct FsSpace {
  DiskSpace base;
  uint64_t reported = 0;  // free bytes as the drive query reports them
  uint64_t taken = 0;     // bytes the overlay's files hold
  uint64_t released = 0;  // bytes host files gave back
  // The tightest the dry run came: the fewest free bytes left once a file
  // took room (UINT64_MAX before one did), and the most bytes a write or an
  // allocation found no room for.
  uint64_t least_left = UINT64_MAX;
  uint64_t most_short = 0;
  uint64_t files_made = 0;      // files the overlay made there and still has
  uint64_t files_released = 0;  // host files whose last name went

  // Free bytes as the drive query would report them now.
  uint64_t Available() const;
  // True when one more file can be made: the host's count of free files
  // (none: no such limit), moved by what the overlay made and removed.
  bool CanMakeFile() const;
  // The files it can still make, as the space query would report them now.
  std::optional<uint64_t> FreeFiles() const;
  // Bytes an allocation may still take: the superuser may take the blocks
  // a filesystem keeps back, unless the drive's figure is not the
  // filesystem's own (a platform that sets it).
  uint64_t Allocatable() const;
  // Notes what is left after a file took room, and what it lacked.
  void Took(uint64_t lacked);
};

// The bytes of one file and the allocation units they take on fs.
struct FileSpace {
  FsSpace* fs = nullptr;
  uint64_t unit = 1;
  uint64_t length = 0;
  RangeSet units;        // allocation units written or allocated
  uint64_t foreign = 0;  // bytes a host file brought along (copied up)
  bool held = true;      // bytes kept; else only the length
  std::vector<uint8_t> bytes;

  // Bytes it holds on the disk.
  uint64_t Holds() const { return TotalLength(units) * unit + foreign; }
  // Makes room for n bytes at off and stores them (data may be null for
  // bytes not kept). Returns the bytes placed, fewer when the filesystem
  // fills up on the way (the units are taken in order, as a write fills
  // its pages), or -1 when not one fits.
  int64_t Put(uint64_t off, const uint8_t* data, uint64_t n);
  // Allocates [0, len): all or nothing, as the host's allocation undoes a
  // partial one. Returns 0 or ENOSPC.
  int Allocate(uint64_t len);
  // Bytes [off, off+n) read zeros again below len, holding only the units
  // they share with bytes outside; the file is cut back to len.
  void Unwrite(uint64_t off, uint64_t n, uint64_t len);
  // Reads up to n bytes at off into buf (zeros where bytes are not kept).
  // Returns the bytes read; *inexact is set when bytes written were not
  // kept.
  uint64_t Read(uint64_t off, void* buf, uint64_t n, bool* inexact) const;
  // Empties the file: its units, and what a host file brought, go back.
  void Truncate();

 private:
  void Grow(uint64_t len);
};

}  // namespace bv::overlay
