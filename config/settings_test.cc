/*
 * Checks the lookup of a key from the settings file down to the environment fallback, on a
 * TestHost that supplies the files, the variables and the failures. Two tables drive parameterised
 * tests, one of file contents for getIni and one of BRISVANE values for findIniFile; the single
 * tests take the cases that need several steps, such as a file rewritten between lookups, refused
 * storage or a failed read. Each test makes its own host, and its own section where it needs one,
 * so nothing carries over. While the section is unset getIni searches BRISVANE, so tests on [DB]
 * name it with setIniSection first, and failures are armed only once the file is written.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "procenv/alloc.h"
#include "tests/support/cases.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

using testing::TestHost;

// The settings file of the old server directory (the current directory).
constexpr const char* LOCAL_INI = "C:\\SRV\\BRISVANE.INI";

struct LookupCase {
  // Goes into the generated test's name, so within one table it must be unique and hold only what
  // gtest allows there.
  const char* label;
  std::string ini;                  // content of .\BRISVANE.INI
  // nullopt leaves the variable unset, which differs from an empty one: getIni returns an empty
  // variable as a value.
  std::optional<std::string> env;   // the NPDIR variable
  std::optional<std::string> want;  // getIni(host.platform(), section, "NPDIR") in section "DB"
};
using bv::testing::PrintTo;

// The parentheses matter: with braces std::string would take n and c as a list of two characters.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

class LookupTest : public ::testing::TestWithParam<LookupCase> {};

// The section has to be set with ASSERT: were it left unset, getIni would search BRISVANE and the
// cases expecting no value would pass for the wrong reason.
TEST_P(LookupTest, FindsNpdirInSectionDb) {
  std::optional<std::string> section;
  const LookupCase& c = GetParam();
  TestHost host;
  host.WriteText(LOCAL_INI, c.ini);
  host.SetEnv("NPDIR", c.env);
  ASSERT_EQ(setIniSection(host.platform(), section, "DB"), 0);
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), c.want);
}

// Where a hex escape comes before the D of a path the literal is split in two, because D is a hex
// digit and would become part of the escape. The 99-character cases count from the line's start:
// "[DB" and 95 blanks put the ']' in place 99, inside the piece that classifies the line, and one
// more blank puts it outside. In ValueRunsPastFirstPiece the '=' is character 96, so the first
// piece holds just 3 of the 60 v's and the whole value shows that it was read again from after the
// '='.
const LookupCase kLookupCases[] = {
    {"CrLf", "[DB]\r\nNPDIR=D:\\DBDATA\r\n", std::nullopt, "D:\\DBDATA"},
    {"BareLf", "[DB]\nNPDIR=D:\\DBDATA\n", std::nullopt, "D:\\DBDATA"},
    {"NoFinalLineEnd", "[DB]\r\nNPDIR=D:\\DBDATA", std::nullopt, "D:\\DBDATA"},
    {"BlanksAndCase", "[ db ]\r\n  npdir =  D:\\DB DATA \t\r\n", std::nullopt, "D:\\DB DATA"},
    {"ControlCharsAndDelAreBlank",
     "[DB]\r\n\x01NPDIR\x7f=\x1f\x7f"
     "D:\\X\x0b\x0c\r\n",
     std::nullopt, "D:\\X"},
    {"HighCharsAreNotBlank",
     "[DB]\r\nNPDIR=\xa0"
     "D:\\\xe9t\xe9\xa0\r\n",
     std::nullopt,
     "\xa0"
     "D:\\\xe9t\xe9\xa0"},
    {"TextAfterHeaderIgnored", "[DB] ; old data\r\nNPDIR=D:\\A\r\n", std::nullopt, "D:\\A"},
    {"BeforeAnySection", "NPDIR=D:\\A\r\n[DB]\r\nOTHER=1\r\n", std::nullopt, std::nullopt},
    {"BeforeAnySectionFallsBackToEnv", "NPDIR=D:\\A\r\n[DB]\r\n", "E:\\ENV", "E:\\ENV"},
    {"OtherSection", "[OTHER]\r\nNPDIR=D:\\A\r\n", std::nullopt, std::nullopt},
    {"SectionEndsAtNextHeader", "[DB]\r\nX=1\r\n[OTHER]\r\nNPDIR=D:\\A\r\n", std::nullopt,
     std::nullopt},
    {"SecondDbSectionReopens", "[DB]\r\nX=1\r\n[OTHER]\r\nNPDIR=D:\\B\r\n[db]\r\nNPDIR=D:\\C\r\n",
     std::nullopt, "D:\\C"},
    {"FirstEntryWins", "[DB]\r\nNPDIR=D:\\FIRST\r\n[DB]\r\nNPDIR=D:\\SECOND\r\n", std::nullopt,
     "D:\\FIRST"},
    {"EmptyValueFallsBackToEnv", "[DB]\r\nNPDIR=\r\nNPDIR=D:\\LATER\r\n", "E:\\ENV", "E:\\ENV"},
    {"BlankValueWithoutEnv", "[DB]\r\nNPDIR=   \r\n", std::nullopt, std::nullopt},
    {"EqualsAtEndOfFile", "[DB]\r\nNPDIR=", "E:\\ENV", "E:\\ENV"},
    {"ValueKeepsEquals", "[DB]\r\nNPDIR=a=b\r\n", std::nullopt, "a=b"},
    {"CommentLine", "[DB]\r\n;NPDIR=D:\\COMMENT\r\nNPDIR=D:\\REAL\r\n", std::nullopt, "D:\\REAL"},
    {"CommentOnlyByFirstChar", "[DB]\r\n ;NPDIR=D:\\A\r\n", std::nullopt, std::nullopt},
    {"IndentedHeaderIsNoHeader", "[DB]\r\n [OTHER]\r\nNPDIR=D:\\A\r\n", std::nullopt, "D:\\A"},
    {"OpenBracketWithoutCloseIsNoHeader", "[OTHER]\r\n[DB\r\nNPDIR=D:\\A\r\n", std::nullopt,
     std::nullopt},
    {"EntryWithoutEqualsIgnored", "[DB]\r\nNPDIR D:\\A\r\nNPDIR=D:\\B\r\n", std::nullopt, "D:\\B"},
    // Lines are classified by their first 99 characters.
    {"CloseBracketAt99", "[OTHER]\r\n[DB" + Repeat(' ', 95) + "]\r\nNPDIR=D:\\A\r\n", std::nullopt,
     "D:\\A"},
    {"CloseBracketAt100", "[OTHER]\r\n[DB" + Repeat(' ', 96) + "]\r\nNPDIR=D:\\A\r\n", std::nullopt,
     std::nullopt},
    {"RestOfLongLineSkipped", "[DB]\r\n" + Repeat('c', 99) + "NPDIR=D:\\TAIL\r\nNPDIR=D:\\NEXT\r\n",
     std::nullopt, "D:\\NEXT"},
    {"RestOfLongEntrySkipped",
     "[DB]\r\nX=" + Repeat('c', 120) + "NPDIR=D:\\TAIL\r\nNPDIR=D:\\NEXT\r\n", std::nullopt,
     "D:\\NEXT"},
    // The value is read from just after the '=', not from the 99 characters
    // the key was found in, and is cut at 99 characters before trimming.
    {"ValueRunsPastFirstPiece", "[DB]\r\nNPDIR" + Repeat(' ', 90) + "=" + Repeat('v', 60) + "\r\n",
     std::nullopt, Repeat('v', 60)},
    {"LongValueCutAt99", "[DB]\r\nNPDIR=" + Repeat('v', 120) + "\r\n", std::nullopt,
     Repeat('v', 99)},
    {"CutValueTrimmed", "[DB]\r\nNPDIR=" + Repeat('v', 98) + " " + Repeat('w', 10) + "\r\n",
     std::nullopt, Repeat('v', 98)},
    {"EmptyFile", "", std::nullopt, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Settings, LookupTest, ::testing::ValuesIn(kLookupCases),
                         testing::ByLabel());

TEST(SettingsFile, NoFileUsesEnvironment) {
  std::optional<std::string> section;
  TestHost host;
  // With no file the section has no bearing on the result; the fallback asks for the variable by
  // the key's name alone.
  setIniSection(host.platform(), section, "DB");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), std::nullopt);
  host.SetEnv("NPDIR", "E:\\ENV");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "E:\\ENV");
  // An empty variable is a value: it is what the environment holds.
  host.SetEnv("NPDIR", "");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "");
}

// Guards against keeping the file's content between calls: getIni opens and reads it each time, so
// a change on disk shows in the next lookup.
TEST(SettingsFile, ReadAnewForEveryLookup) {
  std::optional<std::string> section;
  TestHost host;
  setIniSection(host.platform(), section, "DB");
  host.WriteText(LOCAL_INI, "[DB]\r\nNPDIR=D:\\ONE\r\n");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\ONE");
  host.WriteText(LOCAL_INI, "[DB]\r\nNPDIR=D:\\TWO\r\n");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\TWO");
}

TEST(SettingsFile, SectionDefaultsToBrisvane) {
  std::optional<std::string> section;
  TestHost host;
  host.WriteText(LOCAL_INI, "[DB]\r\nNPDIR=D:\\DB\r\n[brisvane]\r\nNPDIR=D:\\DEFAULT\r\n");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\DEFAULT");
  // An empty name gives a section that is set but empty, a different state from the unset one
  // above; getIni treats both as BRISVANE. The header [brisvane] matches because names are
  // compared without regard to ASCII case.
  setIniSection(host.platform(), section, "");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\DEFAULT");
  setIniSection(host.platform(), section, "DB");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\DB");
  section.reset();
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\DEFAULT");
}

TEST(SettingsFile, SectionNameKeepsFirst32Characters) {
  std::optional<std::string> section;
  TestHost host;
  // 26 letters, 10 digits and 4 more letters make 40 characters, so name32 ends at the digit 5.
  const std::string name40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789WXYZ";
  const std::string name32 = name40.substr(0, 32);
  setIniSection(host.platform(), section, name40);
  // Only the name given to setIniSection is cut, not the header in the file: the 40-character
  // header differs in length from the 32 kept and does not match, though it comes first.
  host.WriteText(LOCAL_INI, "[" + name40 + "]\r\nK=forty\r\n[" + name32 + "]\r\nK=thirty-two\r\n");
  EXPECT_EQ(getIni(host.platform(), section, "K"), "thirty-two");
}

TEST(SettingsFile, SectionStorageRefused) {
  std::optional<std::string> section;
  TestHost host;
  host.WriteText(LOCAL_INI, "[DB]\r\nNPDIR=D:\\DB\r\n[BRISVANE]\r\nNPDIR=D:\\DEFAULT\r\n");
  host.platform().Arm({testing::FaultOp::kMemory, "", 0, true, false});
  // Storage is asked for only while the section is unset, so the refusal needs a fresh one; the
  // section then stays unset and the lookup below searches BRISVANE.
  EXPECT_NE(setIniSection(host.platform(), section, "DB"), 0);
  // Must come before the lookup, since getIni also asks the host for storage to copy the value and
  // would otherwise return none.
  host.platform().DisarmAll();
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\DEFAULT");
}

TEST(SettingsFile, ValueCopyRefusedIsNoValue) {
  std::optional<std::string> section;
  TestHost host;
  host.WriteText(LOCAL_INI, "[DB]\r\nNPDIR=D:\\DB\r\n");
  host.SetEnv("NPDIR", "E:\\ENV");
  // Called before the failure is armed, because naming an unset section needs storage too.
  setIniSection(host.platform(), section, "DB");
  host.platform().Arm({testing::FaultOp::kMemory, "", 0, true, false});
  // The environment is not asked when the file had the value.
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), std::nullopt);
  host.platform().DisarmAll();
}

struct LocationCase {
  const char* label;
  std::optional<std::string> brisvane;  // the BRISVANE variable
  std::string path;                     // what findIniFile fills in
  // False also ends the test early, as an empty path gives nowhere to write a file.
  bool file_there;                      // a settings file at that path
};

class LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, FindsSettingsFile) {
  std::optional<std::string> section;
  const LocationCase& c = GetParam();
  TestHost host;
  host.SetEnv("BRISVANE", c.brisvane);
  host.MakeDir("C:\\CFG");
  std::string path;
  // Nothing has been written yet, so the result is -1, but path is already filled in: a missing
  // file keeps its path, while an empty variable leaves it empty.
  EXPECT_EQ(findIniFile(host.platform(), path), -1);
  EXPECT_EQ(path, c.path);
  if (!c.file_there) return;
  host.WriteText(c.path, "[DB]\r\nNPDIR=D:\\FOUND\r\n");
  EXPECT_EQ(findIniFile(host.platform(), path), 0);
  EXPECT_EQ(path, c.path);
  setIniSection(host.platform(), section, "DB");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\FOUND");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LocationTest,
    ::testing::Values(LocationCase{"Unset", std::nullopt, ".\\BRISVANE.INI", true},
                      LocationCase{"WithBackslash", "C:\\CFG\\", "C:\\CFG\\BRISVANE.INI", true},
                      LocationCase{"WithoutBackslash", "C:\\CFG", "C:\\CFG\\BRISVANE.INI", true},
                      LocationCase{"OnlyOneBackslashRemoved", "C:\\CFG\\\\",
                                   "C:\\CFG\\\\BRISVANE.INI", true},
                      LocationCase{"Empty", "", "", false}),
    testing::ByLabel());

// An empty BRISVANE is not the same as an unset one: unset means the current directory, empty
// means no settings file at all, even with a matching entry in the current directory.
TEST(SettingsFile, EmptyBrisvaneIgnoresLocalFile) {
  std::optional<std::string> section;
  TestHost host;
  host.WriteText(LOCAL_INI, "[DB]\r\nNPDIR=D:\\FILE\r\n");
  host.SetEnv("BRISVANE", "");
  host.SetEnv("NPDIR", "E:\\ENV");
  setIniSection(host.platform(), section, "DB");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "E:\\ENV");
}

TEST(SettingsFile, UnreadableFileFallsBackToEnvironment) {
  std::optional<std::string> section;
  TestHost host;
  host.MakeDir(LOCAL_INI);  // exists, but cannot be opened as a file
  host.SetEnv("NPDIR", "E:\\ENV");
  setIniSection(host.platform(), section, "DB");
  std::string path;
  // findIniFile asks only whether the path exists, so it succeeds here; the failure appears when
  // readIniString opens the file, and counts as no entry.
  EXPECT_EQ(findIniFile(host.platform(), path), 0);
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "E:\\ENV");
}

// A read of the file that fails, or brings fewer bytes than asked before the
// end of the file, makes the whole file unreadable: the lookup falls back to
// the environment instead of going on with a line cut where the file has no
// line end (a piece of "[DB]" is no header, a piece of a value another
// directory). Reads in order: the piece of the "[OTHER]" line, two reads
// skipping the rest of it, the piece of "[DB]", its skip, the piece of the
// entry, the value.
TEST(SettingsFile, ReadThatFailsOrFallsShortMakesTheFileUnreadable) {
  std::optional<std::string> section;
  struct Case {
    // How many reads of the file succeed before the failing one, so 0 strikes the first read and 6
    // the read of the value.
    int skip;
    bool short_transfer;
  };
  const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, false}, {5, false},
                        {6, false}, {0, true},  {1, true},  {4, true},  {5, true},  {6, true}};
  for (const Case& c : cases) {
    TestHost host;
    // The header is 7 + 120 = 127 characters, longer than the 99 of one piece, so that skipping
    // the rest of a long line is tested too.
    host.WriteText(LOCAL_INI, "[OTHER]" + std::string(120, ' ') +
                                  "\r\n[DB]\r\nNPDIR=" + std::string(60, 'D') + "\r\n");
    host.SetEnv("NPDIR", "E:\\ENV");
    setIniSection(host.platform(), section, "DB");
    host.platform().Arm({testing::FaultOp::kRead, "BRISVANE.INI", c.skip, false, c.short_transfer});
    EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "E:\\ENV")
        << "read " << c.skip << (c.short_transfer ? " short" : "");
    // Proves that the lookup got as far as the chosen read; without this check a lookup that
    // stopped earlier would return the same variable.
    EXPECT_EQ(host.platform().fired(), 1);
  }
}

// The path has room for 259 characters: "\BRISVANE.INI" takes 13 of them.
TEST(SettingsFile, PathLongerThan259CharactersIsNoFile) {
  std::optional<std::string> section;
  TestHost host;
  host.SetEnv("NPDIR", "E:\\ENV");
  setIniSection(host.platform(), section, "DB");
  // The fixed part takes 3 + 120 + 1 = 124 characters, so n must be at least 124 or the unsigned
  // subtraction wraps round. For 246 it adds 122 b's.
  auto dir_of_length = [](size_t n) {
    std::string dir = "C:\\" + std::string(120, 'a') + "\\";
    return dir + std::string(n - dir.size(), 'b');
  };
  const std::string fits = dir_of_length(246);
  // 247 + 13 = 260, one character over the limit, where 246 + 13 = 259 just fits.
  const std::string too_long = dir_of_length(247);
  host.WriteText(fits + "\\BRISVANE.INI", "[DB]\r\nNPDIR=D:\\FITS\r\n");
  // This file is really there, so the -1 below comes from the length and not from a missing file.
  host.WriteText(too_long + "\\BRISVANE.INI", "[DB]\r\nNPDIR=D:\\TOO_LONG\r\n");

  host.SetEnv("BRISVANE", fits);
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\FITS");
  host.SetEnv("BRISVANE", too_long);
  std::string path;
  EXPECT_EQ(findIniFile(host.platform(), path), -1);
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "E:\\ENV");
  // The trailing backslash goes before the length counts.
  host.SetEnv("BRISVANE", fits + "\\");
  EXPECT_EQ(getIni(host.platform(), section, "NPDIR"), "D:\\FITS");
}

TEST(SettingsFile, ReadIniStringResults) {
  TestHost host;
  host.WriteText(LOCAL_INI, "[Db]\r\nNpDir = D:\\DBDATA \r\n");
  // The old content shows that value is cleared on a miss as well, including when the file cannot
  // be opened.
  std::string value = "stale";
  EXPECT_EQ(readIniString(host.platform(), "DB", "NPDIR", value, 100, LOCAL_INI), 9u);
  EXPECT_EQ(value, "D:\\DBDATA");
  // At most size - 1 characters after the '=' (" D:\"), then trimmed.
  EXPECT_EQ(readIniString(host.platform(), "DB", "NPDIR", value, 5, LOCAL_INI), 3u);
  EXPECT_EQ(value, "D:\\");
  value = "stale";
  EXPECT_EQ(readIniString(host.platform(), "DB", "MISSING", value, 100, LOCAL_INI), 0u);
  EXPECT_EQ(value, "");
  value = "stale";
  EXPECT_EQ(readIniString(host.platform(), "DB", "NPDIR", value, 100, "C:\\NONE\\BRISVANE.INI"),
            0u);
  EXPECT_EQ(value, "");
}

}  // namespace
}  // namespace bv
