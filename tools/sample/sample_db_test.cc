// The sample generator against the database's written layouts: every file at
// its exact length in exactly one directory, content that is consistent the
// way the server's files are, the same bytes for a seed.
#include "tools/sample/sample_db.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>

#include "bv/coding.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "config/settings.h"
#include "procenv/fatal.h"
#include "tests/support/data_dirs.h"
#include "tests/support/file_edit.h"
#include "tests/support/test_host.h"

namespace bv::sample {
namespace {

using bv::testing::CopyFile;
using bv::testing::CorruptByte;
using bv::testing::FileLength;
using bv::testing::PatchU16;
using bv::testing::PatchU32;
using bv::testing::ReadRange;
using bv::testing::RemoveFile;
using bv::testing::Truncate;
using testing::TestHost;
using Bytes = std::vector<uint8_t>;

// The stamp in bytes (at least 16), or none when they hold no stamp of this
// seed: the generator's stamps read back as a check reads them.
std::optional<Stamp> ReadStamp(std::span<const uint8_t> bytes, uint32_t seed) {
  // The fixed fields are tested first, which also keeps the cast to Region within its named
  // values.
  if (bytes.size() < STAMP_SIZE || bytes[0] != 'B' || bytes[1] != 'V' || bytes[6] > 1 ||
      bytes[7] != 0 || bytes[3] > static_cast<uint8_t>(Region::kProfileInfo))
    return std::nullopt;
  const Stamp s{bytes[2], static_cast<Region>(bytes[3]), LoadU16(bytes, 4), bytes[6] == 1};
  // Building the whole stamp again from the decoded fields and comparing all 16 bytes checks the
  // hash as well, so a stamp of another seed or with one altered field reads as none.
  const auto expected = SliceStamp(seed, s);
  if (!std::equal(expected.begin(), expected.end(), bytes.begin())) return std::nullopt;
  return s;
}

// The stamp at offset of a file, or none.
std::optional<Stamp> StampAt(Platform& platform, const std::string& dos_path, uint64_t offset,
                             uint32_t seed) {
  // A negative length means there is no such file; the answer is then none, and no read is tried.
  if (FileLength(platform, dos_path) < 0) return std::nullopt;
  return ReadStamp(ReadRange(platform, dos_path, offset, STAMP_SIZE), seed);
}

// --- The file layouts, independently of the generator's own ----------------

constexpr uint64_t SLOT = 8888322;

// A bitmap has one bit per pack, so w is 1 up to 8 packs and 2 for 9. Symbols and gwords take 10 +
// w bytes each: a 2-byte count, the bitmap, and 4 bytes each for key or text reference and for
// links. Subjects and core words have only count and bitmap.
uint64_t DictSize(const GlobalHeader& h, uint64_t q) {
  const uint64_t w = (q + 7) / 8;
  return 18 + (10 + w) * h.maxsyms + 65535 * (2 + w) + (10 + w) * h.maxgword + 5ull * h.gsectsize +
         8680 * (2 + w);
}

uint64_t ExpectedLength(int id, uint64_t q, const GlobalHeader& h) {
  // Paired files split the packs by parity: of 5 packs, 0, 2 and 4 go to the first file and 1 and
  // 3 to the second.
  const uint64_t even = (q + 1) / 2, odd = q / 2;
  switch (id) {
    case 0:
      return 435668 + 2ull * h.maxgword;
    case 1:
      return q * 688130;
    // A first slice of 3,411,776 bytes and a second of 2,048 for each pack; file 6 likewise splits
    // into 40,960 and 4,096.
    case 2:
      return q * 3413824;
    case 3:
      return q * 4404;
    case 4:
      return q * 16384;
    case 5:
      return q * 49152;
    case 6:
      return q * 45056;
    case 7:
      return q * 57344;
    // Count files hold a 10-byte entry for each pair of record and pack; the first factor is the
    // number of records.
    case 8:
      return 288 * 10 * q;
    case 9:
      return 1280 * 10 * q;
    case 10:
      return 256 * 10 * q;
    case 11:
      return 4096;
    case 12:
      return q * 280134;
    case 13:
    // Both dictionary copies have the same length, whichever of them is current.
    case 14:
      return DictSize(h, q);
    case 15:
      return even * 1048576;
    case 16:
      return odd * 1048576;
    case 17:
      return even * 32768;
    case 18:
      return odd * 32768;
    case 19:
    case 21:
    case 23:
      return even * 262144;
    case 20:
    case 22:
    case 24:
      return odd * 262144;
    default: {
      // Pack p lies in the file numbered p mod 4. Six packs give the four files 2, 2, 1 and 1
      // slots. The test of q against f keeps the unsigned subtraction from wrapping when there are
      // fewer packs than files.
      const uint64_t f = static_cast<uint64_t>(id - 25);
      return q > f ? (q - f + 3) / 4 * SLOT : 0;
    }
  }
}

// Dictionary regions (offsets as the format gives them).
struct Dict {
  GlobalHeader h;
  // Apart from w, the bytes of one pack bitmap, these are byte offsets from the start of the file.
  uint64_t w, symcnt, symbits, symkey, symlink, subjcnt, subjbits, gwcnt, gwbits, gwtext, gwlink,
      gwsect, corecnt, corebits;
};
// Each table is stored by column: all counts, then all bitmaps, then keys or text references, then
// links. An offset is therefore the table's start plus the widths of the earlier columns times the
// capacity, not the number in use.
Dict DictOf(const Bytes& file, uint64_t q) {
  Dict d;
  d.h = GlobalHeader::Decode(file);
  d.w = (q + 7) / 8;
  const uint64_t ms = d.h.maxsyms, mg = d.h.maxgword;
  d.symcnt = 18;
  d.symbits = 18 + 2 * ms;
  d.symkey = 18 + (2 + d.w) * ms;
  d.symlink = 18 + (6 + d.w) * ms;
  d.subjcnt = 18 + (10 + d.w) * ms;
  // 131,070 is 2 bytes for each of the 65,535 subject counts.
  d.subjbits = d.subjcnt + 131070;
  d.gwcnt = d.subjcnt + 65535 * (2 + d.w);
  d.gwbits = d.gwcnt + 2 * mg;
  d.gwtext = d.gwcnt + (2 + d.w) * mg;
  d.gwlink = d.gwcnt + (6 + d.w) * mg;
  d.gwsect = d.gwcnt + (10 + d.w) * mg;
  d.corecnt = d.gwsect + 5ull * d.h.gsectsize;
  // 17,360 is 2 bytes for each of the 8,680 core word counts.
  d.corebits = d.corecnt + 17360;
  return d;
}

int PopCount(std::span<const uint8_t> bits) {
  int n = 0;
  for (uint8_t b : bits) n += std::popcount(b);
  return n;
}
// Bits count from the lowest of each byte: pack 9 is the bit of value 2 in byte 1.
bool Bit(std::span<const uint8_t> bits, uint32_t n) { return (bits[n / 8] >> (n % 8)) & 1; }
bool AllZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The whole file, in one read.
Bytes Slurp(Platform& platform, const std::string& dos_path) {
  const int64_t n = FileLength(platform, dos_path);
  // Without this stop, the -1 of a missing file would turn into a huge size in the cast below.
  if (n < 0) throw std::runtime_error("no file " + dos_path);
  return ReadRange(platform, dos_path, 0, static_cast<size_t>(n));
}

// Packs with at least one story: where references and dictionary bits may point.
bool HasStories(const SampleDb& db, uint32_t p) {
  // The range test comes first because p is read from files: a bitmap has padding bits past the
  // last pack, and a damaged reference can hold any number.
  return p < db.in_use.size() && db.in_use[p] && db.story_count[p] > 0;
}

// Walks a search tree in order; fails on a cycle or a slot out of range.
std::vector<uint32_t> InOrder(const Bytes& file, uint64_t links, uint16_t root, uint32_t slots) {
  // An explicit stack takes the place of recursion, so a tree that has degenerated into a long
  // chain cannot exhaust the call stack.
  std::vector<uint32_t> out, stack;
  std::set<uint32_t> seen;
  uint32_t at = root;
  while (at != 0xFFFF || !stack.empty()) {
    while (at != 0xFFFF) {
      // A slot reached twice means a cycle or a shared child. The walk then ends with a partial
      // list, after recording the failure, instead of looping for ever.
      if (at >= slots || !seen.insert(at).second) {
        ADD_FAILURE() << "tree link to slot " << at;
        return out;
      }
      stack.push_back(at);
      // A link entry is 4 bytes: the lower child's slot, then the higher child's at + 2, with
      // 0xFFFF for no child.
      at = LoadU16(file, links + 4ull * at);
    }
    at = stack.back();
    stack.pop_back();
    out.push_back(at);
    at = LoadU16(file, links + 4ull * at + 2);
  }
  return out;
}

// --- Fixture ----------------------------------------------------------------------

class SampleDbTest : public ::testing::Test {
 protected:
  TestHost host_;
};

struct LayoutCase {
  int npacks;
  int dirs;
};

TEST(SampleDbLayout, EveryFileAtItsLengthFoundOnceThroughTheSettings) {
  // Five packs make the even and odd files unequal, and five and six leave some np files a slot
  // shorter than others; eight fill two slots in each.
  for (const LayoutCase c : {LayoutCase{4, 1}, {5, 2}, {6, 3}, {8, 2}, {8, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.npacks << " packs, " << c.dirs << " directories");
    TestHost host;
    RunState run{host.platform()};
    SampleRecipe recipe;
    recipe.npacks = c.npacks;
    recipe.data_dirs = {"D:\\DB", "E:\\DATA1", "F:\\X\\DATA2"};
    recipe.data_dirs.resize(static_cast<size_t>(c.dirs));
    const SampleDb db = MakeSampleDb(host.platform(), recipe);

    for (int id = 0; id < NUM_DB_FILES; ++id) {
      SCOPED_TRACE(DbFileName(id));
      // Looking in all the directories, not just the reported one, makes a second copy show up as
      // 2.
      int found = 0;
      for (const std::string& dir : recipe.data_dirs)
        found += host.Exists(dir + "\\" + DbFileName(id)) ? 1 : 0;
      EXPECT_EQ(found, 1);
      EXPECT_EQ(host.FileSize(db.Path(id)),
                static_cast<int64_t>(ExpectedLength(id, c.npacks, recipe.header)));
      EXPECT_EQ(db.file_length[id], ExpectedLength(id, c.npacks, recipe.header));
    }
    // Round robin by file id.
    EXPECT_EQ(db.file_dir[27], 27 % c.dirs);
    EXPECT_EQ(Slurp(host.platform(), "C:\\SRV\\config.np"),
              (Bytes{7, static_cast<uint8_t>(c.npacks), 0}));
    EXPECT_EQ(Slurp(host.platform(), "C:\\SRV\\BRISVANE.INI"),
              (Bytes{'[', 'D', 'B', ']', '\r', '\n', 'N', 'P', 'D', 'I', 'R', '=', 'D', ':', '\\',
                     'D', 'B', '\r', '\n'}));
    std::string list;
    for (int i = 1; i < c.dirs; ++i) list += recipe.data_dirs[static_cast<size_t>(i)] + "\r\n";
    // A single directory must leave no data.dir behind.
    EXPECT_EQ(host.Exists("D:\\DB\\data.dir"), c.dirs > 1);
    if (c.dirs > 1) {
      EXPECT_EQ(Slurp(host.platform(), "D:\\DB\\data.dir"), Bytes(list.begin(), list.end()));
    }

    // The conversion's own loading finds the directories and every file once.
    host.SetEnv("BRISVANE", "C:\\SRV");
    // The loader gets only the environment and these arguments, so it has to reach the old
    // directories through BRISVANE.INI and data.dir as written above.
    LoadDbDirs(run, {"bvdbconf", "C:\\NEWSRV", "D:\\NEWDB", "8"});
    ASSERT_EQ(run.npdir_cnt[MAIN_DB], c.dirs);
    ASSERT_EQ(LocateDbfiles(run, MAIN_DB), 0) << host.platform().out();
    for (int id = 0; id < NUM_DB_FILES; ++id)
      EXPECT_EQ(run.fileloc[MAIN_DB][id], db.file_dir[id]) << id;
    // LocateDbfiles prints what it finds wrong, so a good database must leave the output empty.
    EXPECT_EQ(host.platform().out(), "");
  }
}

TEST(SampleDbLayout, FileDirsPlaceFilesWhereAsked) {
  TestHost host;
  RunState run{host.platform()};
  SampleRecipe recipe;
  recipe.data_dirs = {"D:\\DB", "E:\\DB1"};
  // The list must have an entry for each of the 29 files, so it is filled first and then changed
  // for np2 and np3, ids 27 and 28.
  recipe.file_dirs.assign(NUM_DB_FILES, 0);
  recipe.file_dirs[27] = recipe.file_dirs[28] = 1;
  const SampleDb db = MakeSampleDb(host.platform(), recipe);
  EXPECT_EQ(db.Path(28), "E:\\DB1\\np3");
  EXPECT_TRUE(host.Exists("E:\\DB1\\np2"));
  EXPECT_FALSE(host.Exists("D:\\DB\\np2"));
  // The run's own directory list is set directly, with the trailing backslash that a recipe's
  // directories must not have.
  testing::SetDataDirs(run, MAIN_DB, {"D:\\DB\\", "E:\\DB1\\"});
  ASSERT_EQ(LocateDbfiles(run, MAIN_DB), 0);
  EXPECT_EQ(run.fileloc[MAIN_DB][27], 1);
  EXPECT_EQ(run.fileloc[MAIN_DB][0], 0);
}

TEST(SampleDbLayout, SameSeedSameBytesAnotherSeedOthers) {
  TestHost host;
  SampleRecipe a;
  a.npacks = 5;
  // With oldest left at -1 the ring is full, 2, 3, 4, 0, 1, so each pack has content. A pack out
  // of use would have a zero slot under any seed, and np2 or np3, which hold one slot each, would
  // then compare equal below.
  a.current = 1;
  a.data_dirs = {"D:\\A"};
  a.server_dir = a.ini_dir = "C:\\SA";
  SampleRecipe b = a;
  b.data_dirs = {"D:\\B", "E:\\B1"};  // placement does not change content
  b.server_dir = b.ini_dir = "C:\\SB";
  SampleRecipe c = a;
  c.data_dirs = {"D:\\C"};
  c.server_dir = c.ini_dir = "C:\\SC";
  c.seed = 2;
  // All three databases live side by side in one host, which is why each recipe has directories of
  // its own.
  const SampleDb da = MakeSampleDb(host.platform(), a), db = MakeSampleDb(host.platform(), b),
                 dc = MakeSampleDb(host.platform(), c);
  EXPECT_EQ(da.header, db.header);
  EXPECT_EQ(da.story_count, db.story_count);
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    SCOPED_TRACE(DbFileName(id));
    const Bytes x = Slurp(host.platform(), da.Path(id));
    EXPECT_TRUE(x == Slurp(host.platform(), db.Path(id)));
    // Asks for a difference in each file separately, so each must hold something that depends on
    // the seed.
    EXPECT_FALSE(x == Slurp(host.platform(), dc.Path(id)));
  }
}

// --- Dictionary ----------------------------------------------------------------------

struct DictCase {
  int npacks, current, oldest;
  GlobalHeader header;
};

// Counts and bitmaps are passed as separate offsets because they lie in separate columns. Slots
// from in_use_limit on must have a zero count, and with it an empty bitmap; tables without a
// number in use pass their full size.
void CheckTable(const Bytes& f, const SampleDb& db, uint64_t cnt, uint64_t bits, uint32_t entries,
                uint64_t w, uint32_t in_use_limit, const char* what) {
  for (uint32_t i = 0; i < entries; ++i) {
    std::span<const uint8_t> b = std::span(f).subspan(bits + i * w, w);
    const int n = LoadU16(f, cnt + 2ull * i);
    ASSERT_EQ(n, PopCount(b)) << what << " " << i;
    if (i >= in_use_limit) {
      ASSERT_EQ(n, 0) << what << " slot not in use " << i;
    }
    // Runs over the padding bits too: 12 packs have 16 bits, and a set bit 12 to 15 fails in
    // HasStories.
    for (uint32_t p = 0; p < 8 * w; ++p)
      if (Bit(b, p)) {
        ASSERT_TRUE(HasStories(db, p)) << what << " " << i << " names pack " << p;
      }
  }
}

TEST(SampleDbContent, DictionariesAreConsistent) {
  const GlobalHeader standard = SampleRecipe().header;
  // The same capacities with nothing in use: the tables keep their size while both trees are
  // empty.
  GlobalHeader empty = standard;
  empty.gstatus = 2;
  empty.nsyms = 0;
  empty.ngword = 0;
  GlobalHeader large = {0, 38192, 8192, 34372, 5000, 0, 9000, 0, 0, 0};
  // The cases cover both parities of the current pack, a ring that leaves packs 4 to 7 unused, and
  // 9 and 12 packs, whose bitmaps take two bytes.
  for (const DictCase c : {DictCase{4, 2, 3, standard},
                           {12, 5, 6, standard},
                           {8, 3, 0, standard},
                           {9, 8, 0, large},
                           {4, 1, 2, empty}}) {
    SCOPED_TRACE(::testing::Message() << c.npacks << " packs, current " << c.current);
    TestHost host;
    SampleRecipe recipe;
    recipe.npacks = c.npacks;
    recipe.current = c.current;
    recipe.oldest = c.oldest;
    recipe.header = c.header;
    const SampleDb db = MakeSampleDb(host.platform(), recipe);
    // An even current pack makes file 13 the current dictionary, an odd one file 14.
    const int cur_id = 13 + c.current % 2;
    const Bytes f = Slurp(host.platform(), db.Path(cur_id));
    const Bytes other = Slurp(host.platform(), db.Path(cur_id == 13 ? 14 : 13));
    const Dict d = DictOf(f, static_cast<uint64_t>(c.npacks));
    const GlobalHeader& h = d.h;
    EXPECT_EQ(h, db.header);
    EXPECT_EQ(h.gstatus, c.header.gstatus);
    EXPECT_EQ(h.maxgword, c.header.maxgword);
    EXPECT_EQ(h.maxsyms, c.header.maxsyms);
    EXPECT_EQ(h.gsectsize, c.header.gsectsize);
    EXPECT_EQ(h.nsyms, c.header.nsyms);
    EXPECT_EQ(h.ngword, c.header.ngword);
    // Equal headers mean equal roots, so the copy without the current pack still has the same
    // trees.
    EXPECT_EQ(GlobalHeader::Decode(other), h);

    // Counts equal the bits set, for packs with stories only.
    CheckTable(f, db, d.symcnt, d.symbits, h.maxsyms, d.w, h.nsyms, "symbol");
    CheckTable(f, db, d.subjcnt, d.subjbits, 65535, d.w, 65535, "subject");
    CheckTable(f, db, d.gwcnt, d.gwbits, h.maxgword, d.w, h.ngword, "gword");
    CheckTable(f, db, d.corecnt, d.corebits, 8680, d.w, 8680, "core word");
    if (h.nsyms > 0) {
      // Slot 0 must be found in some pack, so that the checks above cannot pass on a table of
      // empty bitmaps.
      EXPECT_GT(LoadU16(f, d.symcnt), 0);
    }
    int subjects = 0;
    for (uint32_t i = 0; i < 65535; ++i) subjects += LoadU16(f, d.subjcnt + 2ull * i) > 0;
    EXPECT_GT(subjects, 0);

    // Symbols: a search tree over exactly the slots in use, keys rising.
    if (h.nsyms == 0) {
      EXPECT_EQ(h.sroot, 0xFFFF);
      // The range runs from the counts to the end of the links, so unused symbol links are zero
      // here, whereas unused gword links are 0xFFFF.
      EXPECT_TRUE(AllZero(std::span(f).subspan(d.symcnt, d.subjcnt - d.symcnt)));
    } else {
      // InOrder never returns a slot twice and refuses those from nsyms on, so a list of nsyms
      // entries has reached each used slot exactly once.
      const std::vector<uint32_t> order = InOrder(f, d.symlink, h.sroot, h.nsyms);
      EXPECT_EQ(order.size(), h.nsyms);
      // Strictly rising keys prove both the search order and that no key occurs twice.
      for (size_t i = 1; i < order.size(); ++i)
        ASSERT_LT(LoadU32(f, d.symkey + 4ull * order[i - 1]),
                  LoadU32(f, d.symkey + 4ull * order[i]));
    }

    // Gwords: texts inside the sections in use, a tree by length then bytes.
    auto text = [&](uint32_t slot) {
      // A text reference is a length byte, a section byte and a 2-byte offset within the section.
      // With {5, 2, 100} the text is the 5 bytes that start 2 * gsectsize + 100 after gwsect.
      std::span<const uint8_t> ref = std::span(f).subspan(d.gwtext + 4ull * slot, 4);
      return std::string(
          f.begin() +
              static_cast<ptrdiff_t>(d.gwsect + uint64_t(ref[1]) * h.gsectsize + LoadU16(ref, 2)),
          f.begin() + static_cast<ptrdiff_t>(d.gwsect + uint64_t(ref[1]) * h.gsectsize +
                                             LoadU16(ref, 2) + ref[0]));
    };
    if (h.ngword == 0) {
      EXPECT_EQ(h.groot, 0xFFFF);
      EXPECT_EQ(h.ngsect, 0);
      EXPECT_EQ(h.ngwbyte, 0);
    } else {
      ASSERT_GE(h.ngsect, 1);
      // The file has room for five sections.
      ASSERT_LE(h.ngsect, 5);
      for (uint32_t i = 0; i < h.ngword; ++i) {
        std::span<const uint8_t> ref = std::span(f).subspan(d.gwtext + 4ull * i, 4);
        ASSERT_GT(ref[0], 0);
        ASSERT_LT(ref[1], h.ngsect);
        const uint32_t end = LoadU16(ref, 2) + ref[0];
        // The last section in use is filled only up to ngwbyte; the earlier ones may be used up to
        // gsectsize.
        ASSERT_LE(end, ref[1] + 1 == h.ngsect ? h.ngwbyte : h.gsectsize);
      }
      const std::vector<uint32_t> order = InOrder(f, d.gwlink, h.groot, h.ngword);
      EXPECT_EQ(order.size(), h.ngword);
      for (size_t i = 1; i < order.size(); ++i) {
        const std::string x = text(order[i - 1]), y = text(order[i]);
        // Length decides first, so "zz" comes before "abc"; bytes count only between texts of
        // equal length.
        ASSERT_TRUE(x.size() < y.size() || (x.size() == y.size() && x < y)) << x << " " << y;
      }
    }
    for (uint32_t i = h.ngword; i < h.maxgword; ++i)
      ASSERT_EQ(LoadU32(f, d.gwlink + 4ull * i), 0xFFFFFFFFu);

    // The other copy: the same without the current pack.
    ASSERT_EQ(other.size(), f.size());
    // The comparison below needs the current pack's bit in the newer copy to know by how much the
    // older count must be smaller.
    const uint32_t cur = static_cast<uint32_t>(c.current);
    auto check_without = [&](uint64_t cnt, uint64_t bits, uint32_t entries) {
      for (uint32_t i = 0; i < entries; ++i) {
        const bool had = Bit(std::span(f).subspan(bits + i * d.w, d.w), cur);
        ASSERT_FALSE(Bit(std::span(other).subspan(bits + i * d.w, d.w), cur));
        // A count of 3 that includes the current pack must be 2 in the other copy; one without
        // that pack must be unchanged.
        ASSERT_EQ(LoadU16(other, cnt + 2ull * i) + (had ? 1 : 0), LoadU16(f, cnt + 2ull * i));
      }
    };
    check_without(d.symcnt, d.symbits, h.maxsyms);
    check_without(d.gwcnt, d.gwbits, h.maxgword);
    check_without(d.subjcnt, d.subjbits, 65535);
    check_without(d.corecnt, d.corebits, 8680);
  }
}

// --- Packs, references, counts, links ------------------------------------------------------

struct PackCase {
  int npacks, current, oldest;
  std::vector<int> empty;
  // One count per pack; when empty, the counts come from the seed and are not compared with fixed
  // numbers.
  std::vector<int> stories;
};

void CheckRef(const SampleDb& db, std::span<const uint8_t> b, uint64_t off,
              const std::string& where) {
  const StoryRef r = StoryRef::Decode(b, off);
  // Pack 0xFFFF is a reference to nothing, and its story number is not looked at.
  if (r.pack == 0xFFFF) return;
  ASSERT_TRUE(HasStories(db, r.pack)) << where << " names pack " << r.pack;
  ASSERT_LT(r.story, db.story_count[r.pack]) << where;
}

TEST(SampleDbContent, PacksHoldConsistentRecordsAndReferences) {
  // In turn: the defaults; a ring of packs 0 to 3 out of 8; a ring 3, 4, 0, 1 that wraps, with 4
  // listed as empty and 2 outside; and fixed counts, from a pack that is in use with no stories to
  // one with the full 8,192.
  for (const PackCase& c :
       {PackCase{6, -1, -1, {}, {}}, PackCase{8, 3, 0, {}, {}}, PackCase{5, 1, 3, {4}, {}},
        PackCase{4, 2, 3, {}, {0, 409, 410, 8192}}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.npacks << " packs, current " << c.current << ", oldest " << c.oldest);
    TestHost host;
    SampleRecipe recipe;
    recipe.npacks = c.npacks;
    recipe.current = c.current;
    recipe.oldest = c.oldest;
    recipe.empty_packs = c.empty;
    recipe.story_counts = c.stories;
    const SampleDb db = MakeSampleDb(host.platform(), recipe);
    const uint32_t q = static_cast<uint32_t>(c.npacks);

    // The ring: packs in use run from the oldest to the current one.
    const Bytes curperm = Slurp(host.platform(), db.Path(FID_CURPERM));
    const RingHead ring = RingHead::Decode(curperm);
    // The default of -1 stands for the last pack, and the oldest then follows it round the ring.
    EXPECT_EQ(ring.current, c.current < 0 ? q - 1 : uint32_t(c.current));
    EXPECT_EQ(ring.oldest, c.oldest < 0 ? (ring.current + 1) % q : uint32_t(c.oldest));
    for (uint32_t p = 0; p < q; ++p) {
      // Compares distances from the oldest pack, which also works when the ring wraps. With 5
      // packs, oldest 3 and current 1, the current one is 3 steps away; pack 4 is 1 step away and
      // inside, pack 2 is 4 steps away and outside.
      const bool in_ring = (p + q - ring.oldest) % q <= (ring.current + q - ring.oldest) % q;
      const bool listed_empty = std::find(c.empty.begin(), c.empty.end(), int(p)) != c.empty.end();
      EXPECT_EQ(db.in_use[p], in_ring && !listed_empty) << p;
      if (!c.stories.empty()) {
        EXPECT_EQ(db.story_count[p], c.stories[p]);
      }
    }
    const uint32_t g = db.header.maxgword;
    for (uint32_t i = 0; i < g; ++i) {
      const uint16_t v = LoadU16(curperm, 102404 + 2ull * i);
      // An entry is the number of a gword slot within the capacity, or 0xFFFF for none.
      ASSERT_TRUE(v < g || v == 0xFFFF);
    }
    EXPECT_EQ(LoadU32(curperm, 4), (1u << 24) + (recipe.seed & 15));  // table 1, entry 0
    EXPECT_EQ(curperm.size(), 435668 + 2ull * g);

    // Pack headers.
    const Bytes headers = Slurp(host.platform(), db.Path(FID_HEADER));
    for (uint32_t p = 0; p < q; ++p) {
      std::span<const uint8_t> h = std::span(headers).subspan(p * 4404, 4404);
      EXPECT_EQ(h[1], 8);
      // This and the next value are the offsets in a pack slot where headlines and story texts
      // begin, the same ones used for the slots below.
      EXPECT_EQ(LoadU32(h, 2), 16386u);
      EXPECT_EQ(LoadU32(h, 6), 2596866u);
      EXPECT_EQ(LoadU16(h, 3112), 1);
      EXPECT_LE(LoadU16(h, 10), 8192);
      EXPECT_EQ(LoadU16(h, 10), db.story_count[p]);
      if (!db.in_use[p]) {
        // Built by hand so that the comparison covers the whole record: a pack not in use must
        // have no count, story data or stamp in its header.
        Bytes fresh(4404);
        fresh[1] = 8;
        StoreU32(fresh, 2, 16386);
        StoreU32(fresh, 6, 2596866);
        StoreU16(fresh, 3112, 1);
        EXPECT_TRUE(std::equal(h.begin(), h.end(), fresh.begin())) << "fresh header of pack " << p;
      }
    }

    // Headlines, offset maps and texts of every pack slot.
    for (uint32_t p = 0; p < q; ++p) {
      // Pack 6, for example, is the second slot of np2.
      const std::string np = db.Path(FID_NP0 + int(p % 4));
      const uint64_t base = (p / 4) * SLOT;
      // A slot is 16,386 bytes of offset map, 8,192 headlines of 315 bytes, and 6,291,456 bytes of
      // text. The first two end at 2,596,866, where the text area starts.
      const Bytes slot = ReadRange(host.platform(), np, base, SLOT);
      ASSERT_EQ(slot.size(), SLOT);
      const uint32_t n = db.story_count[p];
      if (!db.in_use[p]) {
        EXPECT_TRUE(AllZero(slot)) << "slot of pack " << p;
        continue;
      }
      // Goes through the whole table, not just the stories counted, to prove that nothing was
      // written after the last one.
      for (uint32_t s = 0; s < 8192; ++s) {
        std::span<const uint8_t> rec = std::span(slot).subspan(16386 + 315ull * s, 315);
        if (s >= n) {
          ASSERT_TRUE(AllZero(rec)) << "headline beyond the count, pack " << p;
          continue;
        }
        // Each headline opens with its own pack and story, as in "P003 S0012 ", so a record in the
        // wrong place is noticed.
        const std::string lead = StrPrintf("P%03u S%04u ", p, s);
        ASSERT_TRUE(std::equal(lead.begin(), lead.end(), rec.begin()));
        // Six references of 4 bytes fill the record from 291 to its end at 315.
        for (int i = 0; i < 6; ++i) CheckRef(db, rec, 291 + 4 * i, "headline");
      }
      // The map has one entry more than there are stories, 8,193 in all: entry s + 1 ends story s.
      // Strict order therefore also demands that no story is empty.
      for (uint32_t s = 0; s < n; ++s) ASSERT_LT(LoadU16(slot, 2 * s), LoadU16(slot, 2 * s + 2));
      EXPECT_EQ(ReadStamp(std::span(slot).subspan(2596866), db.seed),
                (Stamp{FID_NP0 + int(p % 4), Region::kStoryText, int(p), false}));
      EXPECT_EQ(ReadStamp(std::span(slot).subspan(SLOT - 16), db.seed),
                (Stamp{FID_NP0 + int(p % 4), Region::kStoryText, int(p), true}));
    }

    // Count entries: a count with a nonzero chunk mask that covers it.
    for (int id : {FID_SRCBMS, FID_PRFBMS, FID_FLDBMS}) {
      const Bytes f = Slurp(host.platform(), db.Path(id));
      int used = 0;
      for (uint64_t e = 0; e < f.size() / 10; ++e) {
        std::span<const uint8_t> entry = std::span(f).subspan(e * 10, 10);
        // Entries run through all packs of one record before the next record: with 6 packs, entry
        // 13 is record 2, pack 1.
        const uint32_t p = static_cast<uint32_t>(e % q);
        const int count = LoadU16(entry, 0);
        // An entry without a count must have no chunk marked either.
        if (count == 0) {
          ASSERT_TRUE(AllZero(entry));
          continue;
        }
        ++used;
        ASSERT_TRUE(HasStories(db, p));
        ASSERT_LE(count, db.story_count[p]);
        const int chunks = PopCount(entry.subspan(2));
        ASSERT_GT(chunks, 0);
        // A chunk stands for 128 stories, so a count of 300 needs at least 3 of them.
        ASSERT_LE(count, 128 * chunks);
        // Chunks wholly past the last story must be clear: 410 stories use chunks 0 to 3, so 4 to
        // 63 are checked.
        for (uint32_t k = (db.story_count[p] + 127) / 128; k < 64; ++k)
          ASSERT_FALSE(Bit(entry.subspan(2), k));
      }
      // The generator skips about two entries in three by chance, so single entries may be empty
      // but not a whole file.
      EXPECT_GT(used, 0) << DbFileName(id);
    }

    // Link areas: records in use counted and marked, references valid.
    for (uint32_t p = 0; p < q; ++p) {
      const Bytes area = ReadRange(host.platform(), db.Path(FID_LINKHDR), p * 280134ull, 280134);
      if (!db.in_use[p]) {
        EXPECT_TRUE(AllZero(area)) << "link area of pack " << p;
        continue;
      }
      // After the 2-byte count come 32 bytes with one bit for each of the 256 link records.
      std::span<const uint8_t> in_use = std::span(area).subspan(2, 32);
      EXPECT_EQ(LoadU16(area, 0), PopCount(in_use));
      // Stories link up only where there are stories.
      EXPECT_EQ(LoadU16(area, 0) > 0, db.story_count[p] > 0) << p;
      for (uint32_t s = 0; s < 256; ++s) {
        // Records are 70 bytes each and the first starts at 70, so the table ends at 17,990.
        std::span<const uint8_t> rec = std::span(area).subspan(70 + 70 * s, 70);
        if (!Bit(in_use, s)) continue;
        ASSERT_LE(LoadU16(rec, 4), 10);
        // Ten references of 4 bytes start at offset 8; all ten are checked, whatever the record's
        // count says, so unused ones must still be none or valid.
        for (int i = 0; i < 10; ++i) CheckRef(db, rec, 8 + 4 * i, "link record");
      }
    }
  }
}

// --- Stamps ---------------------------------------------------------------------------

TEST(SampleDbContent, EverySliceOfACopiedSetNamesItsFileAndPack) {
  TestHost host;
  SampleRecipe recipe;
  recipe.npacks = 5;
  recipe.current = 1;
  recipe.oldest = 4;  // packs 4, 0, 1 in use; 2 and 3 never filled
  const SampleDb db = MakeSampleDb(host.platform(), recipe);
  struct Set {
    // The set's packs are spread over n files from id first on. A nonzero extra is the size of a
    // second slice per pack, kept in the same file.
    int first, n;
    uint64_t size, extra;
  };
  for (const Set s : {Set{1, 1, 688130, 0},
                      {2, 1, 3411776, 2048},
                      {15, 2, 1048576, 0},
                      {19, 2, 262144, 0},
                      {21, 2, 262144, 0},
                      {23, 2, 262144, 0},
                      {17, 2, 32768, 0},
                      {5, 1, 49152, 0},
                      {4, 1, 16384, 0},
                      {6, 1, 40960, 4096},
                      {7, 1, 57344, 0}}) {
    for (int p = 0; p < 5; ++p) {
      // For the set at 15 with two files, pack 3 is the second slice of file 16.
      const int id = s.first + p % s.n;
      SCOPED_TRACE(::testing::Message() << DbFileName(id) << " pack " << p);
      const uint64_t off = uint64_t(p / s.n) * s.size;
      const std::string path = db.Path(id);
      if (!db.in_use[static_cast<size_t>(p)]) {
        // A pack outside the ring must leave its slice zero, with no stamp in it.
        EXPECT_TRUE(AllZero(ReadRange(host.platform(), path, off, s.size)));
        continue;
      }
      EXPECT_EQ(StampAt(host.platform(), path, off, db.seed),
                (Stamp{id, Region::kSlice, p, false}));
      EXPECT_EQ(StampAt(host.platform(), path, off + s.size - 16, db.seed),
                (Stamp{id, Region::kSlice, p, true}));
      if (s.extra) {
        // Second slices follow the first slices of all 5 packs; the sets that have them use one
        // file, so the pack number alone gives the place.
        const uint64_t second = 5 * s.size + uint64_t(p) * s.extra;
        EXPECT_EQ(StampAt(host.platform(), path, second, db.seed),
                  (Stamp{id, Region::kSecondSlice, p, false}));
        EXPECT_EQ(StampAt(host.platform(), path, second + s.extra - 16, db.seed),
                  (Stamp{id, Region::kSecondSlice, p, true}));
      }
    }
  }
  // A stamp is one of its seed only.
  EXPECT_FALSE(StampAt(host.platform(), db.Path(1), 0, db.seed + 1).has_value());
  // Encodes and decodes one stamp in memory, for a region, pack and end flag other than zero.
  EXPECT_EQ(ReadStamp(SliceStamp(7, {3, Region::kPackHeader, 9, true}), 7),
            (Stamp{3, Region::kPackHeader, 9, true}));
}

TEST(SampleDbContent, FullContentFillsEverySliceAndArea) {
  TestHost host;
  SampleRecipe recipe;
  recipe.full_content = true;
  const SampleDb db = MakeSampleDb(host.platform(), recipe);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(db.story_count[static_cast<size_t>(p)], 8192);
  auto mostly_filled = [](const Bytes& b) {
    // Evenly spread bytes are zero about once in 256, so a limit of one in 64 passes generated
    // content and fails a sizeable hole.
    const auto zeros = std::count(b.begin(), b.end(), uint8_t{0});
    return b.size() > 0 && static_cast<size_t>(zeros) < b.size() / 64;
  };
  // These are the files of the copied sets, the same ids that the stamp test above walks through.
  for (int id : {1, 2, 4, 5, 6, 7, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}) {
    SCOPED_TRACE(DbFileName(id));
    EXPECT_TRUE(mostly_filled(Slurp(host.platform(), db.Path(id))));
    EXPECT_EQ(StampAt(host.platform(), db.Path(id), 0, db.seed),
              (Stamp{id, Region::kSlice, id >= 15 ? (id - 15) % 2 : 0, false}));
  }
  // With 4 packs np1 holds a single slot, that of pack 1, so offsets in the file are offsets in
  // the slot.
  const Bytes np1 = Slurp(host.platform(), db.Path(26));
  EXPECT_TRUE(mostly_filled(Bytes(np1.begin() + 2596866, np1.end())));  // text area
  for (uint32_t s = 0; s < 8192; ++s) ASSERT_EQ(np1[16386 + 315 * s], 'P') << "headline " << s;
  const Bytes link = ReadRange(host.platform(), db.Path(FID_LINKHDR), 0, 280134);
  // All 256 link records are in use, where the ordinary sample marks only some.
  EXPECT_EQ(LoadU16(link, 0), 256);
  EXPECT_TRUE(mostly_filled(Bytes(link.begin() + 17990, link.end())));
}

TEST(SampleDbContent, AsServedFillsTextsAndSlicesButFewHeadlinesAndLinks) {
  // Kept outside the loop so that the second pass can be compared with the first; the pass without
  // allocation must come first.
  Bytes holes_np1, holes_link;
  for (bool allocated : {false, true}) {
    SCOPED_TRACE(allocated ? "allocated" : "holes");
    TestHost host;
    SampleRecipe recipe;
    recipe.as_served = true;
    recipe.allocated = allocated;
    const SampleDb db = MakeSampleDb(host.platform(), recipe);
    auto mostly_filled = [](const Bytes& b) {
      const auto zeros = std::count(b.begin(), b.end(), uint8_t{0});
      return b.size() > 0 && static_cast<size_t>(zeros) < b.size() / 64;
    };
    for (int p = 0; p < 4; ++p) {
      EXPECT_GE(db.story_count[static_cast<size_t>(p)], 512 + 32);
      EXPECT_LE(db.story_count[static_cast<size_t>(p)], 2048);
    }
    for (int id : {1, 2, 4, 5, 6, 7, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}) {
      SCOPED_TRACE(DbFileName(id));
      EXPECT_TRUE(mostly_filled(Slurp(host.platform(), db.Path(id))));
    }
    const Bytes np1 = Slurp(host.platform(), db.Path(26));
    EXPECT_TRUE(mostly_filled(Bytes(np1.begin() + 2596866, np1.end())));  // text area
    const uint32_t n = db.story_count[1];
    for (uint32_t s = 0; s < n; ++s) ASSERT_EQ(np1[16386 + 315 * s], 'P') << "headline " << s;
    // The rest of the headline table never written.
    EXPECT_TRUE(std::all_of(np1.begin() + 16386 + 315 * n, np1.begin() + 2596866,
                            [](uint8_t b) { return b == 0; }));
    const Bytes link = ReadRange(host.platform(), db.Path(FID_LINKHDR), 0, 280134);
    // Few records are marked although the pack has hundreds of stories.
    EXPECT_LE(LoadU16(link, 0), 12);
    const auto zeros = std::count(link.begin() + 17990, link.end(), uint8_t{0});
    // Over nine tenths of the area after the record table must read as zero, the opposite of the
    // full content case.
    EXPECT_GT(static_cast<size_t>(zeros), (link.size() - 17990) * 9 / 10);
    // Allocated first or not, the bytes are the same.
    if (!allocated) {
      holes_np1 = np1;
      holes_link = link;
    } else {
      EXPECT_TRUE(np1 == holes_np1);
      EXPECT_TRUE(link == holes_link);
    }
  }
}

// --- Recipe checks, world, edits ------------------------------------------------------------

TEST(SampleDbRecipe, RefusesWhatCannotBeMade) {
  TestHost host;
  // Each edit is made to a fresh default recipe, which has 4 packs and one directory, so it is the
  // only reason for a refusal. Pack 4 is thus the first one out of range, and directory index 1
  // does not exist.
  const std::vector<std::pair<const char*, std::function<void(SampleRecipe&)>>> cases = {
      {"no packs", [](SampleRecipe& s) { s.npacks = 0; }},
      {"129 packs", [](SampleRecipe& s) { s.npacks = 129; }},
      {"current beyond", [](SampleRecipe& s) { s.current = 4; }},
      {"oldest beyond", [](SampleRecipe& s) { s.oldest = 4; }},
      {"empty pack beyond", [](SampleRecipe& s) { s.empty_packs = {7}; }},
      {"nine directories", [](SampleRecipe& s) { s.data_dirs.assign(9, "D:\\DB"); }},
      {"no directory", [](SampleRecipe& s) { s.data_dirs.clear(); }},
      {"67 characters", [](SampleRecipe& s) { s.data_dirs = {"D:\\" + std::string(64, 'X')}; }},
      {"listed too short",
       [](SampleRecipe& s) {
         s.data_dirs = {"D:\\DB", "E:"};
       }},
      {"trailing backslash", [](SampleRecipe& s) { s.data_dirs = {"D:\\DB\\"}; }},
      {"8,193 stories",
       [](SampleRecipe& s) {
         s.story_counts = {1, 2, 3, 8193};
       }},
      {"story counts not per pack",
       [](SampleRecipe& s) {
         s.story_counts = {1, 2};
       }},
      {"file_dirs short", [](SampleRecipe& s) { s.file_dirs = {0}; }},
      {"file_dirs out of range", [](SampleRecipe& s) { s.file_dirs.assign(29, 1); }},
      {"nsyms beyond maxsyms", [](SampleRecipe& s) { s.header.nsyms = 6145; }},
      {"gword texts too long", [](SampleRecipe& s) { s.header.gsectsize = 40; }},
  };
  for (const auto& [name, edit] : cases) {
    SampleRecipe recipe;
    edit(recipe);
    EXPECT_THROW(MakeSampleDb(host.platform(), recipe), std::invalid_argument) << name;
  }
  // A 66-character directory is what the settings still accept.
  SampleRecipe longest;
  // The drive prefix is 3 characters, so 63 more make 66; the refused case above has 64 and comes
  // to 67.
  longest.data_dirs = {"D:\\" + std::string(63, 'X')};
  EXPECT_NO_THROW(MakeSampleDb(host.platform(), longest));
}

TEST(SampleDbWorld, DriveFoldersAndEnvironment) {
  TestHost host;
  const std::string root = host.root() + "/world";
  SampleRecipe recipe;
  recipe.data_dirs = {"D:\\DB", "E:\\DB1"};
  // Drive F appears in no directory of the recipe and gets its folder only through extra_drives.
  const SampleWorld world = MakeSampleWorld(root, recipe, "F");
  EXPECT_EQ(world.env.at("BRISVANE"), "C:\\SRV");
  for (char c : {'C', 'D', 'E', 'F'}) {
    const std::string dir = root + "/" + static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(world.drives.at(c), dir);
    EXPECT_EQ(world.env.at(std::string("BRISVANE_DRIVE_") + c), dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  }
  // Four drive mappings and BRISVANE; NPDIR must not be set beside it.
  EXPECT_EQ(world.env.size(), 5u);

  SampleRecipe no_ini;
  no_ini.ini_dir.clear();
  // Uses the same root again, so folders that are already there must not make it fail.
  EXPECT_EQ(MakeSampleWorld(root, no_ini).env.at("NPDIR"), "D:\\DB");
}

TEST(SampleFileEdit, DamageKnobs) {
  TestHost host;
  RunState run{host.platform()};
  const SampleDb db = MakeSampleDb(host.platform(), SampleRecipe());
  const std::string time = db.Path(FID_TIME);
  const Bytes before = Slurp(host.platform(), time);

  CorruptByte(host.platform(), time, 10, 0x0F);
  Bytes after = Slurp(host.platform(), time);
  // CorruptByte flips the bits of its mask and does not store the mask as a value.
  EXPECT_EQ(after[10], before[10] ^ 0x0F);
  // With the one byte put back, comparing the whole file proves that no other byte changed.
  after[10] = before[10];
  EXPECT_EQ(after, before);

  PatchU16(host.platform(), time, 2, 0xBEEF);
  // Values are stored low byte first.
  EXPECT_EQ(ReadRange(host.platform(), time, 2, 2), (Bytes{0xEF, 0xBE}));
  PatchU32(host.platform(), time, 4, 0x01020304);
  EXPECT_EQ(ReadRange(host.platform(), time, 4, 4), (Bytes{4, 3, 2, 1}));

  // Cut within a slice: the kept bytes stay, nothing follows.
  const std::string np0 = db.Path(FID_NP0);
  // The cut falls 100 bytes into the text area of the first slot, so the offset map, the headlines
  // and the opening stamp remain.
  const Bytes np_before = ReadRange(host.platform(), np0, 0, 2596866 + 100);
  Truncate(host.platform(), np0, 2596866 + 100);
  EXPECT_EQ(host.FileSize(np0), 2596866 + 100);
  EXPECT_EQ(Slurp(host.platform(), np0), np_before);
  Truncate(host.platform(), time, 0);
  EXPECT_EQ(host.FileSize(time), 0);
  // Truncate only shortens: asking for 1 byte of a file that is now empty is an error.
  EXPECT_THROW(Truncate(host.platform(), time, 1), std::runtime_error);

  // A copy in a second directory is a duplicate; a removed file is missing.
  host.MakeDir("E:\\DB1");
  // The default recipe has one directory and so no data.dir; the second directory has to be listed
  // by hand for the search to look there.
  host.WriteText("D:\\DB\\data.dir", "E:\\DB1\r\n");
  CopyFile(host.platform(), db.Path(FID_CURPERM), "E:\\DB1\\curperm.np");
  EXPECT_EQ(Slurp(host.platform(), "E:\\DB1\\curperm.np"),
            Slurp(host.platform(), db.Path(FID_CURPERM)));
  host.SetEnv("BRISVANE", "C:\\SRV");
  LoadDbDirs(run, {"bvdbconf", "C:\\NEWSRV", "D:\\NEWDB", "8"});
  // The files cut short above do not matter here: the search reports the duplicate and nothing
  // about lengths.
  EXPECT_EQ(LocateDbfiles(run, MAIN_DB), -1);
  EXPECT_EQ(db_errno, -21);
  EXPECT_EQ(host.platform().out(), "-- ERROR -- duplicate curperm.np file in Main Database!\n");
  // The duplicate has to go first, or it would be reported again in place of the missing file.
  RemoveFile(host.platform(), "E:\\DB1\\curperm.np");
  RemoveFile(host.platform(), db.Path(FID_NP0 + 3));
  // Output accumulates, so it is cleared to leave only the next message for the comparison.
  host.platform().ClearOut();
  EXPECT_EQ(LocateDbfiles(run, MAIN_DB), -1);
  EXPECT_EQ(host.platform().out(), "-- ERROR -- Missing np3 file in Main Database!\n");
  // Removing a file that is already gone is an error, while FileLength answers -1 for one.
  EXPECT_THROW(RemoveFile(host.platform(), db.Path(FID_NP0 + 3)), std::runtime_error);
  EXPECT_EQ(FileLength(host.platform(), "D:\\DB\\nothing"), -1);
}

}  // namespace
}  // namespace bv::sample
