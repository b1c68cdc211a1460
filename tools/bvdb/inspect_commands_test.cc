// bvdb check, plan and verify on their command line, run in-process on
// sample databases in a TestHost, with real conversions run in-process
// between them: the arguments and their defaults, host and DOS paths, the
// lines and JSON printed, and the exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "bv/coding.h"
#include "bv/db.h"
#include "driver/conversion.h"
#include "format/file_table.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "procenv/fatal.h"
#include "procenv/registration.h"
#include "tests/support/cases.h"
#include "tests/support/file_edit.h"
#include "tests/support/fingerprint.h"
#include "tools/bvdb/tool_testing.h"
#include "tools/sample/sample_db.h"

namespace bv::bvdb {
namespace {

using bv::testing::TestHost;
using nlohmann::json;
using testing::CreatedFiles;
using testing::LastLine;
using testing::Lines;
using testing::RunTool;
using testing::ToolRun;
using Bytes = std::vector<uint8_t>;

// The default targets of Convert. Many expected texts below spell these paths out, so a change
// here must be made there too.
constexpr const char* kNewSrv = "C:\\NEWSRV";
constexpr const char* kNewData = "D:\\NEWDB";

// An old database of 8 packs, current pack 5, in D:\DB and E:\DB1 (listed in
// D:\DB\data.dir), with config.np and BRISVANE.INI in C:\SRV, the current
// directory; and the empty C:\NEWSRV and D:\NEWDB for a conversion.
sample::SampleDb MakeOld(TestHost& host, int npacks = 8, int current = 5) {
  // The recipe's server and settings directories keep their defaults; the tests rely on these
  // leading to C:\SRV, TestHost's current directory. The numbers set here return in the expected
  // texts: 8 packs of 20 stories, and with current pack 5, packs 6 and 7 as the oldest ones.
  sample::SampleRecipe recipe;
  recipe.npacks = npacks;
  recipe.current = current;
  recipe.data_dirs = {"D:\\DB", "E:\\DB1"};
  recipe.stories_per_pack = 20;
  sample::SampleDb db = sample::MakeSampleDb(host.platform(), recipe);
  host.MakeDir(kNewSrv);
  host.MakeDir(kNewData);
  return db;
}

// bvdbconf NEWSRV NEWDATA npacks, in-process, started in C:\SRV; returns its
// output and leaves the registration as at the start.
std::string Convert(TestHost& host, int npacks, const std::string& srv = kNewSrv,
                    const std::string& data = kNewData) {
  // Clears earlier output, so the text returned is this run's alone and can be compared byte for
  // byte with what plan predicted.
  host.platform().ClearOut();
  const int status = RunBvdbconf(host.platform(), {"bvdbconf", srv, data, std::to_string(npacks)});
  const std::string out = host.platform().out();
  // EXPECT and not ASSERT: a fatal assertion returns without a value and so needs a void function.
  EXPECT_EQ(status, 0) << out;
  bv::ResetRegistration();
  return out;
}

json ParseJson(const ToolRun& run) {
  // Without exceptions a parse failure yields a discarded value, so the next line can show the
  // text that was not JSON instead of the test ending in a throw.
  json j = json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON:\n" << run.out;
  return j;
}

// Headline reference `index` (0..5) of `story` in pack `pack`'s slot.
uint64_t HeadlineRefAt(int pack, uint32_t story, int index) {
  // Packs are spread over four files, pack p in np(p mod 4) at slot p / 4. The offset counts from
  // the start of that file, and the caller picks the file. For pack 5 the slot is 1, so the result
  // begins with one PACK_SLOT_SIZE. Within the slot come the start of the headlines, story times
  // kSize, the kDataSize bytes that precede the references, and four bytes per reference: index 2
  // adds 8.
  return uint64_t(pack / 4) * PACK_SLOT_SIZE + SLOT_HDLINE_AT + uint64_t(story) * Headline::kSize +
         Headline::kDataSize + 4 * uint64_t(index);
}

// The first link record in use of a pack.
int FirstLinkRecord(Platform& platform, const sample::SampleDb& db, int pack) {
  // A pack's link area opens with 70 bytes, in which the bitmap of used records starts at byte 2.
  const Bytes head =
      bv::testing::ReadRange(platform, db.Path(FID_LINKHDR), uint64_t(pack) * LINK_AREA_SIZE, 70);
  // Record r is bit r % 8, counted from the lowest, of byte 2 + r / 8: record 10 is bit 2 of byte
  // 3. The 256 records take bytes 2 to 33, well within the 70 read.
  for (int r = 0; r < 256; ++r)
    if ((head[2 + r / 8] >> (r % 8)) & 1) return r;
  // Without a record in use the link damage would have no target, so the test stops here instead
  // of patching some other place.
  throw std::logic_error("no link record in use");
}

// ---- The command line itself.

TEST(BvdbCommandLineTest, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // in standard output, when not empty
  };
  // Help and version end with status 0 and their text on standard output. The rest are refused
  // with status 2; among the reasons are a subcommand left out or unknown, two flags that exclude
  // each other, a value that is not a decimal number, and too few or too many directories.
  const Case cases[] = {
      {{"--help"}, 0, "check"},
      {{"--help"}, 0, "verify"},
      {{"check", "--help"}, 0, "--server-dir"},
      {{"plan", "--help"}, 0, "NEW_NPACKS"},
      {{"verify", "--help"}, 0, "--old-data-dir"},
      {{"--version"}, 0, "bvdb " BVDB_VERSION "\n"},
      {{}, 2, ""},
      {{"inspect"}, 2, ""},
      {{"check", "--old", "--new"}, 2, ""},
      {{"check", "--bogus"}, 2, ""},
      {{"check", "--max-per-kind", "many"}, 2, ""},
      {{"plan"}, 2, ""},
      {{"plan", "C:\\NEWSRV", "D:\\NEWDB"}, 2, ""},
      {{"plan", "C:\\NEWSRV", "D:\\NEWDB", "8", "9"}, 2, ""},
      {{"plan", "--old-data-dir"}, 2, ""},
      {{"verify"}, 2, ""},
      {{"verify", "C:\\NEWSRV"}, 2, ""},
      {{"verify", "C:\\NEWSRV", "D:\\NEWDB", "E:\\MORE"}, 2, ""},
  };
  // One host without a database serves all cases, since these command lines end before a database
  // is needed.
  TestHost host;
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    const ToolRun run = RunTool(host, c.args);
    EXPECT_EQ(run.status, c.status) << label << "\n" << run.out << run.err;
    if (!c.out_has.empty()) {
      EXPECT_NE(run.out.find(c.out_has), std::string::npos) << label << "\n" << run.out;
    }
    if (c.status == 2) {
      // Told with the command it belongs to, as the tool's other lines are.
      const bool command =
          !c.args.empty() && (c.args[0] == "check" || c.args[0] == "plan" || c.args[0] == "verify");
      // "inspect" and the empty command line match no subcommand, so their message begins with
      // plain "bvdb: ".
      const std::string who = command ? "bvdb " + c.args[0] + ": " : "bvdb: ";
      EXPECT_TRUE(run.err.starts_with(who)) << label << "\n" << run.err;
    }
  }
}

// ---- bvdb check

TEST(BvdbCheckTest, WhichDatabaseAndExitStatus) {
  struct Case {
    const char* label;
    // Receives the fresh host and database and may change them before it returns the command line,
    // so a case's damage and its arguments stand together.
    std::function<std::vector<std::string>(TestHost&, const sample::SampleDb&)> args;
    int status;
    std::string last;  // the summary line, or (status 2) standard error
  };
  // 29 is the number of database files. config.np is not among them, which is why the case of a
  // server directory without config.np still finds 29 of 29.
  const std::string fresh =
      "check: no problems in an old database of 8 packs (29 of 29 files found)";
  const Case cases[] = {
      {"as bvdbconf finds it from the current directory",
       [](TestHost&, const sample::SampleDb&) { return std::vector<std::string>{"check"}; }, 0,
       fresh},
      {"the primary data directory by its DOS path",
       [](TestHost&, const sample::SampleDb&) {
         return std::vector<std::string>{"check", "D:\\DB"};
       },
       0, fresh},
      {"every data directory by its host path",
       [](TestHost& h, const sample::SampleDb&) {
         return std::vector<std::string>{"check", h.HostPath("D:\\DB"), h.HostPath("E:\\DB1")};
       },
       0, fresh},
      {"a host path with a slash at its end, a relative server directory",
       [](TestHost& h, const sample::SampleDb&) {
         return std::vector<std::string>{"check", "--server-dir", ".", h.HostPath("D:\\DB") + "/"};
       },
       0, fresh},
      {"a lower-case drive letter and slashes",
       [](TestHost&, const sample::SampleDb&) {
         return std::vector<std::string>{"check", "--old", "d:/DB"};
       },
       0, fresh},
      {"the settings of NPDIR when BRISVANE.INI is gone",
       [](TestHost& h, const sample::SampleDb& db) {
         h.RemoveFile(db.ini_path);
         h.SetEnv("NPDIR", "D:\\DB");
         return std::vector<std::string>{"check"};
       },
       0, fresh},
      {"a server directory without config.np",
       [](TestHost&, const sample::SampleDb&) {
         return std::vector<std::string>{"check", "--server-dir", "C:\\NEWSRV"};
       },
       1, "check: 1 problem in an old database of 8 packs (29 of 29 files found)"},
      {"an old database checked as a new one",
       [](TestHost&, const sample::SampleDb&) {
         return std::vector<std::string>{"check", "--new"};
       },
       1, ""},
      {"a file cut short",
       [](TestHost& host, const sample::SampleDb& db) {
         bv::testing::Truncate(host.platform(), db.Path(FID_TIME), db.file_length[FID_TIME] - 1);
         return std::vector<std::string>{"check"};
       },
       1, "check: 1 problem in an old database of 8 packs (29 of 29 files found)"},
      {"no settings at all",
       [](TestHost& h, const sample::SampleDb& db) {
         h.RemoveFile(db.ini_path);
         return std::vector<std::string>{"check"};
       },
       2, "bvdb check: no NPDIR in section [DB] of BRISVANE.INI, nor in the environment\n"},
      {"a host path on no drive",
       [](TestHost&, const sample::SampleDb&) {
         return std::vector<std::string>{"check", "/nonexistent-bvdb-folder/DB"};
       },
       2,
       "bvdb check: directory /nonexistent-bvdb-folder/DB lies on no drive (set "
       "BRISVANE_DRIVE_X)\n"},
      {"a directory that does not exist",
       [](TestHost&, const sample::SampleDb&) {
         return std::vector<std::string>{"check", "D:\\NOPE"};
       },
       2, "bvdb check: directory D:\\NOPE does not exist\n"},
      {"a server directory that does not exist",
       [](TestHost&, const sample::SampleDb&) {
         return std::vector<std::string>{"check", "--server-dir", "Q:\\SRV"};
       },
       2, "bvdb check: directory Q:\\SRV does not exist\n"},
      {"neither config.np nor header.np gives the pack count",
       [](TestHost& host, const sample::SampleDb& db) {
         // Each of the two files can give the pack count, so both must go. header.np is one of the
         // 29 files and config.np is not, hence 28 found.
         bv::testing::RemoveFile(host.platform(), db.config_path);
         bv::testing::RemoveFile(host.platform(), db.Path(FID_HEADER));
         return std::vector<std::string>{"check"};
       },
       2,
       "check: 3 problems; the pack count is unknown (28 of 29 files found); some of it could "
       "not be read"},
  };
  for (const Case& c : cases) {
    // A host and database per case, because several of the lambdas remove or cut files.
    TestHost host;
    const sample::SampleDb db = MakeOld(host);
    const ToolRun run = RunTool(host, c.args(host, db));
    EXPECT_EQ(run.status, c.status) << c.label << "\n" << run.out << run.err;
    // An empty last leaves the case at its exit status; which problems a database of the other
    // kind shows is not pinned down here.
    if (c.last.empty()) continue;
    // Status 2 has two forms. Input that could not even be described leaves standard output empty
    // and is told on standard error. A database that was found but not wholly readable still gets
    // a report, whose last line is compared, as in the case where the pack count is unknown.
    if (c.status == 2 && run.out.empty()) {
      EXPECT_EQ(run.err, c.last) << c.label;
    } else {
      EXPECT_EQ(LastLine(run.out), c.last) << c.label << "\n" << run.out;
    }
  }
}

// Three damages in three files, so that each line can be told apart by how it starts. Four lines
// in all show that none of them causes a second problem and that the summary comes last.
TEST(BvdbCheckTest, OneLinePerProblemWithItsPlaceAndTheSummaryLast) {
  TestHost host;
  const sample::SampleDb db = MakeOld(host);
  // The pack headers stand one after another, NPHDR_SIZE bytes each, so pack 2's story count lies
  // two headers in. The 8193 written there is one more than the 8192 the checker allows.
  const uint64_t count_at = 2 * NPHDR_SIZE + PackHeader::kStoryCountAt;
  bv::testing::PatchU16(host.platform(), db.Path(FID_HEADER), count_at, 8193);
  const uint64_t ref_at = HeadlineRefAt(1, 7, 2);
  // A reference begins with its pack number. This database has packs 0 to 7, so 9 points into
  // none.
  bv::testing::PatchU16(host.platform(), db.Path(FID_NP0 + 1), ref_at, 9);
  // np3 holds packs 3 and 7, yet its absence counts as one problem. A missing file lies in no
  // directory, so its line starts with the bare name.
  bv::testing::RemoveFile(host.platform(), db.Path(FID_NP0 + 3));

  const ToolRun run = RunTool(host, {"check"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  auto has_line = [&](const std::string& start) {
    // rfind with position 0 tests just the start of the line. The count must be exactly 1, so a
    // problem told twice fails as well as one not told.
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(start, 0) == 0; }) == 1;
  };
  EXPECT_TRUE(has_line("np3: missing")) << run.out;
  EXPECT_TRUE(has_line(db.Path(FID_HEADER) + ": pack 2, offset " + std::to_string(count_at) + ": "))
      << run.out;
  EXPECT_TRUE(has_line(db.Path(FID_NP0 + 1) + ": pack 1, record 7, offset " +
                       std::to_string(ref_at) + ": "))
      << run.out;
  EXPECT_EQ(lines.back(), "check: 3 problems in an old database of 8 packs (28 of 29 files found)");
}

// One damage and the one problem it must cause, reported through --json.
struct Damage {
  const char* label;
  bool converted;  // done to the new database of a conversion to 6 packs, else to the old one
  std::string kind;
  std::string file;  // the problem's file ends with this
  // db describes the old database; the entries with converted set build their paths from kNewSrv
  // and kNewData instead.
  std::function<void(TestHost&, const sample::SampleDb&)> apply;
};

using bv::testing::PrintTo;

// Each entry must break one rule and no other, for the test demands exactly one problem. A new
// entry needs a place whose damage no second check also notices.
const Damage kDamages[] = {
    {"MissingFile", false, "missing-file", "np3",
     [](TestHost& host, const sample::SampleDb& db) {
       bv::testing::RemoveFile(host.platform(), db.Path(FID_NP0 + 3));
     }},
    {"DuplicateFile", false, "duplicate-file", "curperm.np",
     [](TestHost& host, const sample::SampleDb& db) {
       // file_dir is an index into the two data directories, so 1 - file_dir is the other one: a
       // file in directory 0 is copied to directory 1.
       bv::testing::CopyFile(host.platform(), db.Path(FID_CURPERM),
                             db.data_dirs[size_t(1 - db.file_dir[FID_CURPERM])] + "\\curperm.np");
     }},
    {"WrongLength", false, "wrong-length", "name.idx",
     [](TestHost& host, const sample::SampleDb& db) {
       // One byte written at the file's length makes the file one byte too long, as Patch lets it
       // grow.
       bv::testing::Patch(host.platform(), db.Path(FID_NAME), db.file_length[FID_NAME], Bytes{0});
     }},
    {"HalfWrittenDictionary", false, "dictionary-corrupt", "glob1.dic",
     [](TestHost& host, const sample::SampleDb& db) {
       bv::testing::Patch(host.platform(), db.Path(FID_GLOB1), 0, Bytes{1});
     }},
    {"RingHeadOutOfRange", false, "ring-head", "curperm.np",
     [](TestHost& host, const sample::SampleDb& db) {
       // The ring head is the first value of the file. With 8 packs the greatest valid head is 7.
       bv::testing::PatchU16(host.platform(), db.Path(FID_CURPERM), 0, 8);
     }},
    {"StoryCountAbove8192", false, "story-count", "header.np",
     [](TestHost& host, const sample::SampleDb& db) {
       bv::testing::PatchU16(host.platform(), db.Path(FID_HEADER), 2 * NPHDR_SIZE + 10, 8193);
     }},
    {"HeadlineReferenceIntoNoPack", false, "headline-reference", "np1",
     [](TestHost& host, const sample::SampleDb& db) {
       // Reference 2 of story 7 in pack 1, which lies in np1 at slot 0; the 9 is its pack number.
       bv::testing::PatchU16(host.platform(), db.Path(FID_NP0 + 1), HeadlineRefAt(1, 7, 2), 9);
     }},
    {"LinkRecordWithElevenReferences", false, "link-record", "linkhdr.np",
     [](TestHost& host, const sample::SampleDb& db) {
       const int r = FirstLinkRecord(host.platform(), db, 2);
       // The records follow the 70 bytes at the head of pack 2's area, 70 bytes each, with the
       // reference count 4 bytes into a record. For r = 3 the offset within the area is 70 + 210 +
       // 4 = 284.
       bv::testing::PatchU16(host.platform(), db.Path(FID_LINKHDR),
                             2 * uint64_t(LINK_AREA_SIZE) + 70 + 70 * uint64_t(r) + 4, 11);
     }},
    {"ConfigOfAnotherVersion", false, "config", "config.np",
     [](TestHost& host, const sample::SampleDb& db) {
       // The records read back in the tests below begin with 7, as in {7, 8, 0}; a 6 in that place
       // makes this one of another version.
       bv::testing::Patch(host.platform(), db.config_path, 0, Bytes{6});
     }},
    {"EndMarkerOverwritten", true, "no-end-marker", "time.idx",
     [](TestHost& host, const sample::SampleDb&) {
       // time.idx has 16384 bytes per pack, so the data of 6 packs ends at 98304, and the byte
       // patched is the first one past it, where the end marker lies.
       bv::testing::Patch(host.platform(), std::string(kNewData) + "\\time.idx", 6 * 16384,
                          Bytes{0});
     }},
    {"NoConfigNp", true, "no-config", "config.np",
     [](TestHost& host, const sample::SampleDb&) {
       bv::testing::RemoveFile(host.platform(), std::string(kNewSrv) + "\\config.np");
     }},
    {"ReservationFileMissing", true, "reservation", "query.dat",
     [](TestHost& host, const sample::SampleDb&) {
       bv::testing::RemoveFile(host.platform(), std::string(kNewSrv) + "\\query.dat");
     }},
    {"ReserveLeftBehind", true, "reserve-left", "dummy.db",
     [](TestHost& host, const sample::SampleDb&) {
       // A finished conversion has removed dummy.db again, so its mere presence in the new server
       // directory is the problem; one byte is enough.
       host.WriteFile(std::string(kNewSrv) + "\\dummy.db", Bytes{0});
     }},
};

class BvdbCheckDamageTest : public ::testing::TestWithParam<Damage> {};

// Runs the same command before and after the damage. A clean first run proves that the one problem
// of the second comes from the damage and not from the sample or the conversion.
TEST_P(BvdbCheckDamageTest, FindsTheDamageAndNothingElse) {
  const Damage& d = GetParam();
  TestHost host;
  const sample::SampleDb db = MakeOld(host);
  std::vector<std::string> args = {"check", "--json"};
  if (d.converted) {
    Convert(host, 6);
    // Without these arguments the command would check the old database, which the settings still
    // name after the conversion.
    args.insert(args.end(), {"--server-dir", kNewSrv, kNewData});
  }
  // Undamaged first: nothing to report.
  const ToolRun clean = RunTool(host, args);
  ASSERT_EQ(clean.status, 0) << clean.out;
  d.apply(host, db);

  const ToolRun run = RunTool(host, args);
  const json j = ParseJson(run);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(j["status"], 1);
  EXPECT_EQ(j["kind"], d.converted ? "new" : "old");
  // ASSERT, because the next lines index the first problem.
  ASSERT_EQ(j["problems"].size(), 1u) << run.out;
  const json& p = j["problems"][0];
  EXPECT_EQ(p["kind"], d.kind) << run.out;
  // Just the ending is compared: the directory in front varies from entry to entry, and a missing
  // file is named without one.
  EXPECT_TRUE(p["file"].get<std::string>().ends_with(d.file)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Damages, BvdbCheckDamageTest, ::testing::ValuesIn(kDamages),
                         bv::testing::ByLabel());

TEST(BvdbCheckTest, FreshAndConvertedDatabasesHaveNoProblems) {
  TestHost host;
  const sample::SampleDb db = MakeOld(host);
  // Grows the database from 8 to 12 packs. The old one is checked after this, which also shows
  // that the conversion left it whole.
  Convert(host, 12);

  const ToolRun old_db = RunTool(host, {"check", "--json"});
  const json o = ParseJson(old_db);
  EXPECT_EQ(old_db.status, 0) << old_db.out;
  EXPECT_EQ(o["command"], "check");
  EXPECT_EQ(o["status"], 0);
  EXPECT_EQ(o["kind"], "old");
  EXPECT_EQ(o["npacks"], 8);
  EXPECT_EQ(o["npacks_source"], "config.np");
  EXPECT_EQ(o["files_found"], 29);
  // No directory was on the command line: the first comes from the settings and the second from
  // data.dir in the first. Both are reported with one backslash at their end.
  EXPECT_EQ(o["database"]["data_dirs"], json({"D:\\DB\\", "E:\\DB1\\"}));
  EXPECT_TRUE(o["database"]["server_dir"].is_null()) << old_db.out;  // none named
  EXPECT_TRUE(o["problems"].empty());

  // The first command leaves the kind to be found from the file lengths; the second states it and
  // names the directories by host paths. Both must report the same database, with host paths
  // turned back into DOS paths.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "--json", "--server-dir", kNewSrv, kNewData},
        std::vector<std::string>{"check", "--json", "--new", "--server-dir", host.HostPath(kNewSrv),
                                 host.HostPath(kNewData)}}) {
    const ToolRun run = RunTool(host, args);
    const json n = ParseJson(run);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(n["kind"], "new");
    EXPECT_EQ(n["npacks"], 12);
    EXPECT_EQ(n["database"]["data_dirs"], json({"D:\\NEWDB\\"}));
    EXPECT_EQ(n["database"]["server_dir"], "C:\\NEWSRV\\");
    EXPECT_TRUE(n["problems"].empty()) << run.out;
  }
  const ToolRun text = RunTool(host, {"check", "--server-dir", kNewSrv, kNewData});
  EXPECT_EQ(text.out, "check: no problems in a new database of 12 packs (29 of 29 files found)\n");
}

// A config.np whose pack count is not that of the files found is one
// problem, in the first line, with its likely cause; the files are checked
// by their own count, so a sound database shows nothing else.
TEST(BvdbCheckTest, ARecordOfAnotherPackCountIsOneProblemFirst) {
  struct Case {
    const char* label;
    std::string server;  // of the conversion to 12 packs
    std::vector<std::string> args;
    std::string first;
    std::string summary;
  };
  // Two cases share this text, one with --old and one without: the flag settles the kind of
  // database and has no say in where the pack count comes from.
  const std::string in_place =
      "config.np: pack count 12, but the files in D:\\DB, E:\\DB1 have 8 packs (by their "
      "lengths); likely a conversion in place with NPDIR not yet changed: the current directory "
      "holds the new record while NPDIR still names the old data directory; checked as a "
      "database of 8 packs";
  const Case cases[] = {
      {"converted in place, checked as bvdbconf finds it",
       "C:\\SRV",
       {"check"},
       in_place,
       "check: 1 problem in an old database of 8 packs (29 of 29 files found)"},
      {"converted in place, checked as an old database",
       "C:\\SRV",
       {"check", "--old"},
       in_place,
       "check: 1 problem in an old database of 8 packs (29 of 29 files found)"},
      {"the new database without --server-dir",
       kNewSrv,
       {"check", "--new", kNewData},
       "config.np: pack count 8, but the files in D:\\NEWDB have 12 packs (by their lengths); "
       "likely the record of the current directory, not of this database: --server-dir names "
       "the database's server directory; checked as a database of 12 packs",
       "check: 1 problem in a new database of 12 packs (29 of 29 files found)"},
      {"the old database with the new record",
       kNewSrv,
       {"check", "--server-dir", kNewSrv, "D:\\DB"},
       "C:\\NEWSRV\\config.np: pack count 12, but the files in D:\\DB, E:\\DB1 have 8 packs (by "
       "their lengths); the record is not this database's; checked as a database of 8 packs",
       "check: 1 problem in an old database of 8 packs (29 of 29 files found)"},
  };
  for (const Case& c : cases) {
    TestHost host;
    MakeOld(host);
    // With C:\SRV as the server directory the conversion writes its config.np over the old one, so
    // the record says 12 while the old files still have 8 packs. With C:\NEWSRV both records stay,
    // and the mismatch comes from which of them the command is made to read.
    Convert(host, 12, c.server);
    const ToolRun run = RunTool(host, c.args);
    EXPECT_EQ(run.status, 1) << c.label << "\n" << run.out << run.err;
    // The whole output is compared, so nothing may stand between the problem and the summary or
    // after it.
    EXPECT_EQ(run.out, c.first + "\n" + c.summary + "\n") << c.label;

    std::vector<std::string> args = c.args;
    // Goes in behind the subcommand's name at index 0, since --json is an option of check and not
    // of bvdb.
    args.insert(args.begin() + 1, "--json");
    const json j = ParseJson(RunTool(host, args));
    ASSERT_EQ(j["problems"].size(), 1u) << c.label << "\n" << j.dump(2);
    EXPECT_EQ(j["problems"][0]["kind"], "config-mismatch") << c.label;
    EXPECT_EQ(j["npacks_source"], "the lengths of its files") << c.label;
  }
}

TEST(BvdbCheckTest, UnreadableInputIsAJsonReportToo) {
  TestHost host;
  // No database is made, as the directory named does not exist anyway. The message goes out twice:
  // as an object on standard output and as a line on standard error.
  const ToolRun run = RunTool(host, {"check", "--json", "D:\\NOPE"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(
      ParseJson(run),
      json({{"command", "check"}, {"status", 2}, {"error", "directory D:\\NOPE does not exist"}}));
  EXPECT_EQ(run.err, "bvdb check: directory D:\\NOPE does not exist\n");
}

// ---- bvdb plan (tests/plan_test.cc compares its prediction with real runs
// in many more worlds).

// The exit status says what bvdbconf would do; the report ends with the
// lines it would print and its status, whatever happens.
TEST(BvdbPlanTest, ExitStatuses) {
  struct Case {
    const char* label;
    std::function<void(TestHost&)> change;
    std::vector<std::string> args;
    int status;
    std::string last_bvdbconf_line;  // the last line it would print
  };
  auto none = [](TestHost&) {};
  // A predicted status 0 of bvdbconf gives plan's status 0, and a predicted 255 gives 1. The
  // failures come from different stages: the arguments, the settings, the old files and the new
  // directories. Each is pinned by the end of what bvdbconf would print.
  const Case cases[] = {
      {"a conversion that succeeds",
       none,
       {kNewSrv, kNewData, "12"},
       0,
       "----  Creating D:\\NEWDB\\subj.idx\n"},
      {"a pack count bvdbconf reads as 8",
       none,
       {kNewSrv, kNewData, "8x"},
       0,
       "----  Creating D:\\NEWDB\\subj.idx\n"},
      {"three packs",
       none,
       {kNewSrv, kNewData, "3"},
       1,
       "  ERROR(0): Number of packs Out of Range!\n"},
      {"an old pack file cut short",
       [](TestHost& host) { bv::testing::Truncate(host.platform(), "E:\\DB1\\np2", 4000000); },
       {kNewSrv, kNewData, "12"},
       1,
       "<db_errno=-4>!\n"},
      {"a new server directory that does not exist",
       none,
       {"C:\\NOPE", kNewData, "8"},
       1,
       "  ERROR(0): Cannot Create dummy.db!\n"},
      {"no settings",
       [](TestHost& h) { h.RemoveFile("C:\\SRV\\BRISVANE.INI"); },
       {kNewSrv, kNewData, "8"},
       1,
       "  ERROR(0): Failed at getIni()!\n"},
  };
  for (const Case& c : cases) {
    TestHost host;
    MakeOld(host);
    c.change(host);
    std::vector<std::string> args = {"plan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool(host, args);
    EXPECT_EQ(run.status, c.status) << c.label << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, "") << c.label;
    EXPECT_EQ(LastLine(run.out),
              std::string("bvdbconf would end with status ") + (c.status == 0 ? "0" : "255"))
        << c.label;
    const size_t at = run.out.find("bvdbconf would print:\n");
    ASSERT_NE(at, std::string::npos) << c.label << "\n" << run.out;
    const std::string printed = run.out.substr(at);
    // The expected text and the closing line are searched for as one string, so nothing can stand
    // between them. The match need not start a line, which is why "<db_errno=-4>!" is enough.
    EXPECT_NE(printed.find(c.last_bvdbconf_line + "bvdbconf would end"), std::string::npos)
        << c.label << "\n"
        << printed;

    // The second run uses the same host: plan writes nothing, so both runs meet the same world and
    // must agree.
    args.insert(args.begin() + 1, "--json");
    const ToolRun as_json = RunTool(host, args);
    EXPECT_EQ(as_json.status, c.status) << c.label;
    const json j = ParseJson(as_json);
    EXPECT_EQ(j["status"], c.status) << c.label;
    EXPECT_EQ(j["bvdbconf_status"], c.status == 0 ? 0 : 255) << c.label;
    // In the JSON each byte of output is the character of the same code point; turned back into
    // bytes, it can be compared with the text report.
    const std::string output = testing::CodePointsAsBytes(j["bvdbconf_output"].get<std::string>());
    EXPECT_TRUE(output.ends_with(c.last_bvdbconf_line)) << c.label << "\n" << output;
    // Rebuilds the end of the text report from the JSON. A line break is added where the output
    // ends without one, so that the closing line starts on its own.
    EXPECT_EQ(printed, "bvdbconf would print:\n" + output + (output.ends_with("\n") ? "" : "\n") +
                           "bvdbconf would end with status " + (c.status == 0 ? "0\n" : "255\n"))
        << c.label;
  }
}

// Passes everything to the test's platform, but throws at the first open of
// an old pack file: as memory refused to a container, or a thread that
// cannot start, would end the run there.
class ThrowingPlatform final : public PlatformWrapper {
 public:
  ThrowingPlatform(Platform* target, std::function<void()> thrower)
      : PlatformWrapper(target), thrower_(std::move(thrower)) {}
  HostResult<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    if (!thrown_ && path.ends_with("\\np0")) {
      // Set before the call, since thrower_ may leave by an exception; a later open of such a path
      // then passes through.
      thrown_ = true;
      thrower_();
    }
    return PlatformWrapper::Open(path, mode);
  }

 private:
  std::function<void()> thrower_;
  bool thrown_ = false;
};

// A dry run that the host refuses memory or a thread ran short under the
// limits of bvdb's own process, which bvdbconf does not share: plan predicts
// nothing and ends as bvdb ends on a failure of its own, in text and JSON.
TEST(BvdbPlanTest, ADryRunThatRanShortItselfPredictsNothing) {
  // The working buffers a dry run of this database asks for.
  int buffers = 0;
  {
    TestHost host;
    MakeOld(host);
    ASSERT_EQ(RunTool(host, {"plan", kNewSrv, kNewData, "12"}).status, 0);
    buffers = host.platform().count(bv::testing::FaultOp::kMemory);
    // The count comes from a run that succeeds, so the second case below can refuse memory halfway
    // through whatever the number is. It must exceed 1, or buffers / 2 would be 0 and repeat the
    // first case.
    ASSERT_GT(buffers, 1);
  }
  struct Case {
    const char* label;
    int refused = -1;               // the working buffer refused, and every one after it
    std::function<void()> thrower;  // or thrown at the first old pack file
    std::string cause;              // the cause told
  };
  // The first two cases arm the FaultPlatform and throw nothing; the last two leave it unarmed,
  // with refused at -1, and throw a C++ exception from an open. Both ways must end in the same
  // message, apart from the cause.
  const Case cases[] = {
      {"every working buffer refused", 0, nullptr, NO_MEMORY_CAUSE},
      {"the later half of the working buffers refused", buffers / 2, nullptr, NO_MEMORY_CAUSE},
      {"memory refused to a container", -1, [] { throw std::bad_alloc(); }, NO_MEMORY_CAUSE},
      {"a thread that cannot start", -1,
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       NO_THREAD_CAUSE},
  };
  for (const Case& c : cases) {
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (as_json ? ", json" : ""));
      TestHost host;
      MakeOld(host);
      // Taken over the whole root, so a file made, changed or removed on any drive shows, and so
      // does one merely rewritten, by its time.
      const bv::testing::Fingerprint before = bv::testing::Fingerprint::Of({host.root()});
      if (c.refused >= 0) host.platform().Arm({bv::testing::FaultOp::kMemory, "", c.refused, true});
      // A case without a thrower gets a function that does nothing, as calling an empty
      // std::function would itself throw bad_function_call.
      ThrowingPlatform thrower(
          &host.platform(), c.thrower ? c.thrower : [] {});
      const ToolRun run = as_json
                              ? RunTool(host, thrower, {"plan", "--json", kNewSrv, kNewData, "12"})
                              : RunTool(host, thrower, {"plan", kNewSrv, kNewData, "12"});
      EXPECT_EQ(run.status, 1);
      // Standard output stays empty with --json too, so a script must look at the status before it
      // parses.
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err,
                "bvdb plan: no prediction: the dry run itself ran short: " + c.cause + "\n");
      EXPECT_TRUE(bv::testing::Fingerprint::Of({host.root()}) == before);
    }
  }
}

// One JSON object: the structured report, and bvdbconf's output exactly,
// each byte as the character of the same code point, even bytes that are
// not text.
TEST(BvdbPlanTest, JsonCarriesTheReportAndTheExactOutput) {
  TestHost host;
  MakeOld(host);
  const std::string odd_dir = "D:\\N\xE9W";  // a Latin-1 byte in the name
  host.MakeDir(odd_dir);
  host.WriteText(odd_dir + "\\stale.txt", "old");
  const ToolRun run = RunTool(host, {"plan", "--json", kNewSrv, odd_dir, "6"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json j = ParseJson(run);
  EXPECT_EQ(j["command"], "plan");
  EXPECT_EQ(j["old_npacks"], 8);
  EXPECT_EQ(j["new_npacks"], 6);
  EXPECT_EQ(j["arguments"], json({kNewSrv, "D:\\N\u00e9W", "6"}));
  ASSERT_EQ(j["packs"].size(), 8u);
  // With current pack 5 of 8, the ring runs from the oldest, 6 and 7, over 0 to 5. Six new packs
  // take the newest six, and here these keep their numbers: 0 stays 0 and 5 stays 5.
  EXPECT_EQ(j["packs"][0]["new_pack"], 0);
  EXPECT_TRUE(j["packs"][6]["new_pack"].is_null());  // the two oldest of current 5 go
  EXPECT_TRUE(j["packs"][7]["new_pack"].is_null());
  EXPECT_EQ(j["packs"][5]["new_pack"], 5);
  EXPECT_EQ(j["packs"][5]["stories"], 20);
  ASSERT_EQ(j["removed"].size(), 1u);
  EXPECT_EQ(j["removed"][0]["name"], "stale.txt");
  EXPECT_EQ(j["removed"][0]["size"], 3);
  // The reservation files, the database, config.np.
  EXPECT_EQ(j["created"].size(), size_t(6 + NUM_DB_FILES + 1));
  // Drive C for the new server directory and drive D for the new data.
  ASSERT_EQ(j["drives"].size(), 2u);
  for (const json& d : j["drives"]) EXPECT_TRUE(d["free_before"].is_number()) << d;
  EXPECT_EQ(j["warnings"][0]["kind"], "foreign-files");
  EXPECT_EQ(j["bvdbconf_status"], 0);
  const std::string output = j["bvdbconf_output"];
  EXPECT_NE(output.find("----  Creating D:\\N\u00e9W\\glob0.dic\n"), std::string::npos) << output;

  // The same run for real prints those bytes.
  bv::ResetRegistration();
  host.platform().ClearOut();
  // plan removed nothing, so stale.txt is still there and the real run starts from the very world
  // that was predicted.
  ASSERT_EQ(RunBvdbconf(host.platform(), {"bvdbconf", kNewSrv, odd_dir, "6"}), 0);
  EXPECT_EQ(testing::CodePointsAsBytes(output), host.platform().out());
}

// Directory arguments that end in a separator, or several of either kind:
// the report names each directory with one backslash at its end, and the
// advice without one, while bvdbconf's own lines, which join
// the argument with a name, stay as it prints them.
TEST(BvdbPlanTest, ArgumentsEndingInABackslashAreNamedOnce) {
  struct Case {
    const char* server_dir;
    const char* data_dir;
  };
  // Three spellings of the same two directories: a backslash at the end, a slash, and several
  // separators, in part mixed.
  for (const Case& c : {Case{"C:\\NEWSRV\\", "D:\\NEWDB\\"}, Case{"C:\\NEWSRV/", "D:\\NEWDB/"},
                        Case{"C:\\NEWSRV\\/\\", "D:\\NEWDB//"}}) {
    SCOPED_TRACE(std::string(c.server_dir) + " " + c.data_dir);
    TestHost host;
    MakeOld(host);
    // A foreign file in the target makes the report carry the lines on removal and the warning
    // about it.
    host.WriteText("D:\\NEWDB\\stale.txt", "old");
    const ToolRun run = RunTool(host, {"plan", c.server_dir, c.data_dir, "6"});
    ASSERT_EQ(run.status, 0) << run.out;
    const size_t printed = run.out.find("bvdbconf would print:\n");
    ASSERT_NE(printed, std::string::npos) << run.out;
    // After the first line, which gives the arguments as they are.
    const size_t first_line = run.out.find('\n');
    // The search for doubled separators keeps to the report itself. The first line repeats the
    // arguments, and bvdbconf's output from printed on contains them too, so both may rightly show
    // more than one.
    const std::string report = run.out.substr(first_line, printed - first_line);
    EXPECT_EQ(report.find("\\\\"), std::string::npos) << report;
    EXPECT_EQ(report.find("/\\"), std::string::npos) << report;
    for (const std::string& line :
         {std::string("  D:\\NEWDB\\"), std::string("  C:\\NEWSRV\\query.dat  794625 bytes"),
          std::string("  D:\\NEWDB\\glob0.dic  755248 bytes"),
          std::string("warning: the new data directory D:\\NEWDB\\ holds files that are not a "
                      "database's; they will be removed: stale.txt"),
          std::string("  start the server in the new server directory C:\\NEWSRV, which holds "
                      "the new config.np (6 packs); the old server directory keeps the old "
                      "database's record (8 packs)")}) {
      // The line breaks on both sides demand a whole line; a longer line that just contains the
      // text does not count.
      EXPECT_NE(report.find("\n" + line + "\n"), std::string::npos) << line << "\n" << report;
    }
    const std::string created = "\n----  Creating " + std::string(c.data_dir) + "\\glob0.dic\n";
    EXPECT_NE(run.out.find(created, printed), std::string::npos) << run.out;
  }
}

TEST(BvdbPlanTest, TheHumanReport) {
  TestHost host;
  MakeOld(host);
  host.WriteText("D:\\NEWDB\\stale.txt", "old");
  const ToolRun run = RunTool(host, {"plan", kNewSrv, kNewData, "6"});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GT(lines.size(), 30u);
  EXPECT_EQ(lines[0], "plan: bvdbconf C:\\NEWSRV D:\\NEWDB 6");
  EXPECT_EQ(lines[1], "old packs: 8, new packs: 6");
  EXPECT_EQ(lines[2], "packs (old -> new):");
  // The table of packs starts at lines[3], so old pack p stands at lines[3 + p]; pack 6, the first
  // one dropped, is at lines[9].
  EXPECT_EQ(lines[3], "    0 -> 0        20 stories");
  EXPECT_EQ(lines[9], "    6 -> dropped  20 stories");
  // These may stand anywhere in the output, but each as a whole line. Packs 6 and 7 with 20
  // stories each make the 40 stories dropped.
  for (const char* line :
       {"dropped: 2 packs (6 7), 40 stories", "files removed:", "  D:\\NEWDB\\",
        "    stale.txt  3 bytes",
        "files created:", "  C:\\NEWSRV\\dummy.db  5242881 bytes (removed again)", "free space:",
        "warning: old packs holding stories will be dropped: 6 (20 stories), 7 (20 stories)",
        "bvdbconf would print:", "DB Configuration Program Started"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << run.out;
  }
}

// Before the warnings, what must change before the server is started on the
// new database: in text and in JSON, for a conversion elsewhere and in
// place; nothing when the conversion would stop.
TEST(BvdbPlanTest, SaysWhatMustChangeBeforeTheServerStarts) {
  struct Case {
    const char* label;
    std::string server;
    std::string npacks;
    std::vector<std::string> steps;  // none: the conversion would stop
  };
  const std::string npdir =
      "change NPDIR in section [DB] of C:\\SRV\\BRISVANE.INI from D:\\DB to D:\\NEWDB";
  const Case cases[] = {
      {"elsewhere",
       kNewSrv,
       "12",
       {npdir,
        "start the server in the new server directory C:\\NEWSRV, which holds the new config.np "
        "(12 packs); the old server directory keeps the old database's record (8 packs)"}},
      {"in place",
       "C:\\SRV",
       "12",
       {npdir,
        "converting in place: C:\\SRV holds the new config.np (12 packs) while NPDIR names "
        "D:\\DB, the old data directory (8 packs): a server started there before NPDIR changes "
        "meets a database that does not match its record"}},
      {"a conversion that would stop", "C:\\SRV", "3", {}},
  };
  for (const Case& c : cases) {
    TestHost host;
    MakeOld(host);
    // Names the directory of BRISVANE.INI, and the expected steps give that file by its full path.
    host.SetEnv("BRISVANE", "C:\\SRV");
    const ToolRun run = RunTool(host, {"plan", c.server, kNewData, c.npacks});
    const std::string heading = "before the server is started on the new database:\n";
    if (c.steps.empty()) {
      EXPECT_EQ(run.out.find(heading), std::string::npos) << c.label << "\n" << run.out;
    } else {
      std::string expected = heading;
      for (const std::string& step : c.steps) expected += "  " + step + "\n";
      const size_t at = run.out.find(heading);
      ASSERT_NE(at, std::string::npos) << c.label << "\n" << run.out;
      // Heading and steps are compared as one block, so order and indentation count.
      EXPECT_EQ(run.out.substr(at, expected.size()), expected) << c.label;
      // This and the next check fix the place of the block: behind the free space and ahead of
      // bvdbconf's output.
      EXPECT_LT(run.out.find("free space:\n"), at) << c.label;
      EXPECT_GT(run.out.find("bvdbconf would print:\n"), at) << c.label;
    }

    const json j = ParseJson(RunTool(host, {"plan", "--json", c.server, kNewData, c.npacks}));
    const json& s = j["server_start"];
    if (c.steps.empty()) {
      EXPECT_TRUE(s.is_null()) << c.label << "\n" << j.dump(2);
      continue;
    }
    EXPECT_EQ(s["server_dir"], c.server) << c.label;
    EXPECT_EQ(s["in_place"], c.server == "C:\\SRV") << c.label;
    EXPECT_EQ(s["settings_file"], "C:\\SRV\\BRISVANE.INI") << c.label;
    EXPECT_EQ(s["npdir_source"], "settings") << c.label;
    EXPECT_EQ(s["npdir_from"], "D:\\DB") << c.label;
    EXPECT_EQ(s["npdir_to"], "D:\\NEWDB") << c.label;
    EXPECT_EQ(s["npdir_ready"], false) << c.label;
    // The whole list is compared here, so a step too many fails, which the comparison of the text
    // above would let pass.
    EXPECT_EQ(s["steps"], json(c.steps)) << c.label;
  }
}

// Every field of every JSON report, however deep, is described in the
// JSON REPORTS section of bvdb.1.
TEST(BvdbJsonTest, EveryFieldIsDescribedInTheManualPage) {
  std::ifstream in(std::string(BV_SOURCE_DIR) + "/man/bvdb.1", std::ios::binary);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t from = page.find(".SH JSON REPORTS\n");
  ASSERT_NE(from, std::string::npos);
  // Runs to the next section heading. If none follows, find gives npos, and substr then takes the
  // rest of the page.
  const std::string section = page.substr(from, page.find("\n.SH ", from + 1) - from);
  std::set<std::string> keys;
  // A std::function, so that the lambda can call itself. Array elements are walked without a key
  // of their own, so the fields of each object inside a list are collected too.
  std::function<void(const json&)> collect = [&](const json& j) {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        keys.insert(it.key());
        collect(it.value());
      }
    } else if (j.is_array()) {
      for (const json& e : j) collect(e);
    }
  };
  TestHost host;
  MakeOld(host);
  host.WriteText("D:\\NEWDB\\stale.txt", "old");
  collect(ParseJson(RunTool(host, {"plan", "--json", kNewSrv, kNewData, "6"})));
  Convert(host, 6);
  // A story count of 9000 gives check a problem and verify a difference, so the objects within
  // those lists appear and their fields are collected as well.
  bv::testing::PatchU16(host.platform(), "D:\\NEWDB\\header.np", PackHeader::kStoryCountAt, 9000);
  collect(ParseJson(RunTool(host, {"check", "--json", "--server-dir", kNewSrv, kNewData})));
  collect(ParseJson(RunTool(host, {"verify", "--json", kNewSrv, kNewData})));
  collect(ParseJson(RunTool(host, {"check", "--json", "D:\\NOPE"})));
  // Guards the test itself: had a run ended in another way than meant, its fields would be absent,
  // and the loop below would pass without having looked at them.
  for (const char* expected : {"exact", "server_start", "problems", "differences", "error"})
    EXPECT_TRUE(keys.count(expected)) << expected;
  for (const std::string& key : keys) {
    // The forms in which the page's source may set a field name: alone on a .B line, at the head
    // of a .BR line with or without more after it, or last in a quoted list.
    const bool described = section.find(".B " + key + "\n") != std::string::npos ||
                           section.find(".BR " + key + " ") != std::string::npos ||
                           section.find(".BR " + key + "\n") != std::string::npos ||
                           section.find("\", \" " + key + "\n") != std::string::npos;
    EXPECT_TRUE(described) << key << " is not described in JSON REPORTS of bvdb.1";
  }
}

// ---- Relative old directories that climb

// An old database in C:\OLDDB and C:\OLDDB2 named from the current
// directory by relative paths that begin with "..": the NPDIR of
// BRISVANE.INI (or of the environment) and the line of its data.dir. check,
// plan, a real conversion and verify all find it where the host does: beside
// the current directory, or, at the root of the drive, in that root.
TEST(RelativeOldDirectoriesTest, ClimbFromTheCurrentDirectoryAsTheHostDoes) {
  struct Case {
    const char* cwd;
    const char* npdir;
    const char* listed;    // the line of data.dir naming C:\OLDDB2
    const char* argument;  // the old primary data directory on bvdb's command line
    bool from_env;         // NPDIR from the environment, no BRISVANE.INI
  };
  const Case cases[] = {
      {"C:\\BVSRV", "..\\OLDDB", "..\\OLDDB2", "..\\OLDDB", false},
      {"C:\\BVSRV", "..\\OLDDB", "..\\OLDDB2", "../OLDDB", true},
      {"C:\\BV\\SRV", "..\\..\\OLDDB", "..\\..\\oldDB2", "..\\..\\OLDDB", false},
      {"C:\\BV\\SRV", "..\\..\\BV\\..\\OLDDB", ".\\..\\..\\OLDDB2", "..\\..\\OLDDB", false},
      // At the root of a drive ".." stays where it is.
      {"C:\\", "..\\OLDDB", "..\\..\\OLDDB2", "..\\OLDDB", false},
      {"C:\\", "..\\OLDDB", "OLDDB2", "OLDDB", true},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.cwd) + " NPDIR=" + c.npdir;
    TestHost host(c.cwd);
    sample::SampleRecipe recipe;
    recipe.npacks = 4;
    recipe.data_dirs = {"C:\\OLDDB", "C:\\OLDDB2"};
    // The sample itself is made by absolute paths, with config.np beside the data. The lines below
    // then name it anew: a copy of config.np in the current directory, the line of data.dir, and
    // NPDIR, the last two relative.
    recipe.server_dir = "C:\\OLDDB";
    recipe.ini_dir = "";
    recipe.stories_per_pack = 20;
    const sample::SampleDb db = sample::MakeSampleDb(host.platform(), recipe);
    host.WriteFile(std::string(c.cwd) + "\\config.np", host.ReadFile(db.config_path));
    host.WriteText(db.data_dir_list, std::string(c.listed) + "\r\n");
    // One source of NPDIR per case: with the variable set, no settings file is written that could
    // answer in its place.
    if (c.from_env) {
      host.SetEnv("NPDIR", c.npdir);
    } else {
      host.WriteText(std::string(c.cwd) + "\\BRISVANE.INI",
                     std::string("[DB]\r\nNPDIR=") + c.npdir + "\r\n");
    }
    host.MakeDir(kNewSrv);
    host.MakeDir(kNewData);

    const std::string fresh =
        "check: no problems in an old database of 4 packs (29 of 29 files found)";
    // First the database the settings name, then the same one as an argument; both must lead to
    // the same files.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check"}, std::vector<std::string>{"check", c.argument}}) {
      const ToolRun check = RunTool(host, args);
      EXPECT_EQ(check.status, 0) << label << " " << args.back() << "\n" << check.out << check.err;
      EXPECT_EQ(LastLine(check.out), fresh) << label << " " << args.back();
    }
    // plan runs bvdbconf's own steps, which climb the same way.
    const ToolRun plan = RunTool(host, {"plan", "--json", kNewSrv, kNewData, "4"});
    EXPECT_EQ(plan.status, 0) << label << "\n" << plan.out << plan.err;
    const json predicted = ParseJson(plan);
    bv::ResetRegistration();

    const std::string out = Convert(host, 4);
    // The prediction must equal the real output byte for byte, which shows that plan and the
    // conversion resolved the climbing paths alike.
    EXPECT_EQ(testing::CodePointsAsBytes(predicted["bvdbconf_output"].get<std::string>()), out)
        << label;
    // The new record, read back whole: its second byte is the pack count 4 that was asked for.
    EXPECT_EQ(host.ReadFile("C:\\NEWSRV\\config.np"), (Bytes{7, 4, 0})) << label;
    const ToolRun verify = RunTool(host, {"verify", kNewSrv, kNewData});
    EXPECT_EQ(verify.status, 0) << label << "\n" << verify.out << verify.err;
    // The verify above finds the old data through NPDIR, this one through the argument. Neither
    // names an old server directory, so config.np comes from the current one.
    const ToolRun named =
        RunTool(host, {"verify", "--old-data-dir", c.argument, kNewSrv, kNewData});
    EXPECT_EQ(named.status, 0) << label << "\n" << named.out << named.err;
  }
}

// ---- bvdb verify

// An old database of 8 packs (current 5) converted to 12: every old pack
// moves (old pack p becomes (p + 2) mod 8), so each reference is renumbered.
class BvdbVerifyTest : public ::testing::Test {
 protected:
  // Runs before each test, so the damage one test does cannot reach the next.
  void SetUp() override {
    db_ = MakeOld(host_);
    Convert(host_, 12);
  }
  // extra goes between the subcommand and its two directories, so a test names just the options it
  // is about.
  ToolRun Verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {kNewSrv, kNewData});
    return RunTool(host_, args);
  }
  static std::string NewPath(const char* name) { return std::string(kNewData) + "\\" + name; }
  // Writes bytes into a file and returns what was there.
  Bytes Poke(const std::string& path, uint64_t at, const Bytes& bytes) {
    // Read before the patch, as the result is what a later Patch needs to undo it. It is shorter
    // than bytes if the range runs past the end of the file.
    Bytes was = bv::testing::ReadRange(host_.platform(), path, at, bytes.size());
    bv::testing::Patch(host_.platform(), path, at, bytes);
    return was;
  }

  TestHost host_;
  sample::SampleDb db_;
};

TEST_F(BvdbVerifyTest, PassesAfterTheConversion) {
  const ToolRun run = Verify();
  EXPECT_EQ(run.status, 0) << run.out;
  // A single line: where nothing differs and config.np fits the old files, the verdict is the
  // whole output.
  ASSERT_EQ(Lines(run.out).size(), 1u) << run.out;
  EXPECT_TRUE(
      run.out.starts_with("verify: the new database of 12 packs is exactly the conversion "
                          "of the old one of 8 packs ("))
      << run.out;

  // The same with host paths, and with the old database named by options.
  const ToolRun named = RunTool(
      host_, {"verify", "--json", "--old-data-dir", host_.HostPath("D:\\DB"), "--old-server-dir",
              host_.HostPath("C:\\SRV"), host_.HostPath(kNewSrv), host_.HostPath(kNewData)});
  EXPECT_EQ(named.status, 0) << named.out;
  const json j = ParseJson(named);
  EXPECT_EQ(j["command"], "verify");
  EXPECT_EQ(j["status"], 0);
  EXPECT_EQ(j["old_npacks"], 8);
  EXPECT_EQ(j["old_npacks_source"], "config.np");
  // null here, where config.np was used as it stood; after a conversion in place, tested below,
  // the count it gave is reported in this field.
  EXPECT_TRUE(j["old_config_npacks"].is_null());
  EXPECT_EQ(j["new_npacks"], 12);
  // Indexed by new pack, with the old pack as the value: old 6 and 7 become new 0 and 1, old 0
  // becomes 2, and the current pack 5 becomes 7. New packs 8 to 11 have no source and are null.
  EXPECT_EQ(j["pack_map"], json({6, 7, 0, 1, 2, 3, 4, 5, nullptr, nullptr, nullptr, nullptr}));
  EXPECT_TRUE(j["differences"].empty());
}

// Converted in place, growing and shrinking: the current directory holds
// the new record while NPDIR still names the old data. verify takes the old
// pack count from the old files, says so, and verifies as usual: exact
// as converted, a difference once a byte of the new database is changed.
TEST(BvdbVerifyInPlaceTest, TakesTheOldPackCountFromTheFilesAndSaysSo) {
  // 12 grows the database and 5 shrinks it, so the misleading record lies once above and once
  // below the true count of 8.
  for (int npacks : {12, 5}) {
    SCOPED_TRACE(npacks);
    TestHost host;
    MakeOld(host);
    Convert(host, npacks, "C:\\SRV", kNewData);
    const std::string said = StrPrintf(
        "verify: config.np gives %d packs, but the old files in D:\\DB, E:\\DB1 have 8 by their "
        "lengths (the record of a conversion in place): the old database is taken as one of 8 "
        "packs",
        npacks);
    const ToolRun run = RunTool(host, {"verify", "C:\\SRV", kNewData});
    EXPECT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], said);
    EXPECT_TRUE(lines[1].starts_with(StrPrintf(
        "verify: the new database of %d packs is exactly the conversion of the old one of 8 "
        "packs (",
        npacks)))
        << lines[1];

    const json j = ParseJson(RunTool(host, {"verify", "--json", "C:\\SRV", kNewData}));
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["old_npacks"], 8);
    EXPECT_EQ(j["old_npacks_source"], "the lengths of its files");
    // The count that config.np gave is kept beside the one used, so a script can see that the two
    // disagreed.
    EXPECT_EQ(j["old_config_npacks"], npacks);
    EXPECT_EQ(j["new_npacks"], npacks);

    // The default mask FF turns over every bit of byte 7, so the byte is certain to differ.
    bv::testing::CorruptByte(host.platform(), std::string(kNewData) + "\\header.np", 7);
    const ToolRun damaged = RunTool(host, {"verify", "C:\\SRV", kNewData});
    EXPECT_EQ(damaged.status, 1) << damaged.out;
    // The note on the pack count comes first here as well, ahead of the difference it helps to
    // judge.
    EXPECT_EQ(Lines(damaged.out).front(), said);
    EXPECT_EQ(LastLine(damaged.out), "verify: 1 difference") << damaged.out;
  }
}

// bvdb revert after a conversion in place, growing and shrinking: a dry run
// changes nothing; the revert gives back the old record and reservation
// files of the old pack count, bvdb check finds the old database sound, a
// second revert has nothing to do, and the same conversion in place again
// verifies exactly.
TEST(BvdbRevertTest, ARoundTripConvertsInPlaceExactlyAgain) {
  for (int npacks : {12, 5}) {
    SCOPED_TRACE(npacks);
    TestHost host;
    MakeOld(host);
    // Kept from before the conversion, which in place writes over this file, to be compared with
    // what the revert gives back.
    const Bytes old_record = host.ReadFile("C:\\SRV\\config.np");
    Convert(host, npacks, "C:\\SRV", kNewData);
    const bv::testing::Fingerprint converted =
        bv::testing::Fingerprint::Of({host.HostPath("C:\\SRV")});

    const ToolRun dry = RunTool(host, {"revert", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.out;
    EXPECT_NE(dry.out.find(StrPrintf("config.np would give 8 packs again, those of the old "
                                     "database's files (it gave %d)",
                                     npacks)),
              std::string::npos)
        << dry.out;
    // A fingerprint holds times as well as contents, so even a file rewritten with the same bytes
    // would show.
    EXPECT_TRUE(converted == bv::testing::Fingerprint::Of({host.HostPath("C:\\SRV")}))
        << "the dry run changed the server directory";

    const ToolRun run = RunTool(host, {"revert"});
    EXPECT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], StrPrintf("bvdb revert: config.np gives 8 packs again, those of the old "
                                  "database's files (it gave %d)",
                                  npacks));
    EXPECT_TRUE(lines[2].find("names D:\\DB, the old data directory") != std::string::npos)
        << lines[2];
    EXPECT_TRUE(lines[3].starts_with("warning: ")) << lines[3];
    EXPECT_EQ(old_record, host.ReadFile("C:\\SRV\\config.np"));
    // The list is made for the old count of 8 and not for npacks, because the files must suit the
    // old database again.
    for (const ReservationFile& f : ReservationFiles(8)) {
      const std::string path = std::string("C:\\SRV\\") + f.name;
      // The temporary names here and config.jnl further down must be gone once the revert has
      // ended.
      EXPECT_FALSE(host.Exists(path + ".tmp")) << f.name;
      // dummy.db is in the list, but it must not remain; each other file has one byte more than
      // the size in its entry.
      if (std::string_view(f.name) == DUMMY_DB_NAME) {
        EXPECT_FALSE(host.Exists(path));
      } else {
        EXPECT_EQ(host.FileSize(path), int64_t{f.size} + 1) << f.name;
      }
    }
    EXPECT_FALSE(host.Exists("C:\\SRV\\config.jnl"));

    const ToolRun check = RunTool(host, {"check"});
    EXPECT_EQ(check.status, 0) << check.out;
    // Running revert again is harmless to a script: it finds the counts in agreement, says so and
    // ends with status 0.
    const ToolRun again = RunTool(host, {"revert"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out,
              "bvdb revert: nothing to revert: config.np already gives the 8 packs of "
              "the old database in D:\\DB (NPDIR's; --old-data-dir names another)\n");

    // The same conversion again, now from the record and reservation files that the revert made;
    // the verify after it proves them good enough to convert from.
    Convert(host, npacks, "C:\\SRV", kNewData);
    const ToolRun verify = RunTool(host, {"verify", "C:\\SRV", kNewData});
    EXPECT_EQ(verify.status, 0) << verify.out;
  }
}

// NPDIR already pointed at the new data: its database has nothing to
// revert, and --old-data-dir names the old data, which NPDIR must name again.
TEST(BvdbRevertTest, TheOldDataDirectoryNamedWhenNpdirNamesTheNewOne) {
  TestHost host;
  MakeOld(host);
  Convert(host, 12, "C:\\SRV", kNewData);
  // After this, config.np and the files NPDIR names both have 12 packs. They agree, so revert sees
  // no conversion in place to undo and ends with status 0.
  host.WriteText("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=D:\\NEWDB\r\n");
  const ToolRun nothing = RunTool(host, {"revert"});
  EXPECT_EQ(nothing.status, 0) << nothing.out;
  EXPECT_EQ(nothing.out,
            "bvdb revert: nothing to revert: config.np already gives the 12 packs "
            "of the old database in D:\\NEWDB (NPDIR's; --old-data-dir names "
            "another)\n");
  // With the old directory named, the record's 12 stands against the 8 packs of D:\DB, and there
  // is something to revert. The output must also say what NPDIR has to name again.
  const ToolRun run = RunTool(host, {"revert", "--old-data-dir", "D:\\DB"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("must name D:\\DB again (it names D:\\NEWDB)"), std::string::npos)
      << run.out;
  EXPECT_EQ((Bytes{7, 8, 0}), host.ReadFile("C:\\SRV\\config.np"));
}

// An old database that cannot be the old server's again is refused, and
// the server directory keeps every byte.
TEST(BvdbRevertTest, AnOldDatabaseCutShortIsRefused) {
  TestHost host;
  const sample::SampleDb db = MakeOld(host);
  Convert(host, 12, "C:\\SRV", kNewData);
  // Cut straight through the host's file system. np2 holds packs 2 and 6, and 4096 bytes are no
  // longer the length of a pack file of this database.
  std::filesystem::resize_file(host.HostPath(db.Path(FID_NP0 + 2)), 4096);
  // Taken after the cut and of the server directory alone, so that it measures what revert itself
  // does.
  const bv::testing::Fingerprint converted =
      bv::testing::Fingerprint::Of({host.HostPath("C:\\SRV")});
  const ToolRun run = RunTool(host, {"revert"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("does not pass bvdb check's length checks; nothing reverted"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(converted == bv::testing::Fingerprint::Of({host.HostPath("C:\\SRV")}));
}

// A value the run did not use, or could not know, is null in JSON, never an
// empty text or a zero.
TEST_F(BvdbVerifyTest, JsonUsesNullForWhatWasNotUsed) {
  const json v = ParseJson(RunTool(host_, {"verify", "--json", kNewSrv, kNewData}));
  EXPECT_TRUE(v["old_database"]["server_dir"].is_null()) << v.dump(2);  // the current one
  EXPECT_EQ(v["new_database"]["server_dir"], "C:\\NEWSRV\\");

  // The two removals build on each other. Without config.np, verify has no old pack count, though
  // header.np is still there. For check, header.np is removed as well, and then its pack count and
  // the source of it are both null.
  bv::testing::RemoveFile(host_.platform(), db_.config_path);
  const json unknown = ParseJson(RunTool(host_, {"verify", "--json", kNewSrv, kNewData}));
  EXPECT_EQ(unknown["status"], 2);
  EXPECT_TRUE(unknown["old_npacks"].is_null()) << unknown.dump(2);
  bv::testing::RemoveFile(host_.platform(), db_.Path(FID_HEADER));
  const json check = ParseJson(RunTool(host_, {"check", "--json"}));
  EXPECT_TRUE(check["npacks"].is_null()) << check.dump(2);
  EXPECT_TRUE(check["npacks_source"].is_null()) << check.dump(2);
  EXPECT_TRUE(check["database"]["server_dir"].is_null()) << check.dump(2);
}

// All cases damage the one conversion made in SetUp. Each returns where the first difference must
// be found and pushes the steps that undo it, so a new case has to undo itself completely or it
// spoils the ones after it.
TEST_F(BvdbVerifyTest, FailsWithTheFirstDifference) {
  struct Case {
    const char* label;
    // Damages the new database; returns the file and offset of the first difference.
    std::function<std::pair<std::string, uint64_t>(std::vector<std::function<void()>>*)> damage;
    const char* summary;
  };
  const Case cases[] = {
      {"one byte of a story text changed",
       [this](std::vector<std::function<void()>>* undo) {
         // New pack 7 (old pack 5): np3, slot 1.
         const std::string np3 = NewPath("np3");
         // New pack 7 lies at slot 7 / 4 = 1 of np3, hence one PACK_SLOT_SIZE; the byte changed is
         // number 5 of the slot's text.
         const uint64_t at = uint64_t(PACK_SLOT_SIZE) + SLOT_TEXT_AT + 5;
         Bytes b = bv::testing::ReadRange(host_.platform(), np3, at, 1);
         // XOR with a value other than 0 changes the byte whatever it was, so a difference at this
         // offset is certain.
         const Bytes was = Poke(np3, at, {static_cast<uint8_t>(b[0] ^ 0x21)});
         // Captured by value, as these locals are gone by the time the undo runs.
         undo->push_back(
             [this, np3, at, was] { bv::testing::Patch(host_.platform(), np3, at, was); });
         return std::make_pair(np3, at);
       },
       "verify: 1 difference"},
      {"two slices swapped",
       [this](std::vector<std::function<void()>>* undo) {
         const std::string t = NewPath("time.idx");
         const Bytes a = bv::testing::ReadRange(host_.platform(), t, 0, 16384),
                     b = bv::testing::ReadRange(host_.platform(), t, 16384, 16384);
         bv::testing::Patch(host_.platform(), t, 0, b);
         bv::testing::Patch(host_.platform(), t, 16384, a);
         undo->push_back([this, t, a, b] {
           bv::testing::Patch(host_.platform(), t, 0, a);
           bv::testing::Patch(host_.platform(), t, 16384, b);
         });
         // After the swap the first slice holds b where a belongs, so the first difference of the
         // file is the first index at which a and b differ.
         const size_t at = size_t(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
         return std::make_pair(t, uint64_t(at));
       },
       "verify: 2 differences"},  // each slice where the other belongs
      {"a headline reference left unrenumbered",
       [this](std::vector<std::function<void()>>* undo) {
         // The first reference of old pack 3 (new pack 5) into a pack.
         const uint32_t stories = db_.story_count[3];
         // The read begins 291 bytes ahead of the first reference, and off adds the 291 again, so
         // h at off is the reference that HeadlineRefAt(3, s, i) locates.
         const Bytes h =
             bv::testing::ReadRange(host_.platform(), db_.Path(FID_NP0 + 3),
                                    HeadlineRefAt(3, 0, 0) - 291, stories * Headline::kSize);
         for (uint32_t s = 0; s < stories; ++s) {
           for (int i = 0; i < 4; ++i) {
             const size_t off = s * Headline::kSize + 291 + 4 * size_t(i);
             // A reference to no pack is not renumbered, so putting its old bytes back would
             // change nothing; the search goes on to one that is in use.
             if (LoadU16(h, off) == StoryRef::kNone) continue;
             const std::string np1 = NewPath("np1");
             // Old pack 3 became new pack (3 + 2) mod 8 = 5, which lies in np1 at slot 1.
             const uint64_t at = HeadlineRefAt(5, s, i);
             // Puts the old database's four bytes over the converted ones. The pack number comes
             // first in them and was moved on by 2 modulo 8, so the old number already differs in
             // the first byte, and at is the offset to expect.
             const Bytes was = Poke(np1, at, Bytes(h.begin() + off, h.begin() + off + 4));
             undo->push_back(
                 [this, np1, at, was] { bv::testing::Patch(host_.platform(), np1, at, was); });
             return std::make_pair(np1, at);
           }
         }
         throw std::logic_error("no reference in old pack 3");
       },
       "verify: 1 difference"},
  };
  for (const Case& c : cases) {
    std::vector<std::function<void()>> undo;
    const auto [file, at] = c.damage(&undo);
    const ToolRun run = Verify();
    // Undone last change first, and ahead of the assertions, so that the next case starts with the
    // database whole.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    EXPECT_EQ(run.status, 1) << c.label << "\n" << run.out;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 2u) << c.label << "\n" << run.out;
    EXPECT_TRUE(lines[0].starts_with(file + ": offset " + std::to_string(at) + ": "))
        << c.label << "\n"
        << run.out;
    EXPECT_EQ(lines.back(), c.summary) << c.label << "\n" << run.out;
  }
  EXPECT_EQ(Verify().status, 0);  // every damage undone
}

TEST_F(BvdbVerifyTest, StopsAtMaxDifferences) {
  // name.idx has 49152 bytes per pack. Byte 20 is overwritten in the slices of packs 0, 1 and 2,
  // at offsets 20, 49172 and 98324, which makes three differences.
  const std::string name = NewPath("name.idx");
  for (uint64_t p = 0; p < 3; ++p)
    bv::testing::Patch(host_.platform(), name, p * 49152 + 20, Bytes{0x77});
  const ToolRun run = Verify({"--max-differences", "2"});
  EXPECT_EQ(run.status, 1);
  // Two differences, where the limit stops the run, and the summary.
  EXPECT_EQ(Lines(run.out).size(), 3u) << run.out;
  EXPECT_EQ(LastLine(run.out), "verify: 2 differences (stopped at the first ones)");
  // 0 lifts the limit: all three differences are listed, and stopped is false.
  const ToolRun all = Verify({"--max-differences", "0", "--json"});
  EXPECT_EQ(all.status, 1);
  const json j = ParseJson(all);
  EXPECT_EQ(j["status"], 1);
  EXPECT_EQ(j["differences"].size(), 3u);
  EXPECT_EQ(j["stopped"], false);
}

TEST_F(BvdbVerifyTest, UnreadableInput) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::function<void()> damage;
    std::string err;
  };
  // The case that removes a file stands last, because the cases share one database and nothing
  // puts the file back.
  const Case cases[] = {
      {"a new server directory that does not exist",
       {"verify", "C:\\NOPE", kNewData},
       [] {},
       "bvdb verify: directory C:\\NOPE does not exist\n"},
      {"a new data directory on no drive",
       {"verify", kNewSrv, "/nonexistent-bvdb-folder/NEWDB"},
       [] {},
       "bvdb verify: directory /nonexistent-bvdb-folder/NEWDB lies on no drive (set "
       "BRISVANE_DRIVE_X)\n"},
      {"an old file missing",
       {"verify", kNewSrv, kNewData},
       [this] { bv::testing::RemoveFile(host_.platform(), db_.Path(FID_UALERT0)); },
       ""},
  };
  for (const Case& c : cases) {
    c.damage();
    const ToolRun run = RunTool(host_, c.args);
    EXPECT_EQ(run.status, 2) << c.label << "\n" << run.out << run.err;
    // Directories that cannot be resolved are told on standard error, with no report at all. A
    // missing old file is noticed after the database has been described, so there the verdict is
    // the last line on standard output.
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err) << c.label;
      EXPECT_TRUE(run.out.empty()) << c.label;
    } else {
      EXPECT_EQ(LastLine(run.out),
                "verify: the old database cannot be the source of a conversion; nothing verified")
          << run.out;
    }
  }
}

}  // namespace
}  // namespace bv::bvdb
