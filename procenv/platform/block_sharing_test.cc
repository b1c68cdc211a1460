#include "procenv/platform/block_sharing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bv {
namespace {

struct LearnCase {
  const char* label;
  int unshare_rc;
  std::optional<bool> shared;
  bool could_clone;
  BlockSharing learnt;
};
void PrintTo(const LearnCase& c, std::ostream* os) { *os << c.label; }

class LearnBlockSharingTest : public ::testing::TestWithParam<LearnCase> {};

TEST_P(LearnBlockSharingTest, TheCopysOutcomeGivesTheFilesystemsRule) {
  const LearnCase& c = GetParam();
  EXPECT_EQ(c.learnt, LearnBlockSharing(c.unshare_rc, c.shared, c.could_clone)) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LearnBlockSharingTest,
    ::testing::Values(
        // Unshared on request (a filesystem that clones and can undo it).
        LearnCase{"unshared", 0, std::nullopt, true, BlockSharing::kUnshared},
        // Refused, and the copy owns its blocks: the kernel copied bytes.
        LearnCase{"refused_not_shared", EOPNOTSUPP, false, true, BlockSharing::kNever},
        LearnCase{"invalid_not_shared", EINVAL, false, true, BlockSharing::kNever},
        // Refused over a clone: the bytes must be written, never cloned.
        LearnCase{"refused_shared", EOPNOTSUPP, true, true, BlockSharing::kCloneKept},
        LearnCase{"invalid_shared", EINVAL, true, true, BlockSharing::kCloneKept},
        // Refused where the extents cannot be seen: nothing proves the copy
        // owns its blocks.
        LearnCase{"refused_unseen", EOPNOTSUPP, std::nullopt, true, BlockSharing::kKept},
        // The request itself failed (a full disk): the copy failed, nothing
        // is learnt.
        LearnCase{"disk_full", ENOSPC, std::nullopt, true, BlockSharing::kUnknown},
        LearnCase{"io_error", EIO, false, true, BlockSharing::kUnknown},
        // A range that could not have been cloned (off a block's start,
        // shorter than a block), found unshared, proves nothing: btrfs
        // copies such a range and clones the next.
        LearnCase{"unaligned_not_shared", EOPNOTSUPP, false, false, BlockSharing::kUnknown},
        LearnCase{"unaligned_unshared", 0, std::nullopt, false, BlockSharing::kUnshared},
        LearnCase{"unaligned_shared", EOPNOTSUPP, true, false, BlockSharing::kCloneKept},
        LearnCase{"unaligned_unseen", EOPNOTSUPP, std::nullopt, false, BlockSharing::kKept}),
    [](const ::testing::TestParamInfo<LearnCase>& p) { return std::string(p.param.label); });

TEST(BlockSharingTableTest, EachDeviceKeepsWhatWasLearntOfIt) {
  BlockSharingTable table;
  EXPECT_EQ(BlockSharing::kUnknown, table.Of(7));
  table.Learnt(7, BlockSharing::kNever);
  table.Learnt(9, BlockSharing::kUnshared);
  table.Learnt(7, BlockSharing::kKept);
  EXPECT_EQ(BlockSharing::kKept, table.Of(7));
  EXPECT_EQ(BlockSharing::kUnshared, table.Of(9));
  EXPECT_EQ(BlockSharing::kUnknown, table.Of(8));
}

TEST(ShapeOfCopyTest, OnlyWholeBlocksFromABlocksStartInBothFilesTellTheRule) {
  struct Case {
    uint64_t src_off, dst_off, len;
    bool to_source_end;
    CloneShape shape;
  };
  const Case cases[] = {
      {0, 0, 4096, false, CloneShape::kTells},
      {8192, 4096, 1 << 20, false, CloneShape::kTells},
      {4096, 0, 5000, true, CloneShape::kTells},
      {0, 0, 4095, false, CloneShape::kCannot},  // cut short of a block
      {0, 0, 100, true, CloneShape::kMay},       // a short file whole
      {1, 1, 1 << 20, false, CloneShape::kCannot},
      {4096, 4097, 8192, true, CloneShape::kCannot},
      // A pack's text area moved to another slot.
      {2596866, 2596866 + 8454146, 6291456, false, CloneShape::kCannot},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.shape, ShapeOfCopy(c.src_off, c.dst_off, c.len, c.to_source_end, 4096))
        << c.src_off << " " << c.dst_off << " " << c.len;
  EXPECT_EQ(CloneShape::kTells, ShapeOfCopy(1, 0, 10, false, 0)) << "a block size not known";
}

TEST(BlockSharingTableTest, ARefusalHoldsForItsPairOfFilesystemsOneWay) {
  BlockSharingTable table;
  table.Refused(7, 9);
  EXPECT_TRUE(table.Refuses(7, 9));
  EXPECT_FALSE(table.Refuses(9, 7));
  EXPECT_FALSE(table.Refuses(7, 8));
  EXPECT_EQ(BlockSharing::kUnknown, table.Of(7)) << "what a filesystem does with clones is apart";
}

// A file written by this process owns its blocks wherever the test folder
// is; where its filesystem cannot map extents the answer is none, never a
// firm "not shared".
TEST(SharedExtentTest, AWrittenFileSharesNothing) {
  char tmpl[] = "/tmp/bv_block_sharing_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string path = std::string(tmpl) + "/f";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<char> bytes(3 << 20, 'x');
  // Far apart, so that the file has several extents and a hole.
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), 0));
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), 64 << 20));
  const std::optional<bool> range = RangeHasSharedExtent(fd, 1 << 20, 70 << 20, false);
  const std::optional<bool> hole = RangeHasSharedExtent(fd, 8 << 20, 1 << 20, true);
  ::close(fd);
  const std::optional<bool> whole = FileHasSharedExtent(path);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (!whole) GTEST_SKIP() << "the test folder's filesystem cannot map extents";
  EXPECT_EQ(false, whole);
  EXPECT_EQ(false, range);
  EXPECT_EQ(false, hole);
  EXPECT_EQ(std::nullopt, FileHasSharedExtent(path)) << "a file that is gone";
}

}  // namespace
}  // namespace bv
