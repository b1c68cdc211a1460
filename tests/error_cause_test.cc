// What a fatal end tells a person at a terminal besides its fixed line: the
// path and the system's reason of the host's refusal that caused it, in one
// line on standard error; nothing when the end has no such cause or
// standard error is no terminal. Standard output is the same either way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/reliability_support.h"

namespace bv {
namespace {

using testing::RunOutcome;
using testing::RunProgram;
using testing::TestHost;

const std::vector<std::string> kArgs = {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "5"};

struct CauseCase {
  const char* label;
  std::vector<std::string> args;
  // Changes the world of a made database with empty C:\NEWSRV and E:\NEWDB.
  std::function<void(TestHost&)> change;
  const char* last;        // the last line of standard output
  const char* cause_path;  // the DOS path the standard error line names; none: no line
  const char* reason;
  bool mapped = true;  // the path is on a drive with a host directory
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.label; }

class ErrorCauseTest : public ::testing::TestWithParam<CauseCase> {
 protected:
  struct Ran {
    RunOutcome outcome;
    std::string err;
    std::string expected_err;
  };

  static Ran Run(const CauseCase& c, bool terminal) {
    TestHost host;
    sample::MakeSampleDb(testing::WrappedRingRecipe());
    host.MakeDir("C:\\NEWSRV");
    host.MakeDir("E:\\NEWDB");
    if (c.change) c.change(host);
    host.platform().set_error_terminal(terminal);
    host.SetEnv("BVDB_PROGRESS", "0");  // standard error holds the cause line alone
    Ran ran;
    ran.outcome = RunProgram(host, c.args);
    ran.err = host.platform().err();
    if (c.cause_path != nullptr) {
      const std::string where = c.mapped ? host.HostPath(c.cause_path) : "on no mapped drive";
      ran.expected_err =
          std::string("bvdbconf: ") + c.cause_path + " (" + where + "): " + c.reason + "\n";
    }
    return ran;
  }
};

TEST_P(ErrorCauseTest, OnATerminalTheCauseIsNamedOnStandardError) {
  const CauseCase& c = GetParam();
  const Ran plain = Run(c, false);
  const Ran terminal = Run(c, true);
  EXPECT_EQ(plain.outcome.status, EXIT_FATAL);
  EXPECT_EQ(plain.outcome.last, c.last) << plain.outcome.out;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(terminal.outcome.status, plain.outcome.status);
  EXPECT_EQ(terminal.outcome.out, plain.outcome.out);
  EXPECT_EQ(terminal.err, terminal.expected_err);
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, ErrorCauseTest,
    ::testing::Values(
        CauseCase{"NewDataDirectoryMissing", kArgs,
                  [](TestHost& h) { h.RemoveFile("E:\\NEWDB"); },
                  "  ERROR(0): Cannot Open File!\n", "E:\\NEWDB\\glob0.dic",
                  "No such file or directory"},
        CauseCase{"NewDataDirectoryIsAFile", kArgs,
                  [](TestHost& h) {
                    h.RemoveFile("E:\\NEWDB");
                    h.WriteText("E:\\NEWDB", "not a directory");
                  },
                  "  ERROR(0): Cannot Open File!\n", "E:\\NEWDB\\glob0.dic", "Not a directory"},
        CauseCase{"NewServerDirectoryMissing", kArgs,
                  [](TestHost& h) { h.RemoveFile("C:\\NEWSRV"); },
                  "  ERROR(0): Cannot Create dummy.db!\n", "C:\\NEWSRV\\dummy.db",
                  "No such file or directory"},
        CauseCase{"NewServerDirectoryOnAnUnmappedDrive",
                  {"bvdbconf", "G:\\NEWSRV", "E:\\NEWDB", "5"}, {},
                  "  ERROR(0): Cannot Create dummy.db!\n", "G:\\NEWSRV\\dummy.db",
                  "No such file or directory", false},
        CauseCase{"OldConfigurationRecordMissing", kArgs,
                  [](TestHost& h) { h.RemoveFile("C:\\SRV\\config.np"); },
                  "  ERROR(-8): Cannot read old configuration file!\n", "config.np",
                  "No such file or directory"},
        // Ends that no refusal of the host caused.
        CauseCase{"PackCountOutOfRange", {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "3"}, {},
                  "  ERROR(0): Number of packs Out of Range!\n", nullptr, nullptr},
        CauseCase{"OldFileMissing", kArgs, [](TestHost& h) { h.RemoveFile("D:\\DB\\np3"); },
                  "  ERROR(-1): File Missing in Old Database!\n", nullptr, nullptr},
        CauseCase{"WrongArgumentCount", {"bvdbconf"}, {},
                  "Usage: bvdbconf <new server directory> <new data directory> <new npacks>!\n",
                  nullptr, nullptr}),
    [](const ::testing::TestParamInfo<CauseCase>& param) { return param.param.label; });

}  // namespace
}  // namespace bv
