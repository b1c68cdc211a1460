// bvdb's command line and `bvdb make`: what it prints, the world it leaves,
// its exit statuses.
#include "tools/bvdb/make_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/test_host.h"
#include "tools/bvdb/cli.h"

namespace bv::bvdb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as empty, so its absence shows up in the comparison or size
// check that follows. Binary mode keeps the bytes as they are on disk.
Bytes HostBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The newline that ends the text adds no empty element, so the last element is the last printed
// line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the tool in this process and returns its exit status. Only the standard streams are
// captured into out and err; what make prints on success goes through the platform and is read
// from platform().out().
int RunTool(Platform& platform, std::vector<std::string> args, std::string* out = nullptr,
            std::string* err = nullptr) {
  // make derives the path of bvdbconf from this program name, so the expected commands name
  // /opt/bv/bin/bvdbconf. It goes in before argv is built, because argv points into these strings.
  args.insert(args.begin(), "/opt/bv/bin/bvdb");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int rc = RunBvdb(platform, static_cast<int>(argv.size()), argv.data());
  const std::string o = ::testing::internal::GetCapturedStdout();
  const std::string e = ::testing::internal::GetCapturedStderr();
  if (out) *out = o;
  if (err) *err = e;
  return rc;
}

class BvdbMakeTest : public ::testing::Test {
 protected:
  // Only forms the path and creates nothing, as make wants a new or empty folder.
  std::string Folder(const std::string& name) const { return host_.root() + "/" + name; }
  testing::TestHost host_;
};

// Calls MakeWorld without the parser. The oldest pack and the new count are left to their
// defaults, which give 3 after current pack 2, and 12 as twice 6.
TEST_F(BvdbMakeTest, MakesTheWorldAndPrintsHowToConvertIt) {
  MakeOptions o;
  o.folder = Folder("w");
  o.packs = 6;
  o.current = 2;
  o.dirs = 3;
  const std::string root = o.folder;
  const std::string text = MakeWorld(o, "/opt/bv/bin/bvdbconf");

  const std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Made a sample database of 6 packs (current 2, oldest 3, seed 1) in " + root);
  const std::vector<std::string> tail(lines.end() - 7, lines.end());
  // The paths below the root are expected bare and the DOS paths quoted, which holds as long as
  // the root has only characters that ShellQuote leaves alone.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Environment of a run:",
                      "export BRISVANE='C:\\SRV'",
                      "export BRISVANE_DRIVE_C=" + root + "/c",
                      "export BRISVANE_DRIVE_D=" + root + "/d",
                      "export BRISVANE_DRIVE_E=" + root + "/e",
                      "Convert it to 12 packs:",
                      "cd " + root + "/c/SRV && BRISVANE='C:\\SRV' BRISVANE_DRIVE_C=" + root +
                          "/c BRISVANE_DRIVE_D=" + root + "/d BRISVANE_DRIVE_E=" + root +
                          "/e /opt/bv/bin/bvdbconf 'C:\\NEWSRV' 'D:\\NEWDB' 12",
                  }));

  EXPECT_EQ(HostBytes(root + "/c/SRV/config.np"), (Bytes{7, 6, 0}));
  const std::string ini = "[DB]\r\nNPDIR=D:\\DB\r\n";
  EXPECT_EQ(HostBytes(root + "/c/SRV/BRISVANE.INI"), Bytes(ini.begin(), ini.end()));
  // Only directories 1 and 2 are listed; directory 0 is the one that holds the list.
  const std::string list = "E:\\DB1\r\nD:\\DB2\r\n";
  EXPECT_EQ(HostBytes(root + "/d/DB/data.dir"), Bytes(list.begin(), list.end()));
  // Head of the ring in curperm.np (file 0, directory 0): current 2, oldest 3.
  const Bytes curperm = HostBytes(root + "/d/DB/curperm.np");
  // Stops the test on a missing or short file, since the range of four bytes below would run past
  // its end.
  ASSERT_GE(curperm.size(), 4u);
  EXPECT_EQ(Bytes(curperm.begin(), curperm.begin() + 4), (Bytes{2, 0, 3, 0}));
  // The length grows with the pack count: 6 times 688130 is 4128780 bytes. file_size gives the
  // logical length, so parts never written count too. The two files checked here also show that
  // directories 1 and 2 are both used.
  EXPECT_EQ(fs::file_size(root + "/e/DB1/lgdict.np"), 6u * 688130);
  EXPECT_EQ(fs::file_size(root + "/d/DB2/cdict.np"), 6u * 3413824);
  EXPECT_TRUE(fs::is_directory(root + "/c/NEWSRV") && fs::is_empty(root + "/c/NEWSRV"));
  EXPECT_TRUE(fs::is_directory(root + "/d/NEWDB") && fs::is_empty(root + "/d/NEWDB"));
  int files = 0;
  // Directories add 0 and regular files 1, so a stray file anywhere in the world breaks the total
  // of 32.
  for (const auto& e : fs::recursive_directory_iterator(root)) files += e.is_regular_file();
  EXPECT_EQ(files, 29 + 3);  // the database, data.dir, config.np, BRISVANE.INI
}

// The order matters: the refused calls all name folder a, which must still be absent after them;
// then one call makes it, and a later one finds it in use.
TEST_F(BvdbMakeTest, ExitStatuses) {
  std::string out, err;
  EXPECT_EQ(RunTool(host_.platform(), {"--version"}, &out), 0);
  EXPECT_EQ(out, "bvdb " BVDB_VERSION "\n");
  EXPECT_EQ(RunTool(host_.platform(), {"--help"}, &out), 0);
  EXPECT_NE(out.find("make"), std::string::npos);
  EXPECT_EQ(RunTool(host_.platform(), {"make", "--help"}, &out), 0);
  EXPECT_NE(out.find("--packs"), std::string::npos);

  EXPECT_EQ(RunTool(host_.platform(), {}), 2);
  EXPECT_EQ(RunTool(host_.platform(), {"unknown"}), 2);
  EXPECT_EQ(RunTool(host_.platform(), {"make"}), 2);
  EXPECT_EQ(RunTool(host_.platform(), {"make", Folder("a"), "--packs", "3"}), 2);
  EXPECT_EQ(RunTool(host_.platform(), {"make", Folder("a"), "--packs", "129"}), 2);
  EXPECT_EQ(RunTool(host_.platform(), {"make", Folder("a"), "--dirs", "9"}), 2);
  // The parser accepts 8 because it is not negative; MakeWorld refuses it, as the default of 8
  // packs ends at pack 7.
  EXPECT_EQ(RunTool(host_.platform(), {"make", Folder("a"), "--current", "8"}, nullptr, &err), 2);
  EXPECT_EQ(err, "bvdb make: --current must be below --packs\n");
  // The seed is unsigned, so a negative number has to be refused, not wrapped round to 4294967295.
  EXPECT_EQ(RunTool(host_.platform(), {"make", Folder("a"), "--seed", "-1"}), 2);
  EXPECT_FALSE(fs::exists(Folder("a")));

  // Four packs lead to a printed conversion to 8, the last word of the command checked below.
  EXPECT_EQ(RunTool(host_.platform(), {"make", Folder("a"), "--packs", "4", "--seed", "7"}), 0);
  EXPECT_NE(host_.platform().out().find("cd " + Folder("a") + "/c/SRV && "), std::string::npos);
  EXPECT_NE(host_.platform().out().find(" /opt/bv/bin/bvdbconf 'C:\\NEWSRV' 'D:\\NEWDB' 8\n"),
            std::string::npos);

  // A folder with something in it is left alone.
  EXPECT_EQ(RunTool(host_.platform(), {"make", Folder("a")}, nullptr, &err), 2);
  EXPECT_EQ(err, "bvdb make: " + Folder("a") + " is not empty\n");
  // A folder that cannot be made: the work is not done.
  std::ofstream(Folder("file")) << "x";
  // The parent is a regular file. The path itself does not exist, so the check for a new folder
  // lets it through and making the world fails, hence 1 and not 2.
  EXPECT_EQ(RunTool(host_.platform(), {"make", Folder("file") + "/sub"}), 1);
}

// Every numeric option is decimal: a leading zero changes nothing, and a
// number in another base is refused with a line naming the option.
TEST_F(BvdbMakeTest, NumericOptionsAreDecimal) {
  struct Case {
    std::vector<std::string> options;
    std::string first_line;  // what make prints first, or (status 2) the error line
  };
  // The accepted values would differ or fail in octal: 012 would be 10 and 010 would be 8, while
  // 0008 is no octal number at all. With 12 packs the default current is 11, and the oldest wraps
  // to 0.
  const Case cases[] = {
      {{"--packs", "012"}, "Made a sample database of 12 packs (current 11, oldest 0, seed 1)"},
      {{"--packs", "0008", "--current", "07", "--oldest", "+03", "--seed", "010"},
       "Made a sample database of 8 packs (current 7, oldest 3, seed 10)"},
      {{"--packs", "0x10"}, "bvdb make: --packs: 0x10 is not a decimal number"},
      {{"--packs", "1e1"}, "bvdb make: --packs: 1e1 is not a decimal number"},
      {{"--packs", ""}, "bvdb make: --packs: an empty value is not a decimal number"},
      {{"--dirs", "0b10"}, "bvdb make: --dirs: 0b10 is not a decimal number"},
      {{"--new-packs", "0x20"}, "bvdb make: --new-packs: 0x20 is not a decimal number"},
      {{"--packs", "8", "--current", "0o7"}, "bvdb make: --current: 0o7 is not a decimal number"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a folder of its own, since make refuses one that an earlier case has filled.
    std::vector<std::string> args = {"make", Folder("n" + std::to_string(n++))};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Without this the text of an earlier case could stand in front and be compared instead.
    host_.platform().ClearOut();
    std::string err;
    const int status = RunTool(host_.platform(), args, nullptr, &err);
    // The expected line decides the rest of the case: with the error prefix it means status 2 and
    // text on stderr, otherwise status 0 and text from the platform.
    const bool refused = c.first_line.starts_with("bvdb make: ");
    EXPECT_EQ(status, refused ? 2 : 0) << c.first_line << "\n" << err;
    const std::string printed = refused ? err : host_.platform().out();
    // Only the start is compared, because the folder name follows on the success line.
    EXPECT_TRUE(printed.starts_with(c.first_line)) << c.first_line << "\n" << printed;
  }
}

// check and verify read their counts as decimal too.
TEST_F(BvdbMakeTest, CountsOfCheckAndVerifyAreDecimal) {
  std::string err;
  EXPECT_EQ(RunTool(host_.platform(), {"check", "--max-per-kind", "0x10"}, nullptr, &err), 2);
  // The newline is part of the expected start, so the message must end right after the reason,
  // whatever follows it.
  EXPECT_TRUE(err.starts_with("bvdb check: --max-per-kind: 0x10 is not a decimal number\n")) << err;
  EXPECT_EQ(RunTool(host_.platform(), {"verify", "--max-differences", "0x10", "C:\\A", "D:\\B"},
                    nullptr, &err),
            2);
  EXPECT_TRUE(err.starts_with("bvdb verify: --max-differences: 0x10 is not a decimal number\n"))
      << err;
}

TEST(ShellQuote, KeepsEveryWordAsTheShellReadsIt) {
  // The equals sign, slash and dot stay bare; a backslash, space, quote or dollar sign brings
  // quotes, and so does the empty word.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"/tmp/a-b_c.d/x=1", "/tmp/a-b_c.d/x=1"},
      {"C:\\SRV", "'C:\\SRV'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf x)", "'$(rm -rf x)'"},
      {"", "''"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(ShellQuote(word), quoted) << word;
}

}  // namespace
}  // namespace bv::bvdb
