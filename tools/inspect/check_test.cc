/*
 * Runs CheckDatabase on small sample databases and compares the problems found with the expected
 * ones. Fresh samples must give none, and each entry of kDamages must give exactly one problem at
 * a known place. Further tests combine damages, limit the listing, take away the sources of the
 * pack count and register processes. NewDatabaseCheckTest first converts a sample by hand, which
 * brings in end markers, server files and the new config.np.
 */
#include "tools/inspect/check.h"

#include <gtest/gtest.h>

#include <functional>

#include "procenv/procenv_test_support.h"
#include "tests/support/cases.h"
#include "tools/inspect/inspect_testing.h"
#include "tools/inspect/render.h"

namespace bv::inspect {
namespace {

using testing::Describe;
using testing::NoServerOptions;
using testing::OfKind;
using testing::TestHost;

// All problems as their text lines, for failure messages.
std::string Lines(const CheckResult& r) { return RenderCheckText(r); }

// The test framework builds a new fixture for each test, so files damaged on host_ in one test are
// not seen by the next.
class CheckTest : public ::testing::Test {
 protected:
  sample::SampleDb Make(sample::SampleRecipe recipe = {}) {
    return sample::MakeSampleDb(host_.platform(), recipe);
  }
  CheckResult Check(const sample::SampleDb& db, DbKind kind = DbKind::kOld) {
    return CheckDatabase(host_.platform(), Describe(db, kind), NoServerOptions());
  }
  TestHost host_;
};

TEST_F(CheckTest, FreshSamplesHaveNoProblems) {
  struct Case {
    const char* label;
    sample::SampleRecipe recipe;
  };
  sample::SampleRecipe spread;
  spread.npacks = 8;
  spread.current = 3;
  spread.oldest = 0;  // a ring not yet full
  spread.data_dirs = {"D:\\DB", "E:\\DB2", "F:\\DB3"};
  sample::SampleRecipe wide;
  wide.npacks = 9;  // two-byte pack bitmaps
  wide.current = 0;
  sample::SampleRecipe stories;
  // The counts cover both ends of the range: 8192 is the highest allowed and must not be reported,
  // and 0 makes CheckHeadlines skip the pack.
  stories.story_counts = {8192, 0, 409, 1};
  for (const Case& c : {Case{"four packs", {}}, Case{"spread over three directories", spread},
                        Case{"nine packs", wide}, Case{"full and empty packs", stories}}) {
    // Each case gets a host of its own, so files of one sample cannot turn up as duplicates or
    // leftovers in the next.
    TestHost host;
    const sample::SampleDb db = sample::MakeSampleDb(host.platform(), c.recipe);
    // With kAuto the check has to find the kind by itself; that it finds an old database is tested
    // below.
    const CheckResult r =
        CheckDatabase(host.platform(), Describe(db, DbKind::kAuto), NoServerOptions());
    EXPECT_EQ(r.total_problems, 0u) << c.label << "\n" << Lines(r);
    EXPECT_EQ(ExitStatus(r), 0) << c.label;
    EXPECT_EQ(r.kind, DbKind::kOld) << c.label;
    EXPECT_EQ(r.npacks, static_cast<uint32_t>(c.recipe.npacks)) << c.label;
    EXPECT_EQ(r.files_found, NUM_DB_FILES) << c.label;
  }
}

// Where a damage must be reported: pack, record and offset (-1 where they
// do not apply).
struct Where {
  int pack = -1;
  int record = -1;
  int64_t offset = -1;
};

// One damage done to a fresh four-pack sample in two data directories, the
// one problem it must cause and where.
struct Damage {
  const char* label;
  ProblemKind kind;
  std::string file;  // the problem's file ends with this
  std::function<Where(Platform&, const sample::SampleDb&)> apply;
};

// Names a case in test listings.
using bv::testing::PrintTo;

// Packs 0 to 3 lie in the first slot of their files, so the division gives 0 for them. A reference
// takes four bytes from byte 291 of its headline on, which puts reference 2 at byte 299.
int64_t HeadlineRef(int pack, int story, int ref) {
  return int64_t(pack / 4) * PACK_SLOT_SIZE + SLOT_HDLINE_AT + int64_t(story) * Headline::kSize +
         291 + 4 * int64_t(ref);
}

// The first link record in use of a pack, by reading its link header.
int FirstLinkRecord(Platform& platform, const sample::SampleDb& db, int pack) {
  // The bitmap of records in use starts at byte 2, lowest bit first: record 10 is bit 2 of byte 3.
  const auto hdr =
      bv::testing::ReadRange(platform, db.Path(FID_LINKHDR), uint64_t(pack) * LINK_AREA_SIZE, 70);
  for (int s = 0; s < 256; ++s)
    if ((hdr[2 + s / 8] >> (s % 8)) & 1) return s;
  // A sample without link records would make the cases that need one meaningless, so this stops
  // the test with a clear error.
  throw std::logic_error("no link record in use");
}

// An area takes 280134 bytes and starts with a 70-byte header, followed by records of 70 bytes.
// Record 3 of pack 2 is thus at 560268 + 70 + 210 = 560548.
int64_t LinkRecord(int pack, int record) {
  return int64_t(pack) * 280134 + 70 + 70 * int64_t(record);
}

// Each function damages the sample and returns the place the report must name. It must cause no
// second problem, as the test accepts exactly one.
const Damage kDamages[] = {
    {"MissingFile", ProblemKind::kMissingFile, "np3",
     [](Platform& platform, const sample::SampleDb& db) {
       bv::testing::RemoveFile(platform, db.Path(FID_NP0 + 3));
       return Where{};
     }},
    {"DuplicateFile", ProblemKind::kDuplicateFile, "curperm.np",
     [](Platform& platform, const sample::SampleDb& db) {
       // Taking the index from 1 gives the other directory, which works only because these samples
       // have exactly two.
       bv::testing::CopyFile(platform, db.Path(FID_CURPERM),
                             db.data_dirs[1 - db.file_dir[FID_CURPERM]] + "\\curperm.np");
       return Where{};
     }},
    {"WrongLength", ProblemKind::kWrongLength, "time.idx",
     [](Platform& platform, const sample::SampleDb& db) {
       // One byte less is enough, since an old file must have its exact length.
       bv::testing::Truncate(platform, db.Path(FID_TIME), db.file_length[FID_TIME] - 1);
       return Where{};
     }},
    {"HalfWrittenDictionary", ProblemKind::kDictionaryCorrupt, "glob1.dic",
     [](Platform& platform, const sample::SampleDb& db) {
       // Byte 0 is gstatus. With 1 there the tables are not read, so nothing else in the file can
       // add a problem.
       bv::testing::Patch(platform, db.Path(FID_GLOB1), 0, std::vector<uint8_t>{1});
       return Where{-1, -1, 0};
     }},
    {"TooManyTextSections", ProblemKind::kDictionaryHeader, "glob0.dic",
     [](Platform& platform, const sample::SampleDb& db) {
       // Byte 15 is ngsect, and 6 is one more than the five text sections.
       bv::testing::Patch(platform, db.Path(FID_GLOB0), 15, std::vector<uint8_t>{6});
       return Where{-1, -1, 15};
     }},
    {"CountNotTheBitsSet", ProblemKind::kDictionaryCount, "glob0.dic",
     [](Platform& platform, const sample::SampleDb& db) {
       // Counts are 16 bits wide, so entry 5 lies 10 bytes into the table. Adding 1 to the stored
       // count breaks its match with the bitmap whatever the value was, even if it wraps to 0.
       const uint64_t at = GdictFileLayout(db.header, PackBitmapWidth(4)).gwcnt + 2 * 5;
       const uint16_t count = LoadU16(bv::testing::ReadRange(platform, db.Path(FID_GLOB0), at, 2));
       bv::testing::PatchU16(platform, db.Path(FID_GLOB0), at, static_cast<uint16_t>(count + 1));
       return Where{-1, 5, static_cast<int64_t>(at)};
     }},
    {"TreeLinkOutside", ProblemKind::kDictionaryLink, "glob1.dic",
     [](Platform& platform, const sample::SampleDb& db) {
       // This is the right link of slot 7: 28 bytes for the slots before it and 2 for the left
       // link. The value 6144 must not be below the number of symbol slots for the case to hold.
       const uint64_t at = GdictFileLayout(db.header, PackBitmapWidth(4)).symlink + 4 * 7 + 2;
       bv::testing::PatchU16(platform, db.Path(FID_GLOB1), at, 6144);
       return Where{-1, 7, static_cast<int64_t>(at)};
     }},
    {"RingHeadOutOfRange", ProblemKind::kRingHead, "curperm.np",
     [](Platform& platform, const sample::SampleDb& db) {
       // Four packs are numbered 0 to 3, so 4 is the first number outside. It is even and still
       // selects glob0.dic, which leaves the length check of curperm.np undisturbed.
       bv::testing::PatchU16(platform, db.Path(FID_CURPERM), 0, 4);
       return Where{-1, -1, 0};
     }},
    {"OldestOutOfRange", ProblemKind::kRingHead, "curperm.np",
     [](Platform& platform, const sample::SampleDb& db) {
       bv::testing::PatchU16(platform, db.Path(FID_CURPERM), 2, 9);
       return Where{-1, -1, 2};
     }},
    {"StoryCountAbove8192", ProblemKind::kStoryCount, "header.np",
     [](Platform& platform, const sample::SampleDb& db) {
       // Pack headers take 4404 bytes each, so the count of pack 2 is at 8808 + 10 = 8818. The
       // check goes on to read 8192 headlines of that pack, and the unused ones must not hold bad
       // references either.
       bv::testing::PatchU16(platform, db.Path(FID_HEADER), 2 * 4404 + 10, 8193);
       return Where{2, -1, 2 * 4404 + 10};
     }},
    {"ReferenceIntoMissingPack", ProblemKind::kHeadlineReference, "np1",
     [](Platform& platform, const sample::SampleDb& db) {
       // Story 7 must be in use for its headline to be read, which the 20 stories per pack ensure.
       bv::testing::PatchU16(platform, db.Path(FID_NP0 + 1),
                             static_cast<uint64_t>(HeadlineRef(1, 7, 2)), 9);
       return Where{1, 7, HeadlineRef(1, 7, 2)};
     }},
    {"LinkRecordWithElevenReferences", ProblemKind::kLinkRecord, "linkhdr.np",
     [](Platform& platform, const sample::SampleDb& db) {
       // The reference count is at byte 4 of the record. With 11 there, the references that fit
       // are still checked, so they have to be in range to keep this at one problem.
       const int s = FirstLinkRecord(platform, db, 2);
       bv::testing::PatchU16(platform, db.Path(FID_LINKHDR),
                             static_cast<uint64_t>(LinkRecord(2, s) + 4), 11);
       return Where{2, s, LinkRecord(2, s) + 4};
     }},
    {"LinkReferenceIntoMissingPack", ProblemKind::kLinkReference, "linkhdr.np",
     [](Platform& platform, const sample::SampleDb& db) {
       // Byte 8 of the record holds the pack number of its first reference, and 4 is just past the
       // last pack of the sample.
       const int s = FirstLinkRecord(platform, db, 3);
       bv::testing::PatchU16(platform, db.Path(FID_LINKHDR),
                             static_cast<uint64_t>(LinkRecord(3, s) + 8), 4);
       return Where{3, s, LinkRecord(3, s) + 8};
     }},
    {"ConfigOfAnotherVersion", ProblemKind::kConfig, "config.np",
     [](Platform& platform, const sample::SampleDb& db) {
       // Byte 0 is the version. The pack count in byte 1 stays as it was, so the record still
       // agrees with the files.
       bv::testing::Patch(platform, db.config_path, 0, std::vector<uint8_t>{6});
       return Where{-1, -1, 0};
     }},
};

class CheckDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(CheckDamageTest, FindsTheDamageAndNothingElse) {
  TestHost host;
  sample::SampleRecipe recipe;
  recipe.data_dirs = {"D:\\DB", "E:\\DB2"};
  recipe.stories_per_pack = 20;
  const sample::SampleDb db = sample::MakeSampleDb(host.platform(), recipe);
  const Damage& d = GetParam();
  // The damage has to be done before the check, and the place it returns is compared with the
  // report below.
  const Where w = d.apply(host.platform(), db);
  const CheckResult r =
      CheckDatabase(host.platform(), Describe(db, DbKind::kOld), NoServerOptions());
  // This must stop the test on failure, as the next line takes the first problem.
  ASSERT_EQ(r.total_problems, 1u) << Lines(r);
  const Problem& p = r.problems.at(0);
  EXPECT_EQ(p.kind, d.kind) << Lines(r);
  // Only the end of the path is compared, because the file may lie in either directory.
  EXPECT_TRUE(p.file.ends_with(d.file)) << p.file;
  EXPECT_EQ(p.pack, w.pack) << Lines(r);
  EXPECT_EQ(p.record, w.record) << Lines(r);
  EXPECT_EQ(p.offset, w.offset) << Lines(r);
  EXPECT_EQ(ExitStatus(r), 1);
}

INSTANTIATE_TEST_SUITE_P(Damages, CheckDamageTest, ::testing::ValuesIn(kDamages),
                         bv::testing::ByLabel());

TEST_F(CheckTest, ReportsEveryProblemNotOnlyTheFirst) {
  sample::SampleRecipe recipe;
  recipe.stories_per_pack = 30;
  const sample::SampleDb db = Make(recipe);
  bv::testing::RemoveFile(host_.platform(), db.Path(FID_SUBJ));
  bv::testing::RemoveFile(host_.platform(), db.Path(FID_UFOLD0 + 1));
  // Three whole areas remain. The link check stops quietly before pack 3, so the cut gives a
  // single length problem.
  bv::testing::Truncate(host_.platform(), db.Path(FID_LINKHDR), 3 * 280134);
  // Byte 10 is the story count of pack 0. Being above the limit, it gives one problem, and the
  // headlines are read only up to 8192.
  bv::testing::PatchU16(host_.platform(), db.Path(FID_HEADER), 10, 9000);
  bv::testing::PatchU16(host_.platform(), db.Path(FID_NP0 + 2),
                        static_cast<uint64_t>(HeadlineRef(2, 3, 5)), 77);
  const CheckResult r = Check(db);
  const std::string text = Lines(r);
  EXPECT_EQ(r.total_problems, 5u) << text;
  EXPECT_EQ(OfKind(r, ProblemKind::kMissingFile).size(), 2u) << text;
  EXPECT_EQ(OfKind(r, ProblemKind::kWrongLength).size(), 1u) << text;
  EXPECT_EQ(OfKind(r, ProblemKind::kStoryCount).size(), 1u) << text;
  EXPECT_EQ(OfKind(r, ProblemKind::kHeadlineReference).size(), 1u) << text;
  EXPECT_EQ(ExitStatus(r), 1);
}

TEST_F(CheckTest, ListsTheFirstProblemsOfAKindAndCountsTheRest) {
  const sample::SampleDb db = Make();
  const uint64_t subjcnt = GdictFileLayout(db.header, PackBitmapWidth(4)).subjcnt;
  // The writes start 2000 bytes into the table, at two bytes each, so they hit subjects 1000 to
  // 1029. A count of 7 cannot match a bitmap of four packs, so each one is a problem.
  for (int i = 0; i < 30; ++i)
    bv::testing::PatchU16(host_.platform(), db.Path(FID_GLOB0), subjcnt + 2 * uint64_t(i) + 2000,
                          7);
  CheckOptions options = NoServerOptions();
  options.max_per_kind = 4;
  const CheckResult r = CheckDatabase(host_.platform(), Describe(db), options);
  EXPECT_EQ(r.total_problems, 30u) << Lines(r);
  // Four problems are listed and one line stands for the other 26. That line is not counted in the
  // total.
  ASSERT_EQ(r.problems.size(), 5u) << Lines(r);
  EXPECT_EQ(r.problems[4].kind, ProblemKind::kNotListed);
  EXPECT_EQ(r.problems[4].text, "26 more dictionary-count problems not listed");
}

TEST_F(CheckTest, AnUnknownPackCountIsUnreadableInput) {
  const sample::SampleDb db = Make();
  // The pack count comes from config.np or from the length of header.np, so both have to go to
  // make it unknown. Each loss is still reported by itself, as those checks need no count.
  bv::testing::RemoveFile(host_.platform(), db.config_path);
  bv::testing::RemoveFile(host_.platform(), db.Path(FID_HEADER));
  const CheckResult r = Check(db);
  EXPECT_EQ(r.npacks, 0u);
  EXPECT_EQ(ExitStatus(r), 2) << Lines(r);
  EXPECT_EQ(OfKind(r, ProblemKind::kConfig).size(), 1u) << Lines(r);
  EXPECT_EQ(OfKind(r, ProblemKind::kMissingFile).size(), 1u) << Lines(r);
}

TEST_F(CheckTest, PackCountFromHeaderNpWhenConfigNpIsMissing) {
  const sample::SampleDb db = Make();
  bv::testing::RemoveFile(host_.platform(), db.config_path);
  const CheckResult r = Check(db);
  // The four packs follow from the length of header.np, 4 * 4404 = 17616 bytes. In an old database
  // the missing record is a plain configuration problem, not the sign of an unfinished conversion.
  EXPECT_EQ(r.npacks, 4u);
  EXPECT_EQ(r.npacks_source, "the length of header.np");
  ASSERT_EQ(r.total_problems, 1u) << Lines(r);
  EXPECT_EQ(r.problems[0].kind, ProblemKind::kConfig);
}

TEST_F(CheckTest, RegisteredProcessesAreReported) {
  const sample::SampleDb db = Make();
  bv::testing::TestSegments segments;
  segments.Create(PID_TABLE_SEGMENT);
  // Slots are named by kind, counting from 1, so slot 3 is reported at byte 8.
  segments.SetSlot(3, 777);
  segments.SetSlot(16, 4242);
  std::unique_ptr<Platform> segment_host = bv::testing::MakeTestHostPlatform(segments.prefix());
  // The sample files are on host_ and the process table is on segment_host; the check takes one
  // platform, so this one joins the two.
  testing::SegmentsPlatform platform(&host_.platform(), segment_host.get());
  // The default options are used here, because they name the segment created above.
  const CheckResult r = CheckDatabase(platform, Describe(db));
  const std::vector<Problem> found = OfKind(r, ProblemKind::kProcessRegistered);
  ASSERT_EQ(found.size(), 2u) << Lines(r);
  EXPECT_EQ(found[0].record, 3);
  EXPECT_EQ(found[0].offset, 8);
  EXPECT_EQ(found[0].text,
            "process 777 is registered as kind 3: a server process may still be running");
  EXPECT_EQ(found[1].record, 16);
  EXPECT_EQ(r.total_problems, 2u);
}

// A new database as a conversion leaves it, made by hand from the rules.
class NewDatabaseCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    sample::SampleRecipe recipe;
    recipe.current = 2;
    old_ = Make(recipe);
    // The four-pack sample becomes a database of 8 packs, so a check that still used the old count
    // would fail on the lengths.
    new_ = testing::HandConvert(host_, old_, 8, "E:\\NEW", "E:\\NEWSRV");
    // The kind is left open, so these tests also show that it is found from the files.
    new_.desc.kind = DbKind::kAuto;
  }
  CheckResult CheckNew() { return CheckDatabase(host_.platform(), new_.desc, NoServerOptions()); }
  const std::string& Path(int id) const { return new_.path[static_cast<size_t>(id)]; }

  sample::SampleDb old_;
  testing::HandDb new_;
};

TEST_F(NewDatabaseCheckTest, AFinishedConversionHasNoProblems) {
  const CheckResult r = CheckNew();
  EXPECT_EQ(r.kind, DbKind::kNew);
  EXPECT_EQ(r.npacks, 8u);
  EXPECT_EQ(r.total_problems, 0u) << Lines(r);
}

// Checked as the other kind than its files' lengths say: the summary says
// which option fits; checked as it is, nothing is suggested.
TEST_F(NewDatabaseCheckTest, CheckedAsTheOtherKindTheSummarySaysWhichFits) {
  struct Case {
    const char* label;
    DbDescription desc;
    DbKind kind;
    const char* ending;  // of the summary line; "" for none
  };
  // The first two cases choose the kind against the file lengths and must end in advice. The last
  // two choose the right one, and the line must stop at the bracket.
  const Case cases[] = {
      {"the new database as old", new_.desc, DbKind::kOld,
       "; its files have the lengths of a new database's: check it with --new\n"},
      {"the old database as new", Describe(old_), DbKind::kNew,
       "; its files have the lengths of an old database's: check it with --old\n"},
      {"the new database as new", new_.desc, DbKind::kNew, ")\n"},
      {"the old database as old", Describe(old_), DbKind::kOld, ")\n"},
  };
  for (const Case& c : cases) {
    DbDescription desc = c.desc;
    desc.kind = c.kind;
    // The number of problems is not tested: under the wrong kind, file lengths are off by the end
    // marker and many are reported.
    const CheckResult r = CheckDatabase(host_.platform(), desc, NoServerOptions());
    const std::string text = RenderCheckText(r);
    EXPECT_TRUE(text.ends_with(c.ending)) << c.label << "\n" << text;
    EXPECT_EQ(r.kind, c.kind) << c.label;
  }
}

TEST_F(NewDatabaseCheckTest, AnUnfinishedConversion) {
  bv::testing::RemoveFile(host_.platform(), "E:\\NEWSRV\\config.np");
  // The content does not matter, as the check asks only whether this file exists.
  host_.WriteFile("E:\\NEWSRV\\dummy.db", {0});
  const CheckResult r = CheckNew();
  EXPECT_EQ(r.kind, DbKind::kNew);
  EXPECT_EQ(r.npacks, 8u);  // from header.np
  ASSERT_EQ(r.total_problems, 2u) << Lines(r);
  // The order is fixed by Run, which checks the configuration before the server files.
  EXPECT_EQ(r.problems[0].kind, ProblemKind::kNoConfig);
  EXPECT_EQ(r.problems[0].file, "E:\\NEWSRV\\config.np");
  EXPECT_EQ(r.problems[1].kind, ProblemKind::kReserveLeft);
}

TEST_F(NewDatabaseCheckTest, EndMarkersAndReservationFiles) {
  // Eight packs give 131072 data bytes, and the finished file has one more. Cutting it to this
  // length removes the marker alone.
  const uint64_t time_len = 8 * 16384;
  bv::testing::Truncate(host_.platform(), Path(FID_TIME), time_len);  // never finished
  // The data of name.idx ends at 8 * 49152 = 393216, so this write hits the marker and leaves the
  // length right.
  bv::testing::Patch(host_.platform(), Path(FID_NAME), 8 * 49152,
                     std::vector<uint8_t>{0});                   // marker overwritten
  bv::testing::Truncate(host_.platform(), Path(FID_SRC0), 100);  // cut short
  bv::testing::RemoveFile(host_.platform(), "E:\\NEWSRV\\query.dat");
  // A wrong length ends the check of this file, so it adds one reservation problem and the missing
  // query.dat the other.
  bv::testing::Truncate(host_.platform(), "E:\\NEWSRV\\cview1.bms", 1000);
  // Version 7 and pack count 8 are both right here; only the fourth byte is too many, so the
  // record gives one problem.
  host_.WriteFile("E:\\NEWSRV\\config.np", {7, 8, 0, 0});
  const CheckResult r = CheckNew();
  const std::string text = Lines(r);
  const std::vector<Problem> markers = OfKind(r, ProblemKind::kNoEndMarker);
  // The files are checked in the order of their ids, which puts time.idx before name.idx.
  ASSERT_EQ(markers.size(), 2u) << text;
  EXPECT_TRUE(markers[0].file.ends_with("time.idx"));
  EXPECT_EQ(markers[0].offset, int64_t(time_len));
  EXPECT_TRUE(markers[1].file.ends_with("name.idx"));
  EXPECT_EQ(markers[1].text, "end marker missing: byte 0x00, not 0x04");
  EXPECT_EQ(OfKind(r, ProblemKind::kWrongLength).size(), 1u) << text;
  EXPECT_EQ(OfKind(r, ProblemKind::kReservation).size(), 2u) << text;
  EXPECT_EQ(OfKind(r, ProblemKind::kConfig).size(), 1u) << text;
  // Two markers, one length, two reservation files and one record make six, so no damage is
  // reported twice.
  EXPECT_EQ(r.total_problems, 6u) << text;
}

}  // namespace
}  // namespace bv::inspect
