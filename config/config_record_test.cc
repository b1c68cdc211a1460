/*
 * Runs ReadConfig and WriteConfig against a test host and checks the bytes on disk, db_errno and
 * the text of a fatal end. Reading takes the record of the current directory on C:, while writing
 * goes to srvdir on D:, so WriteConfig takes its direct branch: create, write, flush the file,
 * flush the directory. Both share run.db_config, which a read fills and a write encodes after
 * putting npacks_new into it. Armed faults make one host call fail, to show which db_errno each
 * step gives and that no half-made record stays.
 */
#include "config/config_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/directories.h"
#include "procenv/fatal.h"
#include "tests/support/cases.h"
#include "tests/support/fatal_end.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

using testing::FatalTextOf;
using testing::Fault;
using testing::FaultOp;
using testing::TestHost;

constexpr const char* OLD_RECORD = "C:\\SRV\\config.np";  // in the current directory
constexpr const char* NEW_SRVDIR = "D:\\NEWSRV\\";
constexpr const char* NEW_RECORD = "D:\\NEWSRV\\config.np";

using Bytes = std::vector<uint8_t>;

// An empty Bytes is a file of length 0 and ends in -4, while nullopt makes no file and ends in -8.
// Rows that fail leave want as {}, since it is not compared for them.
struct ReadCase {
  const char* label;
  std::optional<Bytes> file;  // none: no config.np
  int want_rc;
  int32_t want_errno;
  DbConfig want;  // db_config after a successful read
};
using bv::testing::PrintTo;

class ReadConfigTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadConfigTest, ReadsOldRecord) {
  const ReadCase& c = GetParam();
  TestHost host;
  RunState run{host.platform()};
  if (c.file) host.WriteFile(OLD_RECORD, *c.file);
  // Stale values that no row expects: a read that left db_config alone would show 99 packs.
  run.db_config = {7, 99};
  EXPECT_EQ(ReadConfig(run), c.want_rc);
  // ReadConfig itself assigns db_errno only where it fails, so the 0 expected on success must
  // already be there before the call.
  EXPECT_EQ(db_errno, c.want_errno);
  // After a wrong version db_config holds the decoded bytes, after a failed open or a short read
  // it holds zeros, so the fields are compared on success only.
  if (c.want_rc == 0) {
    EXPECT_EQ(run.db_config.version, c.want.version);
    EXPECT_EQ(run.db_config.npacks, c.want.npacks);
  }
  // Only read: the old record is never changed.
  if (c.file) {
    EXPECT_EQ(host.ReadFile(OLD_RECORD), *c.file);
  }
}

// The count is low byte first: 0x34, 0x12 gives 0x1234, and no range is applied to it. Of the
// five-byte file only 07 10 00 is read, giving 16 packs. The length is tested before the version,
// so 07 08 ends in -4 although its version byte is right.
INSTANTIATE_TEST_SUITE_P(
    ConfigRecord, ReadConfigTest,
    ::testing::Values(
        ReadCase{"EightPacks", Bytes{0x07, 0x08, 0x00}, 0, 0, {7, 8}},
        ReadCase{"PackCountLittleEndian", Bytes{0x07, 0x80, 0x00}, 0, 0, {7, 128}},
        ReadCase{"PackCountNotRangeChecked", Bytes{0x07, 0x34, 0x12}, 0, 0, {7, 0x1234}},
        ReadCase{"OnlyFirstThreeBytes", Bytes{0x07, 0x10, 0x00, 0x06, 0xFF}, 0, 0, {7, 16}},
        ReadCase{"Version6", Bytes{0x06, 0x08, 0x00}, -1, -3, {}},
        ReadCase{"Version8", Bytes{0x08, 0x08, 0x00}, -1, -3, {}},
        ReadCase{"Empty", Bytes{}, -1, -4, {}}, ReadCase{"TwoBytes", Bytes{0x07, 0x08}, -1, -4, {}},
        ReadCase{"Missing", std::nullopt, -1, -8, {}}),
    testing::ByLabel());

// With no record on the host the open fails, yet 7 and 99 are gone, because ReadConfig clears
// db_config before it opens anything.
TEST(ConfigRecord, ReadZeroesRecordFirst) {
  TestHost host;
  RunState run{host.platform()};
  run.db_config = {7, 99};
  EXPECT_EQ(ReadConfig(run), -1);
  EXPECT_EQ(run.db_config.version, 0);
  EXPECT_EQ(run.db_config.npacks, 0);
}

// The only record lies in srvdir. ReadConfig opens the bare name config.np, which the current
// directory resolves, so srvdir has no part in it.
TEST(ConfigRecord, ReadFromCurrentDirectoryOnly) {
  TestHost host;
  RunState run{host.platform()};
  run.srvdir = NEW_SRVDIR;
  host.WriteFile(NEW_RECORD, {0x07, 0x08, 0x00});
  EXPECT_EQ(ReadConfig(run), -1);
  EXPECT_EQ(db_errno, -8);
}

TEST(ConfigRecord, FailedReadIsShort) {
  TestHost host;
  RunState run{host.platform()};
  host.WriteFile(OLD_RECORD, {0x07, 0x08, 0x00});
  // The record is whole, so only the failing read keeps the byte count from being 3. ReadConfig
  // reports such a failure with the same -4 as a truncated file.
  host.platform().Arm(Fault{FaultOp::kRead, "config.np", 0, false, false});
  EXPECT_EQ(ReadConfig(run), -1);
  EXPECT_EQ(db_errno, -4);
}

TEST(ConfigRecord, ReadOnlyRecordCannotBeOpenedForUpdate) {
  TestHost host;
  RunState run{host.platform()};
  host.WriteFile(OLD_RECORD, {0x07, 0x08, 0x00});
  // Read permission stays, so the refusal comes from asking for update access and not from a file
  // that cannot be opened at all.
  std::filesystem::permissions(host.HostPath(OLD_RECORD), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::group_read |
                                                              std::filesystem::perms::others_read);
  // A privileged user may write any file, read-only or not.
  if (host.platform().Open(OLD_RECORD, OpenMode::kReadWrite).value != nullptr)
    GTEST_SKIP() << "read-only files are writable for this user";
  EXPECT_EQ(ReadConfig(run), -1);
  EXPECT_EQ(db_errno, -8);
}

// A record this user may read but not write: refused for update, as a
// read-only file is to a user without privileges. The cause says so, and
// what to do, where a missing record would say where to run.
class ReadOnlyRecordPlatform : public testing::FaultPlatform {
 public:
  using FaultPlatform::FaultPlatform;
  // Refuses just the bare name in update mode, whoever runs the test. Exists is not overridden and
  // still finds the file, which steers UnopenedRecordCause past its missing-record text to the one
  // about write access.
  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    if (mode == OpenMode::kReadWrite && path == "config.np")
      return {nullptr, HostFailure{"config.np", HostPathOf("config.np").value_or(""), EACCES, ""}};
    return FaultPlatform::Open(path, mode);
  }
};

TEST(ConfigRecord, AReadOnlyRecordIsToldApartFromAMissingOne) {
  TestHost host;
  host.WriteFile(OLD_RECORD, {0x07, 0x08, 0x00});
  ReadOnlyRecordPlatform read_only(&host.platform());
  RunState run{read_only};
  std::string cause;
  try {
    // The cause noted by ReadConfig travels in the FatalExit that FatalError throws. Had the read
    // succeeded, cause would stay empty and the last comparison would fail.
    if (ReadConfig(run) != 0) FatalError(run, "Cannot read old configuration file");
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.text(), "  ERROR(-8): Cannot read old configuration file!\n");
    cause = e.cause();
  }
  EXPECT_EQ(cause, "config.np (" + host.HostPath(OLD_RECORD) + "): " + SystemErrorText(EACCES) +
                       ": the record is opened for update, as the server opens it; give this "
                       "user write access to it");
}

// Gives the run a new server directory apart from the current one, so WriteConfig creates
// config.np there directly instead of replacing the old record through config.np.tmp.
class WriteConfigTest : public ::testing::Test {
 protected:
  WriteConfigTest() {
    host_.MakeDir(NEW_SRVDIR);
    // The closing backslash is needed: WriteConfig appends the file name to srvdir as it stands.
    run.srvdir = NEW_SRVDIR;
    run.srvdir_len = static_cast<uint16_t>(run.srvdir.size());
  }

  TestHost host_;
  // Declared after host_, because members are initialized in this order and run takes its platform
  // from host_.
  RunState run{host_.platform()};
};

// Version 7 comes from the record read before, the count from npacks_new: 16 is 0x10, so the bytes
// become 07 10 00, and the 8 of the old record survives only in the old file.
TEST_F(WriteConfigTest, ConvertedRecordCarriesNewPackCount) {
  host_.WriteFile(OLD_RECORD, {0x07, 0x08, 0x00});
  ASSERT_EQ(ReadConfig(run), 0);
  run.npacks_new = 16;
  WriteConfig(run);
  EXPECT_EQ(host_.ReadFile(NEW_RECORD), (Bytes{0x07, 0x10, 0x00}));
  EXPECT_EQ(run.db_config.npacks, 16);
  EXPECT_EQ(host_.ReadFile(OLD_RECORD), (Bytes{0x07, 0x08, 0x00}));
}

// Creating must cut the existing file to nothing first; otherwise seven of the ten 0xEE bytes
// would remain behind the new three.
TEST_F(WriteConfigTest, ReplacesLongerFileWithExactlyThreeBytes) {
  host_.WriteFile(NEW_RECORD, Bytes(10, 0xEE));
  run.db_config = {7, 8};
  run.npacks_new = 128;
  WriteConfig(run);
  EXPECT_EQ(host_.ReadFile(NEW_RECORD), (Bytes{0x07, 0x80, 0x00}));
}

TEST_F(WriteConfigTest, FlushesRecordThenItsDirectory) {
  run.db_config = {7, 8};
  run.npacks_new = 4;
  WriteConfig(run);
  // The indexes are places in the platform's record of calls, so comparing them compares the order
  // in time. The directory comes last, when the entry it makes durable names a record already
  // flushed.
  const int create = host_.platform().CallIndex(std::string("create ") + NEW_RECORD);
  const int sync_file = host_.platform().CallIndex(std::string("sync ") + NEW_RECORD);
  const int sync_dir = host_.platform().CallIndex(std::string("sync ") + NEW_SRVDIR);
  ASSERT_GE(create, 0);
  ASSERT_GT(sync_file, create);
  EXPECT_GT(sync_dir, sync_file);
}

struct WriteFaultCase {
  const char* label;
  Fault fault;
  std::string want_fatal;
};

class WriteConfigFaultTest : public WriteConfigTest,
                             public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteConfigFaultTest, EndsRun) {
  const WriteFaultCase& c = GetParam();
  host_.platform().Arm(c.fault);
  run.db_config = {7, 8};
  run.npacks_new = 16;
  EXPECT_EQ(FatalTextOf([&] { WriteConfig(run); }), c.want_fatal);
  // Shows that the armed fault was really met, so the fatal end is due to it and not to some other
  // failure.
  EXPECT_EQ(host_.platform().fired(), 1);
  // A failed run leaves no record that could pass for a finished database.
  EXPECT_FALSE(host_.Exists(NEW_RECORD));
}

// A failed create gives -8 and every later step -5. A fault's path also matches longer paths, and
// its number says how many matching calls pass first: under NEW_SRVDIR, call 0 flushes the record
// and call 1 the directory. By then the record is whole on the disk, and it is still removed.
INSTANTIATE_TEST_SUITE_P(
    ConfigRecord, WriteConfigFaultTest,
    ::testing::Values(WriteFaultCase{"CannotCreate",
                                     {FaultOp::kCreate, "config.np", 0, false, false},
                                     "  ERROR(-8): cannot write new config file!\n"},
                      WriteFaultCase{"ShortWrite",
                                     {FaultOp::kWrite, "config.np", 0, false, true},
                                     "  ERROR(-5): cannot write new config file!\n"},
                      WriteFaultCase{"FailedWrite",
                                     {FaultOp::kWrite, "config.np", 0, false, false},
                                     "  ERROR(-5): cannot write new config file!\n"},
                      WriteFaultCase{"FileNotFlushed",
                                     {FaultOp::kSync, "config.np", 0, false, false},
                                     "  ERROR(-5): cannot write new config file!\n"},
                      // The second flush under the server directory is the directory's own.
                      WriteFaultCase{"DirectoryNotFlushed",
                                     {FaultOp::kSync, NEW_SRVDIR, 1, false, false},
                                     "  ERROR(-5): cannot write new config file!\n"}),
    testing::ByLabel());

// WriteConfig does not make srvdir. The create fails before a byte is written, so db_config may
// stay unset here.
TEST(ConfigRecord, MissingServerDirectoryCannotBeCreated) {
  TestHost host;
  RunState run{host.platform()};
  run.srvdir = "D:\\NOSUCH\\";
  run.npacks_new = 16;
  EXPECT_EQ(FatalTextOf([&] { WriteConfig(run); }), "  ERROR(-8): cannot write new config file!\n");
  EXPECT_FALSE(host.Exists("D:\\NOSUCH\\config.np"));
}

}  // namespace
}  // namespace bv
