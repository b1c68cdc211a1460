// CopyFileRange on the host's own files, where the kernel does the copy,
// held against the same copy through the file buffer (the test platform's
// files cannot be copied in the kernel, so they take the chunk loop).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/new_files.h"
#include "storage/storage_test_util.h"

namespace bv {
namespace {

using testing::ReadBytes;
using testing::TestHost;

constexpr uint32_t kChunk = 64512;
constexpr uint8_t kUntouched = 0xA5;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13 + i / 509 + seed) & 0xFF);
  return v;
}

// What one copy leaves: its result, the destination's bytes and both
// handles' positions.
struct Outcome {
  int rc = 0;
  std::vector<uint8_t> dst;
  uint64_t src_pos = 0;
  uint64_t dst_pos = 0;
  bool buffer_used = false;

  bool operator==(const Outcome& o) const {
    return rc == o.rc && dst == o.dst && src_pos == o.src_pos && dst_pos == o.dst_pos;
  }
};

struct CopyCase {
  const char* label;
  uint32_t src_len;     // length of the old file
  uint32_t s, t, len;   // the copy
  uint32_t dst_len;     // bytes already in the destination (a pattern)
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

class KernelCopyTest : public ::testing::TestWithParam<CopyCase> {
 protected:
  KernelCopyTest() : buffer_(std::make_unique<uint8_t[]>(kChunk)) {
    SetFileBuffer(buffer_.get(), kChunk);
    HostOptions options;
    options.env["BRISVANE_DRIVE_D"] = host_.root() + "/d";
    options.env["BRISVANE_DRIVE_E"] = host_.root() + "/e";
    real_ = MakeHostPlatform(options);
  }

  // Runs the case on the given platform, into a destination of its own.
  Outcome Run(Platform* platform, const CopyCase& c, const std::string& dst_name) {
    ScopedPlatform scope(platform);
    host_.WriteFile("D:\\src", Pattern(c.src_len, 7));
    host_.WriteFile(dst_name, Pattern(c.dst_len, 99));
    Stream src = OpenStream("D:\\src", OpenMode::kRead);
    Stream dst = OpenStream(dst_name, OpenMode::kReadWrite);
    std::memset(buffer_.get(), kUntouched, kChunk);
    Outcome out;
    out.rc = CopyFileRange(src, dst, c.s, c.t, c.len);
    out.src_pos = src.Tell();
    out.dst_pos = dst.Tell();
    for (uint32_t i = 0; i < kChunk; ++i) out.buffer_used |= buffer_[i] != kUntouched;
    dst.Close();
    out.dst = ReadBytes(host_, dst_name);
    return out;
  }

  TestHost host_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::unique_ptr<Platform> real_;
};

TEST_P(KernelCopyTest, LeavesWhatTheChunkLoopLeaves) {
  const CopyCase& c = GetParam();
  const Outcome loop = Run(&host_.platform(), c, "E:\\by_loop");
  const Outcome kernel = Run(real_.get(), c, "E:\\by_kernel");
  EXPECT_EQ(kernel.rc, loop.rc);
  EXPECT_EQ(kernel.dst.size(), loop.dst.size());
  EXPECT_TRUE(kernel.dst == loop.dst) << "destination bytes differ";
  EXPECT_EQ(kernel.src_pos, loop.src_pos);
  EXPECT_EQ(kernel.dst_pos, loop.dst_pos);
}

constexpr uint32_t kSlice = 3411776;  // cdict.np's slice: 52 chunks and 57,152 bytes

INSTANTIATE_TEST_SUITE_P(
    Ranges, KernelCopyTest,
    ::testing::Values(
        CopyCase{"ThreeChunksNoRemainder", 3 * kChunk + 40, 17, 5, 3 * kChunk, 0},
        CopyCase{"ChunkAndRemainder", kChunk + 200, 0, 100, kChunk + 5, 0},
        CopyCase{"RemainderOnly", 20, 3, 0, 7, 0},
        CopyCase{"Nothing", 20, 3, 0, 0, 0},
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
  {
    ScopedPlatform scope(real_.get());
    host_.WriteFile("D:\\probe", Pattern(10, 1));
    Stream from = OpenStream("D:\\probe", OpenMode::kRead);
    Stream to = OpenStream("E:\\probe", OpenMode::kCreate);
    if (to.file()->CopyFrom(*from.file(), 0, 0, 10) == File::COPY_UNSUPPORTED)
      GTEST_SKIP() << "this kernel cannot copy between the test folder's files";
  }
  const CopyCase c{"", kSlice, 0, 0, kSlice, 0};
  const Outcome kernel = Run(real_.get(), c, "E:\\dst");
  EXPECT_EQ(kernel.rc, 0);
  EXPECT_FALSE(kernel.buffer_used);
  EXPECT_TRUE(kernel.dst == Pattern(kSlice, 7));
}

}  // namespace
}  // namespace bv
