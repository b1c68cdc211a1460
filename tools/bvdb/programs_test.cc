// bvdb and bvdbconf as a user runs them: the built programs started as
// processes in a world that `bvdb make` made in a temporary folder, with an
// environment of nothing but the drives and the settings, judged by their
// exit statuses and what they print. Also the manual pages and what
// `cmake --install` puts in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "procenv/platform/pseudo_terminal_test_support.h"
#include "procenv/progress.h"
#include "tests/reliability_support.h"
#include "tests/support/fatal_end.h"
#include "tools/bvdb/make_command.h"
#include "tools/bvdb/tool_testing.h"

namespace bv::bvdb {
namespace {

namespace fs = std::filesystem;
using bv::testing::Fingerprint;
using nlohmann::json;
using testing::CodePointsAsBytes;
using testing::CreatedFiles;
using testing::LastLine;

std::string Program(const char* name) { return std::string(BV_BUILD_DIR) + "/" + name; }

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A new folder under the temporary directory, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() /
            ("bvdb-programs-" + std::to_string(random()) + "-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Ran {
  int status = -1;
  std::string out;  // standard output and standard error
};

// Runs a shell command line in dir, with the environment given and PATH
// only. The shell records the status, so that no wait-status decoding is
// needed here.
Ran RunIn(const fs::path& scratch, const std::string& dir, const std::string& env,
          const std::string& command) {
  const fs::path out = scratch / "out.txt", status = scratch / "status.txt";
  const std::string line = "cd " + ShellQuote(dir) + " && { env -i PATH=\"$PATH\" " + env + " " +
                           command + "; } > " + ShellQuote(out.string()) + " 2>&1; echo $? > " +
                           ShellQuote(status.string());
  Ran ran;
  if (std::system(line.c_str()) != 0) return ran;
  ran.out = ReadText(out);
  ran.status = std::stoi(ReadText(status));
  return ran;
}

// A world of `bvdb make`: an old database of q packs in D:\DB and E:\DB1,
// its settings in C:\SRV, empty C:\NEWSRV and D:\NEWDB.
class World {
 public:
  World(int q, int current) : root_(folder_.path() / "world") {
    const Ran made = RunIn(folder_.path(), folder_.path().string(), "",
                           ShellQuote(Program("bvdb")) + " make " + ShellQuote(root_.string()) +
                               " --dirs 2 --packs " + std::to_string(q) + " --current " +
                               std::to_string(current));
    EXPECT_EQ(made.status, 0) << made.out;
    for (const char* drive : {"C", "D", "E"}) {
      const std::string folder = (root_ / std::string(1, char(std::tolower(drive[0])))).string();
      env_ += std::string(" BRISVANE_DRIVE_") + drive + "=" + ShellQuote(folder);
      env_list_.push_back(std::string("BRISVANE_DRIVE_") + drive + "=" + folder);
    }
    env_ += " BRISVANE='C:\\SRV'";
    env_list_.push_back("BRISVANE=C:\\SRV");
  }
  // Runs a program of the build with its arguments in the old server directory.
  Ran Run(const char* program, const std::string& args) const {
    return RunAt("c/SRV", "", program, args);
  }
  // A command line of its own in the old server directory.
  Ran RunCommand(const std::string& command) const {
    return RunIn(folder_.path(), (root_ / "c" / "SRV").string(), env_, command);
  }
  // The same in the host folder dir below the world, with more variables
  // (which win over the world's own).
  Ran RunAt(const std::string& dir, const std::string& env, const char* program,
            const std::string& args) const {
    return RunIn(folder_.path(), (root_ / dir).string(), env_ + " " + env,
                 ShellQuote(Program(program)) + " " + args);
  }
  // Runs it with standard error on a terminal 100 columns wide and the
  // extra environment given; standard output goes to the terminal too
  // unless stdout_file is named (then it is read into *stdout_text).
  bv::testing::TerminalRun OnTerminal(const char* program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& extra_env, bool stdout_file,
                                      std::string* stdout_text) const {
    std::vector<std::string> argv = {Program(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = env_list_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const fs::path out = folder_.path() / "terminal-stdout.txt";
    bv::testing::TerminalRun run = bv::testing::RunOnPseudoTerminal(
        argv, env, (root_ / "c" / "SRV").string(), stdout_file ? out.string() : "", 100);
    if (stdout_file && stdout_text) *stdout_text = ReadText(out);
    return run;
  }
  fs::path Host(const std::string& relative) const { return root_ / relative; }

 private:
  TempFolder folder_;
  fs::path root_;
  std::string env_;
  std::vector<std::string> env_list_;
};

struct Conversion {
  int q, current, p;
};
void PrintTo(const Conversion& c, std::ostream* os) {
  *os << c.q << " to " << c.p << " packs, current " << c.current;
}

class ProgramsTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(ProgramsTest, PlanConvertCheckVerify) {
  const Conversion& c = GetParam();
  const World world(c.q, c.current);
  const std::string p = std::to_string(c.p);

  const Ran old_check = world.Run("bvdb", "check");
  EXPECT_EQ(old_check.status, 0) << old_check.out;
  EXPECT_EQ(old_check.out, "check: no problems in an old database of " + std::to_string(c.q) +
                               " packs (29 of 29 files found)\n");

  // The dry run first: bvdbconf's own steps, predicting its output and
  // status exactly, and leaving every directory as it was.
  const Fingerprint before = Fingerprint::Of({world.Host("").string()});
  const Ran plan = world.Run("bvdb", "plan --json 'C:\\NEWSRV' 'D:\\NEWDB' " + p);
  ASSERT_EQ(plan.status, 0) << plan.out;
  const Fingerprint after = Fingerprint::Of({world.Host("").string()});
  EXPECT_TRUE(after == before) << after.DifferencesFrom(before);
  const json j = json::parse(plan.out);
  EXPECT_EQ(j["bvdbconf_status"], 0);

  const Ran conversion = world.Run("bvdbconf", "'C:\\NEWSRV' 'D:\\NEWDB' " + p);
  ASSERT_EQ(conversion.status, 0) << conversion.out;
  EXPECT_EQ(CodePointsAsBytes(j["bvdbconf_output"].get<std::string>()), conversion.out);
  EXPECT_EQ(CreatedFiles(conversion.out).size(), size_t(29)) << conversion.out;

  const Ran new_check = world.Run("bvdb", "check --new --server-dir 'C:\\NEWSRV' 'D:\\NEWDB'");
  EXPECT_EQ(new_check.status, 0) << new_check.out;
  EXPECT_EQ(new_check.out,
            "check: no problems in a new database of " + p + " packs (29 of 29 files found)\n");

  const Ran verify = world.Run("bvdb", "verify 'C:\\NEWSRV' 'D:\\NEWDB'");
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_TRUE(verify.out.starts_with("verify: the new database of " + p +
                                     " packs is exactly the conversion of the old one of " +
                                     std::to_string(c.q) + " packs ("))
      << verify.out;
  const Ran by_host_paths =
      world.Run("bvdb", "verify " + ShellQuote(world.Host("c/NEWSRV").string()) + " " +
                            ShellQuote(world.Host("d/NEWDB").string()));
  EXPECT_EQ(by_host_paths.status, 0) << by_host_paths.out;
}

// Grow, shrink, the same count, odd counts.
INSTANTIATE_TEST_SUITE_P(Runs, ProgramsTest,
                         ::testing::Values(Conversion{8, 3, 12}, Conversion{8, 6, 4},
                                           Conversion{6, 2, 6}, Conversion{5, 1, 7},
                                           Conversion{7, 0, 5}),
                         [](const ::testing::TestParamInfo<Conversion>& c) {
                           return std::to_string(c.param.q) + "to" + std::to_string(c.param.p);
                         });

TEST(ProgramsStatusTest, ExitStatusesOfTheProcesses) {
  const World world(8, 5);
  ASSERT_EQ(world.Run("bvdbconf", "'C:\\NEWSRV' 'D:\\NEWDB' 12").status, 0);

  // One byte of the new database changed, then put back.
  const fs::path np2 = world.Host("d/NEWDB/np2");
  const uint64_t at = 2596866 + 40;  // in the story text of new pack 2
  char was = 0;
  {
    std::fstream f(np2, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    f.get(was);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(was ^ 0x10));
  }
  const Ran damaged = world.Run("bvdb", "verify 'C:\\NEWSRV' 'D:\\NEWDB'");
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_TRUE(damaged.out.starts_with("D:\\NEWDB\\np2: offset " + std::to_string(at) + ": "))
      << damaged.out;
  EXPECT_EQ(LastLine(damaged.out), "verify: 1 difference");
  {
    std::fstream f(np2, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(was);
  }

  struct Case {
    const char* program;
    std::string args;
    int status;
  };
  const Case cases[] = {
      {"bvdb", "verify 'C:\\NEWSRV' 'D:\\NEWDB'", 0},
      {"bvdb", "check --server-dir 'C:\\NEWSRV' 'D:\\NEWDB'", 0},
      {"bvdb", "plan 'C:\\NEWSRV2' 'D:\\NEWDB' 8", 1},  // no such server directory
      {"bvdb", "check --server-dir 'C:\\NEWSRV' /nonexistent-bvdb-folder", 2},
      {"bvdb", "verify", 2},
      {"bvdb", "plan 'C:\\NEWSRV' 'D:\\NEWDB' 200", 1},  // bvdbconf refuses the count
      {"bvdb", "plan 'C:\\NEWSRV' 'D:\\NEWDB'", 2},
      {"bvdb", "plan --no-such-option 'C:\\NEWSRV' 'D:\\NEWDB' 8", 2},
      {"bvdb", "--version", 0},
      {"bvdb", "", 2},
      {"bvdbconf", "'C:\\NEWSRV'", 255},
      {"bvdbconf", "--help", 0},
      {"bvdbconf", "--version", 0},
      {"bvdbconf", "--help --version", 255},
      {"bvdbconf", "-h", 255},
  };
  for (const Case& c : cases) {
    const Ran ran = world.Run(c.program, c.args);
    EXPECT_EQ(ran.status, c.status) << c.program << " " << c.args << "\n" << ran.out;
  }
}

// A FIFO where a database file belongs: every program ends with a line
// about it instead of waiting for a writer that never comes (each runs
// under timeout, so that a wait would show as a status of its own).
TEST(ProgramsFifoTest, AFifoAtAnOldDatabaseFileEndsEveryProgramWithItsLine) {
  const World world(8, 5);
  ASSERT_EQ(world.Run("bvdbconf", "'C:\\NEWSRV' 'D:\\NEWDB' 12").status, 0);
  // Which old directory holds np2 is the sample's choice.
  fs::path np2 = world.Host("d/DB/np2");
  if (!fs::exists(np2)) np2 = world.Host("e/DB1/np2");
  fs::remove(np2);
  ASSERT_EQ(::mkfifo(np2.c_str(), 0644), 0);
  struct Case {
    const char* program;
    std::string args;
    int status;
    std::string says;  // a line of its output
  };
  const Case cases[] = {
      {"bvdbconf", "'C:\\NEWSRV' 'D:\\NEWDB' 12", 255, "  ERROR(-8): Cannot Open np2!"},
      {"bvdb", "plan 'C:\\NEWSRV' 'D:\\NEWDB' 12", 1, "  ERROR(-8): Cannot Open np2!"},
      {"bvdb", "check", 2, "np2: cannot be opened for reading: is not a regular file"},
      {"bvdb", "verify 'C:\\NEWSRV' 'D:\\NEWDB'", 2, "np2: cannot be read: is not a regular file"},
  };
  for (const Case& c : cases) {
    const Ran ran = world.RunCommand("timeout 20 " + ShellQuote(Program(c.program)) + " " + c.args);
    EXPECT_EQ(ran.status, c.status) << c.program << " " << c.args << "\n" << ran.out;
    EXPECT_NE(ran.out.find(c.says), std::string::npos) << c.program << " " << c.args << "\n"
                                                       << ran.out;
  }
}

// A limit of the process (ulimit) ends a conversion as any other failure:
// never by a signal or an abort, always with a fatal line and status 255,
// or it completes. The file size limit is the dry run's as well, so bvdb
// plan under the same limit predicts the run exactly.
TEST(ProgramsLimitTest, ALimitOfTheProcessEndsTheRunOnItsFatalLine) {
  struct Case {
    std::string limit;  // the ulimit option and its value
    bool plan_sees_it;  // the dry run meets the same limit
  };
  std::vector<Case> cases = {
      {"-f 1", true}, {"-f 64", true}, {"-f 4096", true}, {"-f 20000", true}};
#ifndef __SANITIZE_ADDRESS__
  // The sanitizers reserve more address space than these limits give.
  for (const char* kib : {"8192", "12288", "16384", "20480", "24576"})
    cases.push_back({std::string("-v ") + kib, false});
#endif
  const World world(8, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE("ulimit " + c.limit);
    const std::string args = " 'C:\\NEWSRV' 'D:\\NEWDB' 12";
    const auto limited = [&c](const std::string& command) {
      return "sh -c " + ShellQuote("ulimit " + c.limit + " && exec " + command);
    };
    // The plan's report is longer than the smallest limit: it reaches its
    // file through a pipe, which no limit cuts.
    const Ran plan =
        world.RunCommand(limited(ShellQuote(Program("bvdb")) + " plan --json" + args) + " | cat");
    const Ran run = world.RunCommand(limited(ShellQuote(Program("bvdbconf")) + args));
    ASSERT_TRUE(run.status == 0 || run.status == 255) << run.status << "\n" << run.out;
    if (run.status == 255) {
      // The last line, after the "Removing files in dir: " that has no end.
      const size_t at = run.out.rfind("  ERROR(");
      ASSERT_NE(at, std::string::npos) << run.out;
      EXPECT_TRUE(bv::testing::ParseFatal(run.out.substr(at)).has_value()) << run.out;
    }
    if (c.plan_sees_it) {
      EXPECT_EQ(run.status, 255) << run.out;
      const json j = json::parse(plan.out);
      EXPECT_EQ(j["bvdbconf_status"], run.status);
      EXPECT_EQ(CodePointsAsBytes(j["bvdbconf_output"].get<std::string>()), run.out);
      EXPECT_NE(j["bvdbconf_cause"].get<std::string>().find("the file size limit of the process"),
                std::string::npos)
          << j["bvdbconf_cause"];
    }
  }
}

// An old database in D:\DB (and E:\DB1) named by a relative NPDIR that
// climbs: from D:\SRV2, "..\DB" is the folder beside it; from the root of
// D: ".." stays there. Both programs find the database where the host does.
TEST(ProgramsRelativeTest, NpdirThatClimbsFromTheCurrentDirectory) {
  struct Case {
    const char* dir;  // the old server directory, below the world
    const char* npdir;
  };
  const Case cases[] = {{"d/SRV2", "..\\DB"}, {"d/SRV2/SUB", "..\\..\\DB"}, {"d", "..\\DB"}};
  for (const Case& c : cases) {
    const World world(8, 5);
    fs::create_directories(world.Host(c.dir));
    fs::copy_file(world.Host("c/SRV/config.np"), world.Host(c.dir) / "config.np");
    const std::string env = std::string("BRISVANE= NPDIR=") + ShellQuote(c.npdir);
    const Ran check = world.RunAt(c.dir, env, "bvdb", "check");
    EXPECT_EQ(check.out,
              "check: no problems in an old database of 8 packs (29 of 29 files found)\n")
        << c.dir << " " << c.npdir;
    const Ran conversion = world.RunAt(c.dir, env, "bvdbconf", "'C:\\NEWSRV' 'D:\\NEWDB' 12");
    EXPECT_EQ(conversion.status, 0) << c.dir << " " << c.npdir << "\n" << conversion.out;
    const Ran verify = world.RunAt(c.dir, env, "bvdb", "verify 'C:\\NEWSRV' 'D:\\NEWDB'");
    EXPECT_EQ(verify.status, 0) << c.dir << " " << c.npdir << "\n" << verify.out;
  }
}

// What a terminal shows once each redraw of the progress line has been
// taken out and colours dropped: the lines of standard output and the summary.
std::string WithoutProgressLine(const std::string& terminal) {
  static const std::regex redraw("\r[^\r\n]*\x1b\\[K"), color("\x1b\\[[0-9;]*m");
  return std::regex_replace(std::regex_replace(terminal, redraw, ""), color, "");
}

struct TerminalCase {
  const char* label;
  std::vector<std::string> env;
  bool shown;  // any of the display
  bool live;   // the progress line drawn
  bool color;
};

const TerminalCase TERMINAL_CASES[] = {
    {"xterm", {"TERM=xterm"}, true, true, true},
    {"NO_COLOR", {"TERM=xterm", "NO_COLOR=1"}, true, true, false},
    {"TERM=dumb", {"TERM=dumb"}, true, false, false},
    {"BVDB_PROGRESS=0", {"TERM=xterm", "BVDB_PROGRESS=0"}, false, false, false},
};

// The display as the terminal receives it: the line, the summary, its
// last line coloured; nothing at all when it is off.
void ExpectDisplay(const TerminalCase& c, const std::string& terminal, const std::string& live_mark,
                   const std::string& last_line) {
  SCOPED_TRACE(c.label);
  if (!c.shown) {
    EXPECT_EQ(terminal, "");
    return;
  }
  EXPECT_EQ(terminal.find("\r" + live_mark) != std::string::npos, c.live) << terminal;
  EXPECT_EQ(terminal.find('\r') != std::string::npos, c.live) << terminal;
  EXPECT_EQ(terminal.find("\x1b[") != std::string::npos, c.live || c.color) << terminal;
  const std::string last = c.color ? "\x1b[32m" + last_line + "\x1b[0m\n" : last_line + "\n";
  EXPECT_TRUE(terminal.ends_with(last)) << terminal;
}

TEST(ProgramsTerminalTest, ConversionShowsProgressAndSummaryOnlyOnATerminal) {
  // Standard output of a run without a terminal, to compare against.
  const World plain(8, 3);
  const Ran expected = plain.Run("bvdbconf", "'C:\\NEWSRV' 'D:\\NEWDB' 12");
  ASSERT_EQ(expected.status, 0) << expected.out;
  EXPECT_EQ(expected.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(expected.out.find("bvdbconf:"), std::string::npos);

  for (const TerminalCase& c : TERMINAL_CASES) {
    const World world(8, 3);
    std::string out;
    const bv::testing::TerminalRun run =
        world.OnTerminal("bvdbconf", {"C:\\NEWSRV", "D:\\NEWDB", "12"}, c.env, true, &out);
    EXPECT_EQ(run.status, 0) << c.label << "\n" << run.terminal;
    EXPECT_EQ(out, expected.out) << c.label;
    // The summary ends with what must change before the server starts.
    ExpectDisplay(
        c, run.terminal, "writing D:\\NEWDB\\",
        "bvdbconf summary:   start the server in the new server directory C:\\NEWSRV, which "
        "holds the new config.np (12 packs); the old server directory keeps the old "
        "database's record (8 packs)");
    if (c.shown) {
      EXPECT_NE(run.terminal.find("bvdbconf summary: 8 packs to 12: 8 packs kept, 0 dropped, "),
                std::string::npos)
          << run.terminal;
      EXPECT_NE(run.terminal.find("bvdbconf summary: the new database is complete\n"),
                std::string::npos)
          << run.terminal;
    }
  }
}

TEST(ProgramsTerminalTest, ConversionLinesLandWholeBetweenRedraws) {
  const World plain(8, 6);
  const Ran expected = plain.Run("bvdbconf", "'C:\\NEWSRV' 'D:\\NEWDB' 4");
  ASSERT_EQ(expected.status, 0) << expected.out;
  const World world(8, 6);
  const bv::testing::TerminalRun run = world.OnTerminal(
      "bvdbconf", {"C:\\NEWSRV", "D:\\NEWDB", "4"}, {"TERM=xterm"}, false, nullptr);
  ASSERT_EQ(run.status, 0) << run.terminal;
  const std::string shown = WithoutProgressLine(run.terminal);
  ASSERT_TRUE(shown.starts_with(expected.out)) << shown;
  const std::vector<std::string> summary = testing::Lines(shown.substr(expected.out.size()));
  ASSERT_EQ(summary.size(), 6u) << shown;
  EXPECT_TRUE(summary[0].starts_with("bvdbconf summary: 8 packs to 4: 4 packs kept, 4 dropped, ") &&
              summary[0].find(" stories carried, ") != std::string::npos &&
              summary[0].ends_with(" dropped"))
      << summary[0];
  EXPECT_TRUE(summary[1].starts_with("bvdbconf summary: ") &&
              summary[1].find(" MB written in ") != std::string::npos)
      << summary[1];
  EXPECT_EQ(summary[2], "bvdbconf summary: the new database is complete");
  EXPECT_EQ(summary[3], "bvdbconf summary: before the server is started on the new database:");
  EXPECT_EQ(
      summary[4],
      "bvdbconf summary:   change NPDIR in section [DB] of C:\\SRV\\BRISVANE.INI from D:\\DB to "
      "D:\\NEWDB");
  EXPECT_TRUE(
      summary[5].starts_with("bvdbconf summary:   start the server in the new server directory "
                             "C:\\NEWSRV, "))
      << summary[5];
}

// Converted in place, the summary says plainly that the record of the
// current directory no longer matches the data directory NPDIR names; the
// standard output is that of a run without a terminal.
TEST(ProgramsTerminalTest, AConversionInPlaceSaysNpdirMustChange) {
  const World plain(8, 6);
  const Ran expected = plain.Run("bvdbconf", "'C:\\SRV' 'D:\\NEWDB' 12");
  ASSERT_EQ(expected.status, 0) << expected.out;
  const World world(8, 6);
  std::string out;
  const bv::testing::TerminalRun run =
      world.OnTerminal("bvdbconf", {"C:\\SRV", "D:\\NEWDB", "12"}, {"TERM=dumb"}, true, &out);
  ASSERT_EQ(run.status, 0) << run.terminal;
  EXPECT_EQ(out, expected.out);
  EXPECT_TRUE(run.terminal.ends_with(
      "bvdbconf summary: the new database is complete\n"
      "bvdbconf summary: before the server is started on the new database:\n"
      "bvdbconf summary:   change NPDIR in section [DB] of C:\\SRV\\BRISVANE.INI from D:\\DB to "
      "D:\\NEWDB\n"
      "bvdbconf summary:   converting in place: C:\\SRV holds the new config.np (12 packs) while "
      "NPDIR "
      "names D:\\DB, the old data directory (8 packs): a server started there before NPDIR "
      "changes meets a database that does not match its record\n"))
      << run.terminal;
}

TEST(ProgramsTerminalTest, AFailedConversionSaysWhereItStopped) {
  const World world(8, 3);
  const Ran expected = world.Run("bvdbconf", "'C:\\NEWSRV' 'Q:\\NEWDB' 12");
  ASSERT_EQ(expected.status, 255) << expected.out;
  std::string out;
  const bv::testing::TerminalRun run = world.OnTerminal(
      "bvdbconf", {"C:\\NEWSRV", "Q:\\NEWDB", "12"}, {"TERM=xterm", "NO_COLOR=1"}, true, &out);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(out, expected.out);
  const std::string last = LastLine(expected.out);
  const std::string error = last.substr(last.find_first_not_of(' '));  // without its indent
  EXPECT_TRUE(run.terminal.ends_with("bvdbconf summary: stopped: " + error +
                                     "; the new database is not complete\n"))
      << run.terminal;
}

// The old np2 cut short: the summary tells no stories as carried, names
// the old file that stopped the run beside the new one being written, and
// the terminal is told the cause once, with the file's host path.
TEST(ProgramsTerminalTest, AFailedConversionNamesTheFileThatStoppedIt) {
  const World world(8, 3);
  fs::path np2;
  for (const auto& entry : fs::recursive_directory_iterator(world.Host("")))
    if (entry.path().filename() == "np2") np2 = entry.path();
  ASSERT_FALSE(np2.empty());
  fs::resize_file(np2, 8192);
  const std::string dos = np2.parent_path().filename() == "DB" ? "D:\\DB\\np2" : "E:\\DB1\\np2";
  std::string out;
  const bv::testing::TerminalRun run = world.OnTerminal(
      "bvdbconf", {"C:\\NEWSRV", "D:\\NEWDB", "12"}, {"TERM=xterm", "NO_COLOR=1"}, true, &out);
  ASSERT_EQ(run.status, 255) << out;
  const std::string last = LastLine(out);
  const std::string error = last.substr(last.find_first_not_of(' '));
  std::string writing;  // the new file being written: the last one created
  for (const std::string& line : testing::Lines(out))
    if (line.starts_with("----  Creating ")) writing = line.substr(15);
  const std::string shown = WithoutProgressLine(run.terminal);
  const std::vector<std::string> summary = testing::Lines(shown.substr(shown.find('\n') + 1));
  ASSERT_EQ(summary.size(), 3u) << shown;
  EXPECT_EQ(summary[0], "bvdbconf summary: 8 packs to 12: 8 packs to keep, 0 to drop");
  EXPECT_TRUE(summary[1].starts_with("bvdbconf summary: ")) << summary[1];
  EXPECT_EQ(summary[2], "bvdbconf summary: stopped at " + dos + ", while writing " + writing +
                            ": " + error + "; the new database is not complete");
  int causes = 0;  // with the progress display on as well, one line is the cause
  for (const std::string& line : testing::Lines(shown)) causes += line.starts_with("bvdbconf: ");
  EXPECT_EQ(causes, 1) << shown;
  EXPECT_EQ(testing::Lines(shown)[0],
            "bvdbconf: " + dos + " (" + np2.string() +
                "): ends at byte 8,192; the conversion needs 8,904,708: the file is cut short");
}

// The bytes of the summary are the progress line's figure, the bytes of
// the new files made, and of them the bytes written.
TEST(ProgramsTerminalTest, TheSummaryCountsTheNewFilesAsTheProgressLineDoes) {
  const World world(8, 3);
  const bv::testing::TerminalRun run = world.OnTerminal(
      "bvdbconf", {"C:\\NEWSRV", "D:\\NEWDB", "12"}, {"TERM=xterm", "NO_COLOR=1"}, true, nullptr);
  ASSERT_EQ(run.status, 0) << run.terminal;
  uint64_t made = 0;  // each new file's length, without its end marker
  for (const auto& entry : fs::directory_iterator(world.Host("d/NEWDB")))
    if (entry.path().filename() != "data.dir") made += fs::file_size(entry.path()) - 1;
  const std::vector<std::string> summary = testing::Lines(WithoutProgressLine(run.terminal));
  ASSERT_GE(summary.size(), 3u) << run.terminal;  // then what to change before the server starts
  const std::regex bytes(
      "bvdbconf summary: [0-9.]+ [kMG]?B written in [0-9.]+ s, into (.*) of new files "
      "\\(the rest allocated as zeros\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(summary[1], m, bytes)) << summary[1];
  EXPECT_EQ(m[1].str(), bv::HumanBytes(made));
  // The progress line's total is the space check's estimate, and says so.
  EXPECT_NE(run.terminal.find(" of ~"), std::string::npos) << run.terminal;
}

TEST(ProgramsTerminalTest, VerifyAndCheckShowProgressAndSummaryOnlyOnATerminal) {
  const World world(8, 3);
  ASSERT_EQ(world.Run("bvdbconf", "'C:\\NEWSRV' 'D:\\NEWDB' 12").status, 0);
  struct Tool {
    std::vector<std::string> args;
    std::string live_mark, last_line;
  };
  const Tool tools[] = {
      {{"verify", "C:\\NEWSRV", "D:\\NEWDB"},
       "verifying D:\\NEWDB\\",
       "bvdb verify: the new database is exactly the conversion of the old one"},
      {{"verify", "--json", "C:\\NEWSRV", "D:\\NEWDB"},
       "verifying D:\\NEWDB\\",
       "bvdb verify: the new database is exactly the conversion of the old one"},
      {{"check", "--new", "--server-dir", "C:\\NEWSRV", "D:\\NEWDB"},
       "checking ",
       "bvdb check: no problems found"},
      {{"check"}, "checking ", "bvdb check: no problems found"},
  };
  for (const Tool& tool : tools) {
    std::string command;
    for (const std::string& a : tool.args) command += " " + ShellQuote(a);
    const Ran expected = world.Run("bvdb", command);
    ASSERT_EQ(expected.status, 0) << command << "\n" << expected.out;
    for (const TerminalCase& c : TERMINAL_CASES) {
      std::string out;
      const bv::testing::TerminalRun run = world.OnTerminal("bvdb", tool.args, c.env, true, &out);
      EXPECT_EQ(run.status, 0) << command << " " << c.label << "\n" << run.terminal;
      EXPECT_EQ(out, expected.out) << command << " " << c.label;
      ExpectDisplay(c, run.terminal, tool.live_mark, tool.last_line);
    }
    // Both on the terminal: the report whole, then the summary.
    const bv::testing::TerminalRun both =
        world.OnTerminal("bvdb", tool.args, {"TERM=xterm"}, false, nullptr);
    EXPECT_TRUE(WithoutProgressLine(both.terminal).starts_with(expected.out)) << both.terminal;
  }
}

TEST(ManualPagesTest, ManShowsBothPagesWithoutWarnings) {
  TempFolder scratch;
  if (RunIn(scratch.path(), ".", "", "sh -c 'command -v man'").status != 0) {
    GTEST_SKIP() << "man is not installed";
  }
  for (const char* page : {"bvdb.1", "bvdbconf.1"}) {
    const std::string file = std::string(BV_SOURCE_DIR) + "/man/" + page;
    const Ran shown = RunIn(scratch.path(), ".", "MANWIDTH=80 LANG=C.UTF-8",
                            "man --warnings -l " + ShellQuote(file) + " 2> " +
                                ShellQuote((scratch.path() / "warnings.txt").string()));
    EXPECT_EQ(shown.status, 0) << page << "\n" << shown.out;
    EXPECT_EQ(ReadText(scratch.path() / "warnings.txt"), "") << page;
    for (const char* section : {"NAME", "SYNOPSIS", "EXIT STATUS", "EXAMPLES"}) {
      EXPECT_NE(shown.out.find(std::string("\n") + section + "\n"), std::string::npos)
          << page << " has no " << section;
    }
  }
}

// The help and the version of bvdbconf, each asked for alone, exit 0 and
// nothing else is printed: a usage error prints its line and exits 255.
TEST(ProgramsHelpTest, BvdbconfTellsItsHelpAndVersion) {
  TempFolder scratch;
  const std::string bvdbconf = ShellQuote(Program("bvdbconf"));
  const Ran help = RunIn(scratch.path(), scratch.path().string(), "", bvdbconf + " --help");
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_TRUE(help.out.starts_with(
      "Usage: bvdbconf <new server directory> <new data directory> <new npacks>\n"))
      << help.out;
  for (const char* part : {"man bvdbconf", "bvdb plan", "4 to 128"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
  const Ran version = RunIn(scratch.path(), scratch.path().string(), "", bvdbconf + " --version");
  EXPECT_EQ(version.status, 0) << version.out;
  EXPECT_EQ(version.out, "bvdbconf " BVDB_VERSION "\n");
  const Ran tool = RunIn(scratch.path(), scratch.path().string(), "",
                         ShellQuote(Program("bvdb")) + " --version");
  EXPECT_EQ(tool.out, "bvdb " BVDB_VERSION "\n");  // one version for both programs
  const Ran wrong = RunIn(scratch.path(), scratch.path().string(), "", bvdbconf + " --help x");
  EXPECT_EQ(wrong.status, 255);
  EXPECT_EQ(wrong.out, "Usage: " + Program("bvdbconf") +
                           " <new server directory> <new data directory> <new npacks>!\n");
}

// Both manual pages say the same about the drives, and what the programs
// do: any letter may be mapped, new data directories lie on C to Y.
TEST(ManualPagesTest, BothPagesAgreeOnTheDrives) {
  const std::string drives =
      ".B BRISVANE_DRIVE_A ... BRISVANE_DRIVE_Z\n"
      "The host directories of the drives.\n"
      "Any drive may hold the old database and the new server directory; the new\n"
      "data directories must lie on drives C to Y.\n";
  for (const char* page : {"bvdb.1", "bvdbconf.1"}) {
    const std::string text = ReadText(fs::path(BV_SOURCE_DIR) / "man" / page);
    EXPECT_NE(text.find(drives), std::string::npos) << page;
    EXPECT_NE(text.find("drive from C to Y"), std::string::npos) << page;
    for (const char* other : {"DRIVE_C ...", "... BRISVANE_DRIVE_Y", "C to Z", "A to Y"})
      EXPECT_EQ(text.find(other), std::string::npos) << page << ": " << other;
  }
}

// ---- The build

// The builds of other configurations (a plain build is optimised; without
// the tests the programs build and install without GoogleTest) are built
// whole by .ci/run, outside this suite.

// ctest names every parameterised case by its name generator: no value
// printed as bytes, no bare index. And every parameter prints as a word
// (the case's name) where GoogleTest shows it, as in a failure.
TEST(BuildTest, EveryTestHasAReadableName) {
  TempFolder scratch;
  const Ran listed =
      RunIn(scratch.path(), scratch.path().string(), "",
            ShellQuote(BV_CTEST_COMMAND) + " --test-dir " + ShellQuote(BV_BUILD_DIR) + " -N");
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find(": Faults/InPlaceFailure."
                            "LeavesTheOldRecordAsItWasAndFailsAgainAtTheSamePlace/"
                            "ExchangingTheNewRecord\n"),
            std::string::npos)
      << listed.out;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (!line.starts_with("  Test") || colon == std::string::npos) continue;
    const std::string name = line.substr(colon + 2);
    EXPECT_EQ(name.find("GetParam"), std::string::npos) << name;
    EXPECT_EQ(name.find("byte object"), std::string::npos) << name;
    EXPECT_EQ(name.find(' '), std::string::npos) << name;
    const std::string last = name.substr(name.rfind('/') + 1);
    EXPECT_NE(last.find_first_not_of("0123456789"), std::string::npos) << name;
  }
  for (const auto& entry : fs::directory_iterator(BV_BUILD_DIR)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with("_test") || !entry.is_regular_file()) continue;
    const Ran tests = RunIn(scratch.path(), scratch.path().string(), "",
                            ShellQuote(entry.path().string()) + " --gtest_list_tests");
    ASSERT_EQ(tests.status, 0) << file << "\n" << tests.out;
    std::istringstream listed_tests(tests.out);
    for (std::string line; std::getline(listed_tests, line);)
      EXPECT_EQ(line.find("byte object"), std::string::npos) << file << ": " << line;
  }
}

TEST(InstallTest, InstallsBothProgramsAndBothManualPages) {
  TempFolder prefix;
  const Ran installed =
      RunIn(prefix.path(), ".", "",
            ShellQuote(BV_CMAKE_COMMAND) + " --install " + ShellQuote(BV_BUILD_DIR) + " --prefix " +
                ShellQuote(prefix.path().string()));
  ASSERT_EQ(installed.status, 0) << installed.out;
  for (const char* file :
       {"bin/bvdb", "bin/bvdbconf", "share/man/man1/bvdb.1.gz", "share/man/man1/bvdbconf.1.gz",
        "share/doc/bvdbconf/copyright", "share/doc/bvdbconf/changelog.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / file)) << file << "\n" << installed.out;
  }
}

// `cpack -G DEB` in the build folder: one Debian package of both programs
// and both manual pages under /usr, its dependencies declared; unpacked,
// the programs run and the page shows.
TEST(InstallTest, CpackMakesADebianPackageOfBothProgramsAndPages) {
  TempFolder scratch;
  const Ran has_dpkg = RunIn(scratch.path(), ".", "", "sh -c 'command -v dpkg-deb'");
  if (has_dpkg.status != 0) GTEST_SKIP() << "dpkg-deb is not installed to read the package";
  const std::string cpack = (fs::path(BV_CMAKE_COMMAND).parent_path() / "cpack").string();
  const fs::path out = scratch.path() / "out";
  const Ran packed = RunIn(scratch.path(), ".", "",
                           ShellQuote(cpack) + " -G DEB --config " +
                               ShellQuote(std::string(BV_BUILD_DIR) + "/CPackConfig.cmake") +
                               " -B " + ShellQuote(out.string()));
  ASSERT_EQ(packed.status, 0) << packed.out;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  ASSERT_FALSE(deb.empty()) << packed.out;
  EXPECT_TRUE(fs::path(deb).filename().string().starts_with("bvdbconf_" BVDB_VERSION "_")) << deb;

  const Ran depends = RunIn(scratch.path(), ".", "", "dpkg-deb -f " + ShellQuote(deb) + " Depends");
  EXPECT_NE(depends.out.find("libc6"), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("libstdc++6"), std::string::npos) << depends.out;
  const Ran listed = RunIn(scratch.path(), ".", "", "dpkg-deb -c " + ShellQuote(deb));
  ASSERT_EQ(listed.status, 0) << listed.out;
  // As Debian keeps them: the pages and the changelog compressed, the
  // copyright beside the changelog, a maintainer who can be written to.
  for (const char* file :
       {"./usr/bin/bvdb\n", "./usr/bin/bvdbconf\n", "./usr/share/man/man1/bvdb.1.gz\n",
        "./usr/share/man/man1/bvdbconf.1.gz\n", "./usr/share/doc/bvdbconf/copyright\n",
        "./usr/share/doc/bvdbconf/changelog.gz\n"})
    EXPECT_NE(listed.out.find(file), std::string::npos) << file << listed.out;
  const Ran maintainer =
      RunIn(scratch.path(), ".", "", "dpkg-deb -f " + ShellQuote(deb) + " Maintainer");
  EXPECT_NE(maintainer.out.find('@'), std::string::npos) << maintainer.out;
  EXPECT_EQ(maintainer.out.find("localhost"), std::string::npos) << maintainer.out;

  const fs::path root = scratch.path() / "root";
  ASSERT_EQ(RunIn(scratch.path(), ".", "",
                  "dpkg-deb -x " + ShellQuote(deb) + " " + ShellQuote(root.string()))
                .status,
            0);
  for (const char* program : {"bvdbconf", "bvdb"}) {
    const Ran version = RunIn(scratch.path(), ".", "",
                              ShellQuote((root / "usr/bin" / program).string()) + " --version");
    EXPECT_EQ(version.out, std::string(program) + " " BVDB_VERSION "\n");
  }
  if (RunIn(scratch.path(), ".", "", "sh -c 'command -v man'").status == 0) {
    const Ran page =
        RunIn(scratch.path(), ".", "MANWIDTH=80 LANG=C.UTF-8",
              "man -l " + ShellQuote((root / "usr/share/man/man1/bvdbconf.1.gz").string()));
    EXPECT_TRUE(page.out.starts_with("BVDBCONF(1)")) << page.out;
  }
}

}  // namespace
}  // namespace bv::bvdb
