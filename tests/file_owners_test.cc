// Files of its own, by owner too: a file at a name the run makes is another
// user's when it belongs neither to the running user nor to the owner of
// its directory. The host never truncates one, the dry run says the same,
// and a run refuses it before it writes anything, naming the owner. Other
// owners need root: the tests are skipped without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "procenv/platform/overlay_platform.h"
#include "tests/reliability_support.h"

namespace bv {
namespace {

using testing::RunProgram;
using testing::TestHost;

constexpr uid_t kOtherUser = 65534;

void Chown(const TestHost& host, const std::string& dos, uid_t owner) {
  ASSERT_EQ(::lchown(host.HostPath(dos).c_str(), owner, owner), 0) << dos;
}

uid_t OwnerOnHost(const TestHost& host, const std::string& dos) {
  struct stat st;
  EXPECT_EQ(::lstat(host.HostPath(dos).c_str(), &st), 0) << dos;
  return st.st_uid;
}

// A file made empty for writing, by the host and by the dry run over it:
// another user's is left as it is, the directory owner's is truncated in
// place and keeps its owner.
TEST(FileOwnersTest, ACreationNeverTruncatesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "other owners need root";
  struct Case {
    const char* label;
    uid_t dir_owner;
    bool refused;
  };
  const Case cases[] = {{"another user's", 0, true}, {"the directory owner's", kOtherUser, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestHost host;
    host.MakeDir("D:\\NEW");
    host.WriteText("D:\\NEW\\np0", "theirs");
    Chown(host, "D:\\NEW\\np0", kOtherUser);
    Chown(host, "D:\\NEW", c.dir_owner);
    for (const bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry run" : "host");
      OverlayPlatform overlay(&host.platform());
      Platform& p = dry ? static_cast<Platform&>(overlay) : host.platform();
      const HostResult<std::unique_ptr<File>> opened = p.Open("D:\\NEW\\np0", OpenMode::kCreate);
      const std::unique_ptr<File>& f = opened.value;
      EXPECT_EQ(f == nullptr, c.refused);
      if (c.refused) {
        const std::optional<HostFailure> failure = opened.status.failure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->error, EPERM);
        EXPECT_EQ(FailureReason(*failure),
                  "belongs to user 65534, not to this run or the directory's owner: remove it or "
                  "choose another directory");
      } else if (!dry) {
        EXPECT_EQ(f->Size(), 0);
      }
    }
    EXPECT_EQ(host.FileSize("D:\\NEW\\np0"), c.refused ? 6 : 0);
    EXPECT_EQ(OwnerOnHost(host, "D:\\NEW\\np0"), kOtherUser);
  }
}

// A run meets another user's file at a name it makes: refused before the
// first write or erase with a line of its own and a cause naming the owner,
// the file and everything else as they were; the dry run predicts it.
TEST(FileOwnersTest, ARunRefusesAnotherUsersFileBeforeWritingAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "other owners need root";
  struct Case {
    const char* label;
    const char* file;  // another user's
    const char* line;  // the last line; "" when the run completes
  };
  const Case cases[] = {
      {"reservation file", "C:\\NEWSRV\\query0.bms",
       "  ERROR(0): File C:\\NEWSRV\\query0.bms belongs to another user!\n"},
      // Root's erase takes it away first: the name is made anew.
      {"database file in a directory the run empties", "E:\\NEWDB\\np0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestHost host;
    sample::MakeSampleDb(host.platform(), testing::WrappedRingRecipe());
    host.MakeDir("C:\\NEWSRV");
    host.MakeDir("E:\\NEWDB");
    host.WriteText(c.file, "theirs");
    Chown(host, c.file, kOtherUser);
    host.platform().set_error_terminal(true);
    host.SetEnv("BVDB_PROGRESS", "0");
    const std::vector<std::string> args = {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "5"};
    const auto [plan, ran] = testing::PlanThenRun(host, args);
    if (*c.line == '\0') {
      EXPECT_EQ(ran.status, 0) << ran.out;
      continue;
    }
    EXPECT_EQ(ran.status, EXIT_FATAL);
    EXPECT_EQ(ran.out, "DB Configuration Program Started\n" + std::string(c.line));
    const std::string cause = std::string(c.file) + " (" + host.HostPath(c.file) +
                              ") belongs to user 65534, not to this run or the directory's "
                              "owner: remove it or choose another directory";
    EXPECT_EQ(host.platform().err(), "bvdbconf: " + cause + "\n");
    EXPECT_EQ(plan.cause, cause);
    EXPECT_EQ(host.FileSize(c.file), 6);
    EXPECT_FALSE(host.Exists("C:\\NEWSRV\\dummy.db"));
  }
}

struct stat StatOnHost(const TestHost& host, const std::string& dos) {
  struct stat st;
  EXPECT_EQ(::lstat(host.HostPath(dos).c_str(), &st), 0) << dos;
  return st;
}

// Converting in place as root with umask 077: each file that replaces one of
// the old server's gets its owner, group and mode, so that the server user
// still reads it; a file that replaces none is root's with that umask.
TEST(FileOwnersTest, AReplacedFileKeepsTheOwnerGroupAndModeOfTheOldOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "other owners need root";
  constexpr uid_t kServerUser = 4243;
  TestHost host;
  sample::MakeSampleDb(host.platform(), testing::WrappedRingRecipe());
  host.MakeDir("E:\\NEWDB");
  host.WriteText("C:\\SRV\\query1.bms", "old");
  struct Old {
    const char* file;
    mode_t mode;
  };
  const Old olds[] = {{"C:\\SRV\\config.np", 0640}, {"C:\\SRV\\query1.bms", 0664}};
  for (const Old& o : olds) {
    Chown(host, o.file, kServerUser);
    ASSERT_EQ(::chmod(host.HostPath(o.file).c_str(), o.mode), 0);
  }
  const mode_t umask_was = ::umask(077);
  const testing::RunOutcome ran = RunProgram(host, {"bvdbconf", "C:\\SRV", "E:\\NEWDB", "5"});
  ::umask(umask_was);
  ASSERT_EQ(ran.status, 0) << ran.out;
  for (const Old& o : olds) {
    SCOPED_TRACE(o.file);
    const struct stat st = StatOnHost(host, o.file);
    EXPECT_EQ(st.st_uid, kServerUser);
    EXPECT_EQ(st.st_gid, kServerUser);
    EXPECT_EQ(st.st_mode & 07777, o.mode);
  }
  const struct stat fresh = StatOnHost(host, "C:\\SRV\\query0.bms");
  EXPECT_EQ(fresh.st_uid, 0u);
  EXPECT_EQ(fresh.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace bv
