/*
 * Runs the two loading steps of the directory table against a test host whose files, environment
 * and faults each test sets up. The first half calls Get_All_Npdir alone, on a slot already given
 * its primary directory, with data.dir texts at the edges of the format and with failing reads and
 * opens. The second half calls LoadDbDirs, which itself calls Get_All_Npdir for the old slot and
 * then the new one, and compares either the fatal text or the filled table. Where a case has two
 * faults, the text expected shows which check comes first.
 */
#include "config/directories.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "procenv/fatal.h"
#include "tests/support/cases.h"
#include "tests/support/data_dirs.h"
#include "tests/support/fatal_end.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

using testing::FatalTextOf;
using testing::TestHost;

// A directory path of exactly n characters on drive D.
std::string PathOfLength(size_t n, char fill = 'P') { return "D:\\" + std::string(n - 3, fill); }

// The slot's directory prefixes, checked against their recorded lengths.
std::vector<std::string> Dirs(RunState& run, int slot) {
  std::vector<std::string> dirs;
  for (int n = 0; n < run.npdir_cnt[slot]; ++n) {
    // The length is stored beside the string and computed separately, as path length plus one for
    // the backslash, so the two could drift apart; every table read through here checks that they
    // agree.
    EXPECT_EQ(run.npdir_len[slot][n], run.npdir[slot][n].size()) << run.npdir[slot][n];
    dirs.push_back(run.npdir[slot][n]);
  }
  return dirs;
}

// One data.dir text and its outcome. want_rc is 0 or -1, and want_dirs leaves out the primary
// directory, which the test puts in front itself.
struct DataDirCase {
  const char* label;
  std::string data_dir;
  int want_rc;
  std::vector<std::string> want_dirs;  // with a valid file
};
using bv::testing::PrintTo;

class DataDirTest : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirTest, ReadsListOfDirectories) {
  const DataDirCase& c = GetParam();
  TestHost host;
  RunState run{host.platform()};
  host.WriteText("D:\\NEW\\data.dir", c.data_dir);
  // Get_All_Npdir finds data.dir through directory 0 and appends from the slot's current count, so
  // the primary directory must be in the table before the call.
  testing::SetDataDirs(run, BACKUP_DB, {"D:\\NEW\\"});
  ASSERT_EQ(Get_All_Npdir(run, BACKUP_DB), c.want_rc);
  if (c.want_rc != 0) {
    // The count is stored only once the whole list is accepted. Path67AfterValidLine has already
    // filled directory 1 when its second line is refused, yet the count stays 1 and that entry
    // stays out of use.
    EXPECT_EQ(run.npdir_cnt[BACKUP_DB], 1);
    return;
  }
  std::vector<std::string> want = {"D:\\NEW\\"};
  want.insert(want.end(), c.want_dirs.begin(), c.want_dirs.end());
  EXPECT_EQ(Dirs(run, BACKUP_DB), want);
}

// Ends every line in CR LF, the only ending the parser accepts for a directory, so cases about
// other endings spell out their text by hand.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

std::vector<std::string> Listed(int n) {
  std::vector<std::string> dirs;
  for (int i = 1; i <= n; ++i) dirs.push_back("E:\\D" + std::to_string(i));
  return dirs;
}

// What the table should hold for these lines: SetDir appends one backslash to each path without
// looking at its last character.
std::vector<std::string> Prefixes(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& d : dirs) out.push_back(d + "\\");
  return out;
}

// The sizes count the line end. "abc" with a bare LF is 4 bytes and skipped, with CR LF it is 5
// and becomes a directory; "abcd" at the end of the file is skipped before its missing line end
// matters, "abcde" is refused. A path of 66 characters makes a line of 68 bytes, the longest
// allowed. Blank lines count by where they start: 65528 line feeds all start below 65536 and pass,
// but after the 7 bytes of E:\D1 and its CR LF, 65536 of them reach a line starting at 65536,
// which is refused.
const DataDirCase kDataDirCases[] = {
    {"Empty", "", 0, {}},
    {"TwoLines", "D:\\DATA2\r\nE:\\DATA3\r\n", 0, {"D:\\DATA2\\", "E:\\DATA3\\"}},
    {"BlankAndShortLinesSkipped",
     "\r\nD:\\DATA2\r\n\r\nab\r\nx\r\nabc\n\nE:\\DATA3\r\n",
     0,
     {"D:\\DATA2\\", "E:\\DATA3\\"}},
    {"TakenVerbatim", " D:\\DATA2 \\\r\nabc\r\n", 0, {" D:\\DATA2 \\\\", "abc\\"}},
    {"Path66",
     Lines({PathOfLength(66), PathOfLength(66, 'Q')}),
     0,
     {PathOfLength(66) + "\\", PathOfLength(66, 'Q') + "\\"}},
    {"Path67", Lines({PathOfLength(67)}), -1, {}},
    {"Path67AfterValidLine", "D:\\DATA2\r\n" + Lines({PathOfLength(67)}), -1, {}},
    {"LastLineWithoutLineEnd", "D:\\DATA2\r\nE:\\DATA3", -1, {}},
    {"LastLineOf4BytesWithoutLineEnd", "D:\\DATA2\r\nabcd", 0, {"D:\\DATA2\\"}},
    {"LastLineOf5BytesWithoutLineEnd", "D:\\DATA2\r\nabcde", -1, {}},
    {"LastLineEndsInCr", "D:\\DATA2\r\nE:\\DATA3\r", -1, {}},
    {"BareLineFeed", "D:\\DATA2\n", -1, {}},
    {"BareLineFeedOf5Bytes", "abcd\n", -1, {}},
    {"NulInLine", std::string("D:\\DATA2\0\r\n", 11), -1, {}},
    {"SevenListed", Lines(Listed(7)), 0, Prefixes(Listed(7))},
    {"EightListed", Lines(Listed(8)), -1, {}},
    {"SevenListedWithBlanks", "\r\n" + Lines(Listed(7)) + "\r\nab\r\n", 0, Prefixes(Listed(7))},
    // Short lines are skipped up to the longest list kept; one that starts
    // past it makes the list invalid.
    {"BlankLinesUpToTheLongestList",
     std::string(DATA_DIR_KEPT_MAX - 8, '\n') + Lines({"E:\\D1"}),
     0,
     {"E:\\D1\\"}},
    {"BlankLinePastTheLongestList", "E:\\D1\r\n" + std::string(DATA_DIR_KEPT_MAX, '\n'), -1, {}},
    {"NulBytesPastTheLongestList", std::string(2 * DATA_DIR_KEPT_MAX, '\0'), -1, {}},
    {"NulBytes", std::string(4096, '\0'), 0, {}},
    {"NulBytesAfterValidLine", "D:\\DATA2\r\n" + std::string(4096, '\0'), 0, {"D:\\DATA2\\"}},
};

INSTANTIATE_TEST_SUITE_P(Directories, DataDirTest, ::testing::ValuesIn(kDataDirCases),
                         testing::ByLabel());

// The open fails here too, but the file does not exist, which Get_All_Npdir takes as a database of
// one directory: it returns 0 and leaves the table as it was.
TEST(Directories, NoDataDirMeansOneDirectory) {
  TestHost host;
  RunState run{host.platform()};
  testing::SetDataDirs(run, MAIN_DB, {"D:\\OLD\\"});
  EXPECT_EQ(Get_All_Npdir(run, MAIN_DB), 0);
  EXPECT_EQ(Dirs(run, MAIN_DB), std::vector<std::string>{"D:\\OLD\\"});
}

TEST(Directories, UnreadableDataDirIsInvalid) {
  TestHost host;
  RunState run{host.platform()};
  host.WriteText("D:\\NEW\\data.dir", "D:\\DATA2\r\nE:\\DATA3\r\n");
  testing::SetDataDirs(run, BACKUP_DB, {"D:\\NEW\\"});
  // The text itself is valid, so the -1 comes from the read fault. Keeping just the lines read
  // before a fault would silently drop directories from the database.
  host.platform().Arm({testing::FaultOp::kRead, "data.dir", 1, false, false});
  EXPECT_EQ(Get_All_Npdir(run, BACKUP_DB), -1);
}

// A huge sparse list of NUL bytes is refused once the bytes a list can
// hold are read, not read to its end.
TEST(Directories, HugeSparseDataDirIsRefusedAtOnce) {
  TestHost host;
  RunState run{host.platform()};
  host.WriteText("D:\\NEW\\data.dir", "D:\\DATA2\r\n");
  // Grows the file to 64 GiB; the first line of 10 bytes stays and the rest reads as NUL bytes.
  // The shift is done in uint64_t because the result does not fit in 32 bits.
  std::filesystem::resize_file(host.HostPath("D:\\NEW\\data.dir"), uint64_t{64} << 30);
  testing::SetDataDirs(run, BACKUP_DB, {"D:\\NEW\\"});
  EXPECT_EQ(Get_All_Npdir(run, BACKUP_DB), -1);
  // The valid first line was already put in the table as directory 1, but the refusal comes before
  // the count is stored.
  EXPECT_EQ(run.npdir_cnt[BACKUP_DB], 1);
}

TEST(Directories, DataDirThatCannotBeOpenedIsInvalid) {
  TestHost host;
  RunState run{host.platform()};
  host.WriteText("D:\\NEW\\data.dir", "D:\\DATA2\r\n");
  testing::SetDataDirs(run, BACKUP_DB, {"D:\\NEW\\"});
  // The file exists and only its opening fails, which must not pass for an absent list: the
  // directories it names would be missed.
  host.platform().Arm({testing::FaultOp::kOpen, "data.dir", 0, false, false});
  EXPECT_EQ(Get_All_Npdir(run, BACKUP_DB), -1);
  EXPECT_EQ(run.npdir_cnt[BACKUP_DB], 1);
}

// One start of the program: NPDIR in the environment (nullopt for none), files written beforehand,
// and the two directory arguments. srv is argv[1] and data argv[2], though LoadDbDirs checks data
// first.
struct LoadCase {
  const char* label;
  std::optional<std::string> npdir_env;
  std::vector<std::pair<std::string, std::string>> files;
  std::string srv;
  std::string data;
  std::string want_fatal;  // "" when the directories load
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, ValidatesInOrder) {
  const LoadCase& c = GetParam();
  TestHost host;
  RunState run{host.platform()};
  host.SetEnv("NPDIR", c.npdir_env);
  for (const auto& [path, text] : c.files) host.WriteText(path, text);
  EXPECT_EQ(FatalTextOf([&] { LoadDbDirs(run, {"bvdbconf", c.srv, c.data, "8"}); }), c.want_fatal);
  EXPECT_EQ(host.platform().out(), "");
}

// The number in the brackets is db_errno, as FatalLineCarriesEarlierErrorCode shows with -3; the
// cases in the table expect it to be 0.
std::string Fatal(const std::string& message) { return "  ERROR(0): " + message + "!\n"; }

// The checks run in this order: NPDIR present, its length, the old data.dir, the new data
// directory's length and form, its data.dir, the drives of all new data directories, then the
// server directory. DriveBeforeServerDir has both a Z: data directory and a two-character server
// directory, and the drive is reported. The old list is free of the drive check, since no new
// files go there, and so is the server directory. A listed e:DATA2 passes because listed lines
// need a drive from C to Y but no backslash, unlike the arguments.
const LoadCase kLoadCases[] = {
    {"Valid", "C:\\OLD", {}, "C:\\NEWSRV", "D:\\NEW", ""},
    {"NoNpdir", std::nullopt, {}, "C:\\NEWSRV", "D:\\NEW", Fatal("Failed at getIni()")},
    {"NoNpdirComesFirst", std::nullopt, {}, "C:", "C:", Fatal("Failed at getIni()")},
    {"Npdir66", PathOfLength(66), {}, "C:\\NEWSRV", "D:\\NEW", ""},
    {"Npdir67", PathOfLength(67), {}, "C:\\NEWSRV", "D:\\NEW", Fatal("Invalid Npdir")},
    {"NpdirEmpty", "", {}, "C:\\NEWSRV", "D:\\NEW", ""},
    {"NpdirRelative", "OLD", {}, "C:\\NEWSRV", "D:\\NEW", ""},
    {"OldListNotCheckedForDrives",
     "OLD",
     {{"C:\\SRV\\OLD\\data.dir", "Z:\\ELSEWHERE\r\nrel\r\n"}},
     "C:\\NEWSRV",
     "D:\\NEW",
     ""},
    {"OldDataDirInvalid",
     "C:\\OLD",
     {{"C:\\OLD\\data.dir", "D:\\DATA2\n"}},
     "C:\\NEWSRV",
     "D:\\NEW",
     Fatal("Failed at Get_All_Npdir(MAIN_DB )")},
    {"OldDataDirBeforeNewDir",
     "C:\\OLD",
     {{"C:\\OLD\\data.dir", "D:\\DATA2"}},
     "C:\\NEWSRV",
     "C:\\",
     Fatal("Failed at Get_All_Npdir(MAIN_DB )")},
    {"NewDir3", "C:\\OLD", {}, "C:\\NEWSRV", "C:\\", Fatal("Invalid New Data Directory")},
    {"NewDir4", "C:\\OLD", {}, "C:\\NEWSRV", "C:\\A", ""},
    {"NewDir66", "C:\\OLD", {}, "C:\\NEWSRV", PathOfLength(66), ""},
    {"NewDir67",
     "C:\\OLD",
     {},
     "C:\\NEWSRV",
     PathOfLength(67),
     Fatal("Invalid New Data Directory")},
    {"NewDirNoBackslash",
     "C:\\OLD",
     {},
     "C:\\NEWSRV",
     "C:DATA",
     Fatal("Please enter the full pathname for new data directory")},
    {"NewDirNoLetter",
     "C:\\OLD",
     {},
     "C:\\NEWSRV",
     "1:\\DATA",
     Fatal("Please enter the full pathname for new data directory")},
    {"NewDirRelative",
     "C:\\OLD",
     {},
     "C:\\NEWSRV",
     "DATA\\NEW",
     Fatal("Please enter the full pathname for new data directory")},
    {"NewDataDirInvalid",
     "C:\\OLD",
     {{"D:\\NEW\\data.dir", "E:\\DATA2\r\nE:\\DATA3"}},
     "C:",
     "D:\\NEW",
     Fatal("Invalid Data.dir in New Data Directory")},
    {"NewDirOnDriveZ",
     "C:\\OLD",
     {},
     "C:\\NEWSRV",
     "Z:\\NEW",
     Fatal("New Data Directory Z:\\NEW is not on a drive from C to Y")},
    {"NewDirOnDriveA",
     "C:\\OLD",
     {},
     "C:\\NEWSRV",
     "a:\\NEW",
     Fatal("New Data Directory a:\\NEW is not on a drive from C to Y")},
    {"NewDirOnDriveB",
     "C:\\OLD",
     {},
     "C:\\NEWSRV",
     "B:\\NEW",
     Fatal("New Data Directory B:\\NEW is not on a drive from C to Y")},
    {"NewDirOnDriveY", "C:\\OLD", {}, "C:\\NEWSRV", "y:\\NEW", ""},
    {"ListedDirOnDriveZ",
     "C:\\OLD",
     {{"D:\\NEW\\data.dir", "E:\\DATA2\r\nZ:\\DATA3\r\n"}},
     "C:\\NEWSRV",
     "D:\\NEW",
     Fatal("New Data Directory Z:\\DATA3 is not on a drive from C to Y")},
    {"ListedDirWithoutDrive",
     "C:\\OLD",
     {{"D:\\NEW\\data.dir", "\\DATA2\r\n"}},
     "C:\\NEWSRV",
     "D:\\NEW",
     Fatal("New Data Directory \\DATA2 is not on a drive from C to Y")},
    {"ListedDirRelative",
     "C:\\OLD",
     {{"D:\\NEW\\data.dir", "DATA2\r\n"}},
     "C:\\NEWSRV",
     "D:\\NEW",
     Fatal("New Data Directory DATA2 is not on a drive from C to Y")},
    {"ListedDirDriveRelative",
     "C:\\OLD",
     {{"D:\\NEW\\data.dir", "e:DATA2\r\n"}},
     "C:\\NEWSRV",
     "D:\\NEW",
     ""},
    {"InvalidListBeforeDrive",
     "C:\\OLD",
     {{"D:\\NEW\\data.dir", "Z:\\DATA2\r\nE:\\DATA3"}},
     "C:\\NEWSRV",
     "D:\\NEW",
     Fatal("Invalid Data.dir in New Data Directory")},
    {"DriveBeforeServerDir",
     "C:\\OLD",
     {},
     "C:",
     "Z:\\NEW",
     Fatal("New Data Directory Z:\\NEW is not on a drive from C to Y")},
    {"ServerDir3", "C:\\OLD", {}, "C:\\", "D:\\NEW", Fatal("Invalid new Server Directory")},
    {"ServerDir67",
     "C:\\OLD",
     {},
     PathOfLength(67),
     "D:\\NEW",
     Fatal("Invalid new Server Directory")},
    {"ServerDirNoBackslash",
     "C:\\OLD",
     {},
     "C:SRV",
     "D:\\NEW",
     Fatal("Please enter the full pathname for new server directory")},
    {"ServerDirNoLetter",
     "C:\\OLD",
     {},
     "\\\\SRV",
     "D:\\NEW",
     Fatal("Please enter the full pathname for new server directory")},
    {"ServerDirOnDriveZ", "C:\\OLD", {}, "Z:\\SRV", "D:\\NEW", ""},
    {"BothArgumentsInvalid", "C:\\OLD", {}, "C:", "C:", Fatal("Invalid New Data Directory")},
};

INSTANTIATE_TEST_SUITE_P(Directories, LoadTest, ::testing::ValuesIn(kLoadCases),
                         testing::ByLabel());

TEST(Directories, LoadFillsTable) {
  TestHost host;
  RunState run{host.platform()};
  host.SetEnv("NPDIR", "OLD");
  // NPDIR is the relative OLD, so its list is looked up under the test host's current directory,
  // C:\SRV. The table still keeps the path as given, OLD with a backslash.
  host.WriteText("C:\\SRV\\OLD\\data.dir", "E:\\OLD1\r\n");
  host.WriteText("D:\\NEW\\data.dir", "\r\nE:\\NEW1\r\nF:\\NEW2\r\n");
  LoadDbDirs(run, {"bvdbconf", "C:\\NEWSRV", "D:\\NEW", "8"});
  EXPECT_EQ(Dirs(run, MAIN_DB), (std::vector<std::string>{"OLD\\", "E:\\OLD1\\"}));
  EXPECT_EQ(Dirs(run, BACKUP_DB),
            (std::vector<std::string>{"D:\\NEW\\", "E:\\NEW1\\", "F:\\NEW2\\"}));
  EXPECT_EQ(run.srvdir, "C:\\NEWSRV\\");
  // C:\NEWSRV has 9 characters, and the appended backslash makes 10.
  EXPECT_EQ(run.srvdir_len, 10);
}

TEST(Directories, BackslashAppendedWhateverPathEndsWith) {
  TestHost host;
  RunState run{host.platform()};
  host.SetEnv("NPDIR", "");
  LoadDbDirs(run, {"bvdbconf", "C:\\NEWSRV\\", "D:\\NEW\\", "8"});
  // An empty NPDIR is a value, not a missing one: it passes the length check, which has no
  // minimum, and becomes a lone backslash.
  EXPECT_EQ(Dirs(run, MAIN_DB), std::vector<std::string>{"\\"});
  EXPECT_EQ(Dirs(run, BACKUP_DB), std::vector<std::string>{"D:\\NEW\\\\"});
  EXPECT_EQ(run.srvdir, "C:\\NEWSRV\\\\");
  EXPECT_EQ(run.srvdir_len, 11);
}

TEST(Directories, NpdirFromSettingsFileSectionDb) {
  TestHost host;
  RunState run{host.platform()};
  host.WriteText("C:\\SRV\\BRISVANE.INI",
                 "[BRISVANE]\r\nNPDIR=C:\\WRONG\r\n[DB]\r\nNPDIR=C:\\OLD\r\n");
  // Three values compete. The one in section DB wins over both the same key in another section and
  // the environment, because LoadDbDirs selects that section before it asks for NPDIR.
  host.SetEnv("NPDIR", "C:\\ENV");
  LoadDbDirs(run, {"bvdbconf", "C:\\NEWSRV", "D:\\NEW", "8"});
  EXPECT_EQ(Dirs(run, MAIN_DB), std::vector<std::string>{"C:\\OLD\\"});
}

TEST(Directories, FatalLineCarriesEarlierErrorCode) {
  TestHost host;
  RunState run{host.platform()};
  // db_errno is global and LoadDbDirs does not reset it, so a code set earlier shows up in the
  // fatal line even though the failure is the missing NPDIR.
  db_errno = -3;
  EXPECT_EQ(FatalTextOf([&] {
              LoadDbDirs(run, {"bvdbconf", "C:\\NEWSRV", "D:\\NEW", "8"});
            }),
            "  ERROR(-3): Failed at getIni()!\n");
  EXPECT_EQ(db_errno, -3);
}

}  // namespace
}  // namespace bv
