// New files own their blocks on every filesystem: where the kernel's copy
// clones the old database's blocks (btrfs, XFS), no extent of a new file is
// left shared with it, and the new files are those of a conversion copied
// through memory. Each filesystem is an image mounted through a loop device
// (root and its mkfs needed; skipped otherwise).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "procenv/platform/block_sharing.h"
#include "tests/reliability_support.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using testing::ImageMount;
using testing::RunOutcome;
using testing::TestHost;

struct Filesystem {
  const char* label;
  const char* mkfs;
  uint64_t mib;  // room for an old database and its conversion
  // ext4 counts the blocks of a file's extent tree with its data.
  bool holds_length_alone;
};
void PrintTo(const Filesystem& f, std::ostream* os) { *os << f.label; }

const Filesystem kFilesystems[] = {
    {"btrfs", "mkfs.btrfs -q -f", 640, true},
    {"xfs", "mkfs.xfs -q -f", 640, true},
    {"ext4", "mkfs.ext4 -q -F", 640, false},
};

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SharedBlocks : public ::testing::TestWithParam<Filesystem> {
 protected:
  // Mounts the filesystem as drive G; false where it cannot be.
  bool Mount() {
    mount_ = std::make_unique<ImageMount>(host_.root() + "/g", GetParam().mib, GetParam().mkfs);
    if (!mount_->mounted()) return false;
    host_.SetEnv("BRISVANE_DRIVE_G", mount_->dir());
    return true;
  }

  // Every file of a folder of the image whose blocks are not what its
  // length takes (rounded up to the filesystem's block), as wrong tells,
  // with what it holds.
  std::vector<std::string> Holding(const std::string& folder,
                                   bool (*wrong)(uint64_t held, uint64_t length)) const {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(mount_->dir() + "/" + folder)) {
      struct stat st;
      if (::stat(e.path().c_str(), &st) != 0) {
        out.push_back(e.path().filename().string() + " (cannot stat)");
        continue;
      }
      const uint64_t unit = static_cast<uint64_t>(st.st_blksize);
      const uint64_t length = (static_cast<uint64_t>(st.st_size) + unit - 1) / unit * unit;
      if (wrong(static_cast<uint64_t>(st.st_blocks) * 512, length))
        out.push_back(e.path().filename().string() + " holds " +
                      std::to_string(st.st_blocks * 512) + " bytes for " +
                      std::to_string(st.st_size));
    }
    return out;
  }
  // Those with blocks past their length (set aside past the end or around
  // a copied range): the space check and the dry run count a file's length
  // alone.
  std::vector<std::string> Oversized(const std::string& folder) const {
    return Holding(folder, [](uint64_t held, uint64_t length) { return held > length; });
  }
  // Those with a hole, where the run must have given them blocks.
  std::vector<std::string> Sparse(const std::string& folder) const {
    return Holding(folder, [](uint64_t held, uint64_t length) { return held < length; });
  }

  // Every file of a folder of the image that shares an extent with
  // another file, or whose extents cannot be seen.
  std::vector<std::string> Sharing(const std::string& folder) const {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(mount_->dir() + "/" + folder))
      if (FileHasSharedExtent(e.path()) != false) out.push_back(e.path().filename());
    return out;
  }

  TestHost host_;
  // Declared after the host: unmounted before the host's folder goes.
  std::unique_ptr<ImageMount> mount_;
};

#define MOUNT_OR_SKIP()                                                                   \
  if (!Mount())                                                                           \
  GTEST_SKIP() << "cannot mount a " << GetParam().label << " image here (needs root and " \
               << GetParam().mkfs << "); not run"

// An 8 -> 12 conversion with the old database on the same filesystem, so
// that the kernel could clone every file that is copied: no new file shares
// an extent, and each holds the blocks of its whole length.
TEST_P(SharedBlocks, NoNewFileSharesAnExtentWithTheOldDatabase) {
  MOUNT_OR_SKIP();
  sample::SampleRecipe recipe;
  recipe.npacks = 8;
  recipe.data_dirs = {"G:\\DB"};
  sample::MakeSampleDb(host_.platform(), recipe);
  host_.MakeDir("G:\\NEWSRV");
  host_.MakeDir("G:\\NEWDB");
  host_.MakeDir("E:\\NEWSRV");
  host_.MakeDir("E:\\NEWDB");
  const RunOutcome run = testing::RunProgram(host_, {"bvdbconf", "G:\\NEWSRV", "G:\\NEWDB", "12"});
  ASSERT_EQ(0, run.status) << run.out;
  // On drive E, another filesystem, nothing is copied by the kernel.
  const RunOutcome across =
      testing::RunProgram(host_, {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "12"});
  ASSERT_EQ(0, across.status) << across.out;
  EXPECT_EQ(std::regex_replace(across.out, std::regex("E:"), "G:"), run.out);

  EXPECT_EQ(std::vector<std::string>{}, Sharing("NEWDB"));
  EXPECT_EQ(std::vector<std::string>{}, Sharing("NEWSRV"));
  EXPECT_EQ(std::vector<std::string>{}, Sparse("NEWDB"));
  EXPECT_EQ(std::vector<std::string>{}, Sparse("NEWSRV"));
  if (GetParam().holds_length_alone) {
    EXPECT_EQ(std::vector<std::string>{}, Oversized("NEWDB"));
    EXPECT_EQ(std::vector<std::string>{}, Oversized("NEWSRV"));
  }
  size_t files = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(host_.HostPath("E:\\NEWDB"))) {
    ++files;
    EXPECT_TRUE(Bytes(e.path()) == Bytes(mount_->dir() + "/NEWDB/" + e.path().filename().string()))
        << e.path().filename() << " differs from the conversion copied through memory";
  }
  EXPECT_EQ(29u, files);
}

// Copies into new files one after another, each over several parts of the
// kernel's copy: the first teaches the host how the filesystem treats
// copies, the others follow what it learnt; every one holds the source's
// bytes in blocks of its own.
TEST_P(SharedBlocks, EveryKernelCopyOwnsItsBlocks) {
  MOUNT_OR_SKIP();
  host_.MakeDir("G:\\X");
  host_.MakeDir("G:\\OLD");
  std::vector<uint8_t> bytes(5 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  host_.WriteFile("G:\\OLD\\X", bytes);
  (void)!std::system("sync");
  std::unique_ptr<File> src = host_.platform().Open("G:\\OLD\\X", OpenMode::kRead).value;
  ASSERT_NE(nullptr, src);
  // A first copy that cannot be cloned (off a block's start) teaches
  // nothing: those after it, which btrfs would clone, are still made to
  // own their blocks.
  std::vector<uint8_t> odd_bytes(bytes.begin() + 1, bytes.begin() + 1 + (100 << 10));
  {
    std::unique_ptr<File> odd = host_.platform().Open("G:\\X\\odd", OpenMode::kCreate).value;
    ASSERT_NE(nullptr, odd);
    const std::optional<File::CopyEnd> end =
        odd->CopyFrom(*src, 1, 0, odd_bytes.size(), odd_bytes.size());
    const uint64_t copied = end ? end->copied : 0;
    if (copied < odd_bytes.size()) {
      ASSERT_EQ(static_cast<int64_t>(odd_bytes.size() - copied),
                odd->WriteAt(copied, &odd_bytes[copied], odd_bytes.size() - copied).value);
    }
  }
  for (const char* name : {"G:\\X\\new1", "G:\\X\\new2", "G:\\X\\new3"}) {
    std::unique_ptr<File> dst = host_.platform().Open(name, OpenMode::kCreate).value;
    ASSERT_NE(nullptr, dst);
    // Block-aligned, then ending where the source does.
    for (const auto& [off, len] :
         {std::pair<uint64_t, size_t>{0, 3 << 20}, std::pair<uint64_t, size_t>{3 << 20, 2 << 20}}) {
      // What the kernel does not copy (all of it, or the rest once the
      // test platform's copy is refused halfway) is written, as the run's
      // loop writes it.
      const std::optional<File::CopyEnd> end = dst->CopyFrom(*src, off, off, len, len);
      const uint64_t copied = end ? end->copied : 0;
      if (end && copied < len) {
        EXPECT_EQ(File::CopyEnd::kSourceEnded, end->stop) << name;
      }
      if (copied < len) {
        const size_t rest = len - copied;
        ASSERT_EQ(static_cast<int64_t>(rest),
                  dst->WriteAt(off + copied, &bytes[off + copied], rest).value)
            << name;
      }
    }
  }
  src.reset();
  EXPECT_EQ(std::vector<std::string>{}, Sharing("X"));
  for (const char* name : {"G:\\X\\new1", "G:\\X\\new2", "G:\\X\\new3"})
    EXPECT_TRUE(host_.ReadFile(name) == bytes) << name;
  EXPECT_TRUE(host_.ReadFile("G:\\X\\odd") == odd_bytes);
}

INSTANTIATE_TEST_SUITE_P(Filesystems, SharedBlocks, ::testing::ValuesIn(kFilesystems),
                         [](const ::testing::TestParamInfo<Filesystem>& p) {
                           return std::string(p.param.label);
                         });

}  // namespace
}  // namespace bv
