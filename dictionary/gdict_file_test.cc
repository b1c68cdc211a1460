/*
 * Checks the dictionary file code from layout arithmetic through allocation, reading and writing
 * down to the splitting of large writes. Expected offsets and sizes are mostly literal numbers, so
 * a change in the file format shows up even if reader and writer change together. The reading and
 * writing tests share a fixture that owns a test host, a RunState on its platform and three
 * dictionaries. Patterned bytes are put into files or arrays and compared with what arrives on the
 * other side, while faults armed on the platform drive the error paths. db_errno is shared by all
 * tests, so several reset it before the call they check.
 */
#include "dictionary/gdict_file.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "config/stream.h"
#include "dictionary/dictionary_test_util.h"
#include "dictionary/pack_maps.h"
#include "procenv/alloc.h"
#include "storage/new_files.h"

namespace bv {
namespace {

using testing::Bytes;
using testing::FatalTextOf;
using testing::kNewDir;
using testing::kOldDir;
using testing::Slice;
using testing::TestHost;

// Sets only the three capacities that determine array sizes; the remaining header fields keep
// their defaults.
GlobalHeader Capacities(uint16_t maxsyms, uint16_t maxgword, uint16_t gsectsize) {
  GlobalHeader h;
  h.maxsyms = maxsyms;
  h.maxgword = maxgword;
  h.gsectsize = gsectsize;
  return h;
}

// --- Layout ------------------------------------------------------------------

TEST(GdictFileLayout, GivesTheFileSizeForHeaderAndWidth) {
  const GlobalHeader h = Capacities(8192, 38192, 34372);
  // One more bitmap byte adds 8192 + 65535 + 38192 + 8680 = 120,599 bytes, one for each symbol,
  // subject, gword and core entry. Hence 904,747 + 120,599 = 1,025,346 for width 2, and fifteen
  // such steps give the figure for width 16.
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 904747}, {2, 1025346}, {16, 2713732}};
  for (const auto& [width, size] : cases) {
    SCOPED_TRACE(width);
    EXPECT_EQ(size, GdictFileLayout(h, width).size);
  }
  // 128 packs: about 3.6 MB.
  EXPECT_EQ(3623047u, GdictFileLayout(Capacities(14336, 62768, 56491), 16).size);
}

// Each offset is the previous one plus that region's size. With 3 symbols the 18-byte header is
// followed by 3 x 2 count bytes (24), 3 x 1 bitmap bytes (27), 3 x 4 key bytes (39) and 3 x 4 link
// bytes (51). The 65,535 subject counts then take 131,070 bytes, which puts subjbits at 131,121.
TEST(GdictFileLayout, PlacesEveryRegionWhateverTheCounts) {
  GlobalHeader h = Capacities(3, 2, 5);
  GdictLayout l = GdictFileLayout(h, 1);
  EXPECT_EQ(0u, l.header);
  EXPECT_EQ(18u, l.symcnt);
  EXPECT_EQ(24u, l.symbits);
  EXPECT_EQ(27u, l.symkey);
  EXPECT_EQ(39u, l.symlink);
  EXPECT_EQ(51u, l.subjcnt);
  EXPECT_EQ(131121u, l.subjbits);
  EXPECT_EQ(196656u, l.gwcnt);
  EXPECT_EQ(196660u, l.gwbits);
  EXPECT_EQ(196662u, l.gwtext);
  EXPECT_EQ(196670u, l.gwlink);
  EXPECT_EQ((std::array<uint32_t, NGWSECT>{196678, 196683, 196688, 196693, 196698}), l.gwsect);
  EXPECT_EQ(196703u, l.corecnt);
  EXPECT_EQ(214063u, l.corebits);
  EXPECT_EQ(222743u, l.size);

  // Counts and state do not move anything.
  h.gstatus = 2;
  // With both counts at zero the regions keep their full capacity, so a reader can skip a table
  // and still find the next one.
  h.nsyms = 0;
  h.ngword = 0;
  EXPECT_EQ(222743u, GdictFileLayout(h, 1).size);
  EXPECT_EQ(51u, GdictFileLayout(h, 1).subjcnt);

  // The subject table follows the symbol table at S + (10 + W) maxsyms.
  EXPECT_EQ(18u + 12u * 8192u, GdictFileLayout(Capacities(8192, 38192, 34372), 2).subjcnt);
}

TEST(GdictRecords, LinksAndTextReferencesAreLittleEndian) {
  std::vector<uint8_t> b(8);
  GdictLink{0x0102, 0xFFFF}.Encode(b, 0);
  // The first two fields take one byte each, so only the third shows a byte order: 0x1234 is
  // stored as 0x34, 0x12.
  GwText{7, 4, 0x1234}.Encode(b, 4);
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x01, 0xFF, 0xFF, 7, 4, 0x34, 0x12}), b);
  EXPECT_EQ((GdictLink{0x0102, 0xFFFF}), GdictLink::Decode(b, 0));
  EXPECT_EQ((GwText{7, 4, 0x1234}), GwText::Decode(b, 4));
}

// --- Allocation --------------------------------------------------------------

TEST(AllocGdict, SizesEveryArrayByTheOldHeaderAndPackCount) {
  testing::HostFaultPlatform platform;
  RunState run{platform};
  db_errno = DB_ERR_NONE;
  run.db_ghdr = Capacities(8192, 38192, 34372);
  // Nine packs are the smallest number that needs a second bitmap byte, so the count and bitmap
  // arrays come out equal in size: 8192 x 2 = 16,384 each for the symbols.
  run.npacks_old = 9;
  Gdict gdict_old;
  ASSERT_EQ(0, AllocGdict(run, gdict_old));
  const Gdict& g = gdict_old;
  EXPECT_EQ(2u, g.width);
  EXPECT_EQ(16384u, g.symcnt.size);
  EXPECT_EQ(16384u, g.symbits.size);
  EXPECT_EQ(32768u, g.symkey.size);
  EXPECT_EQ(32768u, g.symlink.size);
  EXPECT_EQ(131070u, g.subjcnt.size);
  EXPECT_EQ(131070u, g.subjbits.size);
  EXPECT_EQ(76384u, g.gwcnt.size);
  EXPECT_EQ(76384u, g.gwbits.size);
  EXPECT_EQ(152768u, g.gwlink.size);
  EXPECT_EQ(152768u, g.gwtext.size);
  for (const GdictArray& s : g.gwsect) EXPECT_EQ(34372u, s.size);
  EXPECT_EQ(17360u, g.corecnt.size);
  EXPECT_EQ(17360u, g.corebits.size);
  // Filled with zeros to the length of subjbits, to show that allocation clears the memory.
  std::vector<uint8_t> all_zero(131070, 0);
  EXPECT_EQ(all_zero, Bytes(g.subjbits));
  FreeGdict(gdict_old);
  EXPECT_EQ(nullptr, gdict_old.subjbits.data);
  // db_errno outlives the test, so it is put back for whatever runs next.
  db_errno = DB_ERR_NONE;
}

// Fails each allocation in turn and checks which arrays exist afterwards. The pointers in order
// stay valid throughout because they point at members of gdict_old, which FreeGdict empties in
// place.
TEST(AllocGdict, StopsAtTheFirstArrayNotObtained) {
  Gdict gdict_old;
  // The allocation order; those before a failure stay allocated.
  const std::vector<const GdictArray*> order = {
      &gdict_old.gwcnt,     &gdict_old.gwbits,    &gdict_old.gwtext,    &gdict_old.gwlink,
      &gdict_old.gwsect[0], &gdict_old.gwsect[1], &gdict_old.gwsect[2], &gdict_old.gwsect[3],
      &gdict_old.gwsect[4], &gdict_old.symcnt,    &gdict_old.symbits,   &gdict_old.symkey,
      &gdict_old.symlink,   &gdict_old.subjcnt,   &gdict_old.subjbits,  &gdict_old.corebits,
      &gdict_old.corecnt,
  };
  for (size_t fail = 1; fail <= order.size(); ++fail) {
    SCOPED_TRACE(fail);
    // A new platform for each round starts the count of memory requests at zero.
    testing::HostFaultPlatform faults;
    RunState run{faults};
    db_errno = DB_ERR_NONE;
    run.db_ghdr = Capacities(4, 4, 4);
    run.npacks_old = 8;
    // The fault index counts from 0 while fail counts from 1.
    faults.FailNth(testing::FaultOp::kMemory, static_cast<int>(fail) - 1);
    EXPECT_EQ(-1, AllocGdict(run, gdict_old));
    EXPECT_EQ(-2, db_errno);
    // Only arrays ahead of the failing one may hold data: with fail = 3 the first two are set and
    // the third onwards are null.
    for (size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(i + 1 < fail, order[i]->data != nullptr) << i;
    // The count includes the failed request, so equality proves that nothing was requested after
    // it.
    EXPECT_EQ(static_cast<int>(fail), faults.count(testing::FaultOp::kMemory));
    FreeGdict(gdict_old);
  }
  db_errno = DB_ERR_NONE;
}

// --- Reading -----------------------------------------------------------------

// A file whose every byte differs from its neighbours, so that a region
// read from a wrong place shows.
std::vector<uint8_t> Patterned(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  // The step of 131 makes neighbours differ, and i / 251 keeps the pattern from repeating every
  // 256 bytes. With seed 9 the first two bytes are 9 and 140.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + i / 251 + seed);
  return b;
}

// Gives each test its own host, directories and dictionaries. Read() takes a file image through
// the real open and read path, so a test states only the header, the pack count and the bytes.
class GdictFileTest : public ::testing::Test {
 protected:
  GdictFileTest() { testing::UseDictDirs(run, host_); }
  ~GdictFileTest() override {
    FreeGdict(old_dict_);
    FreeGdict(new_dict_);
    FreeGdict(read_);
  }

  // Writes an old glob file and reads it into read_ with header h.
  int Read(const GlobalHeader& h, uint32_t npacks, const std::vector<uint8_t>& file) {
    host_.WriteFile(kOldDir + "glob0.dic", file);
    FreeGdict(read_);
    // The same header sizes the arrays and guides the read, as FreadGdict requires. EXPECT is used
    // because an ASSERT cannot return from a function that has a result.
    EXPECT_EQ(0, AllocGdictFor(host_.platform(), read_, h, npacks));
    Stream s = FopenDbfile(run, FID_GLOB0, "rb", MAIN_DB);
    EXPECT_TRUE(s);
    // Cleared last, so a code seen by the caller comes from FreadGdict and not from the set-up.
    db_errno = 0;
    return FreadGdict(s, h, read_);
  }

  // Must be declared before run, which is initialised from this host's platform; members are built
  // in declaration order.
  TestHost host_;
  Gdict read_;
  Gdict old_dict_;  // the old database's, as ConvertGdict holds it
  Gdict new_dict_;  // the new database's
  RunState run{host_.platform()};
};

// The tiny header of the literal layout test: 3 symbols, 2 gwords, text
// sections of 5 bytes, one bitmap byte.
GlobalHeader Tiny(uint8_t gstatus, uint16_t nsyms, uint16_t ngword) {
  // The capacities never vary, so the literal offsets of the layout test hold for each combination
  // of state and counts.
  GlobalHeader h = Capacities(3, 2, 5);
  h.gstatus = gstatus;
  h.nsyms = nsyms;
  h.ngword = ngword;
  h.ngsect = 1;
  h.ngwbyte = 4;
  return h;
}

TEST_F(GdictFileTest, ReadsEachRegionFromItsPlaceOrSkipsIt) {
  const std::vector<uint8_t> file = Patterned(222743, 9);
  // Twelve 0xFF bytes are the three symbol links with both halves at NO_LINK; the first eight
  // serve for the two gword links.
  const std::vector<uint8_t> no_links(12, 0xFF);
  // The three flags say which groups of regions must come from the file. Symbols and gwords depend
  // on their own counts, while subjects and core words share one flag because both depend on
  // gstatus alone.
  const struct {
    const char* name;
    GlobalHeader header;
    bool symbols, subjects_and_core, gwords;
  } cases[] = {
      {"complete", Tiny(0, 2, 1), true, true, true},
      {"no symbols", Tiny(0, 0, 1), false, true, true},
      {"initialised", Tiny(2, 2, 1), true, false, true},
      {"unknown state 3 counts as not complete", Tiny(3, 2, 1), true, false, true},
      {"no gwords", Tiny(0, 3, 0), true, true, false},
      {"empty and initialised", Tiny(2, 0, 0), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, Read(c.header, 8, file));
    // A region that was read must equal its slice of the file; a skipped one must still hold the
    // zeros from allocation. The offset is printed to identify the region.
    auto expect = [&file](const GdictArray& a, bool read, size_t off, size_t n) {
      EXPECT_EQ(read ? Slice(file, off, n) : std::vector<uint8_t>(n, 0), Bytes(a)) << off;
    };
    expect(read_.symcnt, c.symbols, 18, 6);
    expect(read_.symbits, c.symbols, 24, 3);
    expect(read_.symkey, c.symbols, 27, 12);
    // The link arrays are compared apart from the rest because a skipped one holds NO_LINK rather
    // than zeros.
    EXPECT_EQ(c.symbols ? Slice(file, 39, 12) : no_links, Bytes(read_.symlink));
    expect(read_.subjcnt, c.subjects_and_core, 51, 131070);
    expect(read_.subjbits, c.subjects_and_core, 131121, 65535);
    expect(read_.gwcnt, c.gwords, 196656, 4);
    expect(read_.gwbits, c.gwords, 196660, 2);
    expect(read_.gwtext, c.gwords, 196662, 8);
    EXPECT_EQ(c.gwords ? Slice(file, 196670, 8) : Slice(no_links, 0, 8), Bytes(read_.gwlink));
    for (int k = 0; k < NGWSECT; ++k) expect(read_.gwsect[k], c.gwords, 196678 + 5 * k, 5);
    expect(read_.corecnt, c.subjects_and_core, 196703, 17360);
    expect(read_.corebits, c.subjects_and_core, 214063, 8680);
  }
}

TEST_F(GdictFileTest, AFileEndingInsideARegionToBeReadFailsWithMinus4) {
  // End of each region of the tiny layout; a file one byte shorter fails.
  const std::vector<uint32_t> ends = {24,     27,     39,     51,     131121, 196656,
                                      196660, 196662, 196670, 196678, 196683, 196688,
                                      196693, 196698, 196703, 214063, 222743};
  // The header used below has gstatus 0 and both counts at 1, so no region is skipped and each end
  // in the list matters.
  const std::vector<uint8_t> file = Patterned(222743, 3);
  for (uint32_t end : ends) {
    SCOPED_TRACE(end);
    // Cutting at end - 1 removes just the last byte of one region and leaves the earlier ones
    // whole, so each round makes a different read fall short. An unchecked result in FreadGdict
    // would show here.
    EXPECT_EQ(-1, Read(Tiny(0, 1, 1), 8, Slice(file, 0, end - 1)));
    EXPECT_EQ(-4, db_errno);
  }
  EXPECT_EQ(0, Read(Tiny(0, 1, 1), 8, file));

  // Only what is read must be there: an initialised dictionary ends with
  // its text sections, one without symbols or gwords needs no more than
  // the header.
  EXPECT_EQ(0, Read(Tiny(2, 1, 1), 8, Slice(file, 0, 196703)));
  // One byte less cuts the last text section, which is still read in this state.
  EXPECT_EQ(-1, Read(Tiny(2, 1, 1), 8, Slice(file, 0, 196702)));
  // With nothing to read, the 18 bytes of the header are enough, and FreadGdict itself does not
  // read even those.
  EXPECT_EQ(0, Read(Tiny(2, 0, 0), 8, Slice(file, 0, 18)));
}

TEST_F(GdictFileTest, ReadOldGdictTakesTheFileOfThePacksParity) {
  run.db_ghdr = Tiny(0, 1, 1);
  run.npacks_old = 8;
  // Seeds 1 and 2 make the two files differ at each position, so taking the wrong one cannot go
  // unnoticed.
  const std::vector<uint8_t> even = Patterned(222743, 1);
  const std::vector<uint8_t> odd = Patterned(222743, 2);
  host_.WriteFile(kOldDir + "glob0.dic", even);
  host_.WriteFile(kOldDir + "glob1.dic", odd);
  for (uint16_t pack : {4, 5}) {
    SCOPED_TRACE(pack);
    ASSERT_EQ(0, AllocGdict(run, old_dict_));
    ReadOldGdict(run, old_dict_, pack);
    // The core bitmaps are the last region of the file, so a match also shows that the reads
    // before them succeeded.
    EXPECT_EQ(Slice(pack % 2 ? odd : even, 214063, 8680), Bytes(old_dict_.corebits));
    FreeGdict(old_dict_);
  }
}

// Pack 5 finds a file one byte short and reports -4. Pack 6 finds no file and must report -8,
// which shows that the code from the first failure is replaced before the message is formatted.
TEST_F(GdictFileTest, ReadOldGdictNamesThePackOnFailure) {
  run.db_ghdr = Tiny(0, 1, 1);
  run.npacks_old = 8;
  host_.WriteFile(kOldDir + "glob1.dic", Patterned(222742, 1));  // one byte short
  ASSERT_EQ(0, AllocGdict(run, old_dict_));
  EXPECT_EQ("  ERROR(-4): Failed at ReadOldGdict(5) (rc=-4)!\n",
            FatalTextOf([this] { ReadOldGdict(run, old_dict_, 5); }));
  // glob0.dic does not exist.
  EXPECT_EQ("  ERROR(-8): Failed at ReadOldGdict(6) (rc=-8)!\n",
            FatalTextOf([this] { ReadOldGdict(run, old_dict_, 6); }));
}

// --- Writing -----------------------------------------------------------------

class FwriteGdictTest : public GdictFileTest {
 protected:
  // new_dict_ for header h and npacks packs, every array patterned.
  void MakeNew(const GlobalHeader& h, uint16_t npacks) {
    // FwriteGdict takes its layout from run.db_ghdr_new, so this must be the header the arrays are
    // sized for.
    run.db_ghdr_new = h;
    run.npacks_new = npacks;
    ASSERT_EQ(0, AllocGdictFor(host_.platform(), new_dict_, h, npacks));
    uint8_t seed = 1;
    for (GdictArray* a :
         {&new_dict_.symcnt, &new_dict_.symbits, &new_dict_.symkey, &new_dict_.symlink,
          &new_dict_.subjcnt, &new_dict_.subjbits, &new_dict_.gwcnt, &new_dict_.gwbits,
          &new_dict_.gwlink, &new_dict_.gwsect[0], &new_dict_.gwsect[1], &new_dict_.gwsect[2],
          &new_dict_.gwsect[3], &new_dict_.gwsect[4], &new_dict_.gwtext, &new_dict_.corecnt,
          &new_dict_.corebits}) {
      // Each array gets its own seed, so two arrays written to each other's place would be
      // detected.
      std::vector<uint8_t> p = Patterned(a->size, seed++);
      std::copy(p.begin(), p.end(), a->data.get());
    }
  }

  // (offset, size) of every write to the file, in order.
  std::vector<std::pair<uint64_t, size_t>> WritesTo(const std::string& path) {
    // The platform records writes to all files; only those to the given path are kept, in the
    // order they were made.
    std::vector<std::pair<uint64_t, size_t>> w;
    for (const auto& r : host_.platform().writes())
      if (r.path == path) w.emplace_back(r.offset, r.size);
    return w;
  }

  // Back-to-back writes of these sizes from offset 0, then the end marker.
  static std::vector<std::pair<uint64_t, size_t>> Contiguous(const std::vector<size_t>& sizes) {
    std::vector<std::pair<uint64_t, size_t>> w;
    uint64_t off = 0;
    for (size_t n : sizes) {
      w.emplace_back(off, n);
      off += n;
    }
    // The marker is a single byte directly after the data, so it sits at the sum of the sizes.
    w.emplace_back(off, 1);
    return w;
  }
};

// Also used with nine packs below: the header holds only capacities and counts, and the bitmap
// width comes from the pack count.
const GlobalHeader kEightPacks{0, 38192, 8192, 34372, 100, 7, 2000, 9, 3, 1234};

TEST_F(FwriteGdictTest, WritesEveryArrayInOrderAndInPiecesOfAtMost64512) {
  // With 8 packs the subject bitmaps take 65,535 bytes and go out in one write. With 9 they take
  // 131,070 and are cut into 64,512 + 64,512 + 2,046. The subject counts have that same size but
  // stay whole, because they do not pass through FwriteChunked.
  const struct {
    uint16_t npacks;
    std::vector<size_t> writes;
  } cases[] = {
      // header, symcnt, symbits, symkey, symlink, subjcnt, subjbits, gwcnt,
      // gwbits, gwtext, gwlink, gwsect 0..4, corecnt, corebits
      {8, {18,    16384, 8192,  32768, 32768, 131070, 65535, 76384, 38192, 64512, 64512,
           23744, 64512, 64512, 23744, 34372, 34372,  34372, 34372, 34372, 17360, 8680}},
      {9,
       {18,    16384, 16384, 32768, 32768, 131070, 64512, 64512, 2046,  76384, 64512, 11872, 64512,
        64512, 23744, 64512, 64512, 23744, 34372,  34372, 34372, 34372, 34372, 17360, 17360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.npacks);
    // Both rounds create glob1.dic, so the earlier file and its recorded events and output are
    // cleared first.
    host_.RemoveFile(kNewDir + "glob1.dic");
    host_.platform().ClearEvents();
    host_.platform().ClearOut();
    MakeNew(kEightPacks, c.npacks);
    FwriteGdict(run, new_dict_, 1);
    // Adding up the listed writes checks the table itself against the sizes known from the layout
    // test.
    const size_t size = std::accumulate(c.writes.begin(), c.writes.end(), size_t{0});
    EXPECT_EQ(c.npacks == 8 ? 904747u : 1025346u, size);
    EXPECT_EQ(Contiguous(c.writes), WritesTo(kNewDir + "glob1.dic"));
    EXPECT_EQ("----  Creating E:\\NEW\\glob1.dic\n", host_.platform().out());

    const std::vector<uint8_t> f = host_.ReadFile(kNewDir + "glob1.dic");
    // One byte more than the layout size, for the end marker. This is an ASSERT because the slices
    // below rely on the length.
    ASSERT_EQ(size + 1, f.size());
    EXPECT_EQ(END_MARKER, f.back());
    std::vector<uint8_t> header(GlobalHeader::kSize);
    kEightPacks.Encode(header);
    EXPECT_EQ(header, Slice(f, 0, 18));
    // Every array lies at its place, in the order of the file.
    const GdictLayout l = GdictFileLayout(kEightPacks, new_dict_.width);
    const std::pair<uint32_t, const GdictArray*> places[] = {
        {l.symcnt, &new_dict_.symcnt},       {l.symbits, &new_dict_.symbits},
        {l.symkey, &new_dict_.symkey},       {l.symlink, &new_dict_.symlink},
        {l.subjcnt, &new_dict_.subjcnt},     {l.subjbits, &new_dict_.subjbits},
        {l.gwcnt, &new_dict_.gwcnt},         {l.gwbits, &new_dict_.gwbits},
        {l.gwtext, &new_dict_.gwtext},       {l.gwlink, &new_dict_.gwlink},
        {l.gwsect[0], &new_dict_.gwsect[0]}, {l.gwsect[1], &new_dict_.gwsect[1]},
        {l.gwsect[2], &new_dict_.gwsect[2]}, {l.gwsect[3], &new_dict_.gwsect[3]},
        {l.gwsect[4], &new_dict_.gwsect[4]}, {l.corecnt, &new_dict_.corecnt},
        {l.corebits, &new_dict_.corebits},
    };
    for (const auto& [off, array] : places)
      EXPECT_EQ(Bytes(*array), Slice(f, off, array->size)) << off;
    FreeGdict(new_dict_);
  }
}

TEST_F(FwriteGdictTest, LeavesTheSymbolRegionUnwrittenWhileNoSymbolIsInUse) {
  GlobalHeader h = kEightPacks;
  h.nsyms = 0;
  h.gstatus = 2;  // written all the same
  MakeNew(h, 8);
  FwriteGdict(run, new_dict_, 0);
  // The symbol table takes 11 bytes per symbol at width 1 (2 count, 1 bitmap, 4 key, 4 link), so
  // the subject table starts at 18 + 90,112 = 90,130.
  const uint32_t j = 18 + 11 * 8192;  // the subject table
  const auto writes = WritesTo(kNewDir + "glob0.dic");
  // Guards the indexing of writes below.
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ((std::pair<uint64_t, size_t>{0, 18}), writes[0]);
  // The second write jumps straight from the header to the subject table.
  EXPECT_EQ((std::pair<uint64_t, size_t>{j, 131070}), writes[1]);
  const std::vector<uint8_t> f = host_.ReadFile(kNewDir + "glob0.dic");
  ASSERT_EQ(904748u, f.size());
  // The gap that was jumped over must read back as zeros.
  EXPECT_EQ(std::vector<uint8_t>(j - 18, 0), Slice(f, 18, j - 18));
  EXPECT_EQ(Bytes(new_dict_.subjcnt), Slice(f, j, 131070));
  EXPECT_EQ(Bytes(new_dict_.corebits), Slice(f, 904747 - 8680, 8680));
}

TEST_F(FwriteGdictTest, AnyWriteFallingShortStopsWithMinus5) {
  MakeNew(kEightPacks, 8);
  // Equal to the number of entries listed for 8 packs in the write order test; a change to how
  // arrays are split changes both.
  const int data_writes = 22;  // the writes before the end marker
  for (bool short_write : {false, true}) {
    for (int n = 0; n < data_writes; ++n) {
      SCOPED_TRACE(::testing::Message() << n << (short_write ? " short" : " failed"));
      host_.platform().DisarmAll();
      // The fault hits write n, counted from 0, so the two loops cover each of the 22 data writes
      // once as an outright failure and once as a short write.
      host_.platform().Arm({testing::FaultOp::kWrite, "glob1.dic", n, false, short_write});
      db_errno = 0;
      EXPECT_EQ("  ERROR(-5): Failed at FwriteGdict(1) (rc=-5)!\n",
                FatalTextOf([this] { FwriteGdict(run, new_dict_, 1); }));
    }
  }
  // The end marker is the file's own finish.
  host_.platform().DisarmAll();
  // Index 22 is the write after the last data write. The different message and the code 0 show
  // that FwriteGdict had already accepted its data and that closing the file failed.
  host_.platform().Arm({testing::FaultOp::kWrite, "glob1.dic", data_writes, false, false});
  db_errno = 0;
  EXPECT_EQ("  ERROR(0): Insufficient Disk Space!\n",
            FatalTextOf([this] { FwriteGdict(run, new_dict_, 1); }));
}

TEST_F(FwriteGdictTest, ATransferBufferNotObtainedStopsWithMinus5) {
  MakeNew(kEightPacks, 8);
  // Armed after MakeNew, so the dictionary itself is allocated normally. With 8 packs the first
  // array above the one-write limit is gwtext at 152,768 bytes; its missing buffer makes
  // FwriteChunked return 0, which is reported like a short write.
  host_.platform().Arm({testing::FaultOp::kMemory, "", 0, true, false});
  EXPECT_EQ("  ERROR(-5): Failed at FwriteGdict(0) (rc=-5)!\n",
            FatalTextOf([this] { FwriteGdict(run, new_dict_, 0); }));
}

TEST_F(FwriteGdictTest, NeedsADriveWithMoreFreeBytesThanTheSize) {
  MakeNew(kEightPacks, 8);
  // Exactly the layout size is not enough, as the end marker needs one byte more. With 904,748
  // free the file just fits.
  run.drive_free[DriveIndexOf("E:")] = 904747;
  EXPECT_EQ("  ERROR(0): Insufficient Diskspace!\n",
            FatalTextOf([this] { FwriteGdict(run, new_dict_, 0); }));
  run.drive_free[DriveIndexOf("E:")] = 904748;
  FwriteGdict(run, new_dict_, 0);
  EXPECT_EQ(904748, host_.FileSize(kNewDir + "glob0.dic"));
}

// --- FwriteChunked -----------------------------------------------------------

TEST_F(GdictFileTest, FwriteChunkedCutsWritesAbove65536Bytes) {
  // The cases sit around the limit: 65,536 bytes still go out whole, while 65,538 split into
  // 64,512 + 1,026. At 129,024 bytes the total is exactly two pieces, and no empty third write may
  // follow.
  const struct {
    uint16_t size, count;
    std::vector<size_t> pieces;
  } cases[] = {
      {1, 65535, {65535}},
      {2, 32768, {65536}},
      {3, 21846, {64512, 1026}},
      {4, 32256, {64512, 64512}},
      {16,
       65535,
       {64512, 64512, 64512, 64512, 64512, 64512, 64512, 64512, 64512, 64512, 64512, 64512, 64512,
        64512, 64512, 64512, 16368}},
  };
  // A start other than 0 shows that the seeks between pieces use absolute positions in the file
  // rather than positions within the array.
  const uint32_t start = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " x " << c.count);
    const std::vector<uint8_t> src = Patterned(size_t{c.size} * c.count, 5);
    host_.platform().ClearEvents();
    {
      // The inner block closes the stream before the file is read back.
      Stream s = OpenStream(host_.platform(), kNewDir + "chunks", OpenMode::kCreate);
      s.Seek(start);
      EXPECT_EQ(c.count, FwriteChunked(host_.platform(), src.data(), c.size, c.count, s, start));
    }
    std::vector<std::pair<uint64_t, size_t>> expected;
    uint64_t off = start;
    for (size_t n : c.pieces) {
      expected.emplace_back(off, n);
      off += n;
    }
    std::vector<std::pair<uint64_t, size_t>> seen;
    // No filter by path is needed, because the events were cleared and only this file has been
    // written since.
    for (const auto& r : host_.platform().writes()) seen.emplace_back(r.offset, r.size);
    EXPECT_EQ(expected, seen);
    const std::vector<uint8_t> f = host_.ReadFile(kNewDir + "chunks");
    // No end marker here: the stream was opened directly, not through CreateNewFile and
    // CloseNewFile.
    ASSERT_EQ(start + src.size(), f.size());
    EXPECT_EQ(src, Slice(f, start, src.size()));
  }
}

TEST_F(GdictFileTest, FwriteChunkedReturns0WhenAPieceFails) {
  const std::vector<uint8_t> src = Patterned(4 * 32768, 5);
  // The 131,072 bytes make three pieces, 64,512 + 64,512 + 2,048, so each one fails in turn. The
  // result is 0 even when earlier pieces have already reached the file.
  for (int n : {0, 1, 2}) {
    host_.platform().DisarmAll();
    host_.platform().Arm({testing::FaultOp::kWrite, "chunks", n, false, true});
    Stream s = OpenStream(host_.platform(), kNewDir + "chunks", OpenMode::kCreate);
    EXPECT_EQ(0, FwriteChunked(host_.platform(), src.data(), 4, 32768, s, 0)) << n;
  }
}

}  // namespace
}  // namespace bv
