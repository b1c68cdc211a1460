// Damaged and hostile old databases: every file cut at every region
// boundary, and a table of values no sound database holds (ring heads out
// of the ring, story counts beyond a pack, references into packs that do
// not exist, capacities the files cannot hold, a dictionary left half
// written, binary garbage in the text files, over-long lines, missing line
// ends). Each run ends with one clear line and status 255, reads nothing
// out of bounds (the sanitizer build checks), leaves no config.np and
// changes no old file.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_slot.h"
#include "tests/reliability_support.h"
#include "tests/support/cases.h"
#include "tests/support/file_edit.h"
#include "tools/sample/sample_db.h"

namespace bv {
namespace {

using testing::FatalLine;
using testing::Fingerprint;
using testing::RunOutcome;
using testing::TestHost;
using testing::WrappedRingRecipe;

const std::vector<std::string> kArgs = {"bvdbconf", "E:\\NEWSRV", "E:\\NEWDB", "4"};
constexpr const char* kNewConfig = "E:\\NEWSRV\\config.np";

// A four-pack database, current pack 1 (so glob1.dic is the dictionary
// read), oldest pack 2, converted to four packs: new pack p receives old
// pack (p + 2) mod 4.
class HostileDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sample::MakeSampleDb(host_.platform(), WrappedRingRecipe());
    host_.MakeDir("E:\\NEWSRV");
    host_.MakeDir("E:\\NEWDB");
    old_dirs_ = {host_.HostPath("D:\\"), host_.HostPath("C:\\SRV")};
  }

  // Runs the conversion on the database as it now is and checks what every
  // refused database must show.
  RunOutcome RunRefused(const std::string& what) {
    host_.RemoveFile(kNewConfig);
    const Fingerprint before = Fingerprint::Of(old_dirs_);
    RunOutcome r = testing::RunProgram(host_, kArgs);
    EXPECT_EQ(255, r.status) << what << "\n" << r.out;
    EXPECT_TRUE(testing::ParseFatal(r.last)) << what << ": \"" << r.last << "\"";
    EXPECT_FALSE(host_.Exists(kNewConfig)) << what;
    const Fingerprint after = Fingerprint::Of(old_dirs_);
    EXPECT_TRUE(before == after) << what << ":" << after.DifferencesFrom(before);
    return r;
  }

  testing::MemoryHosts memory_;
  TestHost host_;
  sample::SampleDb db_;
  std::vector<std::string> old_dirs_;
};

// --- Every file cut at every region boundary -------------------------------

// A cut: the file keeps its first `length` bytes; the run must end with
// `line` exactly, or (when only its start is fixed) a line that starts so.
struct Cut {
  uint64_t length;
  std::string line;
  bool prefix_only = false;
};

// The new pack that receives old pack q (current 1 of 4, kept at 4).
uint32_t NewPackOf(uint32_t q) { return (q + 2) % 4; }

// The cuts of one old file, with the line each must give.
std::vector<Cut> CutsOf(int id, const sample::SampleDb& db) {
  const GlobalHeader& h = db.header;
  const uint64_t length = db.file_length[id];
  const std::string name = DbFileName(id);
  std::vector<Cut> cuts;
  auto all = [&](const std::vector<uint64_t>& at, const std::string& line, bool prefix = false) {
    for (uint64_t a : at) cuts.push_back({a, line, prefix});
  };
  switch (id) {
    case FID_CURPERM: {
      all({0, 2}, FatalLine(0, "Cannot Read cuaprckid_old").Text());
      std::vector<uint64_t> tables;
      for (const CurpermTable& t : CurpermLayoutFor(h.maxgword).table) tables.push_back(t.offset);
      tables.push_back(length - 1);
      all(tables, FatalLine(-4, "Failed at FreadCurperm() (rc=-4)").Text());
      break;
    }
    case FID_GLOB1: {
      all({0, GlobalHeader::kSize - 1}, FatalLine(0, "Cannot Read db_ghdr").Text());
      const GdictLayout l = GdictFileLayout(h, PackBitmapWidth(4));
      std::vector<uint64_t> regions = {l.symcnt,   l.symbits, l.symkey, l.symlink, l.subjcnt,
                                       l.subjbits, l.gwcnt,   l.gwbits, l.gwtext,  l.gwlink};
      for (uint32_t at : l.gwsect) regions.push_back(at);
      regions.insert(regions.end(), {l.corecnt, l.corebits, l.size - 1});
      all(regions, FatalLine(-4, "Failed at ReadOldGdict(1) (rc=-4)").Text());
      break;
    }
    case FID_HEADER:
      // New pack 0 takes old record 2, so a cut anywhere fails at once
      // unless it leaves records 2 and 3 whole.
      all({0, 4404, 8808, 13212, length - 1}, "  ERROR(-4): Failed at ConvertNphdr(", true);
      break;
    case FID_PRFBMS:
    case FID_SRCBMS:
    case FID_FLDBMS: {
      const uint64_t block = 32ull * 10 * 4;
      all({0, block, length / 2, length - block, length - 1},
          FatalLine(-4, "Failed at ConvertKntbms(" + name + ") (rc=-4)").Text());
      break;
    }
    case FID_LINKHDR: {
      std::vector<uint64_t> at;
      for (uint64_t q = 0; q < 4; ++q) {
        const uint64_t area = q * LINK_AREA_SIZE;
        at.insert(at.end(), {area, area + LINK_RECORDS_AT, area + LINK_BITMAPS_AT});
      }
      at.push_back(length - 1);
      all(at, "  ERROR(-4): Failed at ConvertLinkhdr(", true);
      break;
    }
    case FID_NP0:
    case FID_NP0 + 1:
    case FID_NP0 + 2:
    case FID_NP0 + 3: {
      // One slot: old pack f, going to new pack (and file) f + 2 mod 4.
      const uint32_t f = static_cast<uint32_t>(id - FID_NP0);
      const uint32_t p = NewPackOf(f);
      const std::string np = FatalLine(-4, "Failed at ConvertNp(" + std::to_string(p) + "," +
                                               std::to_string(p) + ") <db_errno=-4>")
                                 .Text();
      const uint64_t stories = db.story_count[f];
      EXPECT_GT(stories, 1u);
      all({0, MAPOFF_SIZE - 1}, np);
      all({SLOT_HDLINE_AT, SLOT_HDLINE_AT + Headline::kSize * stories - 1},
          FatalLine(-4, "Failed at ConvertHdline(16386,16386) <db_errno=-4>").Text());
      all({SLOT_HDLINE_AT + Headline::kSize * stories, SLOT_TEXT_AT, length - 1}, np);
      break;
    }
    default: {
      // A copied file set: every slice of every pack it holds, the second
      // region where there is one, and its last byte.
      for (const FileSet& set : COPIED_FILE_SETS) {
        if (id < set.first_id || id >= set.first_id + set.n) continue;
        const uint32_t k = static_cast<uint32_t>(id - set.first_id);
        std::vector<uint64_t> at;
        for (uint32_t q = k; q < 4; q += static_cast<uint32_t>(set.n)) {
          at.push_back(uint64_t(q / static_cast<uint32_t>(set.n)) * set.size);
          if (set.extra != 0) at.push_back(4ull * set.size + uint64_t(q) * set.extra);
        }
        at.push_back(length - 1);
        // Old packs keep their parity, so the new member named is this one.
        all(at, FatalLine(-4, "Failed at Copy_File(" + name + ") <db_errno=-4>").Text());
      }
    }
  }
  return cuts;
}

class CutFile : public HostileDb, public ::testing::WithParamInterface<int> {};

TEST_P(CutFile, AtEveryRegionBoundaryGivesTheReadersLine) {
  const int id = GetParam();
  const std::string& path = db_.Path(id);
  const std::vector<uint8_t> whole = host_.ReadFile(path);
  ASSERT_EQ(db_.file_length[id], whole.size());
  const std::vector<Cut> cuts = CutsOf(id, db_);
  ASSERT_GE(cuts.size(), 3u);
  for (const Cut& cut : cuts) {
    ASSERT_LT(cut.length, whole.size());
    bv::testing::Truncate(host_.platform(), path, cut.length);
    const std::string what = DbFileName(id) + " cut to " + std::to_string(cut.length);
    RunOutcome r = RunRefused(what);
    if (cut.prefix_only) {
      EXPECT_EQ(0u, r.last.rfind(cut.line, 0)) << what << ": " << r.last;
      EXPECT_NE(std::string::npos, r.last.find(" <db_errno=-4>!\n")) << what << ": " << r.last;
    } else {
      EXPECT_EQ(cut.line, r.last) << what;
    }
    host_.WriteFile(path, whole);
  }
}

std::vector<int> FilesTheConversionReads() {
  std::vector<int> ids;
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    // prfinfo.dat is made anew and empty; the dictionary copy of the other
    // parity is not read (both new copies come from the current one).
    if (id != FID_PRFINFO && id != FID_GLOB0) ids.push_back(id);
  }
  return ids;
}

INSTANTIATE_TEST_SUITE_P(Files, CutFile, ::testing::ValuesIn(FilesTheConversionReads()),
                         [](const ::testing::TestParamInfo<int>& p) {
                           std::string n = DbFileName(p.param);
                           for (char& c : n) {
                             if (c == '.') c = '_';
                           }
                           return n;
                         });

// The two files whose content the conversion does not carry over may be
// cut to nothing.
TEST_F(HostileDb, FilesNotCarriedOverMayBeEmpty) {
  bv::testing::Truncate(host_.platform(), db_.Path(FID_PRFINFO), 0);
  bv::testing::Truncate(host_.platform(), db_.Path(FID_GLOB0), 0);
  RunOutcome r = testing::RunProgram(host_, kArgs);
  EXPECT_EQ(0, r.status) << r.out;
}

// --- Values no sound database holds ---------------------------------------

uint64_t HeadlineAt(uint32_t pack, uint32_t story) {
  return uint64_t(pack / 4) * PACK_SLOT_SIZE + SLOT_HDLINE_AT + uint64_t(story) * Headline::kSize;
}
uint64_t LinkRecordAt(uint32_t pack, uint32_t record) {
  return uint64_t(pack) * LINK_AREA_SIZE + LINK_RECORDS_AT + uint64_t(record) * LinkStory::kSize;
}
// Puts link record 0 of old pack 0 in use with one reference.
void LinkRecordInUse(Platform& platform, const sample::SampleDb& db, uint16_t nrefs, StoryRef ref) {
  const std::string& path = db.Path(FID_LINKHDR);
  const std::vector<uint8_t> in_use = bv::testing::ReadRange(platform, path, 2, 1);
  bv::testing::Patch(platform, path, 2,
                     std::vector<uint8_t>{static_cast<uint8_t>(in_use.at(0) | 1)});
  bv::testing::PatchU16(platform, path, LinkRecordAt(0, 0) + 4, nrefs);
  bv::testing::PatchU16(platform, path, LinkRecordAt(0, 0) + LinkStory::kRefsAt, ref.pack);
  bv::testing::PatchU16(platform, path, LinkRecordAt(0, 0) + LinkStory::kRefsAt + 2, ref.story);
}

std::string Garbage(size_t n, uint32_t seed) {
  std::string g(n, '\0');
  uint32_t x = seed;
  for (char& c : g) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return g;
}

struct Hostile {
  const char* name;
  std::function<void(TestHost&, const sample::SampleDb&)> damage;
  std::string line;
};
using bv::testing::PrintTo;

class HostileValue : public HostileDb, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileValue, IsRefusedWithItsLine) {
  const Hostile& c = GetParam();
  c.damage(host_, db_);
  RunOutcome r = RunRefused(c.name);
  EXPECT_EQ(c.line, r.last) << r.out;
}

const std::string kIni = "C:\\SRV\\BRISVANE.INI";

const Hostile kHostile[] = {
    Hostile{"CurrentPackBeyondTheRing",
            [](TestHost& host, const sample::SampleDb& db) {
              bv::testing::PatchU16(host.platform(), db.Path(FID_CURPERM), 0, 4);
            },
            FatalLine(0, "Current pack id 4 Out of Range").Text()},
    Hostile{"OldestPackBeyondTheRing",
            [](TestHost& host, const sample::SampleDb& db) {
              bv::testing::PatchU16(host.platform(), db.Path(FID_CURPERM), 2, 0xFFFF);
            },
            FatalLine(0, "Oldest pack id 65535 Out of Range").Text()},
    Hostile{"StoryCountBeyondAPack",
            [](TestHost& host, const sample::SampleDb& db) {
              bv::testing::PatchU16(host.platform(), db.Path(FID_HEADER), 3 * 4404 + 10, 8193);
            },
            FatalLine(0, "Story count 8193 of pack 3 Out of Range").Text()},
    Hostile{"StoryCountFFFF",
            [](TestHost& host, const sample::SampleDb& db) {
              bv::testing::PatchU16(host.platform(), db.Path(FID_HEADER), 0 * 4404 + 10, 0xFFFF);
            },
            FatalLine(0, "Story count 65535 of pack 0 Out of Range").Text()},
    Hostile{"HeadlineReferenceIntoAMissingPack",
            [](TestHost& host, const sample::SampleDb& db) {
              bv::testing::PatchU16(host.platform(), db.Path(FID_NP0 + 2), HeadlineAt(2, 1) + 291,
                                    4);
            },
            FatalLine(0, "Story reference to pack 4 Out of Range in headline 1 of pack 2").Text()},
    Hostile{
        "HeadlineReferenceToBeClearedIntoAMissingPack",
        [](TestHost& host, const sample::SampleDb& db) {
          bv::testing::PatchU16(host.platform(), db.Path(FID_NP0 + 2), HeadlineAt(2, 0) + 311,
                                0x7FFF);
        },
        FatalLine(0, "Story reference to pack 32767 Out of Range in headline 0 of pack 2").Text()},
    Hostile{"LinkReferenceIntoAMissingPack",
            [](TestHost& host, const sample::SampleDb& db) {
              LinkRecordInUse(host.platform(), db, 1, {0x1234, 5});
            },
            FatalLine(0, "Story reference to pack 4660 Out of Range in link record 0 of pack 0")
                .Text()},
    Hostile{"HugeCapacitiesOfADictionaryInUse",
            [](TestHost& host, const sample::SampleDb& db) {
              for (uint64_t off : {1, 3, 5})
                bv::testing::PatchU16(host.platform(), db.Path(FID_GLOB1), off, 0xFFFF);
            },
            FatalLine(-4, "Failed at ReadOldGdict(1) (rc=-4)").Text()},
    Hostile{"HugeCapacitiesOfAnEmptyDictionary",
            // Nothing of it is read; the pack table's per-gword table,
            // sized by the same capacity, then cannot be.
            [](TestHost& host, const sample::SampleDb& db) {
              const std::string& g = db.Path(FID_GLOB1);
              bv::testing::Patch(host.platform(), g, 0, std::vector<uint8_t>{2});
              for (uint64_t off : {1, 3, 5}) bv::testing::PatchU16(host.platform(), g, off, 0xFFFF);
              for (uint64_t off : {7, 11}) bv::testing::PatchU16(host.platform(), g, off, 0);
            },
            FatalLine(-4, "Failed at FreadCurperm() (rc=-4)").Text()},
    Hostile{"DictionaryBeingWritten",
            [](TestHost& host, const sample::SampleDb& db) {
              bv::testing::Patch(host.platform(), db.Path(FID_GLOB1), 0, std::vector<uint8_t>{1});
            },
            FatalLine(0, "Corrupted Global Dictionary").Text()},
    Hostile{"MorePacksInTheRecordThanInTheFiles",
            [](TestHost& h, const sample::SampleDb&) {
              h.WriteFile("C:\\SRV\\config.np", {7, 8, 0});
            },
            FatalLine(0, "config.np gives 8 packs, the old database holds 4").Text()},
    Hostile{"RecordOfBinaryGarbage",
            [](TestHost& h, const sample::SampleDb&) {
              h.WriteFile("C:\\SRV\\config.np", {0xFF, 0xFF, 0xFF});
            },
            FatalLine(-3, "Cannot read old configuration file").Text()},
    Hostile{"RecordWithAHugePackCount",
            [](TestHost& h, const sample::SampleDb&) {
              h.WriteFile("C:\\SRV\\config.np", {7, 0xFF, 0xFF});
            },
            FatalLine(0, "Number of packs in old configuration file Out of Range (65535)").Text()},
    Hostile{"PackTableIsADirectory",
            [](TestHost& h, const sample::SampleDb& db) {
              bv::testing::RemoveFile(h.platform(), db.Path(FID_CURPERM));
              h.MakeDir(db.Path(FID_CURPERM));
            },
            FatalLine(-8, "Cannot Open File in LoadHdr()").Text()},
    Hostile{"SettingsOfBinaryGarbage",
            [](TestHost& h, const sample::SampleDb&) { h.WriteText(kIni, Garbage(4096, 7)); },
            FatalLine(0, "Failed at getIni()").Text()},
    Hostile{"SettingsWithAnOverLongValue",
            [](TestHost& h, const sample::SampleDb&) {
              h.WriteText(kIni, "[DB]\r\nNPDIR=D:\\" + std::string(150, 'X') + "\r\n");
            },
            FatalLine(0, "Invalid Npdir").Text()},
    Hostile{"OldListOfBinaryGarbage",
            [](TestHost& h, const sample::SampleDb&) {
              h.WriteText("D:\\DB\\data.dir", Garbage(600, 11));
            },
            FatalLine(0, "Failed at Get_All_Npdir(MAIN_DB )").Text()},
    Hostile{"OldListWithAnOverLongLine",
            [](TestHost& h, const sample::SampleDb&) {
              h.WriteText("D:\\DB\\data.dir", "D:\\" + std::string(64, 'L') + "\r\n");
            },
            FatalLine(0, "Failed at Get_All_Npdir(MAIN_DB )").Text()},
    Hostile{"OldListWithoutItsLastLineEnd",
            [](TestHost& h, const sample::SampleDb&) {
              h.WriteText("D:\\DB\\data.dir", "D:\\DB2\r\nD:\\DB3");
            },
            FatalLine(0, "Failed at Get_All_Npdir(MAIN_DB )").Text()},
    Hostile{"NewListOfBinaryGarbage",
            [](TestHost& h, const sample::SampleDb&) {
              h.WriteText("E:\\NEWDB\\data.dir", Garbage(600, 13));
            },
            FatalLine(0, "Invalid Data.dir in New Data Directory").Text()},
};

INSTANTIATE_TEST_SUITE_P(Values, HostileValue, ::testing::ValuesIn(kHostile), testing::ByLabel());

// A link record in use that claims 65,535 references where it holds ten:
// the ten it holds are renumbered and the record is otherwise carried as it
// is, so nothing beyond the record is read or written.
TEST_F(HostileDb, LinkRecordClaimingFFFFReferencesConvertsItsTen) {
  LinkRecordInUse(host_.platform(), db_, 0xFFFF, {0, 5});
  RunOutcome r = testing::RunProgram(host_, kArgs);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(host_.Exists(kNewConfig));
}

// Values a sound database may hold, or that the conversion carries over
// without reading them: converted, not refused.
struct Tolerated {
  const char* name;
  std::function<void(TestHost&, const sample::SampleDb&)> damage;
};

class ToleratedValue : public HostileDb, public ::testing::WithParamInterface<Tolerated> {};

TEST_P(ToleratedValue, Converts) {
  GetParam().damage(host_, db_);
  RunOutcome r = testing::RunProgram(host_, kArgs);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(host_.Exists(kNewConfig));
}

const Tolerated kTolerated[] = {
    Tolerated{"BytesBeyondEveryLayout",
              [](TestHost& host, const sample::SampleDb& db) {
                for (int id = 0; id < NUM_DB_FILES; ++id)
                  bv::testing::Patch(host.platform(), db.Path(id), db.file_length[id],
                                     std::vector<uint8_t>{0xEE});
              }},
    Tolerated{"SettingsWithoutTheirLastLineEnd",
              [](TestHost& h, const sample::SampleDb&) {
                h.WriteText(kIni, std::string(5000, ';') + "\r\n[DB]\r\nNPDIR=D:\\DB");
              }},
    Tolerated{"CountEntryOfFFFFStories",
              [](TestHost& host, const sample::SampleDb& db) {
                bv::testing::PatchU16(host.platform(), db.Path(FID_PRFBMS), 10 * 2, 0xFFFF);
              }},
    Tolerated{"LinkHeaderCountingFFFFRecords",
              [](TestHost& host, const sample::SampleDb& db) {
                bv::testing::PatchU16(host.platform(), db.Path(FID_LINKHDR), 0, 0xFFFF);
              }},
};

INSTANTIATE_TEST_SUITE_P(Values, ToleratedValue, ::testing::ValuesIn(kTolerated),
                         testing::ByLabel());

}  // namespace
}  // namespace bv
