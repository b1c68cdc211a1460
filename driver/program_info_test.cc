// bvdbconf --help and --version: answered at once, status 0, without
// registering or touching a file; every other wrong command line keeps the
// usage line and status 255.
#include "driver/program_info.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/conversion.h"
#include "procenv/procenv_test_support.h"
#include "procenv/registration.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

using Args = std::vector<std::string>;

// A run of bvdbconf on a host with a server's process table whose slot is
// held by another instance: a run that registers shows the pop-up.
struct InfoRun {
  int status = -1;
  std::string out;
  std::vector<std::string> popups;
  std::vector<std::string> segments_opened;
  std::vector<std::string> file_calls;
};

InfoRun RunWith(const Args& args) {
  ResetRegistration();
  testing::TestSegments segments;
  segments.CreateServerSegments();
  segments.SetSlot(BVDBCONF_PROC_KIND, 999);
  std::unique_ptr<Platform> host = testing::MakeTestHostPlatform(segments.prefix());
  testing::FaultPlatform platform(host.get());
  platform.set_keys({0x01});  // not F1: the other instance keeps the slot
  InfoRun run;
  run.status = RunBvdbconf(platform, args);
  run.out = platform.out();
  run.popups = platform.popups();
  run.segments_opened = platform.segments_opened();
  run.file_calls = platform.calls();
  ResetRegistration();
  return run;
}

TEST(ProgramInfoTest, HelpNamesTheArgumentsTheRunAndWhereToReadMore) {
  const InfoRun run = RunWith({"bvdbconf", "--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* part :
       {"Usage: bvdbconf <new server directory> <new data directory> <new npacks>\n",
        "new server directory", "new data directory", "new npacks", "4 to 128", "C to Y",
        "Run it in the old server", "config.np", "status 255", "man bvdbconf",
        "bvdb plan <new server directory> <new data directory> <new npacks>", "--version"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  }
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_EQ(run.out, *ProgramInfoFor({"./build/bvdbconf", "--help"}));
  // No run: no registration, so no pop-up though another instance holds
  // the slot, and no file looked at.
  EXPECT_TRUE(run.popups.empty());
  EXPECT_TRUE(run.segments_opened.empty());
  EXPECT_TRUE(run.file_calls.empty());
}

TEST(ProgramInfoTest, VersionIsOneLine) {
  const InfoRun run = RunWith({"bvdbconf", "--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("bvdbconf ") + BV_VERSION + "\n");
  EXPECT_TRUE(run.popups.empty());
  EXPECT_TRUE(run.segments_opened.empty());
}

// Anything but one of the two words alone is a command line like any other:
// registration first (here the pop-up of the other instance, status 6), and
// without a process table the usage line and 255.
TEST(ProgramInfoTest, EveryOtherCommandLineIsNoRequestForInformation) {
  const std::vector<Args> others = {
      {"bvdbconf"},
      {"bvdbconf", "--help", "x"},
      {"bvdbconf", "x", "--version"},
      {"bvdbconf", "--help", "--version"},
      {"bvdbconf", "-h"},
      {"bvdbconf", "--HELP"},
      {"bvdbconf", "help"},
      {"bvdbconf", "-V"},
      {"bvdbconf", "--version="},
      {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "--help"},
      {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "8", "--version"},
  };
  for (const Args& args : others) {
    std::string label;
    for (const std::string& a : args) label += a + " ";
    EXPECT_EQ(ProgramInfoFor(args), std::nullopt) << label;
    const InfoRun run = RunWith(args);
    EXPECT_EQ(run.status, EXIT_REG_RUNNING) << label;
    EXPECT_EQ(run.popups.size(), 1u) << label;
  }
  for (const Args& args : others) {
    if (args.size() == 4) continue;  // a conversion's count: not a usage error
    testing::TestHost host;
    EXPECT_EQ(RunBvdbconf(host.platform(), args), 255);
    EXPECT_EQ(host.platform().out(),
              "Usage: bvdbconf <new server directory> <new data directory> <new npacks>!\n");
  }
}

}  // namespace
}  // namespace bv
