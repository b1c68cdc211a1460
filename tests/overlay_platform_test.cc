// The overlay platform: it reads the host, changes nothing there, and shows
// every removal and creation as the host would show it afterwards, free
// space included.
#include "procenv/platform/overlay_platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/reliability_support.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using testing::Fingerprint;
using testing::TestHost;
using testing::TmpfsMount;

std::vector<std::string> Names(Platform& p, const std::string& dir) {
  std::vector<std::string> names;
  for (const DirEntry& e : p.ListDirectory(dir).value_or(std::vector<DirEntry>{}))
    names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    host_.MakeDir("D:\\NEW\\sub");
    host_.WriteFile("D:\\NEW\\old.dat", std::vector<uint8_t>(3000, 7));
    host_.WriteText("D:\\NEW\\Query0.BMS", "q");
    host_.WriteText("D:\\NEW\\sub\\kept", "k");
    before_ = Fingerprint::Of({host_.root()});
  }
  ~OverlayTest() override {
    // Whatever the overlay was asked, the host is as it was.
    Fingerprint now = Fingerprint::Of({host_.root()});
    EXPECT_TRUE(before_ == now) << now.DifferencesFrom(before_);
  }

  uint64_t Unit() { return host_.platform().SpaceOf("D:\\NEW\\").value().unit; }

  TestHost host_;
  OverlayPlatform overlay_{&host_.platform()};
  Fingerprint before_;
};

TEST_F(OverlayTest, RemovedFilesAreGoneInTheOverlayOnly) {
  EXPECT_EQ(0, overlay_.RemoveFilesIn("D:\\NEW\\").error());
  EXPECT_FALSE(overlay_.Exists("D:\\NEW\\old.dat"));
  EXPECT_EQ(nullptr, overlay_.Open("D:\\NEW\\old.dat", OpenMode::kRead).value);
  EXPECT_FALSE(overlay_.Identify("D:\\NEW\\old.dat"));
  // Subdirectories and what they hold stay.
  EXPECT_EQ(std::vector<std::string>{"sub"}, Names(overlay_, "D:\\NEW\\"));
  EXPECT_TRUE(overlay_.Exists("D:\\NEW\\sub\\kept"));
  EXPECT_EQ(0, overlay_.Remove("D:\\NEW\\sub\\KEPT").error());  // found whatever its case
  EXPECT_FALSE(overlay_.Exists("D:\\NEW\\sub\\kept"));
  EXPECT_EQ(ENOENT, overlay_.Remove("D:\\NEW\\sub\\kept").error());
  EXPECT_EQ(ENOENT, overlay_.Remove("D:\\NOWHERE\\x").error());

  ASSERT_EQ(3u, overlay_.removals().size());
  std::vector<std::string> removed;
  for (const auto& r : overlay_.removals()) {
    removed.push_back(r.dir + r.name + " " + std::to_string(r.size) + (r.replaced ? " r" : ""));
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ((std::vector<std::string>{"D:\\NEW\\Query0.BMS 1", "D:\\NEW\\old.dat 3000",
                                      "D:\\NEW\\sub\\kept 1"}),
            removed);
  // The host still lists everything.
  EXPECT_EQ((std::vector<std::string>{"Query0.BMS", "old.dat", "sub"}),
            Names(host_.platform(), "D:\\NEW\\"));
}

TEST_F(OverlayTest, CreatedFilesExistWithTheirLengthAndSmallOnesWithTheirBytes) {
  {
    std::unique_ptr<File> f = overlay_.Open("D:\\NEW\\data.dir", OpenMode::kCreate).value;
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(5, f->WriteAt(0, "E:\\X\n", 5).value);
  }
  EXPECT_TRUE(overlay_.Exists("D:\\NEW\\DATA.DIR"));
  EXPECT_FALSE(host_.Exists("D:\\NEW\\data.dir"));
  std::unique_ptr<File> back = overlay_.Open("D:\\NEW\\data.dir", OpenMode::kRead).value;
  ASSERT_NE(nullptr, back);
  char text[8] = {};
  EXPECT_EQ(5, back->ReadAt(0, text, sizeof text).value);
  EXPECT_EQ(std::string("E:\\X\n"), text);

  // A large file keeps its length, not its bytes.
  const uint64_t big = OverlayPlatform::HELD_BYTES * 3;
  {
    std::unique_ptr<File> f = overlay_.Open("D:\\NEW\\np0", OpenMode::kCreate).value;
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, f->Allocate(big + 1).error());
    const uint8_t marker = 4;
    EXPECT_EQ(1, f->WriteAt(big, &marker, 1).value);
    EXPECT_EQ(static_cast<int64_t>(big + 1), f->Size());
  }
  EXPECT_FALSE(overlay_.inexact());
  std::unique_ptr<File> np0 = overlay_.Open("D:\\NEW\\np0", OpenMode::kRead).value;
  uint8_t b = 0;
  EXPECT_EQ(1, np0->ReadAt(big, &b, 1).value);
  EXPECT_TRUE(overlay_.inexact()) << "a byte the overlay did not keep was read";

  // Creating an existing name in another case empties that file and keeps
  // its name, as the host does.
  ASSERT_NE(nullptr, overlay_.Open("D:\\NEW\\query0.bms", OpenMode::kCreate).value);
  ASSERT_EQ(1u, overlay_.removals().size());
  EXPECT_EQ("Query0.BMS", overlay_.removals()[0].name);
  EXPECT_TRUE(overlay_.removals()[0].replaced);
  EXPECT_EQ((std::vector<std::string>{"Query0.BMS", "data.dir", "np0", "old.dat", "sub"}),
            Names(overlay_, "D:\\NEW\\"));

  // A file the run made and removed again is gone; nothing is made in a
  // directory that does not exist.
  EXPECT_EQ(0, overlay_.Remove("D:\\NEW\\data.dir").error());
  EXPECT_FALSE(overlay_.Exists("D:\\NEW\\data.dir"));
  EXPECT_EQ(nullptr, overlay_.Open("D:\\MISSING\\x", OpenMode::kCreate).value);
  std::vector<std::string> made;
  for (const auto& m : overlay_.made())
    made.push_back(m.name + " " + std::to_string(m.length) + (m.exists ? "" : " gone"));
  EXPECT_EQ((std::vector<std::string>{"data.dir 5 gone", "np0 " + std::to_string(big + 1),
                                      "Query0.BMS 0"}),
            made);
}

// Through a replaced drive figure, so that nothing else on the test
// machine's disk moves it: the overlay's changes alone move the figure.
TEST_F(OverlayTest, FreeSpaceFollowsTheOverlayByAllocationUnit) {
  const uint64_t unit = Unit();
  const uint64_t start = 1000 * unit;
  host_.platform().SetDriveFree('D', start, unit);
  const int d = 4;
  EXPECT_EQ(start, DriveFreeBytes(overlay_, d));

  std::unique_ptr<File> f = overlay_.Open("D:\\NEW\\a", OpenMode::kCreate).value;
  EXPECT_EQ(start, DriveFreeBytes(overlay_, d)) << "an empty file takes nothing";
  EXPECT_EQ(1, f->WriteAt(0, "x", 1).value);
  EXPECT_EQ(start - unit, DriveFreeBytes(overlay_, d));
  EXPECT_EQ(0, f->Allocate(3 * unit + 1).error());  // rounded up to whole units
  EXPECT_EQ(start - 4 * unit, DriveFreeBytes(overlay_, d));
  EXPECT_EQ(1, f->WriteAt(10 * unit + 5, "y", 1).value);  // a unit of its own past a hole
  EXPECT_EQ(start - 5 * unit, DriveFreeBytes(overlay_, d));
  EXPECT_EQ(static_cast<int64_t>(10 * unit + 6), f->Size());

  // A removed host file gives back the blocks it holds.
  const std::vector<DirEntry> entries = *host_.platform().ListDirectory("D:\\NEW\\");
  uint64_t held = 0;
  for (const DirEntry& e : entries)
    if (e.name == "old.dat") held = e.allocated;
  ASSERT_GT(held, 0u);
  EXPECT_EQ(0, overlay_.Remove("D:\\NEW\\old.dat").error());
  EXPECT_EQ(start - 5 * unit + held, DriveFreeBytes(overlay_, d));

  // A removed file of the run returns its space once its last handle closes.
  EXPECT_EQ(0, overlay_.Remove("D:\\NEW\\a").error());
  EXPECT_EQ(start - 5 * unit + held, DriveFreeBytes(overlay_, d));
  f.reset();
  EXPECT_EQ(start + held, DriveFreeBytes(overlay_, d));

  // More than the drive holds: an allocation fails whole, a write is cut
  // where the units run out.
  std::unique_ptr<File> g = overlay_.Open("D:\\NEW\\b", OpenMode::kCreate).value;
  const uint64_t room = (start + held) / unit * unit;
  EXPECT_EQ(ENOSPC, g->Allocate(room + 1).error());
  EXPECT_EQ(0, g->Size());
  std::vector<uint8_t> bytes(unit * 2, 1);
  ASSERT_EQ(0, g->Allocate(room - unit).error());
  EXPECT_EQ(static_cast<int64_t>(unit), g->WriteAt(room - unit, bytes.data(), bytes.size()).value);
  EXPECT_EQ(-1, g->WriteAt(room, bytes.data(), 1).value);
}

// Bytes taken back read zeros and give back the units they alone held, as
// a punched hole does; a file cut back gives back what lay past its end.
TEST_F(OverlayTest, UnwrittenBytesGiveBackTheirWholeUnits) {
  const uint64_t unit = Unit();
  const uint64_t start = 1000 * unit;
  host_.platform().SetDriveFree('D', start, unit);
  std::unique_ptr<File> f = overlay_.Open("D:\\NEW\\u", OpenMode::kCreate).value;
  const std::vector<uint8_t> bytes(6 * unit, 5);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), f->WriteAt(10, bytes.data(), bytes.size()).value);
  EXPECT_EQ(start - 7 * unit, DriveFreeBytes(overlay_, 4));

  // Units 1 to 4 held only bytes taken back; 0 and 5 keep bytes that stay.
  EXPECT_EQ(0, f->Unwrite(unit, 4 * unit + 5, 6 * unit + 10).error());
  EXPECT_EQ(start - 3 * unit, DriveFreeBytes(overlay_, 4));
  EXPECT_EQ(static_cast<int64_t>(6 * unit + 10), f->Size());
  EXPECT_EQ(0, f->Unwrite(2 * unit, 4 * unit + 10, 2 * unit).error());
  EXPECT_EQ(static_cast<int64_t>(2 * unit), f->Size());
  EXPECT_EQ(start - unit, DriveFreeBytes(overlay_, 4));

  std::vector<uint8_t> back(2 * unit, 0xEE);
  ASSERT_EQ(static_cast<int64_t>(back.size()), f->ReadAt(0, back.data(), back.size()).value);
  std::vector<uint8_t> want(2 * unit, 0);
  std::fill(want.begin() + 10, want.begin() + static_cast<long>(unit), 5);
  EXPECT_TRUE(back == want);
}

TEST_F(OverlayTest, AHostFileWithTwoNamesGivesItsSpaceBackWithTheLastOne) {
  fs::create_hard_link(host_.HostPath("D:\\NEW\\old.dat"), host_.HostPath("D:\\NEW\\sub\\link"));
  before_ = Fingerprint::Of({host_.root()});
  host_.platform().SetDriveFree('D', 0, Unit());
  EXPECT_EQ(0, overlay_.Remove("D:\\NEW\\old.dat").error());
  EXPECT_EQ(0u, DriveFreeBytes(overlay_, 4));
  EXPECT_EQ(0, overlay_.Remove("D:\\NEW\\sub\\link").error());
  EXPECT_GE(DriveFreeBytes(overlay_, 4), 3000u);
}

// A create at a name that holds a link or a file with other names removes
// the name and makes a new file, as the host does: the file the name led
// to keeps its space, and the removal says what the name was.
TEST_F(OverlayTest, ANameThatLeadsElsewhereIsReplacedAndKeepsWhatItLedTo) {
  fs::create_hard_link(host_.HostPath("D:\\NEW\\old.dat"), host_.HostPath("D:\\NEW\\second"));
  fs::create_symlink(host_.HostPath("D:\\NEW\\old.dat"), host_.HostPath("D:\\NEW\\link"));
  before_ = Fingerprint::Of({host_.root()});
  host_.platform().SetDriveFree('D', 0, Unit());
  ASSERT_NE(nullptr, overlay_.Open("D:\\NEW\\second", OpenMode::kCreate).value);
  ASSERT_NE(nullptr, overlay_.Open("D:\\NEW\\link", OpenMode::kCreate).value);
  // The file of two names still holds its space under its other name.
  EXPECT_EQ(0u, DriveFreeBytes(overlay_, 4));
  ASSERT_EQ(2u, overlay_.removals().size());
  EXPECT_EQ(2u, overlay_.removals()[0].links);
  EXPECT_TRUE(overlay_.removals()[0].replaced);
  EXPECT_EQ(host_.HostPath("D:\\NEW\\old.dat"), overlay_.removals()[1].link_target);
  std::unique_ptr<File> old_file = overlay_.Open("D:\\NEW\\old.dat", OpenMode::kRead).value;
  ASSERT_NE(nullptr, old_file);
  EXPECT_EQ(3000, old_file->Size());
}

// The overlay's own refusals come with their results, with the path and
// the host path they stand for; an operation it answers well tells none,
// and one the host answers tells the host's.
TEST_F(OverlayTest, ItsOwnRefusalsComeWithTheirResults) {
  host_.platform().SetDriveFree('D', 0, Unit());
  HostResult<std::unique_ptr<File>> opened = overlay_.Open("D:\\NEW\\new.dat", OpenMode::kCreate);
  std::unique_ptr<File>& f = opened.value;
  ASSERT_NE(nullptr, f);
  EXPECT_FALSE(opened.status.failure().has_value());
  const HostStatus allocated = f->Allocate(10 * Unit());
  EXPECT_EQ(ENOSPC, allocated.error());
  const std::optional<HostFailure>& got = allocated.failure();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ("D:\\NEW\\new.dat", got->path);
  EXPECT_EQ(host_.HostPath("D:\\NEW\\new.dat"), got->host_path);
  EXPECT_EQ(ENOSPC, got->error);
  const HostResult<int64_t> written = f->WriteAt(0, "x", 1);
  EXPECT_EQ(-1, written.value);
  ASSERT_TRUE(written.status.failure().has_value());
  EXPECT_EQ(ENOSPC, written.status.failure()->error);

  const HostStatus made = overlay_.MakeDirectory("D:\\NEW\\dir");
  EXPECT_EQ(EROFS, made.error());
  EXPECT_EQ(EROFS, made.failure()->error);
  const HostStatus removed = overlay_.Remove("D:\\NEW\\old.dat");
  EXPECT_TRUE(removed.ok());
  EXPECT_FALSE(removed.failure().has_value());
  const HostStatus again = overlay_.Remove("D:\\NEW\\old.dat");
  EXPECT_EQ(ENOENT, again.error());
  EXPECT_EQ(ENOENT, again.failure()->error);

  // A file of the host that cannot be opened: the host's own cause.
  const HostResult<std::unique_ptr<File>> missing =
      overlay_.Open("D:\\NEW\\sub\\missing", OpenMode::kRead);
  EXPECT_EQ(nullptr, missing.value);
  ASSERT_TRUE(missing.status.failure().has_value());
  EXPECT_EQ(host_.HostPath("D:\\NEW\\sub\\missing"), missing.status.failure()->host_path);
  EXPECT_EQ(ENOENT, missing.status.failure()->error);
}

// Bulk copies move no bytes: they check the source's length, stop where
// it ends, and take the space of what they would have copied.
TEST_F(OverlayTest, BulkCopiesStopWhereTheSourceEndsAndMoveNoBytes) {
  const uint64_t unit = Unit();
  const uint64_t src_len = OverlayPlatform::HELD_BYTES * 2 + 123;
  host_.WriteFile("D:\\OLD\\np1", std::vector<uint8_t>(src_len, 9));
  before_ = Fingerprint::Of({host_.root()});
  host_.platform().SetDriveFree('D', 100000 * unit, unit);
  std::unique_ptr<File> src = overlay_.Open("D:\\OLD\\np1", OpenMode::kRead).value;
  std::unique_ptr<File> dst = overlay_.Open("D:\\NEW\\np1", OpenMode::kCreate).value;
  ASSERT_NE(nullptr, src);
  ASSERT_NE(nullptr, dst);
  std::optional<File::CopyEnd> end = dst->CopyFrom(*src, 100, 0, src_len, src_len);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(src_len - 100, end->copied);
  EXPECT_EQ(File::CopyEnd::kSourceEnded, end->stop);
  EXPECT_EQ(static_cast<int64_t>(src_len - 100), dst->Size());
  end = dst->CopyFrom(*src, src_len, 0, 10, 10);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(0u, end->copied) << "nothing left to copy";
  EXPECT_EQ(File::CopyEnd::kSourceEnded, end->stop);
  const uint64_t units = (src_len - 100 + unit - 1) / unit;
  EXPECT_EQ(100000 * unit - units * unit, DriveFreeBytes(overlay_, 4));

  // A small file's copy keeps the bytes, so that they read back.
  host_.WriteText("D:\\OLD\\small", "abcdef");
  before_ = Fingerprint::Of({host_.root()});
  std::unique_ptr<File> s = overlay_.Open("D:\\OLD\\small", OpenMode::kRead).value;
  std::unique_ptr<File> t = overlay_.Open("D:\\NEW\\small", OpenMode::kCreate).value;
  end = t->CopyFrom(*s, 2, 0, 100, 100);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(4u, end->copied);
  char back[5] = {};
  EXPECT_EQ(4, t->ReadAt(0, back, 4).value);
  EXPECT_EQ(std::string("cdef"), back);
}

// A host file opened for update is read where it is; the first change
// turns it into a file of the overlay.
TEST_F(OverlayTest, AHostFileChangedInPlaceChangesInTheOverlayOnly) {
  std::unique_ptr<File> f = overlay_.Open("D:\\NEW\\sub\\kept", OpenMode::kReadWrite).value;
  ASSERT_NE(nullptr, f);
  char c = 0;
  EXPECT_EQ(1, f->ReadAt(0, &c, 1).value);
  EXPECT_EQ('k', c);
  EXPECT_EQ(2, f->WriteAt(1, "XY", 2).value);
  EXPECT_EQ(3, f->Size());
  std::unique_ptr<File> again = overlay_.Open("D:\\NEW\\sub\\kept", OpenMode::kRead).value;
  char text[4] = {};
  EXPECT_EQ(3, again->ReadAt(0, text, 3).value);
  EXPECT_EQ(std::string("kXY"), text);
  EXPECT_EQ(0, overlay_.Rename("D:\\NEW\\sub\\kept", "D:\\NEW\\moved").error());
  EXPECT_FALSE(overlay_.Exists("D:\\NEW\\sub\\kept"));
  EXPECT_TRUE(overlay_.Exists("D:\\NEW\\moved"));
  EXPECT_EQ(EROFS, overlay_.MakeDirectory("D:\\NEW\\new").error());
}

// As the source of a copy by the host, a host file opened for update is the
// host's file until it changes; from then on its bytes are the overlay's,
// which no host copy reaches, and the copy is refused, nothing done.
TEST_F(OverlayTest, AHostFileChangedInPlaceIsNoSourceOfAHostCopy) {
  std::unique_ptr<File> f = overlay_.Open("D:\\NEW\\sub\\kept", OpenMode::kReadWrite).value;
  std::unique_ptr<File> dst = host_.platform().Open("D:\\copy", OpenMode::kCreate).value;
  ASSERT_NE(nullptr, f);
  ASSERT_NE(nullptr, dst);
  const std::optional<File::CopyEnd> before = dst->CopyFrom(*f, 0, 0, 1, 1);
  if (!before) GTEST_SKIP() << "this kernel cannot copy between the test folder's files";
  EXPECT_EQ(1u, before->copied);
  EXPECT_EQ(2, f->WriteAt(1, "XY", 2).value);
  EXPECT_FALSE(dst->CopyFrom(*f, 0, 0, 3, 3).has_value());
  EXPECT_EQ(1, dst->Size());
  dst.reset();
  EXPECT_EQ(std::vector<uint8_t>{'k'}, host_.ReadFile("D:\\copy"));
  EXPECT_EQ(std::vector<uint8_t>{'k'}, host_.ReadFile("D:\\NEW\\sub\\kept"));
  before_ = Fingerprint::Of({host_.root()});  // the copy is the one change made on the host
}

// A host that lists entries this process may not remove (in a sticky
// directory of another user): they stay, as the host would keep them.
class NotRemovable final : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  std::optional<std::vector<DirEntry>> ListDirectory(std::string_view dir) override {
    std::optional<std::vector<DirEntry>> entries = PlatformWrapper::ListDirectory(dir);
    if (entries) {
      for (DirEntry& e : *entries) e.removable = e.name != "old.dat";
    }
    return entries;
  }
};

TEST_F(OverlayTest, FilesTheHostWouldNotLetGoStay) {
  NotRemovable host(&host_.platform());
  OverlayPlatform overlay(&host);
  EXPECT_EQ(EPERM, overlay.Remove("D:\\NEW\\old.dat").error());
  EXPECT_EQ(EPERM, overlay.Rename("D:\\NEW\\old.dat", "D:\\NEW\\moved").error());
  EXPECT_EQ(0, overlay.Rename("D:\\NEW\\Query0.BMS", "D:\\NEW\\q").error());
  EXPECT_EQ(EPERM, overlay.Rename("D:\\NEW\\q", "D:\\NEW\\old.dat").error());
  EXPECT_EQ(EPERM, overlay.RemoveFilesIn("D:\\NEW\\").error());
  EXPECT_EQ((std::vector<std::string>{"old.dat", "sub"}), Names(overlay, "D:\\NEW\\"));
  ASSERT_TRUE(overlay.removals().empty());
  // Writing it in place is another matter: its own permissions decide.
  std::unique_ptr<File> f = overlay.Open("D:\\NEW\\old.dat", OpenMode::kCreate).value;
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0, f->Size());
}

// Times are set in the overlay only: a host file keeps its own.
TEST_F(OverlayTest, ModificationTimesChangeInTheOverlayOnly) {
  const std::optional<int64_t> host_time = host_.platform().ModifiedTime("D:\\NEW\\old.dat");
  ASSERT_TRUE(host_time);
  EXPECT_EQ(host_time, overlay_.ModifiedTime("D:\\NEW\\old.dat"));
  EXPECT_EQ(0, overlay_.SetModifiedTime("D:\\NEW\\old.dat", 1234567890123456789).error());
  EXPECT_EQ(1234567890123456789, overlay_.ModifiedTime("D:\\NEW\\old.dat"));
  EXPECT_EQ(host_time, host_.platform().ModifiedTime("D:\\NEW\\old.dat"));
  // The file is the overlay's now, its bytes those of the host's.
  std::unique_ptr<File> f = overlay_.Open("D:\\NEW\\old.dat", OpenMode::kRead).value;
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(3000, f->Size());
  uint8_t b = 0;
  EXPECT_EQ(1, f->ReadAt(2999, &b, 1).value);
  EXPECT_EQ(7, b);
  EXPECT_EQ(ENOENT, overlay_.SetModifiedTime("D:\\NEW\\none", 1).error());
  EXPECT_FALSE(overlay_.ModifiedTime("D:\\NEW\\none"));
}

// On a filesystem that nothing else writes to, the overlay's free space
// after a series of changes is what the host shows after the same changes.
TEST(OverlayOnTmpfsTest, FreeSpaceIsWhatTheHostShowsAfterTheSameChanges) {
  TestHost host;
  TmpfsMount mount(host.root() + "/g", 8);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  host.SetEnv("BRISVANE_DRIVE_G", mount.dir());
  host.MakeDir("G:\\NEW");
  host.WriteFile("G:\\NEW\\old", std::vector<uint8_t>(70000, 1));
  host.WriteFile("G:\\NEW\\other", std::vector<uint8_t>(5, 1));
  host.WriteFile("G:\\src", std::vector<uint8_t>(300000, 2));

  const std::function<void(Platform&)> changes = [](Platform& p) {
    (void)p.RemoveFilesIn("G:\\NEW\\");
    std::unique_ptr<File> a = p.Open("G:\\NEW\\a", OpenMode::kCreate).value;
    a->WriteAt(0, "abc", 3);
    (void)a->Allocate(123457);
    uint8_t marker = 4;
    a->WriteAt(123456, &marker, 1);
    std::unique_ptr<File> src = p.Open("G:\\src", OpenMode::kRead).value;
    std::unique_ptr<File> b = p.Open("G:\\NEW\\b", OpenMode::kCreate).value;
    std::vector<uint8_t> buf(65536);
    for (uint64_t off = 0; off < 300000; off += buf.size()) {
      const int64_t n = src->ReadAt(off, buf.data(), buf.size()).value;
      b->WriteAt(off, buf.data(), static_cast<size_t>(n));
    }
    std::unique_ptr<File> c = p.Open("G:\\NEW\\c", OpenMode::kCreate).value;
    (void)c->Allocate(5000);
    c.reset();
    (void)p.Remove("G:\\NEW\\c");
  };
  const Fingerprint before = Fingerprint::Of({host.root()});
  OverlayPlatform overlay(&host.platform());
  changes(overlay);
  const uint64_t predicted = DriveFreeBytes(overlay, 7);
  EXPECT_TRUE(before == Fingerprint::Of({host.root()}));
  changes(host.platform());
  EXPECT_EQ(DriveFreeBytes(host.platform(), 7), predicted);
  EXPECT_EQ(Names(host.platform(), "G:\\NEW\\"), Names(overlay, "G:\\NEW\\"));
}

// Files count against the filesystem's free files as they do on the host:
// a new name takes one, a file emptied in place none, and a removed file
// gives its one back; the creation past the last fails with ENOSPC.
TEST(OverlayOnTmpfsTest, FreeFilesAreWhatTheHostShowsAfterTheSameChanges) {
  TestHost host;
  TmpfsMount mount(host.root() + "/g", 8, 8);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  host.SetEnv("BRISVANE_DRIVE_G", mount.dir());
  host.MakeDir("G:\\NEW");
  host.WriteText("G:\\NEW\\old", "o");
  host.WriteText("G:\\NEW\\other", "x");
  ASSERT_TRUE(host.platform().SpaceOf("G:\\NEW").value().free_files.has_value());

  // What each step came to: the creation made a file or was refused (and
  // why), and the files the filesystem can still make after it.
  const auto changes = [](Platform& p) {
    std::vector<std::string> seen;
    const auto create = [&p, &seen](const char* path) {
      const HostResult<std::unique_ptr<File>> opened = p.Open(path, OpenMode::kCreate);
      const bool made = opened.value != nullptr;
      const std::optional<HostFailure>& failure = opened.status.failure();
      seen.push_back(std::string(path) + (made ? " made" : " refused: ") +
                     (failure ? SystemErrorText(failure->error) : "") + ", free " +
                     std::to_string(p.SpaceOf("G:\\NEW").value().free_files.value_or(0)));
    };
    for (const char* name : {"G:\\NEW\\a", "G:\\NEW\\b", "G:\\NEW\\c", "G:\\NEW\\d", "G:\\NEW\\e"})
      create(name);
    create("G:\\NEW\\old");  // emptied in place: no file more
    (void)p.Remove("G:\\NEW\\other");
    create("G:\\NEW\\e");
    create("G:\\NEW\\f");
    (void)p.RemoveFilesIn("G:\\NEW\\");
    create("G:\\NEW\\g");
    return seen;
  };
  OverlayPlatform overlay(&host.platform());
  const std::vector<std::string> predicted = changes(overlay);
  EXPECT_EQ(changes(host.platform()), predicted);
}

}  // namespace
}  // namespace bv
