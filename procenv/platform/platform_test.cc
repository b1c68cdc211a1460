#include "procenv/platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "procenv/platform/dos_path.h"
#include "procenv/platform/posix_platform.h"
#include "procenv/platform/terminal_keys.h"
#include "procenv/procenv_test_support.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

// A temporary folder with one folder per drive: D and E mapped, G unset,
// H set but empty; paths without a drive are relative to cwd/.
class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    std::string tmpl = (fs::temp_directory_path() / "bvplatform.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    for (const char* d : {"d", "e", "cwd"}) fs::create_directories(root_ + "/" + d);
    env_ = {{"BRISVANE_DRIVE_D", root_ + "/d"},
            {"BRISVANE_DRIVE_E", root_ + "/e/"},  // a trailing slash is no extra component
            {"BRISVANE_DRIVE_F", "/"},
            {"BRISVANE_DRIVE_G", std::nullopt},
            {"BRISVANE_DRIVE_H", ""}};
    HostOptions options;
    options.base_dir = root_ + "/cwd";
    options.env = env_;
    host_ = MakeHostPlatform(options);
  }
  ~HostTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::optional<std::string> Map(std::string_view dos) const { return Map(dos, root_ + "/cwd"); }
  std::optional<std::string> Map(std::string_view dos, const std::string& base_dir) const {
    return MapDosPath(
        dos,
        [this](std::string_view n) -> std::optional<std::string> {
          auto it = env_.find(std::string(n));
          return it == env_.end() ? std::nullopt : it->second;
        },
        base_dir);
  }
  void Touch(const std::string& rel, const std::string& content = "") {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  std::string Slurp(const std::string& rel) const {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> Entries(const std::string& rel) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ + "/" + rel))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<Platform> host_;
};

TEST_F(HostTest, DosPathsMapOntoTheDriveDirectories) {
  struct Case {
    const char* dos;
    std::optional<std::string> host;  // relative to root_, none for no drive
  };
  const std::string none = "\x01";
  const std::vector<Case> cases = {
      {"D:\\DATA\\np0", "/d/DATA/np0"},
      {"d:\\DATA\\np0", "/d/DATA/np0"},
      {"D:/DATA/np0", "/d/DATA/np0"},
      {"D:\\DATA/np0", "/d/DATA/np0"},
      {"D:\\\\DATA\\\\np0", "/d/DATA/np0"},
      {"D:\\DATA\\.\\np0", "/d/DATA/np0"},
      {"D:\\", "/d"},
      {"D:", "/d"},
      {"E:\\x", "/e/x"},
      {"e:\\x", "/e/x"},
      {"D:\\DATA\\..\\np0", "/d/np0"},
      {"D:\\..\\..\\np0", "/d/np0"},
      {"D:\\DATA\\..\\..\\..\\etc", "/d/etc"},
      {"config.np", "/cwd/config.np"},
      {"sub\\data.dir", "/cwd/sub/data.dir"},
      {"sub/data.dir", "/cwd/sub/data.dir"},
      {".\\config.np", "/cwd/config.np"},
      {"G:\\DATA", std::nullopt},  // variable not set
      {"g:\\DATA", std::nullopt},
      {"H:\\DATA", std::nullopt},  // set but empty
      {"Q:\\DATA", std::nullopt},  // never mentioned (assumed unset in the test's environment)
      {"\\DATA\\np0", std::nullopt},
      {"/DATA/np0", std::nullopt},
  };
  for (const Case& c : cases) {
    if (std::string_view(c.dos).substr(0, 2) == "Q:" && std::getenv("BRISVANE_DRIVE_Q")) continue;
    std::optional<std::string> got = Map(c.dos);
    if (!c.host) {
      EXPECT_EQ(got, std::nullopt) << c.dos;
    } else {
      EXPECT_EQ(got, root_ + *c.host) << c.dos;
    }
  }
  // A drive that is the host's root directory.
  EXPECT_EQ(Map("F:\\tmp"), "/tmp");
  EXPECT_EQ(Map("F:\\"), "/");
}

TEST_F(HostTest, RelativePathsClimbAboveTheCurrentDirectoryUpToADrivesRoot) {
  Touch("Beside/x", "beside");
  Touch("d/x", "root of D");
  Touch("d/SRV/x", "in D:\\SRV");
  fs::create_directories(root_ + "/d/SRV/SUB");
  struct Case {
    const char* base;  // the current directory, below root_
    const char* dos;
    const char* host;  // the file reached, below root_
  };
  const std::vector<Case> cases = {
      {"/cwd", "..\\Beside\\x", "/Beside/x"},
      {"/cwd", "..\\beside\\X", "/Beside/x"},  // names found whatever their case
      {"/cwd", "../Beside/x", "/Beside/x"},
      {"/cwd", ".\\..\\Beside\\x", "/Beside/x"},
      {"/cwd", "sub\\..\\..\\Beside\\x", "/Beside/x"},
      {"/d/SRV/SUB", "..\\x", "/d/SRV/x"},
      {"/d/SRV/SUB", "..\\..\\x", "/d/x"},
      {"/d/SRV/SUB", "..\\..\\..\\..\\x", "/d/x"},  // never above the root of D
      {"/d/SRV", "..\\x", "/d/x"},
      {"/d", "..\\x", "/d/x"},  // at the root of a drive ".." stays there
      {"/d", "..\\..\\SRV\\x", "/d/SRV/x"},
      {"/cwd", "D:\\..\\x", "/d/x"},
      {"/cwd", "D:\\SRV\\..\\..\\x", "/d/x"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = Map(c.dos, root_ + c.base);
    ASSERT_TRUE(got.has_value()) << c.base << " " << c.dos;
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(*got, root_ + c.host, ec)) << c.base << " " << c.dos << " " << *got;
    HostOptions options;
    options.base_dir = root_ + c.base;
    options.env = env_;
    EXPECT_TRUE(MakeHostPlatform(options)->Exists(c.dos)) << c.base << " " << c.dos;
  }
}

TEST_F(HostTest, ExistingNamesAreFoundWhateverTheirCase) {
  Touch("d/Data/Query0.BMS", "q");
  fs::create_directories(root_ + "/d/BOTH");
  fs::create_directories(root_ + "/d/Both");
  struct Case {
    const char* dos;
    const char* host;
  };
  for (const Case& c : {Case{"D:\\DATA\\query0.bms", "/d/Data/Query0.BMS"},
                        Case{"d:\\data\\QUERY0.bms", "/d/Data/Query0.BMS"},
                        Case{"D:\\Data\\Query0.BMS", "/d/Data/Query0.BMS"},
                        Case{"D:\\data\\new.dat", "/d/Data/new.dat"},  // new name as written
                        Case{"D:\\BOTH\\x", "/d/BOTH/x"},              // an exact match wins
                        Case{"D:\\Both\\x", "/d/Both/x"}}) {
    EXPECT_EQ(Map(c.dos), root_ + c.host) << c.dos;
  }
  EXPECT_TRUE(host_->Exists("D:\\DATA\\QUERY0.BMS"));
  EXPECT_FALSE(host_->Exists("D:\\DATA\\QUERY1.BMS"));
  EXPECT_FALSE(host_->Exists("G:\\DATA"));
}

TEST_F(HostTest, CreatingAnExistingNameInAnotherCaseTruncatesThatFile) {
  Touch("d/SRV/Query0.BMS", "old contents");
  std::unique_ptr<File> f = host_->Open("D:\\srv\\query0.bms", OpenMode::kCreate).value;
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->WriteAt(0, "new", 3).value, 3);
  f.reset();
  EXPECT_EQ(Entries("d/SRV"), std::vector<std::string>{"Query0.BMS"});
  EXPECT_EQ(Slurp("d/SRV/Query0.BMS"), "new");
}

TEST(DriveLetterTest, DriveLetterOfADosPath) {
  EXPECT_EQ(DriveLetterOf("d:\\x"), 'D');
  EXPECT_EQ(DriveLetterOf("Z:"), 'Z');
  EXPECT_EQ(DriveLetterOf("1:\\x"), 0);
  EXPECT_EQ(DriveLetterOf("D"), 0);
  EXPECT_EQ(DriveLetterOf("\\x"), 0);
  EXPECT_EQ(DriveLetterOf(""), 0);
}

TEST_F(HostTest, TransfersHappenAtTheirOffsetAndAreShortOnlyAtTheEnd) {
  std::unique_ptr<File> f = host_->Open("D:\\f.bin", OpenMode::kCreate).value;
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->WriteAt(0, "abcdef", 6).value, 6);
  ASSERT_EQ(f->WriteAt(10, "XY", 2).value, 2);
  EXPECT_EQ(f->Size(), 12);
  f.reset();
  EXPECT_EQ(Slurp("d/f.bin"), std::string("abcdef\0\0\0\0XY", 12));

  f = host_->Open("d:\\F.BIN", OpenMode::kRead).value;
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  EXPECT_EQ(f->ReadAt(2, buf, 3).value, 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(f->ReadAt(8, buf, 10).value, 4);  // short: the file ends
  EXPECT_EQ(std::string(buf, 4), std::string("\0\0XY", 4));
  EXPECT_EQ(f->ReadAt(12, buf, 4).value, 0);
  EXPECT_EQ(f->ReadAt(1000, buf, 4).value, 0);
  EXPECT_EQ(f->WriteAt(0, "z", 1).value, -1);  // opened for reading
}

TEST_F(HostTest, OpenFailsWhereThereIsNoFileToOpen) {
  fs::create_directories(root_ + "/d/DIR");
  EXPECT_EQ(host_->Open("D:\\missing", OpenMode::kRead).value, nullptr);
  EXPECT_EQ(host_->Open("D:\\missing", OpenMode::kReadWrite).value, nullptr);
  EXPECT_EQ(host_->Open("D:\\DIR", OpenMode::kRead).value, nullptr);
  EXPECT_EQ(host_->Open("D:\\nodir\\f", OpenMode::kCreate).value, nullptr);
  EXPECT_EQ(host_->Open("G:\\f", OpenMode::kCreate).value, nullptr);
  EXPECT_EQ(host_->Open("\\f", OpenMode::kCreate).value, nullptr);
}

// Each operation on a path that the host refuses returns its failure, with
// the path, the host path and the error; one that succeeds returns none.
TEST_F(HostTest, ARefusedOperationReturnsItsFailure) {
  Touch("d/file", "x");
  fs::create_directories(root_ + "/d/DIR");
  ASSERT_EQ(::mkfifo((root_ + "/d/fifo").c_str(), 0644), 0);
  // Another run's exclusive lock, as a descriptor of its own holds it.
  fs::create_directories(root_ + "/d/LOCKED");
  const int other = ::open((root_ + "/d/LOCKED").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::unique_ptr<DirectoryHold> held_elsewhere;
  struct Case {
    const char* label;
    std::function<HostStatus(Platform&)> op;
    std::optional<HostFailure> failure;  // none: the operation succeeds
  };
  const auto open = [](const char* path, OpenMode mode) {
    return [path, mode](Platform& h) { return h.Open(path, mode).status; };
  };
  const std::string d = root_ + "/d";
  const std::vector<Case> cases = {
      {"open of a missing file", open("D:\\missing", OpenMode::kRead),
       HostFailure{"D:\\missing", d + "/missing", ENOENT, {}}},
      {"create in a missing directory", open("D:\\nodir\\f", OpenMode::kCreate),
       HostFailure{"D:\\nodir\\f", d + "/nodir/f", ENOENT, {}}},
      {"open of a directory", open("D:\\DIR", OpenMode::kRead),
       HostFailure{"D:\\DIR", d + "/DIR", EISDIR, {}}},
      {"open on an unmapped drive", open("G:\\f", OpenMode::kCreate),
       HostFailure{"G:\\f", "", ENOENT, {}}},
      {"open that succeeds", open("D:\\FILE", OpenMode::kRead), std::nullopt},
      {"removal of a missing file", [](Platform& h) { return h.Remove("D:\\missing"); },
       HostFailure{"D:\\missing", d + "/missing", ENOENT, {}}},
      {"clearing of a missing directory", [](Platform& h) { return h.RemoveFilesIn("D:\\NONE\\"); },
       HostFailure{"D:\\NONE\\", d + "/NONE", ENOENT, {}}},
      {"clearing that succeeds", [](Platform& h) { return h.RemoveFilesIn("D:\\DIR\\"); },
       std::nullopt},
      {"flush of a missing file", [](Platform& h) { return h.SyncPath("D:\\missing"); },
       HostFailure{"D:\\missing", d + "/missing", ENOENT, {}}},
      {"flush that succeeds", [](Platform& h) { return h.SyncPath("D:\\file"); }, std::nullopt},
      {"directory below a file", [](Platform& h) { return h.MakeDirectory("D:\\file\\sub"); },
       HostFailure{"D:\\file\\sub", d + "/file/sub", ENOTDIR, {}}},
      {"renaming of a missing file", [](Platform& h) { return h.Rename("D:\\missing", "D:\\x"); },
       HostFailure{"D:\\missing", d + "/missing", ENOENT, {}}},
      {"open of a FIFO", open("D:\\fifo", OpenMode::kRead),
       HostFailure{"D:\\fifo", d + "/fifo", EINVAL, NOT_REGULAR_REASON}},
      {"update of a FIFO", open("D:\\fifo", OpenMode::kReadWrite),
       HostFailure{"D:\\fifo", d + "/fifo", EINVAL, NOT_REGULAR_REASON}},
      {"hold of a directory another process holds",
       [&held_elsewhere](Platform& h) {
         bool in_use = false;
         HostResult<std::unique_ptr<DirectoryHold>> held =
             h.HoldDirectory("D:\\LOCKED", DirectoryLock::kShared, &in_use);
         held_elsewhere = std::move(held.value);
         return held.status;
       },
       HostFailure{"D:\\LOCKED", d + "/LOCKED", EWOULDBLOCK, DIRECTORY_IN_USE_REASON}},
  };
  for (const Case& c : cases) {
    const HostStatus status = c.op(*host_);
    const std::optional<HostFailure>& got = status.failure();
    ASSERT_EQ(got.has_value(), c.failure.has_value()) << c.label;
    EXPECT_EQ(status.ok(), !c.failure.has_value()) << c.label;
    if (!got) continue;
    EXPECT_EQ(status.error(), got->error) << c.label;
    EXPECT_EQ(got->path, c.failure->path) << c.label;
    EXPECT_EQ(got->host_path, c.failure->host_path) << c.label;
    EXPECT_EQ(got->error, c.failure->error) << c.label << ": " << SystemErrorText(got->error);
    EXPECT_EQ(got->reason, c.failure->reason) << c.label;
  }
  EXPECT_EQ(held_elsewhere, nullptr);
  ::close(other);
}

TEST_F(HostTest, TransfersOfAnOpenFileReturnTheirOutcome) {
  std::unique_ptr<File> f = host_->Open("D:\\w", OpenMode::kCreate).value;
  ASSERT_NE(f, nullptr);
  char buf[4] = {};
  const HostResult<int64_t> read = f->ReadAt(0, buf, sizeof buf);  // created write-only
  EXPECT_EQ(read.value, -1);
  const std::optional<HostFailure>& got = read.status.failure();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, "D:\\w");
  EXPECT_EQ(got->host_path, root_ + "/d/w");
  EXPECT_EQ(got->error, EBADF);
  const HostResult<int64_t> written = f->WriteAt(0, "abcd", 4);
  EXPECT_EQ(written.value, 4);
  EXPECT_TRUE(written.status.ok());
  EXPECT_FALSE(written.status.failure().has_value());
  // Larger than any file can be.
  const HostStatus allocated = f->Allocate(uint64_t{1} << 62);
  ASSERT_FALSE(allocated.ok());
  ASSERT_TRUE(allocated.failure().has_value());
  EXPECT_EQ(allocated.failure()->error, allocated.error());
  EXPECT_EQ(allocated.failure()->path, "D:\\w");
  const HostStatus synced = f->Sync();
  EXPECT_TRUE(synced.ok());
  EXPECT_FALSE(synced.failure().has_value());
}
// Files are read on several threads at once (bvdb verify): each call
// returns the failure it made, whatever the other threads do between.
TEST_F(HostTest, EachCallReturnsItsOwnFailureOnEveryThread) {
  std::unique_ptr<File> f = host_->Open("D:\\t", OpenMode::kCreate).value;
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->WriteAt(0, "abcd", 4).value, 4);
  f = host_->Open("D:\\t", OpenMode::kRead).value;
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads fail to open a file of their own, even ones read the
      // file: the failure each is told is the one its call made.
      const std::string missing = "D:\\missing" + std::to_string(t);
      char buf[4];
      for (int i = 0; i < kRounds && wrong[t].empty(); ++i) {
        if (t % 2 == 1) {
          const HostResult<std::unique_ptr<File>> opened = host_->Open(missing, OpenMode::kRead);
          if (opened.value != nullptr) wrong[t] = "opened " + missing;
          const std::optional<HostFailure>& got = opened.status.failure();
          if (!got || got->path != missing || got->error != ENOENT)
            wrong[t] = "told " + (got ? got->path : std::string("nothing"));
        } else {
          const HostResult<int64_t> read = f->ReadAt(0, buf, sizeof buf);
          if (read.value != 4) wrong[t] = "short read";
          if (read.status.failure()) wrong[t] = "told " + read.status.failure()->path;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

// What an in-kernel copy wrote over zeros is taken back: below the length
// the bytes read zeros again and their whole blocks are given back; past
// it the file is cut.
TEST_F(HostTest, UnwriteTakesBytesBackToZerosAndTheFileToItsLength) {
  std::unique_ptr<File> f = host_->Open("D:\\u", OpenMode::kCreate).value;
  ASSERT_NE(f, nullptr);
  const std::string head(100, 'h'), middle(5 * 4096, 'm'), tail(3000, 't');
  ASSERT_EQ(f->WriteAt(0, head.data(), head.size()).value, 100);
  ASSERT_EQ(f->WriteAt(8000, middle.data(), middle.size()).value, 5 * 4096);
  ASSERT_EQ(f->WriteAt(40000, tail.data(), tail.size()).value, 3000);
  ASSERT_TRUE(f->Sync().ok());
  struct stat before;
  ASSERT_EQ(::stat((root_ + "/d/u").c_str(), &before), 0);

  EXPECT_TRUE(f->Unwrite(8000, middle.size(), 43000).ok());
  EXPECT_TRUE(f->Unwrite(41000, 2000, 41000).ok());
  EXPECT_EQ(f->Size(), 41000);
  f.reset();

  std::string want(41000, '\0');
  want.replace(0, head.size(), head);
  want.replace(40000, 1000, tail.substr(0, 1000));
  EXPECT_TRUE(Slurp("d/u") == want);
  struct stat after;
  ASSERT_EQ(::stat((root_ + "/d/u").c_str(), &after), 0);
  EXPECT_LT(after.st_blocks, before.st_blocks) << "the blocks of the bytes taken back stay held";
}

// A layer over a host file that answers one half of a copy itself (the
// destination's, CopyFrom, or the source's, CopyInto) instead of passing it on.
class CopyAnsweringLayer final : public FileWrapper {
 public:
  enum Side { kNeither, kDestination, kSource };
  CopyAnsweringLayer(std::unique_ptr<File> file, Side side, std::optional<CopyEnd> answer)
      : FileWrapper(std::move(file)), side_(side), answer_(answer) {}
  std::optional<CopyEnd> CopyFrom(File& src, uint64_t src_off, uint64_t dst_off, size_t n,
                                  size_t chunk) override {
    if (side_ == kDestination) return answer_;
    return FileWrapper::CopyFrom(src, src_off, dst_off, n, chunk);
  }
  std::optional<CopyEnd> CopyInto(CopyDestination& dst, uint64_t src_off, uint64_t dst_off,
                                  size_t n) override {
    if (side_ == kSource) return answer_;
    return FileWrapper::CopyInto(dst, src_off, dst_off, n);
  }

 private:
  Side side_;
  std::optional<CopyEnd> answer_;
};

// Every layer of both files sees a copy: one that answers its half ends the
// copy with its answer, and the host copies nothing; layers that pass it on
// leave it to the host files beneath them.
TEST_F(HostTest, ACopyPassesTheLayersOfBothFiles) {
  using End = File::CopyEnd;
  struct Case {
    const char* label;
    CopyAnsweringLayer::Side src_side, dst_side;
    std::optional<End> answer;
  };
  const std::string bytes(5000, 'c');
  Touch("d/src", bytes);
  {
    std::unique_ptr<File> src = host_->Open("D:\\src", OpenMode::kRead).value;
    std::unique_ptr<File> dst = host_->Open("E:\\probe", OpenMode::kCreate).value;
    if (!dst->CopyFrom(*src, 0, 0, 1, 1))
      GTEST_SKIP() << "this kernel cannot copy between the test folder's files";
  }
  using L = CopyAnsweringLayer;
  for (const Case& c : {
           Case{"layers that pass it on", L::kNeither, L::kNeither, std::nullopt},
           Case{"the source's layer refuses", L::kSource, L::kNeither, std::nullopt},
           Case{"the source's layer ends it", L::kSource, L::kNeither,
                End{0, End::kReadFailed, {}}},
           Case{"the destination's layer refuses", L::kNeither, L::kDestination, std::nullopt},
       }) {
    SCOPED_TRACE(c.label);
    auto src =
        std::make_unique<L>(host_->Open("D:\\src", OpenMode::kRead).value, c.src_side, c.answer);
    auto dst =
        std::make_unique<L>(host_->Open("E:\\dst", OpenMode::kCreate).value, c.dst_side, c.answer);
    const std::optional<End> end = dst->CopyFrom(*src, 10, 3, 4000, 4000);
    const bool answered = c.src_side != L::kNeither || c.dst_side != L::kNeither;
    if (answered) {
      EXPECT_EQ(end.has_value(), c.answer.has_value());
      if (end) {
        EXPECT_EQ(end->stop, c.answer->stop);
      }
      EXPECT_EQ(dst->Size(), 0) << "the host copied past a layer that answered";
    } else {
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->copied, 4000u);
      EXPECT_EQ(end->stop, End::kDone);
      EXPECT_EQ(dst->Size(), 4003);
    }
  }
}

// A relative host path is told as an absolute one.
TEST(HostFailureTest, ARelativePathIsToldFromTheCurrentDirectory) {
  std::unique_ptr<Platform> host = MakeHostPlatform();
  const std::string name = "bv-missing-" + std::to_string(::getpid()) + ".x";
  const HostResult<std::unique_ptr<File>> opened = host->Open(name, OpenMode::kRead);
  EXPECT_EQ(opened.value, nullptr);
  const std::optional<HostFailure>& got = opened.status.failure();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, name);
  EXPECT_EQ(got->host_path, fs::current_path().string() + "/" + name);
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
}

// Started with standard output or standard error closed, the program
// never writes its output into a file it opened.
TEST_F(HostTest, AClosedStandardStreamNeverTakesAFilesOutput) {
  for (int closed : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(closed);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(closed);
      HostOptions options;
      options.base_dir = root_ + "/cwd";
      options.env = env_;
      std::unique_ptr<Platform> host = MakeHostPlatform(options);
      std::unique_ptr<File> f = host->Open("D:\\data", OpenMode::kCreate).value;
      if (f == nullptr || f->WriteAt(0, "data", 4).value != 4) ::_exit(1);
      host->WriteOut("a line of output\n");
      host->WriteErr("a line of error\n");
      f.reset();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Slurp("d/data"), "data");
  }
}

// A file written and then put out of the page cache, as an old database is
// on the day of a migration, and a view of which of its pages are cached.
class ColdFile {
 public:
  static constexpr size_t MIB = size_t{1} << 20;

  ColdFile(const std::string& path, size_t len) : len_(len) {
    {
      std::vector<char> bytes(MIB, 'o');
      std::ofstream out(path, std::ios::binary);
      for (size_t i = 0; i < len / MIB; ++i)
        out.write(bytes.data(), static_cast<long>(bytes.size()));
    }
    fd_ = ::open(path.c_str(), O_RDONLY);
    if (fd_ < 0 || ::fdatasync(fd_) != 0 || ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED) != 0)
      throw std::runtime_error("cannot put " + path + " out of the cache");
    map_ = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    resident_.resize(len / PAGE);
  }
  ~ColdFile() {
    ::munmap(map_, len_);
    ::close(fd_);
  }
  ColdFile(const ColdFile&) = delete;
  ColdFile& operator=(const ColdFile&) = delete;

  // True when the host keeps the file's pages in its cache all the same.
  bool Kept() { return InCache(0, len_) > 0; }

  // The pages of [from, to) in the cache, and all of them.
  size_t InCache(size_t from, size_t to) {
    EXPECT_EQ(::mincore(map_, len_, resident_.data()), 0);
    return static_cast<size_t>(std::count_if(resident_.begin() + static_cast<long>(from / PAGE),
                                             resident_.begin() + static_cast<long>(to / PAGE),
                                             [](unsigned char c) { return (c & 1) != 0; }));
  }
  static size_t Pages(size_t from, size_t to) { return (to - from) / PAGE; }

  // Puts [from, to) out of the cache again.
  void Drop(size_t from, size_t to) {
    EXPECT_EQ(::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                              POSIX_FADV_DONTNEED),
              0);
  }

  // Waits (up to ten seconds) for the worker to have [from, to) cached.
  void AwaitCached(size_t from, size_t to) {
    for (int i = 0; i < 200 && InCache(from, to) < Pages(from, to); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  static inline const size_t PAGE = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t len_;
  int fd_ = -1;
  void* map_ = nullptr;
  std::vector<unsigned char> resident_;
};

// The source of an in-kernel copy is read ahead off the caller's thread,
// up to a window past the copy and no further, so that a file copied in
// part is not read whole.
TEST_F(HostTest, TheSourceOfACopyIsReadAheadWithinAWindow) {
  constexpr size_t MIB = ColdFile::MIB;
  constexpr size_t len = 100 * MIB;
  ColdFile old(root_ + "/d/old", len);
  if (old.Kept()) GTEST_SKIP() << "this host keeps the file's pages in its cache";

  std::unique_ptr<File> src = host_->Open("D:\\old", OpenMode::kRead).value;
  std::unique_ptr<File> dst = host_->Open("D:\\new", OpenMode::kCreate).value;
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  const std::optional<File::CopyEnd> end = dst->CopyFrom(*src, 0, 0, MIB, MIB);
  if (!end) GTEST_SKIP() << "this kernel cannot copy between the test folder's files";
  ASSERT_EQ(end->copied, MIB);
  // 64 MiB past the end of the copy: from 20 MiB to 60 MiB it is read ahead.
  old.AwaitCached(20 * MIB, 60 * MIB);
  EXPECT_EQ(old.InCache(20 * MIB, 60 * MIB), ColdFile::Pages(20 * MIB, 60 * MIB));
  EXPECT_EQ(old.InCache(80 * MIB, len), 0u) << "read ahead beyond its window";
}

// A plan of reads is read ahead in its order where it names, and no more
// than a window ahead of where the run reads; each read of the run moves
// the window on.
TEST_F(HostTest, APlanOfReadsIsReadAheadWhereItNamesWithinAWindow) {
  constexpr size_t MIB = ColdFile::MIB;
  constexpr size_t len = 100 * MIB;
  ColdFile old(root_ + "/d/old", len);
  if (old.Kept()) GTEST_SKIP() << "this host keeps the file's pages in its cache";

  // 30 MiB, a gap of 10 never named, then 60 MiB: with a window of 64 MiB,
  // the second range is read ahead as far as 74 MiB at first.
  host_->WillRead({{"D:\\old", 0, 30 * MIB}, {"D:\\old", 40 * MIB, 60 * MIB}});
  old.AwaitCached(0, 30 * MIB);
  old.AwaitCached(40 * MIB, 74 * MIB);
  EXPECT_EQ(old.InCache(0, 30 * MIB), ColdFile::Pages(0, 30 * MIB));
  EXPECT_EQ(old.InCache(40 * MIB, 74 * MIB), ColdFile::Pages(40 * MIB, 74 * MIB));
  EXPECT_EQ(old.InCache(76 * MIB, len), 0u) << "read ahead beyond its window";

  // The run reads the second range: the rest of it comes.
  std::unique_ptr<File> src = host_->Open("D:\\old", OpenMode::kRead).value;
  ASSERT_NE(src, nullptr);
  char byte = 0;
  ASSERT_EQ(src->ReadAt(40 * MIB, &byte, 1).value, 1);
  old.AwaitCached(40 * MIB, len);
  EXPECT_EQ(old.InCache(40 * MIB, len), ColdFile::Pages(40 * MIB, len));
  EXPECT_EQ(old.InCache(30 * MIB, 40 * MIB), 0u) << "read where the plan names nothing";
  host_->WillRead({});
}

// A plan renewed with more ranges (those known later) does not ask again
// for what the plan before it asked for; once the reading ahead has ended,
// a new plan asks for everything it names.
TEST_F(HostTest, ARenewedPlanDoesNotAskAgainForWhatWasAsked) {
  constexpr size_t MIB = ColdFile::MIB;
  constexpr size_t len = 32 * MIB;
  ColdFile old(root_ + "/d/old", len);
  if (old.Kept()) GTEST_SKIP() << "this host keeps the file's pages in its cache";

  host_->WillRead({{"D:\\old", 0, 8 * MIB}});
  old.AwaitCached(0, 8 * MIB);
  ASSERT_EQ(old.InCache(0, 8 * MIB), ColdFile::Pages(0, 8 * MIB));
  // Dropped, so that asking again would show.
  old.Drop(0, 8 * MIB);
  ASSERT_EQ(old.InCache(0, 8 * MIB), 0u);
  host_->WillRead({{"D:\\old", 0, 8 * MIB}, {"D:\\old", 20 * MIB, 8 * MIB}});
  old.AwaitCached(20 * MIB, 28 * MIB);
  EXPECT_EQ(old.InCache(20 * MIB, 28 * MIB), ColdFile::Pages(20 * MIB, 28 * MIB));
  EXPECT_EQ(old.InCache(0, 8 * MIB), 0u) << "asked for again by the renewed plan";

  host_->WillRead({});
  host_->WillRead({{"D:\\old", 0, 8 * MIB}});
  old.AwaitCached(0, 8 * MIB);
  EXPECT_EQ(old.InCache(0, 8 * MIB), ColdFile::Pages(0, 8 * MIB)) << "a plan after the end";
  host_->WillRead({});
}

// What cannot be read ahead is left out without a word, and a FIFO is
// never waited for.
TEST_F(HostTest, APlanOfReadsThatCannotBeReadAheadIsLeftOut) {
  ASSERT_EQ(::mkfifo((root_ + "/d/fifo").c_str(), 0600), 0);
  Touch("d/dir/file", "x");
  host_->WillRead({{"D:\\fifo", 0, 4096},
                   {"D:\\gone", 0, 4096},
                   {"D:\\dir", 0, 4096},
                   {"G:\\unmapped", 0, 4096}});
  host_->WillRead({});
}

// The reading ahead holds a descriptor of each file it reads ahead, but
// never one from the upper half of the process's limit: the run's own
// opens find as many free as they would without it.
TEST_F(HostTest, APlanOfReadsTakesNoDescriptorTheRunMayNeed) {
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  for (const char* name : {"a", "b", "c"}) Touch(std::string("d/") + name, "abc");
  const std::vector<ReadRange> plan = {{"D:\\a", 0, 3}, {"D:\\b", 0, 3}, {"D:\\c", 0, 3}};
  const auto before = open_descriptors();

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(2 * lowest_free);  // every new one in its upper half
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  host_->WillRead(plan);
  const auto held_when_tight = open_descriptors();
  host_->WillRead({});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(held_when_tight, before);

  host_->WillRead(plan);
  EXPECT_EQ(open_descriptors(), before + 3) << "one descriptor for each file";
  host_->WillRead({});
  for (int i = 0; i < 200 && open_descriptors() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open_descriptors(), before) << "descriptors of a plan taken back are closed";
}

TEST_F(HostTest, AllocateMakesAFileThatIsNotSparse) {
  constexpr uint64_t len = 3 * 1024 * 1024 + 17;
  std::unique_ptr<File> f = host_->Open("D:\\big", OpenMode::kCreate).value;
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->Allocate(len).error(), 0);
  EXPECT_EQ(f->Size(), static_cast<int64_t>(len));
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/d/big").c_str(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, len);
  char buf[8];
  EXPECT_EQ(f->ReadAt(len - 8, buf, 8).value, -1);  // created write-only
  f.reset();
  EXPECT_EQ(Slurp("d/big"), std::string(len, '\0'));
}

// Blocks allocated to a new file ahead of its writes: a file finished by
// Allocate and the write of its last byte holds its length whole and
// nothing past it; one closed short of its length, before Allocate or
// after, gives back what lies past it; one whose blocks were taken from it
// (as a clone of a hole would) is given them by Allocate as before; one
// whose length would pass the file size limit is refused as setting that
// length is; and one that cannot have them is left as it was.
TEST_F(HostTest, BlocksAllocatedAheadAreTheFilesOwnAndNoneStaysPastItsEnd) {
  constexpr uint64_t len = 3 * 1024 * 1024 + 17;
  auto blocks_of = [&](const std::string& name) {
    struct stat st;
    EXPECT_EQ(::stat((root_ + "/d/" + name).c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_blocks) * 512;
  };
  auto block_end = [](uint64_t n) { return (n + 4095) / 4096 * 4096; };

  std::unique_ptr<File> done = host_->Open("D:\\done", OpenMode::kCreate).value;
  ASSERT_NE(done, nullptr);
  done->AllocateAhead(len);
  EXPECT_EQ(done->Size(), 0) << "the length is not changed";
  EXPECT_GE(blocks_of("done"), len);
  ASSERT_EQ(done->WriteAt(1 << 20, "abc", 3).value, 3);
  ASSERT_EQ(done->Allocate(len).error(), 0);
  EXPECT_EQ(done->Size(), (1 << 20) + 3) << "the length is left to the last byte's write";
  ASSERT_EQ(done->WriteAt(len - 1, "\x04", 1).value, 1);
  done.reset();
  EXPECT_GE(blocks_of("done"), len);
  EXPECT_LE(blocks_of("done"), block_end(len));
  std::string want(len - 1, '\0');
  want.replace(1 << 20, 3, "abc");
  EXPECT_EQ(Slurp("d/done"), want + "\x04");

  for (const bool allocated : {false, true}) {
    std::unique_ptr<File> stopped = host_->Open("D:\\stopped", OpenMode::kCreate).value;
    ASSERT_NE(stopped, nullptr);
    stopped->AllocateAhead(len);
    ASSERT_EQ(stopped->WriteAt(0, "abc", 3).value, 3);
    if (allocated) {
      ASSERT_EQ(stopped->Allocate(len).error(), 0);
    }
    stopped.reset();
    EXPECT_LE(blocks_of("stopped"), block_end(3))
        << (allocated ? "after" : "before") << " Allocate";
    EXPECT_EQ(Slurp("d/stopped"), "abc");
  }

  std::unique_ptr<File> limited = host_->Open("D:\\limited", OpenMode::kCreate).value;
  ASSERT_NE(limited, nullptr);
  limited->AllocateAhead(len);
  ASSERT_EQ(limited->WriteAt(0, "abc", 3).value, 3);
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit lower = was;
  lower.rlim_cur = len - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  const HostStatus too_long = limited->Allocate(len);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  EXPECT_EQ(too_long.error(), EFBIG);
  EXPECT_EQ(limited->Size(), 3);
  limited.reset();
  EXPECT_LE(blocks_of("limited"), block_end(3));

  std::unique_ptr<File> holed = host_->Open("D:\\holed", OpenMode::kCreate).value;
  ASSERT_NE(holed, nullptr);
  holed->AllocateAhead(len);
  ASSERT_EQ(holed->WriteAt(len - 2, "z", 1).value, 1);
  const int fd = ::open((root_ + "/d/holed").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool punched =
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 1 << 20, 1 << 20) == 0;
  ::close(fd);
  ASSERT_EQ(holed->Allocate(len).error(), 0);
  EXPECT_EQ(holed->Size(), static_cast<int64_t>(len)) << "allocated as before, the length too";
  holed.reset();
  if (punched) {
    EXPECT_GE(blocks_of("holed"), len) << "the hole is allocated again";
  }
  EXPECT_EQ(Slurp("d/holed"), std::string(len - 2, '\0') + "z" + std::string(1, '\0'));

  std::unique_ptr<File> refused = host_->Open("D:\\refused", OpenMode::kCreate).value;
  ASSERT_NE(refused, nullptr);
  refused->AllocateAhead(uint64_t{1} << 62);
  EXPECT_EQ(refused->Size(), 0);
  EXPECT_EQ(blocks_of("refused"), 0u);
  ASSERT_EQ(refused->Allocate(len).error(), 0);
  EXPECT_EQ(refused->Size(), static_cast<int64_t>(len));
  refused.reset();
  EXPECT_GE(blocks_of("refused"), len);
}

// Writeback is started on another thread with a descriptor of its own; a
// file asked again and again holds at most two more, and closing it early
// loses nothing.
TEST_F(HostTest, StartWritebackHoldsFewDescriptorsAndLosesNothing) {
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const std::string data(1 << 20, 'w');
  std::unique_ptr<File> f = host_->Open("D:\\behind", OpenMode::kCreate).value;
  ASSERT_NE(f, nullptr);
  const auto before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(f->WriteAt(uint64_t(i % 8) * data.size(), data.data(), data.size()).value,
              static_cast<int64_t>(data.size()));
    f->StartWriteback();
    EXPECT_LE(open_descriptors(), before + 2) << "after " << i + 1 << " requests";
  }
  f.reset();
  const std::string written = Slurp("d/behind");
  ASSERT_EQ(written.size(), 8 * data.size());
  EXPECT_TRUE(written == std::string(8 * data.size(), 'w'));
}

TEST_F(HostTest, RemoveFilesInLeavesSubdirectories) {
  Touch("d/NEW/np0", "x");
  Touch("d/NEW/Data.Dir", "y");
  Touch("d/NEW/sub/keep", "z");
  EXPECT_EQ(host_->RemoveFilesIn("d:\\new\\").error(), 0);
  EXPECT_EQ(Entries("d/NEW"), std::vector<std::string>{"sub"});
  EXPECT_EQ(Entries("d/NEW/sub"), std::vector<std::string>{"keep"});
  EXPECT_NE(host_->RemoveFilesIn("G:\\NEW\\").error(), 0);
  EXPECT_NE(host_->RemoveFilesIn("D:\\NONE\\").error(), 0);
}

// A directory that does not exist when it is held stays absent for the
// hold's life: whatever is made at its name afterwards, a directory or a
// link to another, no call reaches it, and each fails as in a missing
// directory; a second hold of the name is the same hold. Once let go, the
// name is found by its path again.
TEST_F(HostTest, ADirectoryHeldAsAbsentIsNeverReachedWhateverAppearsThere) {
  Touch("d/OTHER/f", "other's");
  const std::string late = root_ + "/d/LATE";
  struct Appearance {
    const char* label;
    std::function<void()> make;
  };
  const std::vector<Appearance> appearances = {
      {"a directory",
       [&] {
         fs::create_directory(late);
         Touch("d/LATE/f", "late");
       }},
      {"a link to another directory",
       [&] { fs::create_directory_symlink(root_ + "/d/OTHER", late); }},
  };
  for (const Appearance& a : appearances) {
    bool in_use = true;
    std::unique_ptr<DirectoryHold> hold =
        host_->HoldDirectory("D:\\LATE\\", DirectoryLock::kExclusive, &in_use).value;
    ASSERT_NE(hold, nullptr) << a.label;
    EXPECT_FALSE(in_use);
    a.make();
    std::unique_ptr<DirectoryHold> again =
        host_->HoldDirectory("D:\\LATE", DirectoryLock::kShared, &in_use).value;
    ASSERT_NE(again, nullptr) << a.label;

    const HostResult<std::unique_ptr<File>> opened = host_->Open("D:\\LATE\\f", OpenMode::kRead);
    EXPECT_EQ(opened.value, nullptr) << a.label;
    const std::optional<HostFailure>& failure = opened.status.failure();
    ASSERT_TRUE(failure.has_value()) << a.label;
    EXPECT_EQ(failure->path, "D:\\LATE\\f");
    EXPECT_EQ(failure->host_path, late + "/f");
    EXPECT_EQ(failure->error, ENOENT);
    EXPECT_EQ(host_->Open("D:\\LATE\\new", OpenMode::kCreate).value, nullptr) << a.label;
    EXPECT_EQ(host_->RemoveFilesIn("D:\\LATE\\").error(), ENOENT) << a.label;
    EXPECT_EQ(host_->Remove("D:\\LATE\\f").error(), ENOENT) << a.label;
    EXPECT_NE(host_->Rename("D:\\LATE\\f", "D:\\moved").error(), 0) << a.label;
    EXPECT_FALSE(host_->Exists("D:\\LATE\\f")) << a.label;
    EXPECT_FALSE(host_->Identify("D:\\LATE\\")) << a.label;
    EXPECT_FALSE(host_->ListDirectory("d:\\late")) << a.label;
    EXPECT_FALSE(host_->SpaceOf("D:\\LATE")) << a.label;
    EXPECT_FALSE(host_->Writable("D:\\LATE")) << a.label;
    EXPECT_EQ(host_->HostPathOf("D:\\LATE\\f"), late + "/f") << a.label;
    EXPECT_EQ(Slurp("d/OTHER/f"), "other's") << a.label;
    EXPECT_FALSE(fs::exists(late + "/new")) << a.label;
    EXPECT_FALSE(fs::exists(root_ + "/d/moved")) << a.label;

    again.reset();
    EXPECT_FALSE(host_->Exists("D:\\LATE\\f")) << a.label << ": one hold is left";
    hold.reset();
    EXPECT_TRUE(host_->Exists("D:\\LATE\\f")) << a.label;
    fs::remove_all(late);
  }
}

// A directory this process may enter and write but not list is held all
// the same: the names in it are reached through the hold.
TEST_F(HostTest, ADirectoryThatCannotBeListedIsHeldByItsName) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser lists every directory";
  fs::create_directory(root_ + "/d/BLIND");
  fs::permissions(root_ + "/d/BLIND", fs::perms::owner_write | fs::perms::owner_exec);
  bool in_use = true;
  std::unique_ptr<DirectoryHold> hold =
      host_->HoldDirectory("D:\\BLIND", DirectoryLock::kExclusive, &in_use).value;
  ASSERT_NE(hold, nullptr);
  EXPECT_TRUE(host_->Identify("D:\\BLIND\\").has_value());
  EXPECT_NE(host_->Open("D:\\BLIND\\f", OpenMode::kCreate).value, nullptr);
  // Swapped for a link to another directory: the names stay the held one's.
  fs::rename(root_ + "/d/BLIND", root_ + "/d/BLIND.held");
  Touch("d/OTHER/g", "other's");
  fs::create_directory_symlink(root_ + "/d/OTHER", root_ + "/d/BLIND");
  EXPECT_NE(host_->Open("D:\\BLIND\\g2", OpenMode::kCreate).value, nullptr);
  EXPECT_FALSE(fs::exists(root_ + "/d/OTHER/g2"));
  fs::permissions(root_ + "/d/BLIND.held", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(root_ + "/d/BLIND.held/g2"));
}

// In a sticky directory only the owner of an entry or of the directory may
// remove it: the listing tells which entries this process may remove, and
// the host's removals agree.
TEST_F(HostTest, AStickyDirectoryListsWhichEntriesThisProcessMayRemove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  constexpr uid_t kUser = 65534;
  Touch("d/T/theirs", "1");
  Touch("d/T/mine", "2");
  const std::string dir = root_ + "/d/T";
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(dir.c_str(), 01777));
  ASSERT_EQ(0, ::chown((dir + "/mine").c_str(), kUser, kUser));
  auto removable = [](Platform& host) {
    std::map<std::string, bool> out;
    const std::vector<DirEntry> entries = host.ListDirectory("D:\\T\\").value();
    for (const DirEntry& e : entries) out[e.name] = e.removable;
    return out;
  };
  // The superuser may remove anything.
  EXPECT_EQ((std::map<std::string, bool>{{"mine", true}, {"theirs", true}}), removable(*host_));
  HostOptions options;
  options.base_dir = root_ + "/cwd";
  options.env = env_;
  auto as_user = [&]() {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(3);
    std::unique_ptr<Platform> user = MakeHostPlatform(options);
    const bool listed =
        removable(*user) == std::map<std::string, bool>{{"mine", true}, {"theirs", false}};
    const bool removed = user->Remove("D:\\T\\theirs").error() == EPERM &&
                         user->RemoveFilesIn("D:\\T\\").error() == EPERM &&
                         user->Exists("D:\\T\\theirs") && !user->Exists("D:\\T\\mine");
    ::_exit(listed && removed ? 0 : 1);
  };
  EXPECT_EXIT(as_user(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HostTest, RemoveRemovesOneFile) {
  Touch("d/a", "1");
  Touch("d/b", "2");
  EXPECT_EQ(host_->Remove("D:\\A").error(), 0);
  EXPECT_EQ(Entries("d"), std::vector<std::string>{"b"});
  EXPECT_NE(host_->Remove("D:\\A").error(), 0);
  EXPECT_NE(host_->Remove("G:\\b").error(), 0);
}

TEST_F(HostTest, RenameReplacesTheFileOfTheNewNameInOneStep) {
  Touch("d/SRV/config.np.tmp", "new");
  Touch("d/SRV/CONFIG.NP", "old");
  EXPECT_EQ(host_->Rename("D:\\SRV\\config.np.tmp", "D:\\SRV\\config.np").error(), 0);
  // The existing name in another case is the one replaced, and it keeps its case.
  EXPECT_EQ(Entries("d/SRV"), std::vector<std::string>{"CONFIG.NP"});
  EXPECT_EQ(Slurp("d/SRV/CONFIG.NP"), "new");
  EXPECT_NE(host_->Rename("D:\\SRV\\config.np.tmp", "D:\\SRV\\config.np").error(), 0);
  EXPECT_NE(host_->Rename("D:\\SRV\\config.np", "G:\\config.np").error(), 0);
  EXPECT_EQ(Slurp("d/SRV/CONFIG.NP"), "new");
}

TEST_F(HostTest, AModificationTimeSetIsTheOneReadBack) {
  Touch("d/config.np", "x");
  const std::optional<int64_t> now = host_->ModifiedTime("D:\\CONFIG.NP");
  ASSERT_TRUE(now.has_value());
  // A day back, with nanoseconds that a coarse clock would not give.
  const int64_t then = *now - int64_t{86400} * 1000000000 + 123456789;
  EXPECT_EQ(host_->SetModifiedTime("d:\\config.np", then).error(), 0);
  EXPECT_EQ(host_->ModifiedTime("D:\\config.np"), then);
  EXPECT_EQ(Slurp("d/config.np"), "x");
  EXPECT_EQ(host_->ModifiedTime("D:\\none"), std::nullopt);
  EXPECT_NE(host_->SetModifiedTime("D:\\none", then).error(), 0);
  EXPECT_NE(host_->SetModifiedTime("G:\\config.np", then).error(), 0);
}

TEST_F(HostTest, DriveFreeBytesOfAnUnmappedDriveIsZero) {
  EXPECT_GT(DriveFreeBytes(*host_, 4), 0u);  // D
  EXPECT_EQ(DriveFreeBytes(*host_, 7), 0u);  // G, unset
  EXPECT_EQ(DriveFreeBytes(*host_, 8), 0u);  // H, empty
  EXPECT_EQ(DriveFreeBytes(*host_, 0), 0u);
  EXPECT_EQ(DriveFreeBytes(*host_, 27), 0u);
  fs::remove_all(root_ + "/e");
  EXPECT_EQ(DriveFreeBytes(*host_, 5), 0u);  // E, its directory gone
}

TEST_F(HostTest, EnvironmentOfTheOptionsHidesTheProcessEnvironment) {
  ::setenv("BRISVANE_DRIVE_G", "/somewhere", 1);
  EXPECT_EQ(host_->GetEnv("BRISVANE_DRIVE_G"), std::nullopt);
  EXPECT_EQ(host_->GetEnv("BRISVANE_DRIVE_D"), root_ + "/d");
  ::unsetenv("BRISVANE_DRIVE_G");
  ::setenv("BV_PLATFORM_TEST_VAR", "v", 1);
  EXPECT_EQ(host_->GetEnv("BV_PLATFORM_TEST_VAR"), "v");
  ::unsetenv("BV_PLATFORM_TEST_VAR");
}

TEST(HostOutputTest, OutputReachesTheDescriptorAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  std::unique_ptr<Platform> host = MakeHostPlatform();
  host->WriteOut("Removing files in dir: ");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Removing files in dir: ");
}

TEST(HostSegmentTest, SegmentsAreOpenedUnderThePrefixOnly) {
  testing::TestSegments segs;
  segs.Create(PID_TABLE_SEGMENT, 64);
  std::unique_ptr<Platform> prefixed = testing::MakeTestHostPlatform(segs.prefix());
  int status = -1;
  std::unique_ptr<SharedSegment> seg = prefixed->OpenSegment(PID_TABLE_SEGMENT, &status);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seg->bytes().size(), 64u);
  // Another prefix is another set of segments.
  std::unique_ptr<Platform> other = testing::MakeTestHostPlatform(segs.prefix() + "x.");
  EXPECT_EQ(other->OpenSegment(PID_TABLE_SEGMENT, &status), nullptr);
  EXPECT_EQ(status, OS_ERROR_FILE_NOT_FOUND);
}

TEST(HostSemaphoreTest, PrivateSemaphoresAreCreated) {
  std::unique_ptr<Platform> host = MakeHostPlatform();
  EXPECT_EQ(host->CreateSemaphore(false, false), 0);
  EXPECT_EQ(host->CreateSemaphore(false, true), 0);
  EXPECT_EQ(host->CreateSemaphore(true, false), 0);
}

// --- The pop-up, on a pseudo-terminal --------------------------------------

constexpr int MODE_CHANGED = 200;
const std::string POPUP_TEXT = "This Program is Running in another Session\r\nHIT Any Key ";

struct PopupEnd {
  // The child's exit status: the scan code, MODE_CHANGED, MODE_CHANGED + 1
  // when it was stopped, or minus the signal that killed it.
  int status = -1;
  std::string screen;
};

// Shows the pop-up in a child whose controlling terminal is a new pty,
// answers it with the chunks (written one after the other) and returns the
// child's end and everything the terminal showed.
PopupEnd ShowPopup(const std::vector<std::string>& chunks) {
  int master = -1;
  std::fflush(nullptr);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    struct termios before, after;
    if (::tcgetattr(STDIN_FILENO, &before) != 0) ::_exit(201);
    std::unique_ptr<Platform> host = MakeHostPlatform();
    uint8_t key = host->PopupKey(POPUP_TEXT);
    if (::tcgetattr(STDIN_FILENO, &after) != 0) ::_exit(202);
    bool same = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                before.c_lflag == after.c_lflag && before.c_cflag == after.c_cflag &&
                std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0;
    ::_exit(same ? key : MODE_CHANGED);
  }
  PopupEnd end;
  end.screen = testing::ReadUntil(master, "HIT Any Key ");
  for (const std::string& c : chunks) {
    if (::write(master, c.data(), c.size()) != static_cast<ssize_t>(c.size()))
      throw std::runtime_error("write to pty");
  }
  // A child stopped by a key (Ctrl-Z taken as a signal) is a failure, not
  // a hang.
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(wstatus)) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    end.status = MODE_CHANGED + 1;
  } else {
    end.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  }
  // What the child wrote stays readable after it has closed the terminal.
  char buf[256];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: the child's side is closed and drained
    end.screen.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  return end;
}

TEST(PopupTest, OnlyF1LetsTheProgramRun) {
  struct Case {
    const char* label;
    std::vector<std::string> chunks;
    bool f1;
  };
  const std::vector<Case> cases = {
      {"F1 SS3", {"\x1bOP"}, true},
      {"F1 CSI 11~", {"\x1b[11~"}, true},
      {"F1 Linux console", {"\x1b[[A"}, true},
      {"F1 in two parts", {"\x1b[1", "1~"}, true},
      {"F1 then more keys", {"\x1bOPq\r"}, true},
      {"letter", {"q"}, false},
      {"Enter", {"\r"}, false},
      {"Escape", {"\x1b"}, false},
      {"F2 SS3", {"\x1bOQ"}, false},
      {"F2 CSI 12~", {"\x1b[12~"}, false},
      {"F11 CSI 23~", {"\x1b[23~"}, false},
      {"Linux console F2", {"\x1b[[B"}, false},
      {"q before F1", {"q\x1bOP"}, false},
      {"Ctrl-C", {"\x03"}, false},
      {"Ctrl-Z", {"\x1a"}, false},
  };
  for (const Case& c : cases) {
    PopupEnd end = ShowPopup(c.chunks);
    // The child ended by itself (Ctrl-C and Ctrl-Z are keys, not signals)
    // with its terminal as it was.
    EXPECT_EQ(end.status, c.f1 ? SCAN_F1 : SCAN_OTHER) << c.label;
    EXPECT_NE(end.screen.find(POPUP_TEXT), std::string::npos) << c.label;
    // Nothing but the text and the line end that closes the pop-up.
    EXPECT_EQ(end.screen, POPUP_TEXT + "\r\n") << c.label;
  }
  EXPECT_EQ(POPUP_TEXT.size(), 56u);
}

}  // namespace
}  // namespace bv
