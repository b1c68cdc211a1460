// What a fatal end tells a person at a terminal besides its fixed line: its
// cause (what failed, where, and what to do) in one line on standard error;
// nothing when standard error is no terminal, and nothing for the usage
// line. Standard output is the same either way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/reliability_support.h"
#include "tests/support/file_edit.h"

namespace bv {
namespace {

using testing::RunOutcome;
using testing::RunProgram;
using testing::TestHost;

// Arguments that suit the made database, for the cases whose failure comes from a change to the
// host; cases about the arguments themselves give their own.
const std::vector<std::string> kArgs = {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "5"};

// One fatal end: the arguments, a change to the world before the run, and the two texts expected
// from it. Many cases share a fixed last line and differ only in the cause, which is what this
// table pins down.
struct CauseCase {
  const char* label;
  // The first entry is the program's name, followed by the new server directory, the new data
  // directory and the new pack count.
  std::vector<std::string> args;
  // Changes the world of a made database with empty C:\NEWSRV and E:\NEWDB.
  std::function<void(TestHost&)> change;
  // Compared with its newline, and expected whether or not standard error is a terminal.
  const char* last;  // the last line of standard output
  // The cause, each "{PATH}" in it standing for "PATH (HOST PATH)" and each
  // "@{PATH}" for "HOST PATH"; none: no line.
  const char* cause;
};

// Shows a case by its label in failure messages.
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.label; }

// The cause with each "{PATH}" told as "PATH (HOST PATH)" and each "@{PATH}"
// as "HOST PATH".
std::string Expanded(const TestHost& host, const std::string& cause) {
  // Host paths are known only once a test host exists, so the table holds the markers and they are
  // filled in here for each run.
  std::string out;
  // Everything before i has been copied or replaced; each round handles the text up to and
  // including the next marker.
  for (size_t i = 0; i < cause.size();) {
    const size_t open = cause.find('{', i);
    // No marker is left, so the rest is copied as it stands. A cause without markers, such as the
    // one for the unmapped drive Q:, takes this way at once.
    if (open == std::string::npos) {
      out += cause.substr(i);
      break;
    }
    // The test open > i comes first, so that a marker at the very start of the text does not read
    // the character before it. It also keeps the '@' search within the text not yet copied.
    const bool bare = open > i && cause[open - 1] == '@';
    // Every "{" in a cause must have its "}". Without one, close would be npos, i would wrap round
    // to 0 and the loop would begin again without end. For the same reason a cause cannot contain
    // a plain brace.
    const size_t close = cause.find('}', open);
    const std::string path = cause.substr(open + 1, close - open - 1);
    // Copies the text before the marker, less the '@' when there is one. For "(@{C:\SRV})" this
    // adds "(" and then the host path alone; for "{D:\DBX} does not exist" it adds "D:\DBX (HOST
    // PATH)", and the next round copies the rest.
    out += cause.substr(i, open - i - (bare ? 1 : 0)) +
           (bare ? host.HostPath(path) : path + " (" + host.HostPath(path) + ")");
    // Goes on just after the closing brace, so the replaced path is never searched for markers
    // itself.
    i = close + 1;
  }
  return out;
}

// Runs each case in a world of its own and hands back only plain values, so that the test can
// compare two runs after their hosts are gone.
class ErrorCauseTest : public ::testing::TestWithParam<CauseCase> {
 protected:
  // What one run left behind, together with the standard error it should have written had it been
  // at a terminal.
  struct Ran {
    RunOutcome outcome;
    std::string err;
    // Worked out in Run, while the host is there to map the paths; stays empty when the case has
    // no cause.
    std::string expected_err;
  };

  // Builds the whole world anew on each call. The changes are destructive, removing or cutting
  // files, so the run with a terminal and the one without could not share a host.
  static Ran Run(const CauseCase& c, bool terminal) {
    TestHost host;
    // The expected causes rest on this recipe: 4 packs, and D:\DB as the only old data directory.
    sample::MakeSampleDb(host.platform(), testing::WrappedRingRecipe());
    host.MakeDir("C:\\NEWSRV");
    host.MakeDir("E:\\NEWDB");
    // Must come after the two new directories are made, as some changes remove one of them or put
    // a file in its place. It is empty for cases that differ in their arguments alone.
    if (c.change) c.change(host);
    // The only difference between the two runs of a case.
    host.platform().set_error_terminal(terminal);
    host.SetEnv("BVDB_PROGRESS", "0");  // standard error holds the cause line alone
    Ran ran;
    ran.outcome = RunProgram(host, c.args);
    ran.err = host.platform().err();
    // The program's name, the cause and one newline: a second line or a stray message on standard
    // error would break the exact comparison.
    if (c.cause != nullptr) ran.expected_err = "bvdbconf: " + Expanded(host, c.cause) + "\n";
    return ran;
  }
};

// Runs each case twice, without and with a terminal. The first run pins the status and the last
// line, and the second must match it in both status and standard output, so the cause can show up
// on standard error only.
TEST_P(ErrorCauseTest, OnATerminalTheCauseIsNamedOnStandardError) {
  const CauseCase& c = GetParam();
  const Ran plain = Run(c, false);
  const Ran terminal = Run(c, true);
  EXPECT_EQ(plain.outcome.status, EXIT_FATAL);
  EXPECT_EQ(plain.outcome.last, c.last) << plain.outcome.out;
  // Without a terminal nothing may be written, even for a case that has a cause.
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(terminal.outcome.status, plain.outcome.status);
  // Compares the whole output and not just the last line, so a cause that leaked into an earlier
  // line would be caught.
  EXPECT_EQ(terminal.outcome.out, plain.outcome.out);
  // For the usage case the expected text is empty, so this also checks that a terminal adds
  // nothing there.
  EXPECT_EQ(terminal.err, terminal.expected_err);
}

// The label becomes the test's name through the function at the end, so labels must be unique and
// made of letters and digits. The groups go from the host's refusals through damaged or missing
// old files and settings to wrong arguments.
INSTANTIATE_TEST_SUITE_P(
    Fatal, ErrorCauseTest,
    ::testing::Values(
        // Refusals of the host.
        CauseCase{"NewDataDirectoryMissing", kArgs, [](TestHost& h) { h.RemoveFile("E:\\NEWDB"); },
                  "  ERROR(0): Cannot Open File!\n",
                  "{E:\\NEWDB} does not exist: create it, or name another"},
        CauseCase{"NewDataDirectoryIsAFile", kArgs,
                  [](TestHost& h) {
                    // The directory has to go before a file can take its name. The path then
                    // exists, so the cause is not "does not exist" as in the case above, but the
                    // host's own error on glob0.dic, the first file to be created under it.
                    h.RemoveFile("E:\\NEWDB");
                    h.WriteText("E:\\NEWDB", "not a directory");
                  },
                  "  ERROR(0): Cannot Open File!\n", "{E:\\NEWDB\\glob0.dic}: Not a directory"},
        CauseCase{"NewServerDirectoryMissing", kArgs,
                  [](TestHost& h) { h.RemoveFile("C:\\NEWSRV"); },
                  "  ERROR(0): Cannot Create dummy.db!\n",
                  "{C:\\NEWSRV} does not exist: create it, or name another"},
        CauseCase{"NewServerDirectoryOnAnUnmappedDrive",
                  {"bvdbconf", "G:\\NEWSRV", "E:\\NEWDB", "5"},
                  {},
                  "  ERROR(0): Cannot Create dummy.db!\n",
                  "G:\\NEWSRV\\dummy.db (on no mapped drive): G: maps to no host directory: set "
                  "BRISVANE_DRIVE_G"},
        // Three records that cannot be opened end with one line; the cause
        // tells them apart.
        CauseCase{"OldConfigurationRecordMissing", kArgs,
                  [](TestHost& h) { h.RemoveFile("C:\\SRV\\config.np"); },
                  "  ERROR(-8): Cannot read old configuration file!\n",
                  "no config.np in the current directory (@{C:\\SRV}): bvdbconf runs in the old "
                  "server directory"},
        CauseCase{"OldConfigurationRecordIsAFifo", kArgs,
                  [](TestHost& h) {
                    // mkfifo fails on a path that already exists, so the real record is removed
                    // first.
                    h.RemoveFile("C:\\SRV\\config.np");
                    // The path exists but is no regular file. The fixed line is the same -8 as for
                    // a missing record, and only the cause tells the two apart. A failed ASSERT
                    // leaves just this function, and the run still takes place.
                    ASSERT_EQ(0, ::mkfifo(h.HostPath("C:\\SRV\\config.np").c_str(), 0644));
                  },
                  "  ERROR(-8): Cannot read old configuration file!\n",
                  "{config.np} is not a regular file: an old server directory holds its record "
                  "as a file of 3 bytes"},
        // Old files cut short or damaged: the file, where it ends or which
        // byte is wrong, and what was needed.
        CauseCase{"OldPackFileCutShort", kArgs,
                  [](TestHost& host) { testing::Truncate(host.platform(), "D:\\DB\\np2", 8192); },
                  "  ERROR(-4): Failed at ConvertNp(0,0) <db_errno=-4>!\n",
                  "{D:\\DB\\np2}: ends at byte 8,192; the conversion needs 16,386: the file is "
                  "cut short"},
        CauseCase{
            "OldConfigurationRecordCutShort", kArgs,
            [](TestHost& host) { testing::Truncate(host.platform(), "C:\\SRV\\config.np", 2); },
            "  ERROR(-4): Cannot read old configuration file!\n",
            "{config.np}: ends at byte 2; the conversion needs 3: the file is cut short"},
        CauseCase{"OldConfigurationRecordOfAnotherVersion", kArgs,
                  [](TestHost& host) {
                    // Changes the version from 7 to 6 and keeps the length at 3 bytes, so the run
                    // meets a wrong value and not a short file as in the case before.
                    testing::Patch(host.platform(), "C:\\SRV\\config.np", 0,
                                   std::vector<uint8_t>{6});
                  },
                  "  ERROR(-3): Cannot read old configuration file!\n",
                  "{config.np}: byte 0 holds the version 6 where a configuration record holds 7: "
                  "the current directory is not an old server directory, or its record is "
                  "damaged"},
        CauseCase{
            "RingHeadOutsideTheRing", kArgs,
            [](TestHost& host) { testing::PatchU16(host.platform(), "D:\\DB\\curperm.np", 0, 9); },
            "  ERROR(0): Current pack id 9 Out of Range!\n",
            "{D:\\DB\\curperm.np}: byte 0: the current pack is 9, outside the 4 packs of "
            "config.np; the old database is damaged there (bvdb check names every "
            "problem it has)"},
        // An old data directory that is not there: which one, why, and
        // where it was named.
        CauseCase{
            "OldDataDirectoryMistyped", kArgs,
            [](TestHost& h) { h.WriteText("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=D:\\DBX\r\n"); },
            "  ERROR(-1): File Missing in Old Database!\n",
            "{D:\\DBX} does not exist; NPDIR in section [DB] of {.\\BRISVANE.INI} names it"},
        CauseCase{"OldDataDirectoryFromTheVariableMistyped", kArgs,
                  [](TestHost& h) {
                    // With no settings file the old data directory comes from the variable, and
                    // the cause must name that in place of a file and section.
                    h.RemoveFile("C:\\SRV\\BRISVANE.INI");
                    h.SetEnv("NPDIR", "D:\\DBX");
                  },
                  "  ERROR(-1): File Missing in Old Database!\n",
                  "{D:\\DBX} does not exist; the variable NPDIR names it"},
        CauseCase{"OldDataDirectoryOnAnUnmappedDrive", kArgs,
                  [](TestHost& h) {
                    // Gives the old database a second data directory, on a drive that has no host
                    // directory.
                    h.WriteText("D:\\DB\\data.dir", "G:\\DB1\r\n");
                    // Without this every old file would still be found in D:\DB, and the
                    // unreachable directory would not matter.
                    h.RemoveFile("D:\\DB\\np3");  // it lives in G:\DB1
                  },
                  "  ERROR(-1): File Missing in Old Database!\n",
                  "G:\\DB1 (on no mapped drive): G: maps to no host directory: set "
                  "BRISVANE_DRIVE_G; {D:\\DB\\data.dir} lists it"},
        CauseCase{"OldFileMissing", kArgs, [](TestHost& h) { h.RemoveFile("D:\\DB\\np3"); },
                  "  ERROR(-1): File Missing in Old Database!\n",
                  "np3 is in none of the data directories of the old database: {D:\\DB}; put it "
                  "back from a backup, or list its directory in data.dir"},
        // A record that does not describe the old files: what both say, the
        // likely cause and the two ways on.
        CauseCase{"RecordOfAnotherPackCount", kArgs,
                  [](TestHost& h) {
                    // A well-formed record with a count in range: version 7 and 8 packs. Only the
                    // lengths of the old files, which give 4 packs, show that it does not belong
                    // to them.
                    h.WriteFile("C:\\SRV\\config.np", {7, 8, 0});
                  },
                  "  ERROR(0): config.np gives 8 packs, the old database holds 4!\n",
                  "{config.np} gives 8 packs, but the files of the old database in {D:\\DB} "
                  "hold 4 by their lengths: likely the record of a conversion in place, with "
                  "NPDIR (from section [DB] of {.\\BRISVANE.INI}) still naming the old data "
                  "directory. To start the new database, set NPDIR to its data directory; to go "
                  "back to the old one, run bvdb revert here. Nothing was written or removed"},
        // Settings: the file and section looked in, or the variable.
        CauseCase{"SettingsFileMissing", kArgs,
                  [](TestHost& h) { h.RemoveFile("C:\\SRV\\BRISVANE.INI"); },
                  "  ERROR(0): Failed at getIni()!\n",
                  "no settings file {.\\BRISVANE.INI}, and no variable NPDIR: set BRISVANE to the "
                  "directory of BRISVANE.INI, or NPDIR to the old data directory"},
        CauseCase{"SettingsWithoutTheKey", kArgs,
                  [](TestHost& h) { h.WriteText("C:\\SRV\\BRISVANE.INI", "[DB]\r\nX=1\r\n"); },
                  "  ERROR(0): Failed at getIni()!\n",
                  "no NPDIR in section [DB] of {.\\BRISVANE.INI}, and no variable NPDIR: add "
                  "NPDIR=<old data directory> to that section"},
        // Arguments: what a DOS path looks like, the range of a pack count.
        CauseCase{"HostPathForTheNewDataDirectory",
                  {"bvdbconf", "C:\\NEWSRV", "/srv/db", "5"},
                  {},
                  "  ERROR(0): Please enter the full pathname for new data directory!\n",
                  "the new data directory \"/srv/db\" is not a DOS path with a drive letter, a "
                  "colon and a backslash, such as E:\\NEWDB (a drive letter X: is the host "
                  "directory BRISVANE_DRIVE_X names)"},
        CauseCase{"PackCountOutOfRange",
                  {"bvdbconf", "C:\\NEWSRV", "E:\\NEWDB", "3"},
                  {},
                  "  ERROR(0): Number of packs Out of Range!\n",
                  "the new pack count \"3\" is 3; a database has 4 to 128 packs: give a decimal "
                  "number in that range"},
        CauseCase{"NewDataDriveUnmapped",
                  {"bvdbconf", "C:\\NEWSRV", "Q:\\NEWDB", "5"},
                  {},
                  "ERROR: Insufficient Diskspace: (required=81927 Kbytes, avail=0 Kbytes)!\n",
                  "Q: maps to no host directory: set BRISVANE_DRIVE_Q"},
        CauseCase{"NewDataDirectoryIsTheOldOne",
                  {"bvdbconf", "C:\\NEWSRV", "D:\\DB", "5"},
                  {},
                  "  ERROR(0): New Data Directory D:\\DB is a data directory of the old "
                  "database!\n",
                  "{D:\\DB} is the old database's data directory: emptying it would erase the "
                  "database being converted; give the new database directories of its own"},
        CauseCase{"NewDataDirectoryListedInItsOwnList", kArgs,
                  [](TestHost& h) { h.WriteText("E:\\NEWDB\\data.dir", "E:\\NEWDB\r\n"); },
                  "  ERROR(0): New Data Directory E:\\NEWDB is the same directory as "
                  "E:\\NEWDB!\n",
                  "{E:\\NEWDB}, listed in {E:\\NEWDB\\data.dir}, is the new data "
                  "directory {E:\\NEWDB} itself: each new data directory must be a directory of "
                  "its own; remove the line or list another directory"},
        CauseCase{"NewDataDirectoriesListedTwice", kArgs,
                  [](TestHost& h) {
                    // The directory must exist, so that listing it twice is the only thing wrong.
                    h.MakeDir("F:\\A");
                    // Both lines end in CR LF, as data.dir requires; with a bare newline the run
                    // would end as in the next case, before the two directories could be compared.
                    h.WriteText("E:\\NEWDB\\data.dir", "F:\\A\r\nF:\\A\r\n");
                  },
                  "  ERROR(0): New Data Directory F:\\A is the same directory as F:\\A!\n",
                  "{F:\\A} and {F:\\A}, both listed in {E:\\NEWDB\\data.dir}, are one directory: "
                  "each new data directory must be a directory of its own; remove one of the "
                  "lines"},
        CauseCase{"NewDataDirectoryListWithoutCrLf", kArgs,
                  [](TestHost& h) { h.WriteText("E:\\NEWDB\\data.dir", "F:\\NEWDB1\n"); },
                  "  ERROR(0): Invalid Data.dir in New Data Directory!\n",
                  "{E:\\NEWDB\\data.dir}: line 1, at byte 0: does not end in CR LF (data.dir is "
                  "a DOS text file)"},
        // The usage line is its own answer.
        CauseCase{"WrongArgumentCount",
                  {"bvdbconf"},
                  {},
                  "Usage: bvdbconf <new server directory> <new data directory> <new npacks>!\n",
                  nullptr}),
    [](const ::testing::TestParamInfo<CauseCase>& param) { return param.param.label; });

}  // namespace
}  // namespace bv
