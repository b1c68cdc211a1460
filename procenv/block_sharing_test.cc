#include "procenv/block_sharing.h"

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
  BlockSharing learnt;
};
void PrintTo(const LearnCase& c, std::ostream* os) { *os << c.label; }

class LearnBlockSharingTest : public ::testing::TestWithParam<LearnCase> {};

TEST_P(LearnBlockSharingTest, TheCopysOutcomeGivesTheFilesystemsRule) {
  const LearnCase& c = GetParam();
  EXPECT_EQ(c.learnt, LearnBlockSharing(c.unshare_rc, c.shared)) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LearnBlockSharingTest,
    ::testing::Values(
        // Unshared on request (a filesystem that clones and can undo it).
        LearnCase{"unshared", 0, std::nullopt, BlockSharing::kUnshared},
        // Refused, and the copy owns its blocks: the kernel copied bytes.
        LearnCase{"refused_not_shared", EOPNOTSUPP, false, BlockSharing::kNever},
        LearnCase{"invalid_not_shared", EINVAL, false, BlockSharing::kNever},
        // Refused over a clone: the bytes must be written, never cloned.
        LearnCase{"refused_shared", EOPNOTSUPP, true, BlockSharing::kCloneKept},
        LearnCase{"invalid_shared", EINVAL, true, BlockSharing::kCloneKept},
        // Refused where the extents cannot be seen: nothing proves the copy
        // owns its blocks.
        LearnCase{"refused_unseen", EOPNOTSUPP, std::nullopt, BlockSharing::kKept},
        // The request itself failed (a full disk): the copy failed, nothing
        // is learnt.
        LearnCase{"disk_full", ENOSPC, std::nullopt, BlockSharing::kUnknown},
        LearnCase{"io_error", EIO, false, BlockSharing::kUnknown}),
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
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
            ::pwrite(fd, bytes.data(), bytes.size(), 64 << 20));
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
