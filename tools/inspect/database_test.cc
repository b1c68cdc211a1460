/*
 * Checks how the inspection tools turn arguments and settings into a database description, and how
 * they work out its pack count and kind. The tests that touch drives or files each start from a
 * fresh TestHost, most of them with a sample database written into it. The description tests stop
 * at directories and error texts, while the last test passes a description on to GatherFacts and
 * looks at what was read. Within a test the host keeps its state, so later expectations depend on
 * the edits made before them.
 */
#include "tools/inspect/database.h"

#include <gtest/gtest.h>

#include <functional>

#include "tools/inspect/inspect_testing.h"

namespace bv::inspect {
namespace {

using testing::TestHost;

TEST(DosPathOfArgumentTest, DosAndHostPaths) {
  TestHost host;
  const std::string d = host.HostPath("D:\\");  // the folder of drive D
  // G lies inside D's folder, so a path below DB/deep belongs to both drives and the choice
  // between them shows.
  host.SetEnv("BRISVANE_DRIVE_G", d + "/DB/deep");
  struct Case {
    std::string arg;
    std::optional<std::string> dos;
  };
  // A DOS path keeps the case of its drive letter; only its slashes change, as d:/DB/sub shows.
  const Case cases[] = {
      {"D:\\DB", "D:\\DB"},
      {"d:/DB/sub", "d:\\DB\\sub"},
      {"db/data", "db\\data"},               // relative either way
      {d + "/DB", "D:\\DB"},                 // under drive D's folder
      {d, "D:\\"},                           // the drive's folder itself
      {d + "/DB/deep/x", "G:\\x"},           // the deepest drive wins
      {d + "/DB/deeper", "D:\\DB\\deeper"},  // a name that only begins like G's folder
      {"/nowhere/on/any/drive", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DosPathOfArgument(host.platform(), c.arg), c.dos) << c.arg;
}

// The lengths of a sample's files as they are, as a conversion leaves them
// (one byte more each) and damaged: the count more than half of the eleven
// files of one region per pack name, else none.
TEST(PacksFromFileLengthsTest, TheCountMostPerPackFilesName) {
  TestHost host;
  sample::SampleRecipe recipe;
  recipe.npacks = 8;
  const sample::SampleDb db = sample::MakeSampleDb(host.platform(), recipe);
  std::array<int64_t, NUM_DB_FILES> old_lengths{};
  for (int id = 0; id < NUM_DB_FILES; ++id)
    old_lengths[size_t(id)] = static_cast<int64_t>(db.file_length[size_t(id)]);
  // The eleven files by id, in the order of the table.
  const int per_pack[] = {FID_LGDICT, FID_CDICT,  FID_HEADER, FID_TIME,   FID_NAME,   FID_DATE,
                          FID_SUBJ,   FID_SRCBMS, FID_PRFBMS, FID_FLDBMS, FID_LINKHDR};
  struct Case {
    const char* label;
    std::function<void(std::array<int64_t, NUM_DB_FILES>&)> change;
    uint32_t packs;
  };
  // More than half of eleven means at least six files that agree.
  const Case cases[] = {
      {"an old database", [](auto&) {}, 8},
      {"a new one, each file with its end marker",
       [](auto& l) {
         for (int64_t& n : l) ++n;
       },
       8},
      {"five files cut short",
       [&](auto& l) {
         // The six files left whole still carry the count of 8.
         for (int i = 0; i < 5; ++i) l[size_t(per_pack[i])] -= 100;
       },
       8},
      {"five files missing",
       [&](auto& l) {
         for (int i = 0; i < 5; ++i) l[size_t(per_pack[i])] = -1;
       },
       8},
      {"six files missing",
       [&](auto& l) {
         // The five files left all say 8, yet that is no majority: missing files still count among
         // the eleven.
         for (int i = 0; i < 6; ++i) l[size_t(per_pack[i])] = -1;
       },
       0},
      {"six files of twelve packs",
       [&](auto& l) {
         // Dividing by the sample's 8 packs first gives the bytes of one pack, so the result is
         // the exact length for 12 packs. Six files then say 12 against five that say 8.
         for (int i = 0; i < 6; ++i) l[size_t(per_pack[i])] = l[size_t(per_pack[i])] / 8 * 12;
       },
       12},
      {"five of twelve and one of sixteen",
       [&](auto& l) {
         // The votes split into five for 12, one for 16 and five for 8, so no count reaches six.
         for (int i = 0; i < 5; ++i) l[size_t(per_pack[i])] = l[size_t(per_pack[i])] / 8 * 12;
         l[size_t(per_pack[5])] = l[size_t(per_pack[5])] / 8 * 16;
       },
       0},
      {"the other files alone say nothing",
       [&](auto& l) {
         for (int id : per_pack) l[size_t(id)] = -1;
       },
       0},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so no damage carries over to the next one.
    std::array<int64_t, NUM_DB_FILES> lengths = old_lengths;
    c.change(lengths);
    EXPECT_EQ(PacksFromFileLengths(lengths), c.packs) << c.label;
  }
}

TEST(DirPrefixTest, OneBackslashAtTheEnd) {
  EXPECT_EQ(DirPrefix("D:\\DB"), "D:\\DB\\");
  EXPECT_EQ(DirPrefix("D:\\DB\\"), "D:\\DB\\");
  EXPECT_EQ(DirPrefix("D:/DB//"), "D:\\DB\\");
  // A drive's root keeps its single backslash.
  EXPECT_EQ(DirPrefix("D:\\"), "D:\\");
}

TEST(DescribeTest, FromTheSettingsAsTheConversionFindsIt) {
  TestHost host;  // current directory C:\SRV, where the sample puts BRISVANE.INI
  sample::SampleRecipe recipe;
  recipe.data_dirs = {"D:\\DB", "E:\\DB2", "F:\\DB3"};
  sample::MakeSampleDb(host.platform(), recipe);
  const Described d = DescribeFromSettings(host.platform());
  ASSERT_TRUE(d.db) << d.error;
  EXPECT_EQ(d.db->data_dirs, (std::vector<std::string>{"D:\\DB\\", "E:\\DB2\\", "F:\\DB3\\"}));
  EXPECT_EQ(d.db->server_dir, "");
  EXPECT_EQ(d.db->kind, DbKind::kOld);

  // One unterminated line invalidates the whole list, and the error names the primary directory
  // rather than the one listed.
  host.WriteText("D:\\DB\\data.dir", "E:\\DB2");  // the last line without CR LF
  EXPECT_EQ(DescribeFromSettings(host.platform()).error, "invalid data.dir in D:\\DB\\");
  host.RemoveFile("C:\\SRV\\BRISVANE.INI");
  EXPECT_FALSE(DescribeFromSettings(host.platform()).db);
  host.SetEnv("NPDIR", "D:\\DB");
  // The broken list must go too, or the description would fail on it again although NPDIR now
  // names the directory.
  host.RemoveFile("D:\\DB\\data.dir");
  ASSERT_TRUE(DescribeFromSettings(host.platform()).db);
  EXPECT_EQ(DescribeFromSettings(host.platform()).db->data_dirs,
            (std::vector<std::string>{"D:\\DB\\"}));
}

TEST(DescribeTest, ByDirectories) {
  TestHost host;
  sample::SampleRecipe recipe;
  recipe.data_dirs = {"D:\\DB", "E:\\DB2"};
  sample::MakeSampleDb(host.platform(), recipe);
  // A single directory, given here as a host path, is translated to its DOS form before its
  // data.dir supplies the second one.
  const Described one =
      DescribeByDirectories(host.platform(), {host.HostPath("D:\\DB")}, "C:\\SRV", DbKind::kAuto);
  ASSERT_TRUE(one.db) << one.error;
  EXPECT_EQ(one.db->data_dirs,
            (std::vector<std::string>{"D:\\DB\\", "E:\\DB2\\"}));  // from data.dir
  EXPECT_EQ(one.db->server_dir, "C:\\SRV\\");

  // With several directories the given order stands, so E:\DB2 becomes the primary, and a trailing
  // backslash is not doubled.
  const Described both =
      DescribeByDirectories(host.platform(), {"E:\\DB2", "D:\\DB\\"}, "", DbKind::kOld);
  ASSERT_TRUE(both.db) << both.error;
  EXPECT_EQ(both.db->data_dirs, (std::vector<std::string>{"E:\\DB2\\", "D:\\DB\\"}));  // as given

  EXPECT_EQ(DescribeByDirectories(host.platform(), {"D:\\NONE"}, "", DbKind::kOld).error,
            "directory D:\\NONE does not exist");
  EXPECT_FALSE(DescribeByDirectories(host.platform(), {"/no/drive/here"}, "", DbKind::kOld).db);
  EXPECT_FALSE(DescribeByDirectories(host.platform(), {}, "", DbKind::kOld).db);
}

TEST(GatherFactsTest, KindAndPackCount) {
  TestHost host;
  sample::SampleRecipe recipe;
  recipe.npacks = 6;
  recipe.current = 3;
  const sample::SampleDb db = sample::MakeSampleDb(host.platform(), recipe);
  DbFacts f = GatherFacts(host.platform(), testing::Describe(db, DbKind::kAuto));
  EXPECT_EQ(f.npacks, 6u);
  EXPECT_EQ(f.npacks_source, "config.np");
  EXPECT_EQ(f.kind, DbKind::kOld);
  ASSERT_TRUE(f.ring);
  EXPECT_EQ(f.ring->current, 3);
  // The current pack is 3, and 3 mod 2 is 1, so the header comes from glob1.dic.
  EXPECT_EQ(CurrentHeader(f), f.glob[1]);

  DbDescription given = testing::Describe(db);
  // This differs from the 6 in config.np, so the source shows that a count in the description
  // takes precedence.
  given.npacks = 7;
  EXPECT_EQ(GatherFacts(host.platform(), given).npacks_source, "given");
}

}  // namespace
}  // namespace bv::inspect
