// CopyFileRange where the kernel does the copy, held against the same copy
// through the file buffer (the test platform with in-kernel copies
// refused), whole and with faults at its transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/new_files.h"
#include "storage/storage_test_util.h"

namespace bv {
namespace {

using testing::Fault;
using testing::FaultOp;
using testing::FaultPlatform;
using testing::TestHost;

constexpr uint32_t kChunk = 64512;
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

struct CopyCase {
  const char* label;
  uint32_t src_len;    // length of the old file
  uint32_t s, t, len;  // the copy
  uint32_t dst_len;    // bytes already in the destination (a pattern)
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

class KernelCopyFixture : public ::testing::Test {
 protected:
  KernelCopyFixture() : buffer_(std::make_unique<uint8_t[]>(kChunk)) {
    SetFileBuffer(buffer_.get(), kChunk);
  }

  // Runs the case in the kernel or through the file buffer, into a
  // destination of its own, with the faults armed.
  Outcome Run(bool in_kernel, const CopyCase& c, const std::string& dst_name,
              const std::vector<Fault>& faults = {}) {
    FaultPlatform& platform = host_.platform();
    platform.set_kernel_copies(in_kernel);
    host_.WriteFile("D:\\src", Pattern(c.src_len, 7));
    host_.WriteFile(dst_name, Pattern(c.dst_len, 99));
    Stream src = OpenStream("D:\\src", OpenMode::kRead);
    Stream dst = OpenStream(dst_name, OpenMode::kReadWrite);
    std::memset(buffer_.get(), kUntouched, kChunk);
    for (const Fault& f : faults) platform.Arm(f);
    Outcome out;
    const uint64_t written_before = NewBytesWritten();
    out.rc = CopyFileRange(src, dst, c.s, c.t, c.len);
    out.written = NewBytesWritten() - written_before;
    platform.DisarmAll();
    out.src_pos = src.Tell();
    out.dst_pos = dst.Tell();
    for (uint32_t i = 0; i < kChunk; ++i) out.buffer_used |= buffer_[i] != kUntouched;
    dst.Close();
    out.dst = host_.ReadFile(dst_name);
    return out;
  }

  // Whether the host copies between the test folder's files in the kernel.
  bool KernelCopies() {
    host_.WriteFile("D:\\probe", Pattern(10, 1));
    Stream from = OpenStream("D:\\probe", OpenMode::kRead);
    Stream to = OpenStream("E:\\probe", OpenMode::kCreate);
    return to.file()->CopyFrom(*from.file(), 0, 0, 10).has_value();
  }

  TestHost host_;
  std::unique_ptr<uint8_t[]> buffer_;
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
        CopyCase{"ThreeChunksNoRemainder", 3 * kChunk + 40, 17, 5, 3 * kChunk, 0},
        CopyCase{"ChunkAndRemainder", kChunk + 200, 0, 100, kChunk + 5, 0},
        CopyCase{"RemainderOnly", 20, 3, 0, 7, 0}, CopyCase{"Nothing", 20, 3, 0, 0, 0},
        CopyCase{"WholeSlice", kSlice + 9, 9, kChunk, kSlice, 0},
        CopyCase{"IntoTheMiddleOfWrittenBytes", 2 * kChunk, 10, 50, kChunk + 3, 3 * kChunk},
        CopyCase{"SourceEndsExactlyAtTheRange", 2 * kChunk + 11, 0, 0, 2 * kChunk + 11, 0},
        // The source ends inside the range: -4 after the whole chunks it held.
        CopyCase{"SourceEmpty", 0, 0, 0, 2 * kChunk, 0},
        CopyCase{"SourceEndsBeforeTheStart", 100, 200, 0, kChunk, 0},
        CopyCase{"SourceEndsInTheFirstChunk", kChunk - 1, 0, 0, 3 * kChunk, 0},
        CopyCase{"SourceEndsAtAChunkBoundary", 2 * kChunk, 0, 0, 3 * kChunk, 0},
        CopyCase{"SourceEndsOneAfterABoundary", 2 * kChunk + 1, 0, 0, 3 * kChunk, 0},
        CopyCase{"SourceEndsInTheRemainder", 3 * kChunk + 4, 0, 7, 3 * kChunk + 10, kChunk},
        CopyCase{"SourceEndsOneByteShort", kSlice + 8, 9, 0, kSlice, 0}),
    testing::ByLabel());

TEST_F(KernelCopyTest, WholeRangesBypassTheFileBuffer) {
  if (!KernelCopies()) GTEST_SKIP() << "this kernel cannot copy between the test folder's files";
  const CopyCase c{"", kSlice, 0, 0, kSlice, 0};
  const Outcome kernel = Run(true, c, "E:\\dst");
  EXPECT_EQ(kernel.rc, 0);
  EXPECT_FALSE(kernel.buffer_used);
  EXPECT_TRUE(kernel.dst == Pattern(kSlice, 7));
}

// A copy that a fault stops halfway: the kernel's copy of each chunk is one
// read and one write, so a fault at the Nth transfer meets the same chunk
// either way and the copy ends as the loop ends.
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
  const CopyCase c{"", 3 * kChunk + 300, 11, 40, 3 * kChunk + 200, 2 * kChunk};
  const std::vector<Fault> faults = {{sc.op, "", sc.skip, sc.persistent, sc.short_transfer}};
  const Outcome loop = Run(false, c, "E:\\by_loop", faults);
  const Outcome kernel = Run(true, c, "E:\\by_kernel", faults);
  EXPECT_NE(loop.rc, 0);
  EXPECT_EQ(kernel.rc, loop.rc);
  EXPECT_EQ(kernel.src_pos, loop.src_pos);
  EXPECT_EQ(kernel.dst_pos, loop.dst_pos);
  std::vector<uint8_t> want = loop.dst;
  uint64_t want_written = loop.written;
  if (sc.op == FaultOp::kRead && sc.short_transfer) {
    // The one difference a disk can make as well: a copy whose source fails
    // halfway has written what it read before, where the loop writes none
    // of a chunk it could not read whole. Those are the old file's own bytes,
    // and they count as written.
    const size_t from = c.t + static_cast<size_t>(sc.skip) * kChunk;
    const std::vector<uint8_t> src = Pattern(c.src_len, 7);
    const size_t half = std::min<size_t>(kChunk, c.len - static_cast<size_t>(sc.skip) * kChunk) / 2;
    if (want.size() < from + half) want.resize(from + half);
    std::copy_n(src.begin() + c.s + static_cast<long>(sc.skip) * kChunk, half,
                want.begin() + static_cast<long>(from));
    want_written += half;
  }
  EXPECT_EQ(kernel.written, want_written);
  EXPECT_EQ(kernel.dst.size(), want.size());
  EXPECT_TRUE(kernel.dst == want) << "destination bytes differ";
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
