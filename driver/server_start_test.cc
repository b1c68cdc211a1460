/*
 * Checks the advice on what to change before the server is started after a conversion. Each test
 * builds the state of a finished run on a simulated host, adds settings files or environment
 * variables, and has ServerStartAfterRun gather the facts that the text functions turn into
 * sentences. The first two tests compare the steps as whole strings in a table of cases, so a
 * change of wording in server_start.cc has to be made here too. The last looks at the gathered
 * fields and the indented lines.
 */
#include "driver/server_start.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "bv/db.h"
#include "config/directories.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

using bv::testing::TestHost;

// The tables a run from 8 packs in D:\DB to 12 in D:\NEWDB leaves, with the
// new server directory server (a prefix).
void AfterRun(RunState& run, TestHost& host, const std::string& server) {
  // Both data directories are made because SameDirectory asks the host to identify them whenever
  // their spellings differ, as these two do.
  host.MakeDir("D:\\DB");
  host.MakeDir("D:\\NEWDB");
  host.MakeDir(server);
  // The table holds prefixes that end in a backslash, while the expected steps name the
  // directories without it.
  run.npdir[MAIN_DB][0] = "D:\\DB\\";
  run.npdir_cnt[MAIN_DB] = 1;
  run.npdir[BACKUP_DB][0] = "D:\\NEWDB\\";
  run.npdir_cnt[BACKUP_DB] = 1;
  run.srvdir = server;
  run.npacks_old = 8;
  run.npacks_new = 12;
}

// Names the old data directory, so a case whose server reads this file is told to change NPDIR,
// and a case that must not read it shows no "from D:\DB" taken from it.
const std::string kIni = "[DB]\r\nNPDIR=D:\\DB\r\n";

// Where NPDIR is found for a server started in the new server directory,
// and what the steps then say. The old server directory is C:\SRV, the
// current one.
TEST(ServerStartTest, NamesTheSettingOrVariableAndTheServerDirectory) {
  // The function world adds a case's files and variables to what AfterRun laid down; steps is the
  // exact text expected, the NPDIR step first and the server directory step second.
  struct Case {
    const char* label;
    std::string server;
    std::function<void(TestHost&)> world;
    std::vector<std::string> steps;
  };
  // The second step depends only on whether the server directory moved, as long as NPDIR is not
  // ready in place, so the cases share these two texts. The 12 and 8 are the pack counts set by
  // AfterRun.
  const std::string moved =
      "start the server in the new server directory C:\\NEWSRV, which holds the new config.np "
      "(12 packs); the old server directory keeps the old database's record (8 packs)";
  const std::string in_place =
      "converting in place: C:\\SRV holds the new config.np (12 packs) while NPDIR names D:\\DB, "
      "the old data directory (8 packs): a server started there before NPDIR changes meets a "
      "database that does not match its record";
  // The cases cover both sources of NPDIR and neither, each with the step it leads to. In the
  // last, an empty BRISVANE leaves no settings file to name, so the advice falls back to the
  // environment variable.
  const Case cases[] = {
      {"the file BRISVANE names",
       "C:\\NEWSRV\\",
       [&](TestHost& h) {
         // The directory is neither server directory, so the file can only be found through
         // BRISVANE. The step then carries no remark about where the server is started.
         h.MakeDir("C:\\CFG");
         h.WriteText("C:\\CFG\\BRISVANE.INI", kIni);
         h.SetEnv("BRISVANE", "C:\\CFG");
       },
       {"change NPDIR in section [DB] of C:\\CFG\\BRISVANE.INI from D:\\DB to D:\\NEWDB", moved}},
      {"in place, the file of the current directory",
       "C:\\SRV\\",
       [&](TestHost& h) { h.WriteText("C:\\SRV\\BRISVANE.INI", kIni); },
       {"change NPDIR in section [DB] of C:\\SRV\\BRISVANE.INI from D:\\DB to D:\\NEWDB",
        in_place}},
      {"in place, the variable",
       "C:\\SRV\\",
       [](TestHost& h) { h.SetEnv("NPDIR", "D:\\DB"); },
       {"change the environment variable NPDIR from D:\\DB to D:\\NEWDB", in_place}},
      {"the variable, BRISVANE naming a file without the key",
       "C:\\NEWSRV\\",
       [](TestHost& h) {
         // The key stands under another section. The lookup in [DB] must find nothing and go on to
         // the variable, not pick up D:\X.
         h.WriteText("C:\\SRV\\BRISVANE.INI", "[OTHER]\r\nNPDIR=D:\\X\r\n");
         h.SetEnv("BRISVANE", "C:\\SRV");
         h.SetEnv("NPDIR", "D:\\DB");
       },
       {"change the environment variable NPDIR from D:\\DB to D:\\NEWDB", moved}},
      {"moved without BRISVANE: the new directory's file is read",
       "C:\\NEWSRV\\",
       [&](TestHost& h) { h.WriteText("C:\\SRV\\BRISVANE.INI", kIni); },
       {"set NPDIR=D:\\NEWDB in section [DB] of C:\\NEWSRV\\BRISVANE.INI (BRISVANE is not set: "
        "the server reads BRISVANE.INI where it is started)",
        moved}},
      {"moved without BRISVANE, the new directory's file already set",
       "C:\\NEWSRV\\",
       [&](TestHost& h) {
         h.WriteText("C:\\SRV\\BRISVANE.INI", kIni);
         h.WriteText("C:\\NEWSRV\\BRISVANE.INI", "[db]\r\n npdir = d:\\newdb\\\r\n");
       },
       {"NPDIR already names the new data directory D:\\NEWDB in section [DB] of "
        "C:\\NEWSRV\\BRISVANE.INI (BRISVANE is not set: the server reads BRISVANE.INI where it "
        "is started)",
        moved}},
      {"an empty BRISVANE and no variable",
       "C:\\NEWSRV\\",
       [](TestHost& h) { h.SetEnv("BRISVANE", ""); },
       {"set the environment variable NPDIR to D:\\NEWDB", moved}},
  };
  for (const Case& c : cases) {
    // A fresh host for each case keeps the files and variables of one from reaching the next. It
    // is declared before the run, which works on its platform.
    TestHost host;
    RunState run{host.platform()};
    AfterRun(run, host, c.server);
    c.world(host);
    EXPECT_EQ(ServerStartSteps(ServerStartAfterRun(host.platform(), run)), c.steps) << c.label;
  }
}

// Directory arguments that end in a separator of either kind, and a
// drive's root: the advice names each directory once, as a person writes
// it.
TEST(ServerStartTest, ArgumentsEndingInABackslashAreNamedAsDirectories) {
  struct Case {
    const char* label;
    std::string server;  // the table's prefix: the argument and its backslash
    std::string data;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"both ending in a backslash",
       "C:\\NEWSRV\\\\",
       "D:\\NEWDB\\\\",
       {"set NPDIR=D:\\NEWDB in section [DB] of C:\\NEWSRV\\BRISVANE.INI (BRISVANE is not "
        "set: the server reads BRISVANE.INI where it is started)",
        "start the server in the new server directory C:\\NEWSRV, which holds the new config.np "
        "(12 packs); the old server directory keeps the old database's record (8 packs)"}},
      {"both ending in a slash",
       "C:\\NEWSRV/\\",
       "D:\\NEWDB\\/\\",
       {"set NPDIR=D:\\NEWDB in section [DB] of C:\\NEWSRV\\BRISVANE.INI (BRISVANE is not "
        "set: the server reads BRISVANE.INI where it is started)",
        "start the server in the new server directory C:\\NEWSRV, which holds the new config.np "
        "(12 packs); the old server directory keeps the old database's record (8 packs)"}},
      {"the data at a drive's root",
       "C:\\NEWSRV\\",
       "F:\\\\",
       {"set NPDIR=F:\\ in section [DB] of C:\\NEWSRV\\BRISVANE.INI (BRISVANE is not set: the "
        "server reads BRISVANE.INI where it is started)",
        "start the server in the new server directory C:\\NEWSRV, which holds the new config.np "
        "(12 packs); the old server directory keeps the old database's record (8 packs)"}},
  };
  for (const Case& c : cases) {
    TestHost host;
    RunState run{host.platform()};
    AfterRun(run, host, "C:\\NEWSRV\\");
    // This file names D:\DB but lies in the old server directory. With BRISVANE unset it must be
    // passed over, so the step says "set", not "change".
    host.WriteText("C:\\SRV\\BRISVANE.INI", kIni);
    // Replaces the plain prefixes of AfterRun with the ones under test, which must happen before
    // ServerStartAfterRun reads them.
    run.srvdir = c.server;
    run.npdir[BACKUP_DB][0] = c.data;
    EXPECT_EQ(ServerStartSteps(ServerStartAfterRun(host.platform(), run)), c.steps) << c.label;
  }
}

TEST(ServerStartTest, LinesAreTheHeadingAndTheIndentedSteps) {
  TestHost host;
  RunState run{host.platform()};
  AfterRun(run, host, "C:\\SRV\\");
  host.SetEnv("NPDIR", "D:\\DB");
  const ServerStart start = ServerStartAfterRun(host.platform(), run);
  EXPECT_TRUE(start.in_place);
  EXPECT_EQ(start.source, ServerStart::Source::kEnvironment);
  const std::vector<std::string> lines = ServerStartLines(start);
  // One heading and two steps. This is an ASSERT because the lines are indexed below, and a
  // shorter list would be read past its end.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "before the server is started on the new database:");
  EXPECT_EQ(lines[1], "  change the environment variable NPDIR from D:\\DB to D:\\NEWDB");
  // Only the indent and the opening are compared; the full sentence is checked in the first test.
  EXPECT_TRUE(lines[2].starts_with("  converting in place: ")) << lines[2];
}

}  // namespace
}  // namespace bv
