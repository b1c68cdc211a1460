/*
 * Checks the remapping of pack bitmaps on small hand-made tables, then the whole conversion from
 * an old glob file to the two new ones. A conversion test sets the pack maps and headers with
 * Prepare, builds the old file as a GlobImage, runs ConvertGdict and looks at the result through
 * NewGlob. The last tests make a read, an allocation or a write fail and check the fatal text and
 * which new files exist.
 */
#include "dictionary/gdict_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/dictionary_test_util.h"
#include "dictionary/gdict_file.h"
#include "dictionary/pack_maps.h"
#include "procenv/alloc.h"

namespace bv {
namespace {

using testing::Bytes;
using testing::FatalTextOf;
using testing::GlobImage;
using testing::kNewDir;
using testing::kOldDir;
using testing::Slice;
using testing::TestHost;

// The three numbers must be in place before BuildPidMaps runs, as it gets nothing but the run. In
// the cases here the current pack takes the highest number that both pack counts have, and the
// packs before it follow downwards, wrapping round: 8 to 4 packs with current 1 sends 1, 0, 7, 6
// to 3, 2, 1, 0.
void SetPacks(RunState& run, uint16_t old_n, uint16_t new_n, uint16_t current) {
  run.npacks_old = old_n;
  run.npacks_new = new_n;
  run.cuaprckid_old = current;
  BuildPidMaps(run);
}

// --- RemapPackBits -----------------------------------------------------------

struct RemapCase {
  // Shown by SCOPED_TRACE when a check of the case fails.
  const char* name;
  uint16_t npacks_old, npacks_new, current;
  std::vector<uint16_t> old_counts;
  std::vector<uint8_t> old_bits;  // entries back to back, old width
  std::vector<uint16_t> new_counts;
  std::vector<uint8_t> new_bits;  // new width
};

// Pack p is bit p % 8 of byte p / 8, lowest bit first. In the first case 0x60 holds packs 5 and 6,
// which map to 7 and 0, giving 0x80 + 0x01 = 0x81. In the 9 to 8 case, {0x01, 0x01} holds packs 0
// and 8; pack 0 drops and pack 8 becomes 7, leaving 0x80 and a count of 1.
const RemapCase kRemapCases[] = {
    {"same 8, current 5: packs 5 and 6 become 7 and 0", 8, 8, 5, {2}, {0x60}, {2}, {0x81}},
    {"shrink 8 to 4, current 1: packs 2..5 all dropped", 8, 4, 1, {4}, {0x3C}, {0}, {0x00}},
    {"shrink 8 to 4, current 1: packs 0 and 4 leave pack 2", 8, 4, 1, {2}, {0x11}, {1}, {0x04}},
    {"grow 4 to 8, current 2: one byte still", 4, 8, 2, {1, 4}, {0x04, 0x0F}, {1, 4}, {0x08, 0x0F}},
    {"grow 8 to 9 widens to two bytes, pack 8 empty",
     8,
     9,
     7,
     {8, 1, 1},
     {0xFF, 0x01, 0x80},
     {8, 1, 1},
     {0xFF, 0x00, 0x01, 0x00, 0x80, 0x00}},
    {"shrink 9 to 8 narrows to one byte",
     9,
     8,
     8,
     {2, 1},
     {0x01, 0x01, 0x00, 0x01},
     {1, 1},
     {0x80, 0x80}},
    {"old count 0 with stray bits stays empty",
     8,
     8,
     7,
     {0, 1},
     {0xFF, 0x02},
     {0, 1},
     {0x00, 0x02}},
    {"a wrong old count is recounted", 8, 8, 7, {7}, {0x03}, {2}, {0x03}},
    {"128 to 4, current 127: the top four packs survive",
     128,
     4,
     127,
     {3},
     {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xC0},
     {2},
     {0x0C}},
};

TEST(RemapPackBits, MovesEachSurvivingPacksBitAndRecounts) {
  TestHost host;
  for (const RemapCase& c : kRemapCases) {
    SCOPED_TRACE(c.name);
    RunState run{host.platform()};
    // db_errno lives outside the RunState, so it is reset by hand to keep one case from starting
    // with another's value.
    db_errno = DB_ERR_NONE;
    SetPacks(run, c.npacks_old, c.npacks_new, c.current);
    const uint32_t n = static_cast<uint32_t>(c.old_counts.size());
    // RemapPackBits takes its counts as raw bytes, two for each entry, so they are packed with
    // SetCountAt here and unpacked with CountAt below.
    std::vector<uint8_t> old_counts(2 * n), new_counts(2 * n);
    for (uint32_t i = 0; i < n; ++i) SetCountAt(old_counts, i, c.old_counts[i]);
    std::vector<uint8_t> new_bits(PackBitmapWidth(c.npacks_new) * n, 0);
    RemapPackBits(run, c.old_bits, new_bits, old_counts, new_counts, n);
    std::vector<uint16_t> counts;
    for (uint32_t i = 0; i < n; ++i) counts.push_back(CountAt(new_counts, i));
    EXPECT_EQ(c.new_counts, counts);
    EXPECT_EQ(c.new_bits, new_bits);
  }
  db_errno = DB_ERR_NONE;
}

// --- ConvertGdict ------------------------------------------------------------

// An old dictionary with a few entries of every table, in a glob file, and
// the pack maps and headers the driver has set by then.
class ConvertGdictTest : public ::testing::Test {
 protected:
  // run is used here although it is declared further down: members are complete before the
  // constructor body starts.
  ConvertGdictTest() { testing::UseDictDirs(run, host_); }

  // Sets the pack maps and both headers for a conversion of an old
  // dictionary with header old_header.
  void Prepare(uint16_t old_n, uint16_t new_n, uint16_t current, const GlobalHeader& old_header) {
    // The order matters: the pack counts come first because InitGhdr needs npacks_new, and
    // MergeGhdr then brings the old header's values into the header that InitGhdr has filled.
    SetPacks(run, old_n, new_n, current);
    run.db_ghdr = old_header;
    InitGhdr(run.db_ghdr_new, run.npacks_new);
    MergeGhdr(run.db_ghdr, run.db_ghdr_new);
  }
  // The caller picks the name by the parity of the current pack, since ConvertGdict reads the old
  // file of that parity: glob1.dic for 5, glob0.dic for 4.
  void WriteOld(const std::string& name, const std::vector<uint8_t>& bytes) {
    host_.WriteFile(kOldDir + name, bytes);
  }
  // The new glob0.dic, after checking that glob1.dic holds the same bytes.
  std::vector<uint8_t> NewFile() {
    std::vector<uint8_t> f0 = host_.ReadFile(kNewDir + "glob0.dic");
    EXPECT_EQ(f0, host_.ReadFile(kNewDir + "glob1.dic"));
    return f0;
  }

  // Must stay ahead of run, whose initialiser takes the platform from it; members are built in the
  // order of declaration.
  TestHost host_;
  RunState run{host_.platform()};
};

// The new file's entries, through the layout of db_ghdr_new and npacks_new.
class NewGlob {
 public:
  // The offsets come from the run's header, not from the file, and Slice checks no bounds. The
  // tests therefore assert the file's size before they look at entries.
  NewGlob(const RunState& run, std::vector<uint8_t> bytes)
      : gsectsize_(run.db_ghdr_new.gsectsize),
        w_(PackBitmapWidth(run.npacks_new)),
        l_(GdictFileLayout(run.db_ghdr_new, w_)),
        b_(std::move(bytes)) {}

  // Decoded from the file itself, so comparing it checks the written header apart from the one the
  // layout was made from.
  GlobalHeader Header() const { return GlobalHeader::Decode(b_); }
  uint16_t SymCount(uint32_t i) const { return LoadU16(b_, l_.symcnt + 2 * i); }
  std::vector<uint8_t> SymBits(uint32_t i) const { return Slice(b_, l_.symbits + w_ * i, w_); }
  uint32_t SymKey(uint32_t i) const { return LoadU32(b_, l_.symkey + 4 * i); }
  GdictLink SymLink(uint32_t i) const { return GdictLink::Decode(b_, l_.symlink + 4 * i); }
  uint16_t SubjCount(uint32_t i) const { return LoadU16(b_, l_.subjcnt + 2 * i); }
  std::vector<uint8_t> SubjBits(uint32_t i) const { return Slice(b_, l_.subjbits + w_ * i, w_); }
  uint16_t GwCount(uint32_t i) const { return LoadU16(b_, l_.gwcnt + 2 * i); }
  std::vector<uint8_t> GwBits(uint32_t i) const { return Slice(b_, l_.gwbits + w_ * i, w_); }
  GwText GwTextAt(uint32_t i) const { return GwText::Decode(b_, l_.gwtext + 4 * i); }
  GdictLink GwLink(uint32_t i) const { return GdictLink::Decode(b_, l_.gwlink + 4 * i); }
  std::vector<uint8_t> Section(int k) const { return Slice(b_, l_.gwsect[k], gsectsize_); }
  uint16_t CoreCount(uint32_t i) const { return LoadU16(b_, l_.corecnt + 2 * i); }
  std::vector<uint8_t> CoreBits(uint32_t i) const { return Slice(b_, l_.corebits + w_ * i, w_); }
  std::vector<uint8_t> Region(uint32_t from, uint32_t to) const {
    return Slice(b_, from, to - from);
  }
  const GdictLayout& layout() const { return l_; }
  size_t size() const { return b_.size(); }

 private:
  // This order of members is needed: l_ is computed from w_, so w_ has to be initialised first.
  uint16_t gsectsize_;
  uint32_t w_;
  GdictLayout l_;
  std::vector<uint8_t> b_;
};

// Small capacities, so that the new ones are larger in every respect.
const GlobalHeader kOldHeader{0, 3, 4, 16, 2, 1, 2, 0, 1, 7};

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

TEST_F(ConvertGdictTest, SamePackCountRenumbersEveryTableAndKeepsTheRest) {
  Prepare(8, 8, 5, kOldHeader);  // pid_map 2 3 4 5 6 7 0 1
  GlobImage old(run.db_ghdr, run.npacks_old);
  old.Symbol(1, 2, {0x81}, 0xDEADBEEF, {0xFFFF, 2});  // packs 0, 7
  old.Symbol(2, 1, {0x20}, 0x00000010, {0xFFFF, 0xFFFF});
  // 65534 is the last of the 65535 subject entries, so the test also covers the end of that table,
  // as core entry 8679 does for its 8680.
  old.Subject(65534, 3, {0x07});  // packs 0, 1, 2
  old.Gword(0, 1, {0x01}, {2, 0, 0}, {0xFFFF, 1});
  old.Gword(1, 2, {0x60}, {3, 0, 2}, {0xFFFF, 0xFFFF});  // packs 5, 6
  old.Text(0, 0, "abxyz");
  // Offset 15 is the last byte of a 16-byte old section, and section 4 the last of the five.
  old.Text(4, 15, "!");
  old.Core(8679, 1, {0x80});  // pack 7
  WriteOld("glob1.dic", old.Bytes());
  // The even file belongs to another pack and must not be read.
  GlobImage other(run.db_ghdr, run.npacks_old);
  // The header's 18 bytes stay valid, so a conversion that picked this file would carry 0x77 bytes
  // into the new one.
  other.Fill(18, other.layout().size, 0x77);
  WriteOld("glob0.dic", other.Bytes());

  ConvertGdict(run);
  EXPECT_EQ("----  Creating E:\\NEW\\glob0.dic\n----  Creating E:\\NEW\\glob1.dic\n",
            host_.platform().out());
  NewGlob g(run, NewFile());
  // 18 for the header, 11 * 8192 for symbols, 3 * 65535 for subjects, 11 * 38192 for gwords, 5 *
  // 34372 for text, 3 * 8680 for the core table and 1 for the end marker make 904748.
  ASSERT_EQ(904748u, g.size());
  // The three capacities are those of the new pack count; the other values are the old header's.
  EXPECT_EQ((GlobalHeader{0, 38192, 8192, 34372, 2, 1, 2, 0, 1, 7}), g.Header());

  EXPECT_EQ(2, g.SymCount(1));
  EXPECT_EQ((std::vector<uint8_t>{0x06}), g.SymBits(1));  // packs 2, 1
  EXPECT_EQ(0xDEADBEEF, g.SymKey(1));
  EXPECT_EQ((GdictLink{0xFFFF, 2}), g.SymLink(1));
  EXPECT_EQ(1, g.SymCount(2));
  EXPECT_EQ((std::vector<uint8_t>{0x80}), g.SymBits(2));
  // An old slot never used keeps its zero links; slots beyond the old
  // capacity are free.
  EXPECT_EQ((GdictLink{0, 0}), g.SymLink(3));
  // The old header has room for 4 symbols, so slot 4 is the first new one and 8191 the last.
  EXPECT_EQ((GdictLink{}), g.SymLink(4));
  EXPECT_EQ((GdictLink{}), g.SymLink(8191));
  EXPECT_EQ(0u, g.SymKey(4));

  EXPECT_EQ(3, g.SubjCount(65534));
  // Packs 0, 1, 2 become 2, 3, 4: 0x04 + 0x08 + 0x10 = 0x1C.
  EXPECT_EQ((std::vector<uint8_t>{0x1C}), g.SubjBits(65534));
  EXPECT_EQ(0, g.SubjCount(0));

  EXPECT_EQ(1, g.GwCount(0));
  EXPECT_EQ((std::vector<uint8_t>{0x04}), g.GwBits(0));
  EXPECT_EQ(2, g.GwCount(1));
  EXPECT_EQ((std::vector<uint8_t>{0x81}), g.GwBits(1));  // packs 7, 0
  EXPECT_EQ((GwText{3, 0, 2}), g.GwTextAt(1));
  EXPECT_EQ((GdictLink{0xFFFF, 1}), g.GwLink(0));
  // Slot 3 is the first past the old capacity of 3 gwords, and 38191 the last of the new one.
  for (uint32_t slot : {3u, 4u, 38191u}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ((GdictLink{}), g.GwLink(slot));
    EXPECT_EQ((GwText{}), g.GwTextAt(slot));
    EXPECT_EQ(0, g.GwCount(slot));
    EXPECT_EQ(Zeros(1), g.GwBits(slot));
  }
  std::vector<uint8_t> s0 = Zeros(34372);
  std::copy_n("abxyz", 5, s0.begin());
  EXPECT_EQ(s0, g.Section(0));
  std::vector<uint8_t> s4 = Zeros(34372);
  // The byte keeps its offset although the section has grown, so the copied text references still
  // point at the same text.
  s4[15] = '!';
  EXPECT_EQ(s4, g.Section(4));

  EXPECT_EQ(1, g.CoreCount(8679));
  EXPECT_EQ((std::vector<uint8_t>{0x02}), g.CoreBits(8679));
}

TEST_F(ConvertGdictTest, ShrinkingKeepsEntriesWhosePacksAllDrop) {
  Prepare(8, 4, 1, kOldHeader);  // old 1, 0, 7, 6 become 3, 2, 1, 0
  GlobImage old(run.db_ghdr, run.npacks_old);
  old.Symbol(0, 4, {0x3C}, 0x12345678, {1, 0xFFFF});       // packs 2..5
  old.Symbol(1, 2, {0x11}, 0x9ABCDEF0, {0xFFFF, 0xFFFF});  // packs 0, 4
  old.Gword(2, 1, {0x08}, {1, 0, 5}, {0, 1});              // pack 3
  WriteOld("glob1.dic", old.Bytes());

  ConvertGdict(run);
  NewGlob g(run, NewFile());
  // 4 packs: 30000 gwords, 6144 symbols, sections of 27000 bytes.
  ASSERT_EQ(755248u, g.size());
  // All four packs of this symbol drop, yet its key and link stay: the link leads to slot 1, which
  // would be cut off if the entry were cleared.
  EXPECT_EQ(0, g.SymCount(0));
  EXPECT_EQ(Zeros(1), g.SymBits(0));
  EXPECT_EQ(0x12345678u, g.SymKey(0));
  EXPECT_EQ((GdictLink{1, 0xFFFF}), g.SymLink(0));
  EXPECT_EQ(1, g.SymCount(1));
  // Pack 0 becomes 2 and pack 4 drops, so 0x11 turns into 0x04.
  EXPECT_EQ((std::vector<uint8_t>{0x04}), g.SymBits(1));
  EXPECT_EQ(0, g.GwCount(2));
  EXPECT_EQ(Zeros(1), g.GwBits(2));
  EXPECT_EQ((GwText{1, 0, 5}), g.GwTextAt(2));
  EXPECT_EQ((GdictLink{0, 1}), g.GwLink(2));
  // Counts in use are not recounted.
  EXPECT_EQ(2, g.Header().nsyms);
}

struct WideningCase {
  uint16_t npacks_new;
  // Without the end marker; the test adds 1 for it.
  uint32_t size;
  std::vector<uint8_t> bits;  // of the gword in old packs 0..7
};

// GoogleTest finds this by its name and prints the parameter with it.
void PrintTo(const WideningCase& c, std::ostream* os) { *os << "to " << c.npacks_new << " packs"; }

class ConvertGdictWideningTest : public ConvertGdictTest,
                                 public ::testing::WithParamInterface<WideningCase> {};

TEST_P(ConvertGdictWideningTest, GrowingPastEightPacksWidensEveryBitmap) {
  const WideningCase& c = GetParam();
  db_errno = DB_ERR_NONE;
  // Current pack 7 already has the highest old number, so the map changes nothing and a difference
  // in the bitmaps can only come from their width.
  Prepare(8, c.npacks_new, 7, kOldHeader);  // the packs keep their numbers
  GlobImage old(run.db_ghdr, run.npacks_old);
  old.Gword(0, 8, {0xFF}, {}, {});
  old.Subject(7, 1, {0x08});
  WriteOld("glob1.dic", old.Bytes());
  ConvertGdict(run);
  NewGlob g(run, NewFile());
  ASSERT_EQ(c.size + 1, g.size());
  EXPECT_EQ(8, g.GwCount(0));
  EXPECT_EQ(c.bits, g.GwBits(0));
  // Pack 3 stays in byte 0 and the added bytes are zero. Entry 7, and the empty entry 8 after it,
  // would be found in the wrong place if entries were still spaced by the old width.
  std::vector<uint8_t> subject(c.bits.size(), 0);
  subject[0] = 0x08;
  EXPECT_EQ(subject, g.SubjBits(7));
  EXPECT_EQ(Zeros(c.bits.size()), g.SubjBits(8));
}

// 9 is the first pack count to need a second byte; 128 packs take 16.
INSTANTIATE_TEST_SUITE_P(
    ConvertGdict, ConvertGdictWideningTest,
    ::testing::Values(WideningCase{9, 1025346, {0xFF, 0x00}},
                      WideningCase{
                          128, 3623047, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<WideningCase>& param_info) {
      return "To" + std::to_string(param_info.param.npacks_new) + "Packs";
    });

TEST_F(ConvertGdictTest, AnInitialisedDictionaryGivesEmptySubjectAndCoreTables) {
  GlobalHeader h = kOldHeader;
  // With gstatus 2 the subject and core tables come out empty, whatever the old file has in their
  // place.
  h.gstatus = 2;
  Prepare(8, 8, 4, h);
  GlobImage old(run.db_ghdr, run.npacks_old);
  old.Gword(0, 1, {0x10}, {1, 0, 0}, {});
  // Stray bytes where the tables would be are not read.
  old.Fill(old.layout().subjcnt, old.layout().gwcnt, 0x55);
  WriteOld("glob0.dic", old.Bytes(old.layout().corecnt));  // ends before the core table

  ConvertGdict(run);
  NewGlob g(run, NewFile());
  const GdictLayout& l = g.layout();
  EXPECT_EQ(2, g.Header().gstatus);
  // The range covers the subject counts as well as their bitmaps; the next line does the same for
  // the core table.
  EXPECT_EQ(Zeros(l.gwcnt - l.subjcnt), g.Region(l.subjcnt, l.gwcnt));
  EXPECT_EQ(Zeros(l.size - l.corecnt), g.Region(l.corecnt, l.size));
  EXPECT_EQ((std::vector<uint8_t>{0x80}), g.GwBits(0));  // pack 4 is now pack 7
}

TEST_F(ConvertGdictTest, WithoutSymbolsTheSymbolRegionIsNotWritten) {
  GlobalHeader h = kOldHeader;
  h.nsyms = 0;
  Prepare(8, 8, 7, h);
  GlobImage old(run.db_ghdr, run.npacks_old);
  old.Fill(old.layout().symcnt, old.layout().subjcnt, 0x33);  // not read
  old.Subject(0, 1, {0x02});
  WriteOld("glob1.dic", old.Bytes());

  ConvertGdict(run);
  NewGlob g(run, NewFile());
  // A symbol takes 11 bytes at this width: 2 of count, 1 of bitmap, 4 of key and 4 of link. The
  // region thus ends at 18 + 90112 = 90130.
  const uint32_t j = 18 + 11 * 8192;
  EXPECT_EQ(j, g.layout().subjcnt);
  EXPECT_EQ(Zeros(j - 18), g.Region(18, j));
  EXPECT_EQ(1, g.SubjCount(0));
  EXPECT_EQ((std::vector<uint8_t>{0x02}), g.SubjBits(0));
  // Zeros read back do not tell a region that was skipped from one written with zeros, so the
  // host's record of writes is searched too.
  for (const auto& w : host_.platform().writes()) {
    if (w.path.find("NEW") == std::string::npos) continue;
    EXPECT_FALSE(w.offset >= 18 && w.offset < j) << w.path << " " << w.offset;
  }
}

TEST_F(ConvertGdictTest, AShortOldFileStopsBeforeAnyNewFile) {
  Prepare(8, 8, 5, kOldHeader);
  GlobImage old(run.db_ghdr, run.npacks_old);
  // One byte less than the layout needs is enough to fail the read.
  WriteOld("glob1.dic", old.Bytes(old.layout().size - 1));
  EXPECT_EQ("  ERROR(-4): Failed at ReadOldGdict(5) (rc=-4)!\n",
            FatalTextOf([&] { ConvertGdict(run); }));
  // The old file is read in full before FwriteGdict is first called, so neither a progress line
  // nor a new file appears.
  EXPECT_EQ("", host_.platform().out());
  EXPECT_FALSE(host_.Exists(kNewDir + "glob0.dic"));
}

TEST_F(ConvertGdictTest, AnArrayNotObtainedStopsWithMinus2) {
  Prepare(8, 8, 5, kOldHeader);
  GlobImage old(run.db_ghdr, run.npacks_old);
  WriteOld("glob1.dic", old.Bytes());
  // 17 arrays of the old dictionary, then 17 of the new one.
  for (int fail = 1; fail <= 34; ++fail) {
    SCOPED_TRACE(fail);
    // Clears the fault of the round before, so that just one allocation fails in each round.
    host_.platform().DisarmAll();
    host_.platform().FailNth(testing::FaultOp::kMemory, fail - 1);
    // Without the reset, the -2 of the round before could pass for this round's.
    db_errno = 0;
    EXPECT_EQ("  ERROR(-2): Failed at AllocGdictMem (rc=-2)!\n",
              FatalTextOf([&] { ConvertGdict(run); }));
  }
  EXPECT_EQ("", host_.platform().out());
}

TEST_F(ConvertGdictTest, AFailedSecondFileLeavesTheFirstInPlace) {
  Prepare(8, 8, 5, kOldHeader);
  GlobImage old(run.db_ghdr, run.npacks_old);
  WriteOld("glob1.dic", old.Bytes());
  // The fault names glob1.dic alone, so glob0.dic, written first, is not touched by it.
  host_.platform().Arm({testing::FaultOp::kWrite, "NEW\\glob1.dic", 3, false, false});
  EXPECT_EQ("  ERROR(-5): Failed at FwriteGdict(1) (rc=-5)!\n",
            FatalTextOf([&] { ConvertGdict(run); }));
  // The first file has its full size and is not removed when the second one fails.
  EXPECT_EQ(904748, host_.FileSize(kNewDir + "glob0.dic"));
}

}  // namespace
}  // namespace bv
