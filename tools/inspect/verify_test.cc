#include "tools/inspect/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "procenv/fatal.h"
#include "tests/support/cases.h"
#include "tools/inspect/inspect_testing.h"
#include "tools/inspect/render.h"

namespace bv::inspect {
namespace {

using testing::Bytes;
using testing::Describe;
using testing::HandConvert;
using testing::HandDb;
using testing::TestHost;

// An old sample and its conversion made by hand.
struct World {
  Platform* platform = nullptr;  // the test's, the files are reached through
  sample::SampleDb old;
  HandDb neu;
  DbDescription old_desc() const { return Describe(old); }
};

World MakeWorld(TestHost& host, int q, int p, int current, const std::string& tag) {
  sample::SampleRecipe recipe;
  recipe.npacks = q;
  recipe.current = current;
  recipe.data_dirs = {"D:\\OLD" + tag};
  recipe.server_dir = "C:\\SRV" + tag;
  recipe.ini_dir = "";
  World w;
  w.platform = &host.platform();
  w.old = sample::MakeSampleDb(host.platform(), recipe);
  w.neu = HandConvert(host, w.old, static_cast<uint32_t>(p), "E:\\NEW" + tag, "F:\\NEWSRV" + tag);
  return w;
}

TEST(VerifyTest, HandMadeConversionsPass) {
  struct Case {
    int q, p, current;
  };
  // An odd old pack count, a wider pack bitmap, the same pack count.
  for (const Case& c : {Case{5, 4, 1}, Case{8, 9, 7}, Case{6, 6, 2}}) {
    TestHost host;
    const World w = MakeWorld(host, c.q, c.p, c.current, "");
    const VerifyResult r = VerifyConversion(host.platform(), w.old_desc(), w.neu.desc);
    EXPECT_EQ(ExitStatus(r), 0) << c.q << "->" << c.p << "\n" << RenderVerifyText(r);
    EXPECT_EQ(r.map.old_of_new, w.neu.old_of_new);
  }
}

// A change made to a file and undone afterwards: bytes written at an
// offset, or (bytes none) the file removed.
struct Poke {
  std::string path;
  uint64_t offset = 0;
  std::optional<Bytes> bytes;
};

// What a damage must make verify say: its first difference.
struct Expect {
  // There is no parameter for status: it stays 1, differences found, unless a case sets it
  // afterwards.
  Expect(std::vector<Poke> pokes_, std::string file_, int64_t offset_, std::string what_,
         std::string expected_ = "", std::string found_ = "")
      : pokes(std::move(pokes_)),
        file(std::move(file_)),
        offset(offset_),
        what(std::move(what_)),
        expected(std::move(expected_)),
        found(std::move(found_)) {}
  std::vector<Poke> pokes;
  std::string file;  // the difference's file ends with this
  int64_t offset = -1;
  std::string what;             // part of the difference's text
  std::string expected, found;  // exactly, when not empty
  int status = 1;
};

struct Damage {
  const char* label;
  bool grow;  // the world grown from 4 to 8 packs, else the one shrunk from 8 to 4
  // Run inside the test and not while the table is built, because it reads the world's files to
  // choose the place and the bytes.
  std::function<Expect(const World&)> make;
};

// Names a case in test listings.
using bv::testing::PrintTo;

Bytes Flip(Platform& platform, const std::string& path, uint64_t offset) {
  Bytes b = bv::testing::ReadRange(platform, path, offset, 1);
  b[0] = static_cast<uint8_t>(b[0] ^ 0x5A);
  return b;
}

// A headline reference of an old pack that satisfies pick: story number,
// reference index (0..5) and the reference.
struct FoundRef {
  uint32_t story = 0;
  int index = 0;
  StoryRef ref;
};
FoundRef FindRef(const World& w, int old_pack,
                 const std::function<bool(int, const StoryRef&)>& pick) {
  const uint32_t stories = w.old.story_count[size_t(old_pack)];
  const uint64_t table = uint64_t(old_pack / 4) * PACK_SLOT_SIZE + SLOT_HDLINE_AT;
  const Bytes h = bv::testing::ReadRange(*w.platform, w.old.Path(FID_NP0 + old_pack % 4), table,
                                         stories * Headline::kSize);
  for (uint32_t s = 0; s < stories; ++s)
    for (int i = 0; i < 6; ++i) {
      const StoryRef r = StoryRef::Decode(h, s * Headline::kSize + 291 + 4 * size_t(i));
      if (pick(i, r)) return {s, i, r};
    }
  throw std::logic_error("no such reference in the sample");
}

// Gives the offset within the pack's own file only; the caller picks np0 to np3 by new_pack % 4.
// For new pack 3 the slot term is 0, as 3 / 4 is 0.
uint64_t NewHeadlineRef(int new_pack, uint32_t story, int index) {
  return uint64_t(new_pack / 4) * PACK_SLOT_SIZE + SLOT_HDLINE_AT +
         uint64_t(story) * Headline::kSize + 291 + 4 * uint64_t(index);
}

Bytes RefBytes(StoryRef r) {
  Bytes b(4);
  r.Encode(b);
  return b;
}

// The dictionary header of the new database of a world, as the rules make it.
GlobalHeader HandNewHeaderOf(const World& w) {
  return testing::HandNewHeader(w.old.header, w.neu.npacks);
}

const Damage kDamages[] = {
    {"OneByteOfAStoryText", false,
     [](const World& w) {
       // New pack 2 is old pack 0: np2, slot 0.
       const std::string& np2 = w.neu.path[FID_NP0 + 2];
       const uint64_t at = SLOT_TEXT_AT + 100;
       return Expect{{{np2, at, Flip(*w.platform, np2, at)}},
                     "np2",
                     static_cast<int64_t>(at),
                     "story text area of new pack 2 (old pack 0)"};
     }},
    {"SliceSwapped", false,
     [](const World& w) {
       const std::string& t = w.neu.path[FID_TIME];
       const Bytes a = bv::testing::ReadRange(*w.platform, t, 0, 16384),
                   b = bv::testing::ReadRange(*w.platform, t, 16384, 16384);
       const Bytes old_a =
           bv::testing::ReadRange(*w.platform, w.old.Path(FID_TIME), 6 * 16384, 16384);
       const size_t at = static_cast<size_t>(
           std::mismatch(old_a.begin(), old_a.end(), b.begin()).first - old_a.begin());
       return Expect{{{t, 0, b}, {t, 16384, a}},
                     "time.idx",
                     static_cast<int64_t>(at),
                     "slice of new pack 0 (old pack 6)"};
     }},
    {"ReferenceLeftUnrenumbered", false,
     [](const World& w) {
       // New pack 3 is old pack 1; a reference into old pack 0, 6 or 7 moves.
       const FoundRef f = FindRef(
           w, 1, [](int, const StoryRef& r) { return r.pack == 0 || r.pack == 6 || r.pack == 7; });
       const uint64_t at = NewHeadlineRef(3, f.story, f.index);
       StoryRef moved = f.ref;
       moved.pack = static_cast<uint16_t>(w.neu.new_of_old[f.ref.pack]);
       return Expect{
           {{w.neu.path[FID_NP0 + 3], at, RefBytes(f.ref)}},
           "np3",
           static_cast<int64_t>(at),
           StrPrintf("headline %u of new pack 3 (old pack 1), reference %d", f.story, f.index + 1),
           StrPrintf("pack %u, story %u", moved.pack, moved.story),
           StrPrintf("pack %u, story %u", f.ref.pack, f.ref.story)};
     }},
    {"DroppedReferenceNotCleared", false,
     [](const World& w) {
       // References 5 and 6 into a dropped pack become none.
       const FoundRef f = FindRef(
           w, 0, [](int i, const StoryRef& r) { return i >= 4 && r.pack >= 2 && r.pack <= 5; });
       const uint64_t at = NewHeadlineRef(2, f.story, f.index);
       StoryRef kept = f.ref;
       kept.pack = 3;  // what references 1 to 4 would get
       // Clearing sets the story number to 0xFFFF along with the pack, hence story 65535 in the
       // expected text although the old reference named a real story.
       return Expect{
           {{w.neu.path[FID_NP0 + 2], at, RefBytes(kept)}},
           "np2",
           static_cast<int64_t>(at),
           StrPrintf("headline %u of new pack 2 (old pack 0), reference %d", f.story, f.index + 1),
           "no pack (FFFF), story 65535",
           StrPrintf("pack 3, story %u", f.ref.story)};
     }},
    {"LinkReferenceLeftUnrenumbered", false,
     [](const World& w) {
       // New pack 0 is old pack 6; its first record in use with a reference.
       const Bytes a =
           bv::testing::ReadRange(*w.platform, w.old.Path(FID_LINKHDR), 6 * LINK_AREA_SIZE, 17990);
       for (uint32_t s = 0; s < 256; ++s) {
         // The in-use bits start at byte 2 of the area, lowest bit first: record 10 is bit 2 of
         // byte 3.
         if (!((a[2 + s / 8] >> (s % 8)) & 1)) continue;
         const size_t rec = 70 + 70 * size_t(s);
         for (uint32_t i = 0; i < std::min<uint32_t>(LoadU16(a, rec + 4), 10); ++i) {
           const StoryRef r = StoryRef::Decode(a, rec + 8 + 4 * i);
           // The test for none comes first because kNone is no index into the map.
           if (r.pack == StoryRef::kNone || w.neu.new_of_old[r.pack] == r.pack) continue;
           // An offset within the area serves as file offset too, since the area of new pack 0
           // opens the file.
           const uint64_t at = rec + 8 + 4 * i;
           return Expect{
               {{w.neu.path[FID_LINKHDR], at, RefBytes(r)}},
               "linkhdr.np",
               static_cast<int64_t>(at),
               StrPrintf("link record %u of new pack 0 (old pack 6), reference %u", s, i + 1)};
         }
       }
       throw std::logic_error("no link reference in the sample");
     }},
    {"CountEntryOfAnotherPack", false,
     [](const World& w) {
       // Record 0's entry of new pack 1 (old pack 7) given old pack 5's entry.
       const std::string& f = w.neu.path[FID_SRCBMS];
       const Bytes theirs = bv::testing::ReadRange(*w.platform, w.old.Path(FID_SRCBMS), 10 * 5, 10);
       const Bytes mine = bv::testing::ReadRange(*w.platform, f, 10, 10);
       const size_t at = static_cast<size_t>(
           std::mismatch(mine.begin(), mine.end(), theirs.begin()).first - mine.begin());
       return Expect{{{f, 10, theirs}},
                     "srcbms.knt",
                     static_cast<int64_t>(10 + at / 10 * 10),
                     "record 0, entry of new pack 1 (old pack 7)"};
     }},
    {"RingHeadNotRenumbered", false,
     [](const World& w) {
       // The file opens with the current pack as a little-endian 16-bit number. Of 4 new packs the
       // current one is the last, 3; the poke puts back its old number, 1.
       return Expect{{{w.neu.path[FID_CURPERM], 0, Bytes{1, 0}}},
                     "curperm.np",
                     0,
                     "ring head: current pack",
                     "03 00",
                     "01 00"};
     }},
    {"PerGwordTableNotGrown", true,
     [](const World& w) {
       // 30,000 old slots, 38,192 new ones: the new slots hold 0xFFFF.
       const uint64_t at = 102404 + 2 * 30000 + 2 * 100;
       return Expect{{{w.neu.path[FID_CURPERM], at, Bytes{0, 0}}},
                     "curperm.np",
                     static_cast<int64_t>(at),
                     "pack table 4, new gword slots",
                     "FF",
                     "00"};
     }},
    {"DictionaryBitOfADroppedPack", false,
     [](const World& w) {
       // Set the bit of new pack 3 in a gword whose new bitmap lacks it.
       const auto l = GdictFileLayout(HandNewHeaderOf(w), PackBitmapWidth(4));
       const std::string& g = w.neu.path[FID_GLOB0];
       for (uint32_t i = 0; i < 96; ++i) {
         Bytes b = bv::testing::ReadRange(*w.platform, g, l.gwbits + i, 1);
         if (b[0] & 0x08) continue;
         b[0] |= 0x08;
         return Expect{{{g, l.gwbits + i, b}, {w.neu.path[FID_GLOB1], l.gwbits + i, b}},
                       "glob0.dic",
                       static_cast<int64_t>(l.gwbits + i),
                       StrPrintf("gword %u pack bitmap", i)};
       }
       throw std::logic_error("every gword in new pack 3");
     }},
    {"Glob1DiffersFromGlob0", false,
     [](const World& w) {
       const std::string& g = w.neu.path[FID_GLOB1];
       return Expect{
           {{g, 5000, Flip(*w.platform, g, 5000)}}, "glob1.dic", 5000 / 2 * 2, "symbol 2491 count"};
     }},
    {"EmptyPackNotEmpty", true,
     [](const World& w) {
       // New pack 5 starts empty: np1, slot 1.
       const uint64_t at = uint64_t(PACK_SLOT_SIZE) + SLOT_TEXT_AT + 7;
       return Expect{{{w.neu.path[FID_NP0 + 1], at, Bytes{9}}}, "np1", static_cast<int64_t>(at),
                     "slot of new pack 5 (starts empty)",       "00",  "09"};
     }},
    {"FreshHeaderWrong", true,
     [](const World& w) {
       // Header records are 4404 bytes long, so this is byte 3112 of new pack 6's. The case needs
       // a fresh header to be nonzero there, or writing 0 would change nothing.
       const uint64_t at = 6 * 4404 + 3112;
       return Expect{{{w.neu.path[FID_HEADER], at, Bytes{0}}},
                     "header.np",
                     static_cast<int64_t>(at),
                     "fresh pack header of new pack 6"};
     }},
    {"EndMarkerWrong", true,
     [](const World& w) {
       // The marker follows the slices of all 8 packs, 57344 bytes each.
       const uint64_t at = 8 * 57344;
       return Expect{{{w.neu.path[FID_SUBJ], at, Bytes{0}}},
                     "subj.idx",
                     static_cast<int64_t>(at),
                     "end marker",
                     "04",
                     "00"};
     }},
    {"NoConfigNp", true,
     [](const World& w) {
       // A missing file has no place to point at, so the offset is -1.
       return Expect{
           {{w.neu.desc.server_dir + "config.np", 0, std::nullopt}}, "config.np", -1,
           "config.np, the record a conversion writes last",         "present",   "missing"};
     }},
    {"OldFileMissing", true,
     [](const World& w) {
       // Trouble with the old database is an input problem, not a difference. The test stops
       // before it looks at file, offset and text, so these are left blank.
       Expect e{{{w.old.Path(FID_UALERT0), 0, std::nullopt}}, "", -1, ""};
       e.status = 2;
       return e;
     }},
};

class VerifyDamageTest : public ::testing::TestWithParam<Damage> {
 protected:
  // The worlds are made once, when first asked for: each damage is undone
  // after its case.
  static void SetUpTestSuite() { host_ = new TestHost(); }
  static void TearDownTestSuite() {
    delete shrunk_;
    delete grown_;
    delete host_;
    // The plain and the parameterized tests form two suites in googletest, and this class is set
    // up and torn down for each. With the pointers null again, the second suite makes its own
    // worlds instead of using deleted ones; host_ is replaced by the setup.
    shrunk_ = grown_ = nullptr;
  }
  static const World& Grown() {
    if (!grown_) grown_ = new World(MakeWorld(*host_, 4, 8, 2, "G"));
    return *grown_;
  }
  static const World& Shrunk() {
    // Counting back from current pack 1 around the ring of 8 gives 1, 0, 7, 6; these survive as
    // new packs 3, 2, 1, 0, the numbers the damage table relies on.
    if (!shrunk_) shrunk_ = new World(MakeWorld(*host_, 8, 4, 1, "S"));
    return *shrunk_;
  }
  static TestHost* host_;
  static World* grown_;
  static World* shrunk_;
};
TestHost* VerifyDamageTest::host_ = nullptr;
World* VerifyDamageTest::grown_ = nullptr;
World* VerifyDamageTest::shrunk_ = nullptr;

TEST_F(VerifyDamageTest, UndamagedWorldsPass) {
  for (const World* w : {&Grown(), &Shrunk()}) {
    const VerifyResult r = VerifyConversion(host_->platform(), w->old_desc(), w->neu.desc);
    EXPECT_EQ(ExitStatus(r), 0) << RenderVerifyText(r);
    EXPECT_TRUE(r.differences.empty());
  }
}

TEST_P(VerifyDamageTest, FindsTheFirstDifference) {
  const Damage& d = GetParam();
  const World& w = d.grow ? Grown() : Shrunk();
  const Expect e = d.make(w);
  // Apply, remembering what to put back.
  std::vector<Poke> undo;
  for (const Poke& p : e.pokes) {
    if (p.bytes) {
      undo.push_back(
          {p.path, p.offset,
           bv::testing::ReadRange(host_->platform(), p.path, p.offset, p.bytes->size())});
      bv::testing::Patch(host_->platform(), p.path, p.offset, *p.bytes);
    } else {
      undo.push_back({p.path, 0, host_->ReadFile(p.path)});
      bv::testing::RemoveFile(host_->platform(), p.path);
    }
  }
  const VerifyResult r = VerifyConversion(host_->platform(), w.old_desc(), w.neu.desc);
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (it->offset == 0 && !host_->Exists(it->path)) {
      host_->WriteFile(it->path, *it->bytes);
    } else {
      bv::testing::Patch(host_->platform(), it->path, it->offset, *it->bytes);
    }
  }

  const std::string text = RenderVerifyText(r);
  EXPECT_EQ(ExitStatus(r), e.status) << text;
  if (e.status == 2) {
    EXPECT_FALSE(r.input_problems.empty()) << text;
    EXPECT_TRUE(r.differences.empty()) << text;
    return;
  }
  ASSERT_FALSE(r.differences.empty()) << text;
  const Difference& first = r.differences[0];
  EXPECT_TRUE(first.file.ends_with(e.file)) << text;
  EXPECT_EQ(first.offset, e.offset) << text;
  EXPECT_NE(first.what.find(e.what), std::string::npos) << text;
  if (!e.expected.empty()) {
    EXPECT_EQ(first.expected, e.expected) << text;
  }
  if (!e.found.empty()) {
    EXPECT_EQ(first.found, e.found) << text;
  }
}

// ByLabel names each case by its label, so labels have to be unique and fit for a googletest name.
INSTANTIATE_TEST_SUITE_P(Damages, VerifyDamageTest, ::testing::ValuesIn(kDamages),
                         bv::testing::ByLabel());

TEST_F(VerifyDamageTest, StopsAfterTheFirstDifferences) {
  const World& w = Shrunk();
  const std::string& t = w.neu.path[FID_NAME];
  std::vector<std::pair<uint64_t, Bytes>> undo;
  for (uint64_t p = 0; p < 4; ++p) {
    const uint64_t at = p * 49152 + 20;
    undo.emplace_back(at, bv::testing::ReadRange(host_->platform(), t, at, 1));
    bv::testing::Patch(host_->platform(), t, at, Flip(host_->platform(), t, at));
  }
  VerifyOptions options;
  options.max_differences = 3;
  const VerifyResult r = VerifyConversion(host_->platform(), w.old_desc(), w.neu.desc, options);
  for (const auto& [at, b] : undo) bv::testing::Patch(host_->platform(), t, at, b);
  EXPECT_EQ(r.differences.size(), 3u);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(ExitStatus(r), 1);
  EXPECT_EQ(RenderVerifyText(r).substr(RenderVerifyText(r).rfind("verify:")),
            "verify: 3 differences (stopped at the first ones)\n");
}

// The files are verified side by side; what they report is still taken in
// the order of the files, the same on every run, and a limit keeps the
// first differences of that order.
TEST_F(VerifyDamageTest, ReportsInFileOrderWhateverRunsFirst) {
  const World& w = Shrunk();
  const int damaged[] = {FID_GLOB0, FID_SRCBMS,  FID_CURPERM, FID_HEADER,
                         FID_NP0,   FID_NP0 + 2, FID_LINKHDR, FID_NAME};
  std::vector<std::pair<std::string, uint64_t>> flipped;
  std::vector<Bytes> undo;
  for (int id : damaged) {
    const std::string& path = w.neu.path[static_cast<size_t>(id)];
    const uint64_t at = host_->ReadFile(path).size() / 2;
    undo.push_back(bv::testing::ReadRange(host_->platform(), path, at, 1));
    bv::testing::Patch(host_->platform(), path, at, Flip(host_->platform(), path, at));
    flipped.emplace_back(path, at);
  }
  VerifyOptions all;
  all.max_differences = 0;
  const VerifyResult full = VerifyConversion(host_->platform(), w.old_desc(), w.neu.desc, all);
  std::vector<VerifyResult> limited;
  for (size_t k = 1; k <= flipped.size(); ++k) {
    VerifyOptions options;
    options.max_differences = k;
    limited.push_back(VerifyConversion(host_->platform(), w.old_desc(), w.neu.desc, options));
  }
  const VerifyResult again = VerifyConversion(host_->platform(), w.old_desc(), w.neu.desc, all);
  for (size_t i = 0; i < flipped.size(); ++i)
    bv::testing::Patch(host_->platform(), flipped[i].first, flipped[i].second, undo[i]);

  const std::string text = RenderVerifyText(full);
  ASSERT_EQ(full.differences.size(), flipped.size()) << text;
  EXPECT_FALSE(full.stopped);
  for (size_t i = 0; i < flipped.size(); ++i) {
    EXPECT_EQ(full.differences[i].file, flipped[i].first) << text;
    EXPECT_EQ(full.differences[i].offset, static_cast<int64_t>(flipped[i].second)) << text;
  }
  EXPECT_EQ(RenderVerifyText(again), text);
  EXPECT_EQ(again.regions, full.regions);
  EXPECT_EQ(again.bytes, full.bytes);
  for (size_t k = 1; k <= limited.size(); ++k) {
    const VerifyResult& r = limited[k - 1];
    SCOPED_TRACE(k);
    ASSERT_EQ(r.differences.size(), k) << RenderVerifyText(r);
    EXPECT_EQ(r.stopped, true);
    for (size_t i = 0; i < k; ++i) {
      EXPECT_EQ(r.differences[i].file, full.differences[i].file);
      EXPECT_EQ(r.differences[i].what, full.differences[i].what);
    }
    // Counted up to the last difference kept, and no further.
    EXPECT_LE(r.regions, full.regions);
    if (k > 1) {
      EXPECT_LE(limited[k - 2].bytes, r.bytes);
    }
  }
}

// Verify reads on several threads at once: reads of the new files that
// fail on all of them together, from the first or from the middle of the
// files on, outright or short, are each reported (what could not be read,
// or a new file's region that could not be read as it should), and nothing
// else.
TEST_F(VerifyDamageTest, ReadsFailingOnSeveralThreadsAreReported) {
  const World& w = Shrunk();
  const std::string dir = w.neu.desc.data_dirs[0];
  struct Way {
    const char* label;
    int skip;
    bool short_transfer;
  };
  for (const Way& way : {Way{"FromTheFirst", 0, false}, Way{"ShortFromTheFirst", 0, true},
                         Way{"FromTheMiddle", 40, false}}) {
    SCOPED_TRACE(way.label);
    host_->platform().Arm({bv::testing::FaultOp::kRead, dir, way.skip, true, way.short_transfer});
    VerifyOptions all;
    all.max_differences = 0;
    const VerifyResult r = VerifyConversion(host_->platform(), w.old_desc(), w.neu.desc, all);
    host_->platform().DisarmAll();
    const std::string text = RenderVerifyText(r);
    EXPECT_NE(ExitStatus(r), 0) << text;
    std::set<std::string> told;
    for (const Problem& p : r.input_problems) {
      EXPECT_TRUE(p.file.starts_with(dir)) << text;
      told.insert(p.file);
    }
    // A region of a new file that cannot be read is not what the conversion
    // had to write there.
    for (const Difference& d : r.differences) {
      EXPECT_TRUE(d.file.starts_with(dir)) << text;
      told.insert(d.file);
    }
    // Files of every piece, so of several threads.
    EXPECT_GE(told.size(), 4u) << text;
  }
  EXPECT_EQ(ExitStatus(VerifyConversion(host_->platform(), w.old_desc(), w.neu.desc)), 0);
}

}  // namespace
}  // namespace bv::inspect
