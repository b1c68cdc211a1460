// The limits of the process end a run as any other failure does: an
// exception no step made a fatal end of (memory refused to a container, a
// thread that cannot start) ends on the fatal line with db_errno -2, its
// cause, status 255 and the registration released; a write beyond the file
// size limit fails with EFBIG instead of killing the process, on the host
// and in the dry run alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bv/coding.h"
#include "config/directories.h"
#include "driver/conversion.h"
#include "procenv/db_layer.h"
#include "procenv/platform/overlay_platform.h"
#include "procenv/platform/posix_platform.h"
#include "procenv/procenv_test_support.h"
#include "procenv/registration.h"
#include "tests/reliability_support.h"

namespace bv {
namespace {

using testing::RunProgram;
using testing::TestHost;

const std::vector<std::string> kArgs = {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "5"};

// Passes everything to the test's platform, but throws at the first open
// of a path that holds path_part, noting the registration's slot then.
class ThrowingPlatform final : public PlatformWrapper {
 public:
  ThrowingPlatform(Platform* target, std::string path_part, std::function<void()> thrower,
                   std::function<uint32_t()> slot)
      : PlatformWrapper(target),
        path_part_(std::move(path_part)),
        thrower_(std::move(thrower)),
        slot_(std::move(slot)) {}

  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    if (!thrown_ && path.find(path_part_) != std::string_view::npos) {
      thrown_ = true;
      slot_at_throw_ = slot_();
      thrower_();
    }
    return PlatformWrapper::Open(path, mode);
  }
  bool thrown() const { return thrown_; }
  uint32_t slot_at_throw() const { return slot_at_throw_; }

 private:
  std::string path_part_;
  std::function<void()> thrower_;
  std::function<uint32_t()> slot_;
  bool thrown_ = false;
  uint32_t slot_at_throw_ = 0;
};

// A running server's segments under the test host's segment prefix, every
// slot of the process table free, so that the run registers there.
class ServerSegments {
 public:
  ServerSegments() {
    for (const std::string_view name :
         {PID_TABLE_SEGMENT, FEED_SEGMENT, USER_SEGMENT, USER_PID_SEGMENT}) {
      const std::string object =
          SegmentObjectName(name, "bvtest" + std::to_string(::getpid()) + "_");
      const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      EXPECT_GE(fd, 0) << object;
      EXPECT_EQ(::ftruncate(fd, 4096), 0);
      void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      EXPECT_NE(p, MAP_FAILED);
      objects_.push_back(object);
      if (name == PID_TABLE_SEGMENT) {
        table_ = static_cast<uint8_t*>(p);
      } else {
        ::munmap(p, 4096);
      }
    }
  }
  ~ServerSegments() {
    ::munmap(table_, 4096);
    for (const std::string& object : objects_) ::shm_unlink(object.c_str());
  }
  uint32_t Slot(int kind) const {
    return LoadU32(std::span<const uint8_t>(table_, 64), 4 * static_cast<size_t>(kind - 1));
  }

 private:
  std::vector<std::string> objects_;
  uint8_t* table_ = nullptr;
};

struct ThrowCase {
  const char* label;
  const char* at;  // the open that throws
  std::function<void()> thrower;
  const char* line;   // the last line of standard output
  const char* cause;  // the start of the cause on standard error
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.label; }

class ExceptionEndTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ExceptionEndTest, EndsOnTheFatalLineWithItsCauseAndReleasesTheRegistration) {
  const ThrowCase& c = GetParam();
  TestHost host;
  sample::MakeSampleDb(host.platform(), testing::WrappedRingRecipe());
  host.MakeDir("C:\\NEWSRV");
  host.MakeDir("E:\\NEWDB");
  host.platform().set_error_terminal(true);
  host.SetEnv("BVDB_PROGRESS", "0");  // standard error holds the cause line alone
  const ServerSegments table;
  ThrowingPlatform thrower(&host.platform(), c.at, c.thrower,
                           [&table] { return table.Slot(BVDBCONF_PROC_KIND); });
  const testing::RunOutcome ran = RunProgram(host, thrower, kArgs);
  ASSERT_TRUE(thrower.thrown()) << ran.out;
  EXPECT_EQ(ran.status, EXIT_FATAL) << ran.out;
  EXPECT_TRUE(ran.out.ends_with(std::string("\n") + c.line + "\n")) << ran.out;
  EXPECT_TRUE(host.platform().err().starts_with(std::string("bvdbconf: ") + c.cause))
      << host.platform().err();
  EXPECT_NE(thrower.slot_at_throw(), 0u) << "the run had registered";
  EXPECT_EQ(table.Slot(BVDBCONF_PROC_KIND), 0u) << "and is no longer";
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, ExceptionEndTest,
    ::testing::Values(ThrowCase{"MemoryRefusedToAContainer", "np0", [] { throw std::bad_alloc(); },
                                "  ERROR(-2): Cannot Allocate Memory!", "not enough memory"},
                      ThrowCase{"AThreadThatCannotStart", "glob0.dic",
                                [] {
                                  throw std::system_error(std::make_error_code(
                                      std::errc::resource_unavailable_try_again));
                                },
                                "  ERROR(-2): Cannot Start a Thread!", "cannot start a thread"},
                      ThrowCase{"AnyOtherException", "config.np",
                                [] { throw std::runtime_error("odd"); },
                                "  ERROR(-2): Unexpected Failure!",
                                "the conversion stopped on a failure of its own: odd"}),
    [](const ::testing::TestParamInfo<ThrowCase>& c) { return std::string(c.param.label); });

// The test's platform with a file size limit of its own.
class LimitedPlatform final : public PlatformWrapper {
 public:
  LimitedPlatform(Platform* target, uint64_t limit) : PlatformWrapper(target), limit_(limit) {}
  std::optional<uint64_t> FileSizeLimit() override { return limit_; }

 private:
  uint64_t limit_;
};

// What a file of the dry run takes under a limit of 4,096 bytes: a write
// up to it, no byte at or past it, as the host's.
TEST(OverlayFileSizeLimitTest, WritesAndAllocationsStopAtTheLimit) {
  TestHost host;
  host.MakeDir("C:\\NEW");
  LimitedPlatform limited(&host.platform(), 4096);
  struct Case {
    const char* label;
    uint64_t off;
    size_t n;
    int64_t written;  // what WriteAt returns
    bool refused;     // EFBIG told
  };
  const Case writes[] = {
      {"below", 0, 4096, 4096, false},
      {"across", 4000, 200, 96, true},
      {"at", 4096, 1, -1, true},
      {"past", 9000, 10, -1, true},
  };
  for (const Case& c : writes) {
    SCOPED_TRACE(c.label);
    OverlayPlatform overlay(&limited);
    std::unique_ptr<File> f = overlay.Open("C:\\NEW\\np0", OpenMode::kCreate).value;
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> bytes(c.n, 0x5A);
    const HostResult<int64_t> written = f->WriteAt(c.off, bytes.data(), bytes.size());
    EXPECT_EQ(written.value, c.written);
    const std::optional<HostFailure> failure = written.status.failure();
    ASSERT_EQ(failure.has_value(), c.refused);
    if (failure) {
      EXPECT_EQ(failure->error, EFBIG);
      EXPECT_NE(FailureReason(*failure).find("the file size limit of the process (ulimit -f) is "
                                             "4,096 bytes"),
                std::string::npos)
          << FailureReason(*failure);
    }
  }
  OverlayPlatform overlay(&limited);
  std::unique_ptr<File> f = overlay.Open("C:\\NEW\\np0", OpenMode::kCreate).value;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Allocate(4096).error(), 0);
  EXPECT_EQ(f->Allocate(4097).error(), EFBIG);
  EXPECT_EQ(f->Size(), 4096);  // nothing of the refused allocation
}

// The host's own: with the signal ignored, a write beyond the limit comes
// short and the next fails with EFBIG and its reason; the process lives on.
TEST(HostFileSizeLimitTest, AWriteBeyondTheLimitFailsInsteadOfKillingTheProcess) {
  TestHost host;
  host.MakeDir("C:\\NEW");
  const testing::ChildEnd end = testing::RunChild([&host] {
    // The test's platform leaves signals alone; the host's ignores it for
    // the whole process.
    MakeHostPlatform()->IgnoreSignal(HostSignal::kFileSizeLimit);
    struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    if (host.platform().FileSizeLimit() != std::optional<uint64_t>(4096)) return 11;
    std::unique_ptr<File> f = host.platform().Open("C:\\NEW\\big", OpenMode::kCreate).value;
    if (!f) return 12;
    const std::vector<uint8_t> bytes(8192, 1);
    const HostResult<int64_t> written = f->WriteAt(0, bytes.data(), bytes.size());
    if (written.value != 4096) return 13;
    const std::optional<HostFailure> failure = written.status.failure();
    if (!failure || failure->error != EFBIG) return 14;
    if (FailureReason(*failure).find("the file size limit of the process") == std::string::npos)
      return 15;
    if (f->Allocate(8192).error() != EFBIG) return 16;
    return 0;
  });
  EXPECT_TRUE(end.exited) << "killed by signal " << end.term_signal;
  EXPECT_EQ(end.status, 0);
}

// The new data.dir is kept in memory while its directory is emptied: a
// list the parser takes (blank lines are skipped, however many) but longer
// than a list can be is refused before anything is erased, and the plan
// says so too.
TEST(KeptListTest, ANewDataDirTooLongToKeepIsRefusedBeforeTheErase) {
  struct Case {
    const char* label;
    size_t blank_lines;  // CR LF after the one directory line
    const char* last;    // the last line of standard output; "" for a success
  };
  const Case cases[] = {
      {"at the bound", (DATA_DIR_KEPT_MAX - 11) / 2, ""},
      {"past it", (DATA_DIR_KEPT_MAX - 11) / 2 + 1,
       "  ERROR(0): Cannot read data.dir in New Data Directory!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestHost host;
    sample::MakeSampleDb(host.platform(), testing::WrappedRingRecipe());
    host.MakeDir("C:\\NEWSRV");
    host.MakeDir("E:\\NEWDB");
    host.MakeDir("E:\\NEWDB1");
    std::string list = "E:\\NEWDB1\r\n";
    for (size_t i = 0; i < c.blank_lines; ++i) list += "\r\n";
    host.WriteText("E:\\NEWDB\\data.dir", list);
    host.WriteText("E:\\NEWDB1\\keep.txt", "a file the erase would remove");
    const auto [plan, ran] = testing::PlanThenRun(host, kArgs);
    if (*c.last == '\0') {
      EXPECT_EQ(ran.status, 0) << ran.out;
      EXPECT_EQ(host.ReadFile("E:\\NEWDB\\data.dir").size(), list.size());
      continue;
    }
    EXPECT_EQ(ran.status, EXIT_FATAL);
    EXPECT_EQ(ran.last, c.last);
    EXPECT_TRUE(host.Exists("E:\\NEWDB1\\keep.txt")) << "nothing erased";
    EXPECT_NE(plan.cause.find("bytes long; a list of data directories is at most 65,536"),
              std::string::npos)
        << plan.cause;
  }
}

}  // namespace
}  // namespace bv
