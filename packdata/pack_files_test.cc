#include "packdata/pack_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "packdata/pack_headers.h"
#include "packdata/packdata_test_util.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/free_space.h"
#include "storage/new_files.h"
#include "tests/support/test_host.h"

namespace bv {
namespace {

using testing::FatalTextOf;
using testing::Fault;
using testing::FaultOp;
using testing::FF;
using testing::PrintTo;

// The pack slot as the format describes it.
constexpr uint32_t kSlot = 8888322;
constexpr uint32_t kMapEnd = 16386;  // offset map, then the headline table
constexpr uint32_t kHeadlines = 16386;
constexpr uint32_t kText = 2596866;
constexpr uint32_t kRec = 315;

struct Patch {
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Mark(uint32_t pack, uint32_t tag, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x40 + tag * 29 + pack * 7 + i * 3);
  return b;
}

// (pack id, story number) pairs as little-endian bytes.
std::vector<uint8_t> RefBytes(std::vector<std::array<uint16_t, 2>> refs) {
  std::vector<uint8_t> b;
  for (auto [pack, story] : refs) {
    b.push_back(static_cast<uint8_t>(pack));
    b.push_back(static_cast<uint8_t>(pack >> 8));
    b.push_back(static_cast<uint8_t>(story));
    b.push_back(static_cast<uint8_t>(story >> 8));
  }
  return b;
}

// Headline s of old pack q: patterned data, six references without a pack
// (those come out unchanged whatever the maps say).
std::vector<uint8_t> OldHeadline(uint32_t q, uint32_t s) {
  std::vector<uint8_t> b(kRec);
  for (uint32_t i = 0; i < 291; ++i) b[i] = static_cast<uint8_t>(q * 41 + s * 13 + i);
  for (uint32_t r = 0; r < 6; ++r) {
    std::vector<uint8_t> ref = RefBytes({{0xFFFF, static_cast<uint16_t>(q * 1000 + s * 6 + r)}});
    std::copy(ref.begin(), ref.end(), b.begin() + 291 + 4 * r);
  }
  return b;
}

// What a case writes into, and expects back from, the slot of old pack q
// with count stories: both ends of the offset map, the headlines in use,
// both ends of the text area. Offsets within the slot.
std::vector<Patch> SlotContent(uint32_t q, uint32_t count) {
  std::vector<uint8_t> headlines;
  for (uint32_t s = 0; s < count; ++s) {
    std::vector<uint8_t> h = OldHeadline(q, s);
    headlines.insert(headlines.end(), h.begin(), h.end());
  }
  std::vector<Patch> patches = {{0, Mark(q, 1, 8)}, {kMapEnd - 8, Mark(q, 2, 8)}};
  if (count > 0) patches.push_back({kHeadlines, headlines});
  patches.push_back({kText, Mark(q, 3, 8)});
  patches.push_back({kSlot - 8, Mark(q, 4, 8)});
  return patches;
}

// The record after the last one in use: it must never be read (its pack
// ids name no pack) nor carried.
std::vector<uint8_t> BeyondCount() {
  std::vector<uint8_t> b(kRec, 0xEE);
  std::vector<uint8_t> refs =
      RefBytes({{0x7777, 1}, {0x7777, 2}, {0x7777, 3}, {0x7777, 4}, {0x7777, 5}, {0x7777, 6}});
  std::copy(refs.begin(), refs.end(), b.begin() + 291);
  return b;
}

class PackFilesTest : public testing::PackWorldTest {
 protected:
  PackFilesTest() {
    host_.MakeDir("D:\\OLD");
    EXPECT_EQ(AllocFileBuffer(run), 0);
  }

  // Writes bytes at an offset of a file, making it if needed; bytes never
  // written read as zero.
  void Poke(const std::string& dos, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::string path = host_.HostPath(dos);
    { std::ofstream touch(path, std::ios::binary | std::ios::app); }
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << dos;
  }

  // Old pack q lies in old np(q mod 4), slot q div 4. Each old pack gets its
  // slot content; each surviving one its header (with the story count) as
  // ConvertNphdr keeps it.
  void MakeOldPacks(const std::vector<uint16_t>& counts) {
    for (uint32_t q = 0; q < counts.size(); ++q) {
      const std::string file = "D:\\OLD\\np" + std::to_string(q % 4);
      const uint32_t base = (q / 4) * kSlot;
      for (const Patch& patch : SlotContent(q, counts[q]))
        Poke(file, base + patch.offset, patch.bytes);
      if (counts[q] < 8192) Poke(file, base + kHeadlines + counts[q] * kRec, BeyondCount());
      if (run.pid_map[q] == NO_PACK) continue;
      run.nphdr_tab[q] = AllocZeroed<uint8_t>(host_.platform(), NPHDR_SIZE);
      run.nphdr_tab[q][10] = static_cast<uint8_t>(counts[q]);
      run.nphdr_tab[q][11] = static_cast<uint8_t>(counts[q] >> 8);
    }
  }

  // The whole file in one read (these files are tens of megabytes).
  std::vector<uint8_t> ReadWhole(const std::string& dos) {
    std::ifstream in(host_.HostPath(dos), std::ios::binary | std::ios::ate);
    std::vector<uint8_t> b(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
  }

  // Compares a whole new file with zeros plus the patches and the end
  // marker at size, and names the first offset that differs.
  void ExpectFile(const std::string& dos, uint32_t size, const std::vector<Patch>& patches) {
    std::vector<uint8_t> want(static_cast<size_t>(size) + 1, 0);
    want[size] = 4;
    for (const Patch& p : patches)
      std::copy(p.bytes.begin(), p.bytes.end(), want.begin() + p.offset);
    std::vector<uint8_t> got = ReadWhole(dos);
    ASSERT_EQ(want.size(), got.size()) << dos;
    auto diff = std::mismatch(want.begin(), want.end(), got.begin());
    EXPECT_TRUE(diff.first == want.end())
        << dos << " differs first at offset " << (diff.first - want.begin());
  }
};

TEST(PackLayout, SlotsAndFileSizes) {
  EXPECT_EQ(8888322u, PACK_SLOT_SIZE);
  EXPECT_EQ(16386u, SLOT_HDLINE_AT);
  EXPECT_EQ(2596866u, SLOT_TEXT_AT);
  PackSlot s = PackSlotOf(6);
  EXPECT_EQ(2, s.file);
  EXPECT_EQ(8888322u, s.mapoff);
  EXPECT_EQ(8888322u + 16386, s.headlines);
  EXPECT_EQ(8888322u + 2596866, s.text);
  EXPECT_EQ(31u * 8888322 + 16386 + 315 * 8191, HeadlineOffset(127, 8191));
  EXPECT_EQ(8888322u, PackFileSize(4, 0));
  EXPECT_EQ(8888322u, PackFileSize(4, 3));
  EXPECT_EQ(17776644u, PackFileSize(6, 1));
  EXPECT_EQ(8888322u, PackFileSize(6, 2));
  EXPECT_EQ(284426304u, PackFileSize(128, 3));
}

TEST(Headline, ReferencesAtTheirOffsets) {
  const size_t offsets[6] = {291, 295, 299, 303, 307, 311};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(offsets[i], Headline::RefOffset(i));
  EXPECT_EQ(315u, Headline::kSize);
  std::vector<uint8_t> b = OldHeadline(2, 5);
  b[311] = 3, b[312] = 0, b[313] = 0x34, b[314] = 0x12;
  Headline h = Headline::Decode(b);
  EXPECT_EQ((StoryRef{3, 0x1234}), h.refs[5]);
  std::vector<uint8_t> again(kRec);
  h.Encode(again);
  EXPECT_EQ(b, again);
}

struct RemapCase {
  const char* name;
  StoryRef in;
  StoryRef keep_out;  // RemapStoryRef
  StoryRef null_out;  // RemapStoryRefOrNull
};
void PrintTo(const RemapCase& c, std::ostream* os) { *os << c.name; }

class RemapStoryRefs : public PackFilesTest, public ::testing::WithParamInterface<RemapCase> {};

// Shrinking 8 -> 4 with current pack 1: old packs 6, 7, 0, 1 become 0..3,
// old packs 2..5 are dropped.
TEST_P(RemapStoryRefs, Shrink8To4Current1) {
  SetMaps(8, 4, {6, 7, 0, 1});
  const RemapCase& c = GetParam();
  StoryRef keep = c.in;
  RemapStoryRef(run, keep);
  EXPECT_EQ(c.keep_out, keep);
  StoryRef null = c.in;
  RemapStoryRefOrNull(run, null);
  EXPECT_EQ(c.null_out, null);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemapStoryRefs,
    ::testing::Values(RemapCase{"Survivor", {7, 17}, {1, 17}, {1, 17}},
                      RemapCase{"SurvivorToZero", {6, 8191}, {0, 8191}, {0, 8191}},
                      RemapCase{"DroppedBecomesCurrent", {3, 17}, {3, 17}, {0xFFFF, 0xFFFF}},
                      RemapCase{"DroppedKeepsStory", {2, 0}, {3, 0}, {0xFFFF, 0xFFFF}},
                      RemapCase{
                          "NoneUnchanged", {0xFFFF, 0x1234}, {0xFFFF, 0x1234}, {0xFFFF, 0x1234}}),
    testing::ByLabel());

TEST_F(PackFilesTest, StoryRefRange) {
  SetMaps(6, 6, {3, 4, 5, 0, 1, 2});
  EXPECT_TRUE(StoryRefInRange(run, {0xFFFF, 9}));
  EXPECT_TRUE(StoryRefInRange(run, {5, 9}));
  EXPECT_FALSE(StoryRefInRange(run, {6, 9}));
  EXPECT_FALSE(StoryRefInRange(run, {0xFFFE, 9}));
}

// One new pack slot and the old pack it receives.
struct Move {
  int new_file;
  int new_slot;
  uint8_t old_pack;
};

struct LayoutCase {
  const char* name;
  uint16_t old_count;
  uint16_t new_count;
  std::vector<uint8_t> pidnew;
  std::vector<uint16_t> counts;  // story count per old pack
  std::array<uint32_t, 4> sizes;
  std::vector<Move> moves;  // every slot not listed starts empty
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ConvertNpLayouts : public PackFilesTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ConvertNpLayouts, EveryOldPackFromItsOwnFileAndSlot) {
  const LayoutCase& c = GetParam();
  SetMaps(c.old_count, c.new_count, c.pidnew);
  MakeOldPacks(c.counts);

  ConvertNp(run);

  EXPECT_EQ(
      "----  Creating E:\\NEW\\np0\n----  Creating E:\\NEW\\np1\n"
      "----  Creating E:\\NEW\\np2\n----  Creating E:\\NEW\\np3\n",
      host_.platform().out());
  for (int f = 0; f < 4; ++f) {
    std::vector<Patch> want;
    for (const Move& m : c.moves) {
      if (m.new_file != f) continue;
      for (Patch p : SlotContent(m.old_pack, c.counts[m.old_pack])) {
        p.offset += m.new_slot * kSlot;
        want.push_back(p);
      }
    }
    ExpectFile("E:\\NEW\\np" + std::to_string(f), c.sizes[f], want);
  }
}

constexpr uint32_t k1 = kSlot;
constexpr uint32_t k2 = 2 * kSlot;

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertNpLayouts,
    ::testing::Values(
        // New packs 4..7 start empty: slot 1 of each file holds only a zero
        // offset map.
        LayoutCase{"Grow4To8Current2",
                   4,
                   8,
                   {3, 0, 1, 2, FF, FF, FF, FF},
                   {2, 0, 3, 1},
                   {k2, k2, k2, k2},
                   {{0, 0, 3}, {1, 0, 0}, {2, 0, 1}, {3, 0, 2}}},
        // Old np2 slot 1, np3 slot 1, np0 slot 0, np1 slot 0.
        LayoutCase{"Shrink8To4Current1",
                   8,
                   4,
                   {6, 7, 0, 1},
                   {1, 2, 3, 4, 5, 6, 0, 7},
                   {k1, k1, k1, k1},
                   {{0, 0, 6}, {1, 0, 7}, {2, 0, 0}, {3, 0, 1}}},
        // New np0 draws on old np3 and np1, new np1 on old np0 and np2.
        LayoutCase{"Same6Current2",
                   6,
                   6,
                   {3, 4, 5, 0, 1, 2},
                   {1, 2, 0, 3, 4, 5},
                   {k2, k2, k1, k1},
                   {{0, 0, 3}, {0, 1, 1}, {1, 0, 4}, {1, 1, 2}, {2, 0, 5}, {3, 0, 0}}},
        // Old np0 feeds two new files, from its two slots.
        LayoutCase{"Shrink5To4Current1",
                   5,
                   4,
                   {3, 4, 0, 1},
                   {2, 1, 0, 3, 4},
                   {k1, k1, k1, k1},
                   {{0, 0, 3}, {1, 0, 4}, {2, 0, 0}, {3, 0, 1}}},
        // Grow from an odd count: new np0 takes old packs 0 and 4 from both
        // slots of old np0; the other files get an empty second slot.
        LayoutCase{"Grow5To8Current4",
                   5,
                   8,
                   {0, 1, 2, 3, 4, FF, FF, FF},
                   {1, 0, 2, 1, 3},
                   {k2, k2, k2, k2},
                   {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {0, 1, 4}}}),
    testing::ByLabel());

TEST_F(PackFilesTest, HeadlinesMoveInChunksOf409UpToTheStoryCount) {
  SetMaps(4, 4, {0, 1, 2, 3});
  const std::vector<uint16_t> counts = {410, 0, 409, 8192};
  MakeOldPacks(counts);

  ConvertNp(run);

  for (int f = 0; f < 4; ++f)
    ExpectFile("E:\\NEW\\np" + std::to_string(f), kSlot, SlotContent(f, counts[f]));
  // Per pack one read of the offset map and 98 of the text area; the
  // headlines add 2, 0, 1 and 21 reads.
  EXPECT_EQ(4 * 99 + 2 + 0 + 1 + 21, host_.platform().count(FaultOp::kRead));
}

TEST_F(PackFilesTest, ShrinkingRenumbersAndClearsReferencesIntoDroppedPacks) {
  SetMaps(8, 4, {6, 7, 0, 1});
  MakeOldPacks({1, 1, 1, 1, 1, 1, 3, 1});
  // Old pack 6 (old np2, slot 1) becomes new pack 0 (new np0, slot 0).
  const std::vector<std::vector<std::array<uint16_t, 2>>> in = {
      {{3, 17}, {7, 17}, {0xFFFF, 0x1234}, {2, 5}, {4, 17}, {6, 9}},
      {{0, 1}, {1, 2}, {6, 3}, {5, 4}, {0, 1}, {5, 17}},
      {{7, 0}, {6, 8191}, {0xFFFF, 0xFFFF}, {1, 0}, {0xFFFF, 7}, {0xFFFF, 0}},
  };
  const std::vector<std::vector<std::array<uint16_t, 2>>> out = {
      {{3, 17}, {1, 17}, {0xFFFF, 0x1234}, {3, 5}, {0xFFFF, 0xFFFF}, {0, 9}},
      {{2, 1}, {3, 2}, {0, 3}, {3, 4}, {2, 1}, {0xFFFF, 0xFFFF}},
      {{1, 0}, {0, 8191}, {0xFFFF, 0xFFFF}, {3, 0}, {0xFFFF, 7}, {0xFFFF, 0}},
  };
  for (uint32_t s = 0; s < in.size(); ++s)
    Poke("D:\\OLD\\np2", kSlot + kHeadlines + s * kRec + 291, RefBytes(in[s]));

  ConvertNp(run);

  std::vector<Patch> want = SlotContent(6, 3);
  for (uint32_t s = 0; s < out.size(); ++s)
    want.push_back({kHeadlines + s * kRec + 291, RefBytes(out[s])});
  ExpectFile("E:\\NEW\\np0", kSlot, want);
}

TEST_F(PackFilesTest, GrowingOnlyRenumbersReferences) {
  // pid_map = 1 2 3 0: old pack 0 (old np0 slot 0) becomes new pack 1.
  SetMaps(4, 8, {3, 0, 1, 2, FF, FF, FF, FF});
  MakeOldPacks({1, 1, 1, 1});
  Poke("D:\\OLD\\np0", kHeadlines + 291,
       RefBytes({{0, 5}, {3, 9}, {0xFFFF, 1}, {2, 2}, {0, 5}, {3, 9}}));

  ConvertNp(run);

  std::vector<Patch> want = SlotContent(0, 1);
  want.push_back(
      {kHeadlines + 291, RefBytes({{1, 5}, {0, 9}, {0xFFFF, 1}, {3, 2}, {1, 5}, {0, 9}})});
  ExpectFile("E:\\NEW\\np1", 2 * kSlot, want);
}

struct NpErrorCase {
  const char* name;
  uint16_t old_count;
  uint16_t new_count;
  std::vector<uint8_t> pidnew;
  std::vector<uint16_t> counts;
  int allocations_before_fail;  // -1: none fails
  std::vector<Fault> faults;
  std::string line;
  std::string out;  // standard output before the end
};
void PrintTo(const NpErrorCase& c, std::ostream* os) { *os << c.name; }

class ConvertNpErrors : public PackFilesTest, public ::testing::WithParamInterface<NpErrorCase> {};

TEST_P(ConvertNpErrors, EndsWithItsLine) {
  const NpErrorCase& c = GetParam();
  SetMaps(c.old_count, c.new_count, c.pidnew);
  MakeOldPacks(c.counts);
  for (const Fault& f : c.faults) host_.platform().Arm(f);
  if (c.allocations_before_fail >= 0)
    host_.platform().FailNth(FaultOp::kMemory, c.allocations_before_fail);
  db_errno = -3;  // what earlier steps left

  EXPECT_EQ(c.line, FatalTextOf([&] { ConvertNp(run); }));
  EXPECT_EQ(c.out, host_.platform().out());
}

const std::vector<uint8_t> kGrow = {3, 0, 1, 2, FF, FF, FF, FF};
const std::vector<uint16_t> kGrowCounts = {3, 2, 1, 2};
const std::string kNp0 = "----  Creating E:\\NEW\\np0\n";
const std::string kNp01 = kNp0 + "----  Creating E:\\NEW\\np1\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertNpErrors,
    ::testing::Values(
        NpErrorCase{"MapoffNotAllocated",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    0,
                    {},
                    "  ERROR(-3): Cannot Allocate Mapoff in ConvertNp()!\n",
                    ""},
        NpErrorCase{"HdlbufNotAllocated",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    1,
                    {},
                    "  ERROR(-3): Cannot Allocate hdlbuf in ConvertNp()!\n",
                    ""},
        NpErrorCase{"OldFileWillNotOpen",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kOpen, "OLD\\np3"}},
                    "  ERROR(-8): Cannot Open np3!\n",
                    ""},
        // New np0 needs old np3 (new pack 0) and old np1 (new pack 4): both
        // are opened before the new file is made.
        NpErrorCase{"SecondOldFileWillNotOpen",
                    6,
                    6,
                    {3, 4, 5, 0, 1, 2},
                    {1, 1, 1, 1, 1, 1},
                    -1,
                    {{FaultOp::kOpen, "OLD\\np1"}},
                    "  ERROR(-8): Cannot Open np1!\n",
                    ""},
        NpErrorCase{"FirstFailingOldFileIsNamed",
                    6,
                    6,
                    {3, 4, 5, 0, 1, 2},
                    {1, 1, 1, 1, 1, 1},
                    -1,
                    {{FaultOp::kOpen, "OLD\\np1"}, {FaultOp::kOpen, "OLD\\np3"}},
                    "  ERROR(-8): Cannot Open np3!\n",
                    ""},
        NpErrorCase{"OldFileOfALaterNewFileWillNotOpen",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kOpen, "OLD\\np0"}},
                    "  ERROR(-8): Cannot Open np0!\n",
                    kNp0},
        NpErrorCase{"OffsetMapReadShort",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kRead, "OLD\\np3", 0, false, true}},
                    "  ERROR(-4): Failed at ConvertNp(0,0) <db_errno=-4>!\n",
                    kNp0},
        NpErrorCase{"OffsetMapWriteFails",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kWrite, "NEW\\np0"}},
                    "  ERROR(-5): Failed at ConvertNp(0,0) <db_errno=-5>!\n",
                    kNp0},
        NpErrorCase{"HeadlinesReadShort",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kRead, "OLD\\np3", 1, false, true}},
                    "  ERROR(-4): Failed at ConvertHdline(16386,16386) <db_errno=-4>!\n",
                    kNp0},
        NpErrorCase{"HeadlinesWriteShort",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kWrite, "NEW\\np0", 1, false, true}},
                    "  ERROR(-5): Failed at ConvertHdline(16386,16386) <db_errno=-5>!\n",
                    kNp0},
        // The second chunk starts 409 records on.
        NpErrorCase{"SecondHeadlineChunkReadShort",
                    4,
                    4,
                    {0, 1, 2, 3},
                    {410, 1, 1, 1},
                    -1,
                    {{FaultOp::kRead, "OLD\\np0", 2, false, true}},
                    "  ERROR(-4): Failed at ConvertHdline(145221,145221) <db_errno=-4>!\n",
                    kNp0},
        // The last of the 98 pieces of the text area.
        NpErrorCase{"TextReadFails",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kRead, "OLD\\np3", 2 + 97}},
                    "  ERROR(-4): Failed at ConvertNp(0,0) <db_errno=-4>!\n",
                    kNp0},
        NpErrorCase{"TextWriteShort",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kWrite, "NEW\\np0", 2, false, true}},
                    "  ERROR(-5): Failed at ConvertNp(0,0) <db_errno=-5>!\n",
                    kNp0},
        // After old pack 3's map, headlines and 98 text pieces: the empty
        // offset map of new pack 4.
        NpErrorCase{"EmptyOffsetMapWriteShort",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kWrite, "NEW\\np0", 100, false, true}},
                    "  ERROR(-5): Failed at ConvertNp(0,4) <db_errno=-5>!\n",
                    kNp0},
        NpErrorCase{"LaterFileFails",
                    4,
                    8,
                    kGrow,
                    kGrowCounts,
                    -1,
                    {{FaultOp::kRead, "OLD\\np0", 0, false, true}},
                    "  ERROR(-4): Failed at ConvertNp(1,1) <db_errno=-4>!\n",
                    kNp01}),
    testing::ByLabel());

TEST_F(PackFilesTest, OldPackFileShorterThanItsSlotFails) {
  SetMaps(4, 8, kGrow);
  MakeOldPacks(kGrowCounts);
  std::filesystem::resize_file(host_.HostPath("D:\\OLD\\np3"), kSlot - 1);
  db_errno = -3;
  EXPECT_EQ("  ERROR(-4): Failed at ConvertNp(0,0) <db_errno=-4>!\n",
            FatalTextOf([&] { ConvertNp(run); }));
}

TEST_F(PackFilesTest, StoryCountAbove8192IsRefusedBeforeAnythingIsWritten) {
  SetMaps(4, 8, kGrow);
  MakeOldPacks({3, 2, 1, 2});
  for (uint16_t count : {uint16_t{8193}, uint16_t{0xFFFF}}) {
    run.nphdr_tab[1][10] = static_cast<uint8_t>(count);
    run.nphdr_tab[1][11] = static_cast<uint8_t>(count >> 8);
    db_errno = -3;
    EXPECT_EQ("  ERROR(-3): Story count " + std::to_string(count) + " of pack 1 Out of Range!\n",
              FatalTextOf([&] { ConvertNp(run); }));
    EXPECT_EQ("", host_.platform().out());
    EXPECT_FALSE(host_.Exists("E:\\NEW\\np0"));
  }
}

TEST_F(PackFilesTest, DroppedPacksStoryCountsAreNotConsulted) {
  SetMaps(8, 4, {6, 7, 0, 1});
  const std::vector<uint16_t> counts = {1, 1, 0, 0, 0, 0, 1, 1};
  MakeOldPacks(counts);
  run.nphdr_tab[3] = AllocZeroed<uint8_t>(host_.platform(), NPHDR_SIZE);
  run.nphdr_tab[3][10] = 0x28;  // 9,000
  run.nphdr_tab[3][11] = 0x23;
  ConvertNp(run);
  ExpectFile("E:\\NEW\\np1", kSlot, SlotContent(7, 1));
}

struct BadRefCase {
  const char* name;
  uint32_t record;  // of old pack 0, which has 410 stories
  uint32_t ref;     // 0-based
  uint16_t pack;
  std::string line;
  int64_t new_np1_length;  // what was written of new np1 before the end
};
void PrintTo(const BadRefCase& c, std::ostream* os) { *os << c.name; }

class ConvertNpBadRefs : public PackFilesTest, public ::testing::WithParamInterface<BadRefCase> {};

TEST_P(ConvertNpBadRefs, RefusedBeforeTheirChunkIsWritten) {
  const BadRefCase& c = GetParam();
  SetMaps(4, 8, kGrow);  // old pack 0 becomes new pack 1 (new np1, slot 0)
  MakeOldPacks({410, 1, 1, 1});
  Poke("D:\\OLD\\np0", kHeadlines + c.record * kRec + 291 + 4 * c.ref, RefBytes({{c.pack, 3}}));

  EXPECT_EQ(c.line, FatalTextOf([&] { ConvertNp(run); }));
  EXPECT_EQ(c.new_np1_length, host_.FileSize("E:\\NEW\\np1"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertNpBadRefs,
    ::testing::Values(
        BadRefCase{
            "PackCountInReference1OfSecondChunk", 409, 0, 4,
            "  ERROR(0): Story reference to pack 4 Out of Range in headline 409 of pack 0!\n",
            16386 + 409 * 315},
        BadRefCase{
            "HighPackInReference6", 0, 5, 0xFFFE,
            "  ERROR(0): Story reference to pack 65534 Out of Range in headline 0 of pack 0!\n",
            16386},
        BadRefCase{
            "PackCountInReference5OfLastRecord", 409, 4, 4,
            "  ERROR(0): Story reference to pack 4 Out of Range in headline 409 of pack 0!\n",
            16386 + 409 * 315}),
    testing::ByLabel());

}  // namespace
}  // namespace bv
