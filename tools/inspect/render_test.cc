/*
 * Checks the reports against hand-filled results, with no database or file read. Text is compared
 * literally, so spacing, commas and plurals are part of what is fixed. JSON is parsed back and
 * looked up by key, so indentation and key order may change without breaking a test. Fields a test
 * leaves alone keep their defaults, and some expectations depend on those.
 */
#include "tools/inspect/render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace bv::inspect {
namespace {

TEST(RenderTest, ProblemLinesNameWhatApplies) {
  struct Case {
    Problem problem;
    std::string line;
  };
  // The cases run from no place at all, through all three parts, to pack or record alone with an
  // offset, so separators are tested with a different part coming first. The last has no file
  // either and must not begin with a colon.
  const Case cases[] = {
      {{ProblemKind::kMissingFile, "np3", -1, -1, -1, "missing: in none of the 2 data directories"},
       "np3: missing: in none of the 2 data directories\n"},
      {{ProblemKind::kHeadlineReference, "D:\\DB\\np1", 5, 17, 2601906,
        "headline reference 2 names pack 9"},
       "D:\\DB\\np1: pack 5, record 17, offset 2601906: headline reference 2 names pack 9\n"},
      {{ProblemKind::kStoryCount, "D:\\DB\\header.np", 2, -1, 8818, "story count 8193"},
       "D:\\DB\\header.np: pack 2, offset 8818: story count 8193\n"},
      {{ProblemKind::kDictionaryCount, "D:\\DB\\glob0.dic", -1, 12, 40, "gword count 3"},
       "D:\\DB\\glob0.dic: record 12, offset 40: gword count 3\n"},
      {{ProblemKind::kConfig, "", -1, -1, -1, "no file"}, "no file\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProblemLine(c.problem), c.line);
  EXPECT_EQ(
      DifferenceLine({"E:\\NEW\\np2", 42, "offset map of new pack 2 (old pack 0)", "00", "01"}),
      "E:\\NEW\\np2: offset 42: offset map of new pack 2 (old pack 0): expected 00, found 01\n");
  // Offset -1 drops the offset part but keeps the colon after the file.
  EXPECT_EQ(DifferenceLine({"E:\\SRV\\config.np", -1, "config.np", "present", "missing"}),
            "E:\\SRV\\config.np: config.np: expected present, found missing\n");
}

TEST(RenderTest, CheckTextEndsWithTheSummary) {
  CheckResult r;
  r.kind = DbKind::kNew;
  r.npacks = 8;
  r.files_found = 28;
  r.problems = {
      {ProblemKind::kMissingFile, "np3", -1, -1, -1, "missing: in none of the 1 data directories"}};
  // Set by hand because the summary reads this field and not the size of problems; 1 also tests
  // the singular.
  r.total_problems = 1;
  EXPECT_EQ(RenderCheckText(r),
            "np3: missing: in none of the 1 data directories\n"
            "check: 1 problem in a new database of 8 packs (28 of 29 files found)\n");
  // kind is not set, so "an old database" below also depends on the default kind being kOld.
  CheckResult clean;
  clean.npacks = 4;
  clean.files_found = 29;
  EXPECT_EQ(RenderCheckText(clean),
            "check: no problems in an old database of 4 packs (29 of 29 files found)\n");
}

TEST(RenderTest, JsonCarriesEveryField) {
  CheckResult r;
  r.db.data_dirs = {"D:\\DB\\"};
  r.db.server_dir = "C:\\SRV\\";
  r.npacks = 4;
  r.problems = {
      {ProblemKind::kLinkRecord, "D:\\DB\\linkhdr.np", 2, 9, 561000, "11 \"references\""}};
  r.total_problems = 1;
  const nlohmann::json j = nlohmann::json::parse(RenderCheckJson(r));
  EXPECT_EQ(j["command"], "check");
  // One problem is enough for status 1, as is one difference in the verify report below.
  EXPECT_EQ(j["status"], 1);
  EXPECT_EQ(j["database"]["data_dirs"][0], "D:\\DB\\");
  EXPECT_EQ(j["npacks"], 4);
  const nlohmann::json& p = j["problems"][0];
  EXPECT_EQ(p["kind"], "link-record");
  EXPECT_EQ(p["pack"], 2);
  EXPECT_EQ(p["record"], 9);
  EXPECT_EQ(p["offset"], 561000);
  EXPECT_EQ(p["text"], "11 \"references\"");

  VerifyResult v;
  v.differences = {{"E:\\NEW\\np0", -1, "file length", "8888323", "0"}};
  const nlohmann::json jv = nlohmann::json::parse(RenderVerifyJson(v));
  EXPECT_EQ(jv["status"], 1);
  EXPECT_TRUE(jv["differences"][0]["offset"].is_null());
  EXPECT_EQ(jv["differences"][0]["expected"], "8888323");
}

// A plan of a conversion that would stop tells its cause before the lines
// bvdbconf would print, in the text and in the JSON; one that would
// succeed has none (null).
TEST(RenderTest, PlanTellsTheCauseOfAStop) {
  PlanReport stop;
  stop.args = {"C:\\NEWSRV", "D:\\NEWDB", "0"};
  stop.status = 255;
  stop.output = "  ERROR(0): Number of packs Out of Range!\n";
  stop.cause = "the new pack count \"0\" is 0; a database has 4 to 128 packs";
  // Compares the tail alone, so the sections before the cause are free to change. The output
  // already ends in a line feed, and the match shows that no second one is added.
  EXPECT_TRUE(RenderPlanText(stop).ends_with(
      "cause: the new pack count \"0\" is 0; a database has 4 to 128 packs\n"
      "bvdbconf would print:\n"
      "  ERROR(0): Number of packs Out of Range!\n"
      "bvdbconf would end with status 255\n"))
      << RenderPlanText(stop);
  EXPECT_EQ(nlohmann::json::parse(RenderPlanJson(stop))["bvdbconf_cause"], stop.cause);

  // Both status and cause are reset because the two reports look at different fields: the text at
  // cause, the JSON at status.
  PlanReport success = stop;
  success.status = 0;
  success.cause.clear();
  success.output = "DB Configuration Program Started\n";
  EXPECT_EQ(RenderPlanText(success).find("cause:"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::parse(RenderPlanJson(success))["bvdbconf_cause"].is_null());
}

// bvdbconf's output in a plan's JSON: each byte is the character of the
// same code point, so ASCII stays as it is and a high byte takes two bytes
// of UTF-8.
TEST(RenderTest, BytesAsCodePoints) {
  // A byte from 0x80 up splits into its top two bits and its low six. 0xE9 has 11 and 101001,
  // giving 0xC3 and 0xA9; 0x80 has 10 and 000000, giving 0xC2 and 0x80.
  const struct {
    std::string bytes, utf8;
  } cases[] = {
      {"", ""},
      {"ERROR(-4)\n", "ERROR(-4)\n"},
      {std::string("\0\x7f", 2), std::string("\0\x7f", 2)},
      {"\x80", "\xc2\x80"},
      {"N\xe9W", "N\xc3\xa9W"},
      {"\xff", "\xc3\xbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.utf8, BytesAsCodePoints(c.bytes)) << c.bytes;
}

}  // namespace
}  // namespace bv::inspect
