// CopyFileRange where the kernel does the copy, held against the same copy
// through the file buffer (the test platform with in-kernel copies
// refused), whole and with faults at its transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/stream.h"
#include "storage/new_files.h"
#include "storage/storage_test_util.h"

namespace bv {
namespace {

using testing::Fault;
using testing::FaultOp;
using testing::FaultPlatform;
using testing::FileEvent;
using testing::TestHost;

constexpr uint32_t kChunk = 64512;
// A chunk of another size, not a multiple of a page: each copy moves what
// its own chunk gives, whatever the run's buffer is.
constexpr uint32_t kSmallChunk = 4000;
constexpr uint8_t kUntouched = 0xA5;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13 + i / 509 + seed) & 0xFF);
  return v;
}

// What one copy leaves: its result, the destination's bytes, both handles'
// positions and the bytes the run counts as written (its summary tells them).
struct Outcome {
  int rc = 0;
  std::vector<uint8_t> dst;
  uint64_t src_pos = 0;
  uint64_t dst_pos = 0;
  uint64_t written = 0;
  bool buffer_used = false;
};

// The file copied into: one that was there before (len bytes of a
// pattern, then a hole up to hole_to), or a new one, created by the copy's
// stream, which first writes len bytes of a pattern at `at` into it.
struct Target {
  bool created = false;
  uint32_t len = 0;
  uint32_t at = 0;
  uint32_t hole_to = 0;
};
constexpr Target Old(uint32_t len, uint32_t hole_to = 0) { return {false, len, 0, hole_to}; }
constexpr Target New(uint32_t len = 0, uint32_t at = 0) { return {true, len, at, 0}; }

// A target named, and whether the kernel copies into it.
struct Shape {
  const char* label;
  Target dst;
  bool in_kernel;
};

struct CopyCase {
  const char* label;
  uint32_t src_len;    // length of the old file
  uint32_t s, t, len;  // the copy
  Target dst;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

class KernelCopyFixture : public ::testing::Test {
 protected:
  // Runs the case in the kernel or through the buffer, chunk bytes at a
  // time, into a destination of its own, with the faults armed.
  Outcome Run(bool in_kernel, const CopyCase& c, const std::string& dst_name,
              const std::vector<Fault>& faults = {}, uint32_t chunk = kChunk) {
    FaultPlatform& platform = host_.platform();
    platform.set_kernel_copies(in_kernel);
    host_.WriteFile("D:\\src", Pattern(c.src_len, 7));
    Stream src = OpenStream(host_.platform(), "D:\\src", OpenMode::kRead);
    Stream dst;
    if (c.dst.created) {
      dst = OpenStream(host_.platform(), dst_name, OpenMode::kCreate);
      const std::vector<uint8_t> bytes = Pattern(c.dst.len, 99);
      dst.Seek(c.dst.at);
      EXPECT_EQ(dst.Write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    } else {
      host_.WriteFile(dst_name, Pattern(c.dst.len, 99));
      if (c.dst.hole_to > c.dst.len)
        std::filesystem::resize_file(host_.HostPath(dst_name), c.dst.hole_to);
      dst = OpenStream(host_.platform(), dst_name, OpenMode::kReadWrite);
    }
    std::fill(buffer_.begin(), buffer_.end(), kUntouched);
    for (const Fault& f : faults) platform.Arm(f);
    Outcome out;
    // Counted as the run counts what it writes to a file it made.
    WriteTally tally;
    dst.CountWritesIn(&tally, nullptr);
    out.rc = CopyFileRange(src, dst, c.s, c.t, c.len, std::span(buffer_).first(chunk));
    out.written = tally.written_bytes;
    platform.DisarmAll();
    out.src_pos = src.Tell();
    out.dst_pos = dst.Tell();
    for (uint8_t b : buffer_) out.buffer_used |= b != kUntouched;
    dst.Close();
    out.dst = host_.ReadFile(dst_name);
    return out;
  }

  // Whether the host copies between the test folder's files in the kernel.
  bool KernelCopies() {
    host_.WriteFile("D:\\probe", Pattern(10, 1));
    Stream from = OpenStream(host_.platform(), "D:\\probe", OpenMode::kRead);
    Stream to = OpenStream(host_.platform(), "E:\\probe", OpenMode::kCreate);
    return to.file()->CopyFrom(*from.file(), 0, 0, 10, 10).has_value();
  }

  TestHost host_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kChunk);
};

class KernelCopyTest : public KernelCopyFixture, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(KernelCopyTest, LeavesWhatTheChunkLoopLeaves) {
  const CopyCase& c = GetParam();
  const Outcome loop = Run(false, c, "E:\\by_loop");
  const Outcome kernel = Run(true, c, "E:\\by_kernel");
  EXPECT_EQ(kernel.rc, loop.rc);
  EXPECT_EQ(kernel.dst.size(), loop.dst.size());
  EXPECT_TRUE(kernel.dst == loop.dst) << "destination bytes differ";
  EXPECT_EQ(kernel.src_pos, loop.src_pos);
  EXPECT_EQ(kernel.dst_pos, loop.dst_pos);
  EXPECT_EQ(kernel.written, loop.written);
}

constexpr uint32_t kSlice = 3411776;  // cdict.np's slice: 52 chunks and 57,152 bytes

INSTANTIATE_TEST_SUITE_P(
    Ranges, KernelCopyTest,
    ::testing::Values(
        CopyCase{"ThreeChunksNoRemainder", 3 * kChunk + 40, 17, 5, 3 * kChunk, New()},
        CopyCase{"ChunkAndRemainder", kChunk + 200, 0, 100, kChunk + 5, New()},
        CopyCase{"RemainderOnly", 20, 3, 0, 7, New()}, CopyCase{"Nothing", 20, 3, 0, 0, New()},
        CopyCase{"WholeSlice", kSlice + 9, 9, kChunk, kSlice, New()},
        CopyCase{"IntoTheMiddleOfWrittenBytes", 2 * kChunk, 10, 50, kChunk + 3, Old(3 * kChunk)},
        CopyCase{"IntoAHoleOfAFileThatWasThere", 3 * kChunk, 10, 50, 2 * kChunk + 3,
                 Old(20, kChunk + 7)},
        CopyCase{"PastTheEndOfAFileThatWasThere", 3 * kChunk, 10, 50, 2 * kChunk + 3, Old(50)},
        CopyCase{"UpToWhatANewFileHolds", 3 * kChunk, 5, 0, 3 * kChunk, New(100, 2 * kChunk + 9)},
        CopyCase{"SourceEndsExactlyAtTheRange", 2 * kChunk + 11, 0, 0, 2 * kChunk + 11, New()},
        // The source ends inside the range: -4 after the whole chunks it held.
        CopyCase{"SourceEmpty", 0, 0, 0, 2 * kChunk, New()},
        CopyCase{"SourceEndsBeforeTheStart", 100, 200, 0, kChunk, New()},
        CopyCase{"SourceEndsInTheFirstChunk", kChunk - 1, 0, 0, 3 * kChunk, New()},
        CopyCase{"SourceEndsAtAChunkBoundary", 2 * kChunk, 0, 0, 3 * kChunk, New()},
        CopyCase{"SourceEndsOneAfterABoundary", 2 * kChunk + 1, 0, 0, 3 * kChunk, New()},
        CopyCase{"SourceEndsInTheRemainder", 3 * kChunk + 4, 0, 7, 3 * kChunk + 10, Old(kChunk)},
        CopyCase{"SourceEndsOneByteShort", kSlice + 8, 9, 0, kSlice, New()}),
    testing::ByLabel());

// The kernel copies only where the target is known to read zeros; from the
// first chunk that would land on bytes already there, or in a file whose
// bytes the run does not know, the range goes through the file buffer.
TEST_F(KernelCopyTest, OnlyRangesOverKnownZerosBypassTheFileBuffer) {
  if (!KernelCopies()) GTEST_SKIP() << "this kernel cannot copy between the test folder's files";
  for (const Shape& shape :
       {Shape{"a new file", New(), true},
        Shape{"a new file with bytes past the range", New(16, kSlice + 3), true},
        Shape{"past the end of a file that was there", Old(0), true},
        Shape{"a hole of a file that was there", Old(0, kSlice + 3), false},
        Shape{"bytes of a file that was there", Old(10), false},
        Shape{"a new file with bytes in the range", New(16, kChunk * 7), false}}) {
    SCOPED_TRACE(shape.label);
    const CopyCase c{"", kSlice, 0, 0, kSlice, shape.dst};
    const Outcome loop = Run(false, c, "E:\\by_loop");
    const Outcome kernel = Run(true, c, "E:\\by_kernel");
    EXPECT_EQ(kernel.rc, 0);
    EXPECT_EQ(kernel.buffer_used, !shape.in_kernel);
    EXPECT_TRUE(kernel.dst == loop.dst) << "destination bytes differ";
  }
}

// Each test platform that both files pass through sees an in-kernel copy
// as the loop of the chunk it names: one read of the source and one write
// of the target for each chunk, in that order; files of two platforms side
// by side are no pair for one, and nothing is done or recorded.
TEST_F(KernelCopyTest, EveryTestPlatformOfBothFilesSeesTheCopy) {
  if (!KernelCopies()) GTEST_SKIP() << "this kernel cannot copy between the test folder's files";
  host_.WriteFile("D:\\src", Pattern(100, 3));
  struct ChunkCase {
    size_t chunk;
    std::vector<uint64_t> offsets;  // of each chunk's read and write
    std::vector<size_t> sizes;
  };
  for (const ChunkCase& cc : {ChunkCase{100, {0}, {100}}, ChunkCase{40, {0, 40, 80}, {40, 40, 20}},
                              ChunkCase{1000, {0}, {100}}}) {
    SCOPED_TRACE("chunk " + std::to_string(cc.chunk));
    FaultPlatform outer(&host_.platform());
    std::unique_ptr<File> src = outer.Open("D:\\src", OpenMode::kRead).value;
    std::unique_ptr<File> dst = outer.Open("E:\\dst", OpenMode::kCreate).value;
    for (FaultPlatform* p : {&outer, &host_.platform()}) p->ClearEvents();
    const std::optional<File::CopyEnd> end = dst->CopyFrom(*src, 0, 0, 100, cc.chunk);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->copied, 100u);
    EXPECT_EQ(host_.ReadFile("E:\\dst"), Pattern(100, 3));
    for (FaultPlatform* p : {&outer, &host_.platform()}) {
      ASSERT_EQ(p->events().size(), 2 * cc.offsets.size());
      for (size_t i = 0; i < cc.offsets.size(); ++i) {
        const FileEvent& read = p->events()[2 * i];
        const FileEvent& write = p->events()[2 * i + 1];
        EXPECT_EQ(read.kind, FileEvent::kRead);
        EXPECT_EQ(read.path, "D:\\src");
        EXPECT_EQ(write.kind, FileEvent::kWrite);
        EXPECT_EQ(write.path, "E:\\dst");
        for (const FileEvent* e : {&read, &write}) {
          EXPECT_TRUE(e->in_kernel);
          EXPECT_EQ(e->offset, cc.offsets[i]);
          EXPECT_EQ(e->asked, cc.sizes[i]);
          EXPECT_EQ(e->result, static_cast<int64_t>(cc.sizes[i]));
        }
      }
    }
  }

  TestHost other;
  other.WriteFile("D:\\src", Pattern(100, 3));
  std::unique_ptr<File> foreign = other.platform().Open("D:\\src", OpenMode::kRead).value;
  std::unique_ptr<File> into = host_.platform().Open("E:\\into", OpenMode::kCreate).value;
  for (FaultPlatform* p : {&other.platform(), &host_.platform()}) p->ClearEvents();
  EXPECT_FALSE(into->CopyFrom(*foreign, 0, 0, 100, 100).has_value());
  EXPECT_EQ(into->Size(), 0);
  EXPECT_TRUE(other.platform().events().empty());
  EXPECT_TRUE(host_.platform().events().empty());
  EXPECT_FALSE(host_.platform().copy_refused()) << "the host refused no copy";
}

// A copy that a fault stops halfway: the kernel's copy of each chunk is one
// read and one write, so a fault at the Nth transfer meets the same chunk
// either way and the copy ends as the loop ends, for the run's chunk and
// for another.
struct StopCase {
  const char* label;
  FaultOp op;
  int skip;  // transfers of that kind that succeed first
  bool persistent;
  bool short_transfer;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class KernelCopyStopTest : public KernelCopyFixture,
                           public ::testing::WithParamInterface<StopCase> {};

TEST_P(KernelCopyStopTest, EndsAsTheChunkLoopEnds) {
  if (!KernelCopies()) GTEST_SKIP() << "this kernel cannot copy between the test folder's files";
  const StopCase& sc = GetParam();
  // What the kernel has written of a chunk whose read then failed is taken
  // back: punched out below the file's length, cut off past it.
  for (const uint32_t chunk : {kChunk, kSmallChunk}) {
    for (const Shape& shape :
         {Shape{"a new file", New(), true},
          Shape{"a new file holding bytes past the range", New(16, 3 * chunk + 1000), true},
          Shape{"past the end of a file that was there", Old(40), true},
          Shape{"over bytes of a file that was there", Old(2 * chunk), false}}) {
      SCOPED_TRACE(std::string(shape.label) + ", chunk " + std::to_string(chunk));
      const CopyCase c{"", 3 * chunk + 300, 11, 40, 3 * chunk + 200, shape.dst};
      const std::vector<Fault> faults = {{sc.op, "", sc.skip, sc.persistent, sc.short_transfer}};
      const Outcome loop = Run(false, c, "E:\\by_loop", faults, chunk);
      const Outcome kernel = Run(true, c, "E:\\by_kernel", faults, chunk);
      EXPECT_NE(loop.rc, 0);
      EXPECT_EQ(kernel.rc, loop.rc);
      EXPECT_EQ(kernel.src_pos, loop.src_pos);
      EXPECT_EQ(kernel.dst_pos, loop.dst_pos);
      EXPECT_EQ(kernel.written, loop.written);
      if (shape.in_kernel) {
        EXPECT_FALSE(kernel.buffer_used);
      }
      EXPECT_EQ(kernel.dst.size(), loop.dst.size());
      EXPECT_TRUE(kernel.dst == loop.dst) << "destination bytes differ";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KernelCopyStopTest,
    ::testing::Values(StopCase{"FirstReadFails", FaultOp::kRead, 0, false, false},
                      StopCase{"SecondReadFails", FaultOp::kRead, 1, false, false},
                      StopCase{"RemainderReadFails", FaultOp::kRead, 3, false, false},
                      StopCase{"ThirdReadFallsShort", FaultOp::kRead, 2, false, true},
                      StopCase{"ReadsFailFromTheSecond", FaultOp::kRead, 1, true, false},
                      StopCase{"ReadsFallShortFromTheFirst", FaultOp::kRead, 0, true, true},
                      StopCase{"FirstWriteFails", FaultOp::kWrite, 0, false, false},
                      StopCase{"SecondWriteFallsShort", FaultOp::kWrite, 1, false, true},
                      StopCase{"RemainderWriteFallsShort", FaultOp::kWrite, 3, false, true},
                      StopCase{"WritesFailFromTheThird", FaultOp::kWrite, 2, true, false},
                      StopCase{"WritesFallShortFromTheFirst", FaultOp::kWrite, 0, true, true}),
    testing::ByLabel());

}  // namespace
}  // namespace bv
