#include "driver/conversion_summary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "format/pack_header.h"
#include "procenv/platform/platform.h"
#include "procenv/procenv_test_support.h"
#include "tests/support/data_dirs.h"
#include "tests/support/file_edit.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

// The last line of a failed run: where it stopped, its error line, and
// whether it had begun to change the directories.
TEST(ConversionSummaryTest, AFailedRunSaysWhetherItChangedAnything) {
  struct Case {
    const char* label;
    bool changed;
    std::string last;
  };
  const std::string error = "  ERROR(0): config.np gives 12 packs, the old database holds 8!\n";
  const Case cases[] = {
      {"refused before any change", false,
       "bvdbconf summary: stopped at config.np: ERROR(0): config.np gives 12 packs, the old "
       "database holds 8!; nothing was written or removed"},
      {"stopped after the directories were cleared", true,
       "bvdbconf summary: stopped at config.np: ERROR(0): config.np gives 12 packs, the old "
       "database holds 8!; the new database is not complete"},
  };
  testing::TestHost host;
  for (const Case& c : cases) {
    RunState run{host.platform()};
    run.changed_directories = c.changed;
    const std::vector<std::string> lines = ConversionSummary(run, 255, error, "", 0.0, "config.np");
    ASSERT_FALSE(lines.empty()) << c.label;
    EXPECT_EQ(lines.back(), c.last) << c.label;
  }
}

// A run from 6 packs to 4 that kept old packs 2..5 and dropped 0 and 1:
// the stories carried are those of the kept headers the run read, the
// stories dropped those of the old header.np; without that file, only the
// first.
TEST(ConversionSummaryTest, TheStoriesCarriedAndDropped) {
  struct Case {
    const char* label;
    bool header_readable;
    std::string first;
  };
  const Case cases[] = {
      {"the old header.np readable", true,
       "bvdbconf summary: 6 packs to 4: 4 packs kept, 2 dropped, 10 stories carried, 30 dropped"},
      {"the old header.np gone", false,
       "bvdbconf summary: 6 packs to 4: 4 packs kept, 2 dropped, 10 stories carried"},
  };
  for (const Case& c : cases) {
    testing::TestHost host;
    host.MakeDir("D:\\DB");
    RunState run{host.platform()};
    testing::SetDataDirs(run, MAIN_DB, {"D:\\DB\\"});
    run.fileloc[MAIN_DB].fill(0);
    run.npacks_old = 6;
    run.npacks_new = 4;
    run.pid_map = {NO_PACK, NO_PACK, 0, 1, 2, 3};
    const uint16_t stories[] = {13, 17, 1, 2, 3, 4};
    const std::string header = "D:\\DB\\header.np";
    host.WriteFile(header, std::vector<uint8_t>(6 * NPHDR_SIZE));
    for (uint32_t p = 0; p < 6; ++p) {
      testing::PatchU16(host.platform(), header, NphdrOffset(p) + PackHeader::kStoryCountAt,
                        stories[p]);
      if (run.pid_map[p] == NO_PACK) continue;
      run.nphdr_tab[p] = std::make_unique<uint8_t[]>(NPHDR_SIZE);
      const std::vector<uint8_t> kept =
          testing::ReadRange(host.platform(), header, NphdrOffset(p), NPHDR_SIZE);
      std::copy(kept.begin(), kept.end(), run.nphdr_tab[p].get());
    }
    if (!c.header_readable) host.RemoveFile(header);
    const std::vector<std::string> lines = ConversionSummary(run, 0, "", "", 0.0);
    ASSERT_FALSE(lines.empty()) << c.label;
    EXPECT_EQ(lines.front(), c.first) << c.label;
  }
}

// After a success, a directory the run wrote into that belongs to another
// user is named with its owner and what to run; the running user's are not.
TEST(ConversionSummaryTest, ADirectoryOfAnotherUserIsNamedWithWhatToRun) {
  struct Case {
    const char* label;
    const char* dir;                  // the other user's
    std::optional<std::string> name;  // the name the host knows the user by
    int status;
    std::string user;  // as told; "" when nothing is told
  };
  const Case cases[] = {
      {"server directory, user known by name", "C:\\NEWSRV", "news", 0, "news"},
      {"data directory, user known by number only", "E:\\NEWDB", std::nullopt, 0, "65534"},
      {"a data directory the list names", "F:\\MORE", "news", 0, "news"},
      {"a directory no run writes into", "C:\\SRV", "news", 0, ""},
      {"a failed run", "E:\\NEWDB", "news", 255, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TestHost host;
    for (const char* dir : {"C:\\NEWSRV", "E:\\NEWDB", "F:\\MORE"}) host.MakeDir(dir);
    testing::OtherOwnerPlatform platform(&host.platform(), c.dir, 65534, c.name);
    RunState run{platform};
    run.srvdir = "C:\\NEWSRV\\";
    testing::SetDataDirs(run, BACKUP_DB, {"E:\\NEWDB\\", "F:\\MORE\\"});
    const std::vector<std::string> lines = ConversionSummary(run, c.status, "", "", 0.0);
    ASSERT_FALSE(lines.empty());
    if (c.user.empty()) {
      EXPECT_EQ(lines.back().find("chown"), std::string::npos) << lines.back();
      continue;
    }
    const std::string path = host.HostPath(c.dir);
    EXPECT_EQ(lines.end()[-2], "bvdbconf summary: the new database is complete");
    EXPECT_EQ(lines.back(), "bvdbconf summary: " + std::string(c.dir) + " (" + path +
                                ") belongs to user " + c.user +
                                ", not to this run's user; the server likely runs as " + c.user +
                                ": give it the new files with chown -R " + c.user + " " + path);
  }
}

}  // namespace
}  // namespace bv
