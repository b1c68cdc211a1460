#include "procenv/platform/overlay_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace bv::overlay {
namespace {

// A filesystem of 4 KiB units with room for n of them.
FsSpace Room(uint64_t units) {
  FsSpace fs;
  fs.base.unit = 4096;
  fs.base.available = fs.base.free = units * 4096;
  fs.reported = fs.base.available;
  return fs;
}

FileSpace FileOn(FsSpace& fs) {
  FileSpace f;
  f.fs = &fs;
  f.unit = fs.base.unit;
  return f;
}

// Writes take whole units in order until none is left; what a unit already
// held costs nothing again; the file gives back what it holds when emptied.
TEST(OverlaySpaceTest, WritesTakeWholeUnitsInOrderUntilTheFilesystemIsFull) {
  struct Case {
    const char* label;
    uint64_t room;  // units free
    uint64_t off, n;
    int64_t placed;
    uint64_t taken_units;
  };
  const std::vector<Case> cases = {
      {"one byte takes a unit", 4, 0, 1, 1, 1},
      {"a write across two units takes both", 4, 4000, 200, 200, 2},
      {"short where the space runs out", 2, 0, 3 * 4096, 2 * 4096, 2},
      {"not one byte fits", 0, 0, 10, -1, 0},
      {"nothing asked, nothing taken", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FsSpace fs = Room(c.room);
    FileSpace f = FileOn(fs);
    EXPECT_EQ(f.Put(c.off, nullptr, c.n), c.placed) << c.label;
    EXPECT_EQ(fs.taken, c.taken_units * 4096) << c.label;
    EXPECT_EQ(fs.Available(), (c.room - c.taken_units) * 4096) << c.label;
  }
  FsSpace fs = Room(4);
  FileSpace f = FileOn(fs);
  ASSERT_EQ(f.Put(0, nullptr, 100), 100);
  ASSERT_EQ(f.Put(100, nullptr, 100), 100);  // the same unit
  EXPECT_EQ(fs.taken, 4096u);
  f.Truncate();
  EXPECT_EQ(fs.taken, 0u);
  EXPECT_EQ(f.length, 0u);
}

TEST(OverlaySpaceTest, AllocationIsAllOrNothingAndTheSuperuserMayTakeTheReserve) {
  FsSpace fs = Room(3);
  FileSpace f = FileOn(fs);
  EXPECT_EQ(f.Allocate(4 * 4096), ENOSPC);
  EXPECT_EQ(fs.taken, 0u);
  EXPECT_EQ(f.length, 0u);
  EXPECT_EQ(f.Allocate(3 * 4096), 0);
  EXPECT_EQ(f.length, 3u * 4096);
  EXPECT_EQ(fs.Available(), 0u);

  FsSpace reserved = Room(1);
  reserved.base.free = 3 * 4096;  // two units kept back
  EXPECT_EQ(reserved.Allocatable(), 4096u);
  reserved.base.privileged = true;
  EXPECT_EQ(reserved.Allocatable(), 3u * 4096);
  reserved.reported = 0;  // a drive figure not the filesystem's own
  EXPECT_EQ(reserved.Allocatable(), 0u);
}

// Bytes taken back read zeros and give back the units no other byte holds;
// a large file keeps only its length, and reading what it wrote is inexact.
TEST(OverlaySpaceTest, UnwrittenBytesReadZerosAndLargeFilesKeepOnlyTheirLength) {
  FsSpace fs = Room(1000);
  FileSpace f = FileOn(fs);
  const std::vector<uint8_t> data(3 * 4096, 0xAB);
  ASSERT_EQ(f.Put(0, data.data(), data.size()), static_cast<int64_t>(data.size()));
  f.Unwrite(4096, 4096, f.length);
  EXPECT_EQ(fs.taken, 2u * 4096);
  uint8_t byte = 1;
  bool inexact = false;
  EXPECT_EQ(f.Read(5000, &byte, 1, &inexact), 1u);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(f.Read(0, &byte, 1, &inexact), 1u);
  EXPECT_EQ(byte, 0xAB);
  EXPECT_FALSE(inexact);

  ASSERT_EQ(f.Put(HELD_BYTES, nullptr, 10), 10);
  EXPECT_FALSE(f.held);
  EXPECT_EQ(f.length, HELD_BYTES + 10);
  EXPECT_EQ(f.Read(0, &byte, 1, &inexact), 1u);
  EXPECT_TRUE(inexact);
}

}  // namespace
}  // namespace bv::overlay
