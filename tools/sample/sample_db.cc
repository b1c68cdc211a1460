// The sample generator. Every file is made by one routine below from a
// resolved Plan; each routine draws from its own stream of the seed, so the
// content of one file never depends on another or on where files are put.
// Layouts and lengths: format/. Records written here:
//
//   pack header (4,404)   0 byte: 1 in use | 1 byte: 8 | 2 u32: 16,386 |
//                         6 u32: 2,596,866 | 10 u16: stories | 12: stamp |
//                         3,112 u16: 1 | 4,388: end stamp; other bytes a pattern
//   headline (315)        0..290 text "Pnnn Sssss ..." NUL-padded |
//                         291 + 4*i: StoryRef i, i = 0..5
//   count entry (10)      0 u16 count | 2 chunk mask (64 bits)
//   link header (70)      0 u16 records in use | 2 in-use bitmap (32) |
//                         34 u16 first in use | 36 u16 last in use |
//                         38 bitmap of in-use records with references (32)
//   link record (70)      0 byte 1 | 1 byte record number | 2 u16 lead story |
//                         4 u16 references in use | 6 u16 | 8 10 StoryRefs |
//                         48 16 bytes | 64 u16 previous, next, first record
//   story text            stamp | story s at 16 * Mapoff[s], NUL-padded to
//                         16 bytes | ... | end stamp in the last 16 bytes
#include "tools/sample/sample_db.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "bv/coding.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "format/count_file.h"
#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "procenv/dos_path.h"
#include "procenv/fatal.h"
#include "procenv/platform.h"
#include "tools/sample/rng.h"

namespace bv::sample {
namespace {

using Bytes = std::vector<uint8_t>;

// Tags of the generator's streams.
enum Tag : uint64_t {
  kTagStories = 1,
  kTagSlice,
  kTagHeader,
  kTagCounts,
  kTagLinks,
  kTagPack,
  kTagDict,
  kTagProfile,
  kTagStamp,
};

[[noreturn]] void Invalid(const std::string& what) {
  throw std::invalid_argument("sample database: " + what);
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '\\' && p.back() != '/') p += '\\';
  p += name;
  return p;
}

// The sample as resolved from its recipe: pack states, stories, header.
struct Plan {
  explicit Plan(const SampleRecipe& s) : recipe(s) {}
  const SampleRecipe& recipe;
  uint32_t q = 0, w = 0;  // packs, and the width of a pack bitmap
  RingHead ring;
  GlobalHeader header;
  std::vector<bool> in_use;
  std::vector<uint16_t> stories;
  std::vector<int> used_packs;  // packs in use, ascending
  std::vector<int> targets;     // packs in use with at least one story
};

// One new file of the sample: written piecewise at absolute offsets, holes
// left as they are, finished at exactly its length.
class OutFile {
 public:
  // allocate: the whole length is allocated on disk first.
  OutFile(std::string path, uint64_t length, bool allocate = false)
      : path_(std::move(path)), length_(length), stream_(OpenStream(path_, OpenMode::kCreate)) {
    if (!stream_) throw std::runtime_error("sample database: cannot create " + path_);
    if (allocate && stream_.file()->Allocate(length_) != 0)
      throw std::runtime_error("sample database: cannot allocate " + path_);
  }

  void Put(uint64_t off, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (off + bytes.size() > length_)
      throw std::logic_error("sample database: write past the end of " + path_);
    stream_.Seek(off);
    if (stream_.Write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
      throw std::runtime_error("sample database: cannot write " + path_);
    end_ = std::max(end_, off + bytes.size());
  }

  // Gives the file its length (a last zero byte when nothing reached it).
  void Finish() {
    if (end_ < length_) {
      const uint8_t zero = 0;
      Put(length_ - 1, {&zero, 1});
    }
    if (stream_.file()->Size() != static_cast<int64_t>(length_))
      throw std::runtime_error("sample database: wrong length of " + path_);
    stream_.Close();
  }

 private:
  std::string path_;
  uint64_t length_;
  Stream stream_;
  uint64_t end_ = 0;
};

void WriteWhole(const std::string& path, std::span<const uint8_t> bytes) {
  OutFile f(path, bytes.size());
  f.Put(0, bytes);
  f.Finish();
}

void SetBit(std::span<uint8_t> bits, uint32_t n) {
  bits[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
}
bool TestBit(std::span<const uint8_t> bits, uint32_t n) { return (bits[n / 8] >> (n % 8)) & 1u; }

void PutStamp(std::span<uint8_t> at, uint32_t seed, int file_id, Region region, int pack,
              bool end) {
  const auto s = SliceStamp(seed, {file_id, region, pack, end});
  std::copy(s.begin(), s.end(), at.begin());
}

// A reference to an existing story of a pack with stories, or (one in four,
// and always when no pack has stories) no reference: pack 0xFFFF with
// whatever story number was left in it.
StoryRef PickRef(const Plan& plan, Rng& rng) {
  if (plan.targets.empty() || rng.OneIn(4)) {
    return {StoryRef::kNone,
            rng.OneIn(2) ? uint16_t{0xFFFF} : static_cast<uint16_t>(rng.Below(65536))};
  }
  const int p = plan.targets[rng.Below(static_cast<uint32_t>(plan.targets.size()))];
  return {static_cast<uint16_t>(p), static_cast<uint16_t>(rng.Below(plan.stories[p]))};
}

// A nonempty random set of packs with stories as a pack bitmap; returns its
// count (0 with no bits when no pack has a story).
uint16_t PickPacks(const Plan& plan, Rng& rng, std::span<uint8_t> bits) {
  if (plan.targets.empty()) return 0;
  uint16_t n = 0;
  for (int p : plan.targets) {
    if (rng.OneIn(2)) {
      SetBit(bits, static_cast<uint32_t>(p));
      ++n;
    }
  }
  if (n == 0) {
    SetBit(bits, static_cast<uint32_t>(
                     plan.targets[rng.Below(static_cast<uint32_t>(plan.targets.size()))]));
    n = 1;
  }
  return n;
}

// Some words for headlines and story texts.
constexpr const char* kWords[] = {
    "markets", "rally",  "council", "votes",   "storm",  "warning", "port",   "strike",
    "budget",  "talks",  "record",  "harvest", "rates",  "steady",  "bridge", "opens",
    "court",   "ruling", "exports", "rise",    "league", "final",   "rail",   "delays",
};

void AppendWords(std::string& text, Rng& rng, size_t limit, bool upper) {
  while (true) {
    std::string w = kWords[rng.Below(std::size(kWords))];
    if (upper) std::transform(w.begin(), w.end(), w.begin(), [](char c) { return char(c - 32); });
    if (text.size() + w.size() + 1 > limit) break;
    text += w;
    text += ' ';
    if (rng.OneIn(5)) break;
  }
}

// --- Plan -------------------------------------------------------------

void CheckDir(const std::string& dir, size_t min_len, const char* what) {
  if (dir.size() < min_len || dir.size() > DIR_PATH_MAX)
    Invalid(std::string(what) + " \"" + dir + "\" must have " + std::to_string(min_len) +
            " to 66 characters");
  if (dir.back() == '\\' || dir.back() == '/')
    Invalid(std::string(what) + " \"" + dir + "\" must not end in a separator");
}

Plan Resolve(const SampleRecipe& recipe) {
  Plan plan(recipe);
  if (recipe.npacks < 1 || recipe.npacks > MAX_NPACKS) Invalid("npacks must be 1 to 128");
  plan.q = static_cast<uint32_t>(recipe.npacks);
  plan.w = PackBitmapWidth(plan.q);
  const int current = recipe.current < 0 ? recipe.npacks - 1 : recipe.current;
  if (current >= recipe.npacks) Invalid("current pack beyond npacks");
  const int oldest = recipe.oldest < 0 ? (current + 1) % recipe.npacks : recipe.oldest;
  if (oldest >= recipe.npacks) Invalid("oldest pack beyond npacks");
  plan.ring = {static_cast<uint16_t>(current), static_cast<uint16_t>(oldest)};

  if (recipe.data_dirs.empty() || recipe.data_dirs.size() > MAX_NPDIR)
    Invalid("1 to 8 data directories");
  for (size_t i = 0; i < recipe.data_dirs.size(); ++i)
    CheckDir(recipe.data_dirs[i], i == 0 ? 1 : 3, "data directory");
  CheckDir(recipe.server_dir, 1, "server directory");
  if (!recipe.ini_dir.empty()) CheckDir(recipe.ini_dir, 1, "settings directory");
  if (!recipe.file_dirs.empty()) {
    if (recipe.file_dirs.size() != NUM_DB_FILES) Invalid("file_dirs needs 29 entries");
    for (int d : recipe.file_dirs)
      if (d < 0 || d >= static_cast<int>(recipe.data_dirs.size()))
        Invalid("file_dirs names no directory");
  }

  // The ring runs forward from the oldest pack to the current one.
  plan.in_use.assign(plan.q, false);
  for (int p = oldest;; p = (p + 1) % recipe.npacks) {
    plan.in_use[p] = true;
    if (p == current) break;
  }
  for (int p : recipe.empty_packs) {
    if (p < 0 || p >= recipe.npacks) Invalid("empty pack beyond npacks");
    plan.in_use[p] = false;
  }

  if (!recipe.story_counts.empty() && recipe.story_counts.size() != plan.q)
    Invalid("story_counts needs npacks entries");
  if (recipe.stories_per_pack > static_cast<int>(MAX_STORIES))
    Invalid("at most 8,192 stories a pack");
  Rng rng(recipe.seed, {kTagStories});
  plan.stories.assign(plan.q, 0);
  for (uint32_t p = 0; p < plan.q; ++p) {
    const uint32_t drawn = rng.Between(1, 48);
    if (!plan.in_use[p]) continue;
    int n = recipe.stories_per_pack >= 0 ? recipe.stories_per_pack
            : recipe.full_content        ? static_cast<int>(MAX_STORIES)
            : recipe.as_served           ? static_cast<int>(MAX_STORIES / 16 + drawn * 32)
                                         : static_cast<int>(drawn);
    if (!recipe.story_counts.empty()) n = recipe.story_counts[p];
    if (n < 0 || n > static_cast<int>(MAX_STORIES)) Invalid("a story count must be 0 to 8,192");
    plan.stories[p] = static_cast<uint16_t>(n);
    plan.used_packs.push_back(static_cast<int>(p));
    if (n > 0) plan.targets.push_back(static_cast<int>(p));
  }

  plan.header = recipe.header;
  if (plan.header.nsyms > plan.header.maxsyms) Invalid("nsyms beyond maxsyms");
  if (plan.header.ngword > plan.header.maxgword) Invalid("ngword beyond maxgword");
  return plan;
}

// --- Copied file sets ----------------------------------------------------

void WriteSlice(OutFile& f, const Plan& plan, int file_id, Region region, int pack, uint64_t off,
                uint32_t size, Bytes& buf) {
  const uint32_t seed = plan.recipe.seed;
  if (plan.recipe.full_content || plan.recipe.as_served) {
    buf.resize(size);
    Rng(seed, {kTagSlice, uint64_t(file_id), uint64_t(region), uint64_t(pack)}).Fill(buf);
    PutStamp(buf, seed, file_id, region, pack, false);
    PutStamp(std::span(buf).subspan(size - STAMP_SIZE), seed, file_id, region, pack, true);
    f.Put(off, buf);
  } else {
    f.Put(off, SliceStamp(seed, {file_id, region, pack, false}));
    f.Put(off + size - STAMP_SIZE, SliceStamp(seed, {file_id, region, pack, true}));
  }
}

void WriteCopiedSets(const Plan& plan, const SampleDb& db) {
  Bytes buf;
  for (const FileSet& set : COPIED_FILE_SETS) {
    for (int k = 0; k < set.n; ++k) {
      const int id = set.first_id + k;
      OutFile f(db.Path(id), db.file_length[id], plan.recipe.allocated);
      for (int p : plan.used_packs) {
        if (p % set.n != k) continue;
        WriteSlice(f, plan, id, Region::kSlice, p, uint64_t(p / set.n) * set.size, set.size, buf);
        if (set.extra != 0) {
          WriteSlice(f, plan, id, Region::kSecondSlice, p,
                     uint64_t(plan.q) * set.size + uint64_t(p) * set.extra, set.extra, buf);
        }
      }
      f.Finish();
    }
  }
}

// --- header.np, curperm.np, prfinfo.dat -------------------------------------

void WritePackHeaders(const Plan& plan, const SampleDb& db) {
  Bytes file(db.file_length[FID_HEADER]);
  for (uint32_t p = 0; p < plan.q; ++p) {
    std::span<uint8_t> h = std::span(file).subspan(p * NPHDR_SIZE, NPHDR_SIZE);
    if (plan.in_use[p]) {
      Rng(plan.recipe.seed, {kTagHeader, p}).Fill(h);
      h[0] = 1;
      StoreU16(h, PackHeader::kStoryCountAt, plan.stories[p]);
      PutStamp(h.subspan(12), plan.recipe.seed, FID_HEADER, Region::kPackHeader, int(p), false);
      PutStamp(h.subspan(NPHDR_SIZE - STAMP_SIZE), plan.recipe.seed, FID_HEADER,
               Region::kPackHeader, int(p), true);
    }
    h[PackHeader::kVersionAt] = PACK_FORMAT_VERSION;
    StoreU32(h, PackHeader::kHeadlineOffsetAt, SLOT_HDLINE_AT);
    StoreU32(h, PackHeader::kTextOffsetAt, SLOT_TEXT_AT);
    StoreU16(h, PackHeader::kTextSegmentsAt, 1);
  }
  WriteWhole(db.Path(FID_HEADER), file);
}

// Table entries tell their table and index: u32 t * 2^24 + 16 i + (seed mod
// 16), u16 t * 2^12 + (i mod 2^12), bytes i + 16 t + seed; table 4 (one
// entry per gword slot) a slot number below G for slots in use, else 0xFFFF.
void WriteCurperm(const Plan& plan, const SampleDb& db) {
  const uint32_t g = plan.header.maxgword;
  const uint32_t seed = plan.recipe.seed;
  Bytes file(db.file_length[FID_CURPERM]);
  plan.ring.Encode(file);
  const CurpermLayout layout = CurpermLayoutFor(static_cast<uint16_t>(g));
  for (int t = 1; t <= CURPERM_TABLES; ++t) {
    const CurpermTable& d = layout.table[static_cast<size_t>(t - 1)];
    std::span<uint8_t> tab = std::span(file).subspan(d.offset, d.bytes());
    for (uint32_t i = 0; i < d.items; ++i) {
      if (t - 1 == CURPERM_GWORD_TABLE) {
        const uint16_t v =
            i < plan.header.ngword ? static_cast<uint16_t>((i * 7919u + seed) % g) : 0xFFFF;
        StoreU16(tab, 2 * i, v);
      } else if (d.item_size == 4) {
        StoreU32(tab, 4 * i, (uint32_t(t) << 24) + 16 * i + (seed & 15));
      } else if (d.item_size == 2) {
        StoreU16(tab, 2 * i, static_cast<uint16_t>((t << 12) | (i & 0xFFF)));
      } else {
        tab[i] = static_cast<uint8_t>(i + 16 * uint32_t(t) + seed);
      }
    }
  }
  WriteWhole(db.Path(FID_CURPERM), file);
}

void WriteProfileInfo(const Plan& plan, const SampleDb& db) {
  Bytes file(PRFINFO_SIZE);
  Rng(plan.recipe.seed, {kTagProfile}).Fill(file);
  PutStamp(file, plan.recipe.seed, FID_PRFINFO, Region::kProfileInfo, 0, false);
  WriteWhole(db.Path(FID_PRFINFO), file);
}

// --- Count bitmaps ---------------------------------------------------------

// An entry describes the stories s0 .. s0 + c - 1 of its pack: count c, and
// chunk k of the story bitmap (stories 128 k .. 128 k + 127) marked in use.
void WriteCountBitmaps(const Plan& plan, const SampleDb& db) {
  for (int id : {FID_SRCBMS, FID_PRFBMS, FID_FLDBMS}) {
    Bytes file(db.file_length[id]);
    Rng rng(plan.recipe.seed, {kTagCounts, uint64_t(id)});
    const uint32_t records = KntbmFileOf(id)->records;
    for (uint32_t r = 0; r < records; ++r) {
      for (int p : plan.targets) {
        if (!plan.recipe.full_content && !rng.OneIn(3)) continue;
        const uint32_t n = plan.stories[p];
        const uint32_t c = rng.Between(1, n);
        const uint32_t s0 = rng.Below(n - c + 1);
        std::span<uint8_t> e = std::span(file).subspan(
            (uint64_t(r) * plan.q + uint32_t(p)) * CountEntry::kSize, CountEntry::kSize);
        StoreU16(e, 0, static_cast<uint16_t>(c));
        for (uint32_t k = s0 / 128; k <= (s0 + c - 1) / 128; ++k) SetBit(e.subspan(2), k);
      }
    }
    WriteWhole(db.Path(id), file);
  }
}

// --- linkhdr.np --------------------------------------------------------------

// The link areas are written as a user of format/: its records and their
// codec, at its offsets. Fields it carries unchanged without naming them
// hold what the sample gives them: in the header's rest, the first and
// the last record in use and the bitmap of records with references; in a
// record's head, a mark, the record's number and a lead story.
constexpr size_t LINK_REST_FIRST = 0;
constexpr size_t LINK_REST_LAST = 2;
constexpr size_t LINK_REST_WITH_REFS = 4;
constexpr size_t LINK_HEAD_MARK = 0;
constexpr size_t LINK_HEAD_NUMBER = 1;
constexpr size_t LINK_HEAD_LEAD = 2;

void WriteLinkHeaders(const Plan& plan, const SampleDb& db) {
  OutFile f(db.Path(FID_LINKHDR), db.file_length[FID_LINKHDR], plan.recipe.allocated);
  Bytes area(LINK_AREA_SIZE);
  for (int p : plan.used_packs) {
    std::fill(area.begin(), area.end(), 0);
    Rng rng(plan.recipe.seed, {kTagLinks, uint64_t(p)});
    const uint32_t n = plan.stories[p];
    const bool full = plan.recipe.full_content;
    // Records in use, and a few stale ones whose in-use bit is clear.
    std::vector<uint32_t> order(NUM_LINK_RECORDS);
    for (uint32_t i = 0; i < NUM_LINK_RECORDS; ++i) order[i] = i;
    for (uint32_t i = 0; i + 1 < NUM_LINK_RECORDS; ++i)
      std::swap(order[i], order[i + rng.Below(NUM_LINK_RECORDS - i)]);
    const uint32_t used = n == 0 ? 0 : full ? NUM_LINK_RECORDS : rng.Between(1, 12);
    const uint32_t stale = full || n == 0 ? 0 : rng.Below(3);
    std::vector<uint32_t> in_use(order.begin(), order.begin() + used);
    std::sort(in_use.begin(), in_use.end());

    LinkHeader head;
    head.nrecords = static_cast<uint16_t>(used);
    StoreU16(head.rest, LINK_REST_FIRST, used ? static_cast<uint16_t>(in_use.front()) : NO_LINK);
    StoreU16(head.rest, LINK_REST_LAST, used ? static_cast<uint16_t>(in_use.back()) : NO_LINK);
    auto fill_record = [&](uint32_t s, bool live, size_t chain_pos) {
      LinkStory rec;
      rec.head[LINK_HEAD_MARK] = 1;
      rec.head[LINK_HEAD_NUMBER] = static_cast<uint8_t>(s);
      StoreU16(rec.head, LINK_HEAD_LEAD, static_cast<uint16_t>(n ? rng.Below(n) : 0));
      rec.nrefs = static_cast<uint16_t>(rng.OneIn(16) ? 0 : rng.Between(1, LinkStory::kMaxRefs));
      StoreU16(rec.pad, 0, static_cast<uint16_t>(rng.Next()));
      // References past the count are left-overs of earlier use.
      for (StoryRef& ref : rec.refs) ref = PickRef(plan, rng);
      rng.Fill(rec.tail);
      if (live) {
        rec.chain = {chain_pos > 0 ? static_cast<uint16_t>(in_use[chain_pos - 1]) : NO_LINK,
                     chain_pos + 1 < in_use.size() ? static_cast<uint16_t>(in_use[chain_pos + 1])
                                                   : NO_LINK,
                     static_cast<uint16_t>(in_use.front())};
        SetBit(head.in_use, s);
        if (rec.nrefs > 0) SetBit(std::span(head.rest).subspan(LINK_REST_WITH_REFS), s);
      } else {
        rec.chain = {NO_LINK, NO_LINK, NO_LINK};
      }
      rec.Encode(std::span(area).subspan(LINK_RECORDS_AT + s * LinkStory::kSize, LinkStory::kSize));
      std::span<uint8_t> bmp =
          std::span(area).subspan(LINK_BITMAPS_AT + s * LINK_BITMAP_SIZE, LINK_BITMAP_SIZE);
      if (full) {
        rng.Fill(bmp.subspan(0, (n + 7) / 8));
        if (n % 8) bmp[n / 8] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
      } else {
        for (uint32_t k = rng.Between(1, 4); k > 0; --k) SetBit(bmp, rng.Below(n));
      }
    };
    for (size_t i = 0; i < in_use.size(); ++i) fill_record(in_use[i], true, i);
    for (uint32_t i = 0; i < stale; ++i) fill_record(order[used + i], false, 0);
    head.Encode(std::span(area).subspan(LINK_HEADER_AT, LinkHeader::kSize));

    const uint64_t base = uint64_t(p) * LINK_AREA_SIZE;
    if (full) {
      f.Put(base, area);
    } else {
      f.Put(base, std::span(area).subspan(0, LINK_BITMAPS_AT));
      for (uint32_t s = 0; s < NUM_LINK_RECORDS; ++s) {
        std::span<const uint8_t> bmp =
            std::span(area).subspan(LINK_BITMAPS_AT + s * LINK_BITMAP_SIZE, LINK_BITMAP_SIZE);
        if (std::any_of(bmp.begin(), bmp.end(), [](uint8_t b) { return b != 0; }))
          f.Put(base + LINK_BITMAPS_AT + s * LINK_BITMAP_SIZE, bmp);
      }
    }
  }
  f.Finish();
}

// --- Pack files ----------------------------------------------------------------

void BuildPackSlot(const Plan& plan, int p, Bytes& slot, uint32_t* text_used) {
  const uint32_t seed = plan.recipe.seed;
  const bool full = plan.recipe.full_content;
  const int file_id = FID_NP0 + p % 4;
  const uint32_t n = plan.stories[p];
  Rng rng(seed, {kTagPack, uint64_t(p)});
  std::span<uint8_t> text = std::span(slot).subspan(SLOT_TEXT_AT, TEXT_AREA_SIZE);
  if (full) {
    std::fill(slot.begin(), slot.begin() + SLOT_TEXT_AT, 0);
    Rng(seed, {kTagPack, uint64_t(p), 1}).Fill(text);
  } else if (plan.recipe.as_served) {
    std::fill(slot.begin(), slot.begin() + MAPOFF_SIZE, 0);
    std::fill_n(slot.begin() + SLOT_HDLINE_AT, size_t(n) * Headline::kSize, 0);
    Rng(seed, {kTagPack, uint64_t(p), 1}).Fill(text);
  } else {
    // Only these parts are written: the offset map, n headlines, the texts
    // (at most six 16-byte units a story, after the stamp) and the end stamp.
    std::fill(slot.begin(), slot.begin() + MAPOFF_SIZE, 0);
    std::fill_n(slot.begin() + SLOT_HDLINE_AT, size_t(n) * Headline::kSize, 0);
    std::fill_n(text.begin(), 16 * (1 + 6 * size_t(n)), 0);
  }

  uint32_t unit = 1;  // the stamp fills unit 0
  for (uint32_t s = 0; s < n; ++s) {
    std::span<uint8_t> rec =
        std::span(slot).subspan(SLOT_HDLINE_AT + s * Headline::kSize, Headline::kSize);
    std::string line = StrPrintf("P%03d S%04u ", p, s);
    AppendWords(line, rng, 120, true);
    std::copy(line.begin(), line.end(), rec.begin());
    for (uint32_t i = 0; i < Headline::kNumRefs; ++i)
      PickRef(plan, rng).Encode(rec, Headline::kDataSize + 4 * i);

    std::string story = StrPrintf("Story %u of pack %d. ", s, p);
    AppendWords(story, rng, 94, false);
    story += "\r\n";
    StoreU16(slot, 2 * s, static_cast<uint16_t>(unit));
    std::span<uint8_t> at = text.subspan(16 * unit, (story.size() + 15) / 16 * 16);
    std::fill(at.begin(), at.end(), 0);
    std::copy(story.begin(), story.end(), at.begin());
    unit += static_cast<uint32_t>(at.size() / 16);
  }
  StoreU16(slot, 2 * n, static_cast<uint16_t>(unit));
  PutStamp(text, seed, file_id, Region::kStoryText, p, false);
  PutStamp(text.subspan(TEXT_AREA_SIZE - STAMP_SIZE), seed, file_id, Region::kStoryText, p, true);
  *text_used = 16 * unit;
}

void WritePackFiles(const Plan& plan, const SampleDb& db) {
  Bytes slot(PACK_SLOT_SIZE);
  for (int f = 0; f < 4; ++f) {
    OutFile out(db.Path(FID_NP0 + f), db.file_length[FID_NP0 + f], plan.recipe.allocated);
    for (int p : plan.used_packs) {
      if (p % 4 != f) continue;
      uint32_t text_used = 0;
      BuildPackSlot(plan, p, slot, &text_used);
      const uint64_t base = uint64_t(p / 4) * PACK_SLOT_SIZE;
      if (plan.recipe.full_content) {
        out.Put(base, slot);
        continue;
      }
      const uint32_t n = plan.stories[p];
      out.Put(base, std::span(slot).subspan(0, MAPOFF_SIZE));
      out.Put(base + SLOT_HDLINE_AT,
              std::span(slot).subspan(SLOT_HDLINE_AT, n * Headline::kSize));
      out.Put(base + SLOT_TEXT_AT,
              std::span(slot).subspan(SLOT_TEXT_AT,
                                      plan.recipe.as_served ? TEXT_AREA_SIZE : text_used));
      out.Put(base + PACK_SLOT_SIZE - STAMP_SIZE,
              std::span(slot).subspan(PACK_SLOT_SIZE - STAMP_SIZE));
    }
    out.Finish();
  }
}

// --- Global dictionary -----------------------------------------------------------

// Binary search tree over slots by a strict order; returns the root, the
// slots inserted in a shuffled order so that any slot may be the root.
template <typename Less>
uint16_t BuildTree(uint32_t count, Rng& rng, Less less, std::span<uint8_t> links) {
  if (count == 0) return NO_LINK;
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  for (uint32_t i = 0; i + 1 < count; ++i) std::swap(order[i], order[i + rng.Below(count - i)]);
  const uint32_t root = order[0];
  for (uint32_t i = 1; i < count; ++i) {
    const uint32_t slot = order[i];
    uint32_t at = root;
    for (;;) {
      const size_t link = 4 * size_t(at) + (less(slot, at) ? 0 : 2);
      const uint16_t next = LoadU16(links, link);
      if (next == NO_LINK) {
        StoreU16(links, link, static_cast<uint16_t>(slot));
        break;
      }
      at = next;
    }
  }
  return static_cast<uint16_t>(root);
}

// Marks entries of a table (count u16 and pack bitmap) for chosen ids.
void FillEntries(const Plan& plan, Rng& rng, std::span<uint8_t> cnt, std::span<uint8_t> bits,
                 const std::vector<uint32_t>& ids) {
  const uint32_t w = plan.w;
  for (uint32_t id : ids)
    StoreU16(cnt, 2 * id, PickPacks(plan, rng, bits.subspan(size_t(id) * w, w)));
}

std::vector<uint32_t> DistinctIds(Rng& rng, uint32_t wanted, uint32_t range) {
  std::set<uint32_t> ids;
  wanted = std::min(wanted, range);
  while (ids.size() < wanted) ids.insert(rng.Below(range));
  return {ids.begin(), ids.end()};
}

Bytes BuildDictionary(Plan& plan) {
  GlobalHeader& h = plan.header;
  const GdictLayout l = GdictFileLayout(h, plan.w);
  const uint32_t w = plan.w;
  Bytes file(l.size);
  std::span<uint8_t> all(file);
  Rng rng(plan.recipe.seed, {kTagDict});

  // Symbols: slots 0 .. nsyms - 1, unique keys, a tree by key.
  std::span<uint8_t> symlink = all.subspan(l.symlink, 4ull * h.maxsyms);
  std::fill(symlink.begin(), symlink.end(), 0xFF);
  std::set<uint32_t> seen;
  std::vector<uint32_t> keys;
  while (keys.size() < h.nsyms) {
    const uint32_t k = static_cast<uint32_t>(rng.Next());
    if (seen.insert(k).second) keys.push_back(k);
  }
  for (uint32_t i = 0; i < h.nsyms; ++i) {
    StoreU32(all, l.symkey + 4ull * i, keys[i]);
    StoreU16(all, l.symcnt + 2ull * i,
             PickPacks(plan, rng, all.subspan(l.symbits + uint64_t(i) * w, w)));
  }
  h.sroot = BuildTree(
      h.nsyms, rng, [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; }, symlink);
  if (h.nsyms == 0) std::fill(symlink.begin(), symlink.end(), 0);  // the region goes unwritten

  // Subjects and core words: some ids in use.
  const bool full = plan.recipe.full_content || plan.recipe.as_served;
  FillEntries(plan, rng, all.subspan(l.subjcnt, 2ull * NSUBJ),
              all.subspan(l.subjbits, uint64_t(w) * NSUBJ),
              DistinctIds(rng, full ? 4096 : 48, NSUBJ));
  FillEntries(plan, rng, all.subspan(l.corecnt, 2ull * NCORE),
              all.subspan(l.corebits, uint64_t(w) * NCORE),
              DistinctIds(rng, full ? 1024 : 40, NCORE));

  // Gwords: slots 0 .. ngword - 1, unique texts packed into the sections in
  // slot order, a tree by length, then bytes.
  std::span<uint8_t> gwlink = all.subspan(l.gwlink, 4ull * h.maxgword);
  std::fill(gwlink.begin(), gwlink.end(), 0xFF);
  std::set<std::string> texts_seen;
  std::vector<std::string> texts;
  while (texts.size() < h.ngword) {
    std::string t(rng.Between(3, 12), ' ');
    for (char& c : t) c = static_cast<char>('a' + rng.Below(26));
    if (texts_seen.insert(t).second) texts.push_back(std::move(t));
  }
  uint32_t sect = 0, fill = 0;
  for (uint32_t i = 0; i < h.ngword; ++i) {
    const std::string& t = texts[i];
    if (fill + t.size() > h.gsectsize) {
      ++sect;
      fill = 0;
    }
    if (sect >= uint32_t{NGWSECT} || t.size() > h.gsectsize)
      Invalid("the gword texts do not fit the sections");
    std::copy(t.begin(), t.end(), all.begin() + static_cast<ptrdiff_t>(l.gwsect[sect] + fill));
    std::span<uint8_t> ref = all.subspan(l.gwtext + 4ull * i, 4);
    ref[0] = static_cast<uint8_t>(t.size());
    ref[1] = static_cast<uint8_t>(sect);
    StoreU16(ref, 2, static_cast<uint16_t>(fill));
    fill += static_cast<uint32_t>(t.size());
    StoreU16(all, l.gwcnt + 2ull * i,
             PickPacks(plan, rng, all.subspan(l.gwbits + uint64_t(i) * w, w)));
  }
  h.ngsect = h.ngword == 0 ? 0 : static_cast<uint8_t>(sect + 1);
  h.ngwbyte = h.ngword == 0 ? 0 : static_cast<uint16_t>(fill);
  h.groot = BuildTree(
      h.ngword, rng,
      [&](uint32_t a, uint32_t b) {
        const std::string& x = texts[a];
        const std::string& y = texts[b];
        if (x.size() != y.size()) return x.size() < y.size();
        return std::memcmp(x.data(), y.data(), x.size()) < 0;
      },
      gwlink);
  h.Encode(all);
  return file;
}

// The same dictionary before the pack p was taken in: p's bit cleared in
// every bitmap, and every count that had it one less.
Bytes WithoutPack(const Plan& plan, Bytes file, uint32_t p) {
  const GlobalHeader& h = plan.header;
  const GdictLayout l = GdictFileLayout(h, plan.w);
  std::span<uint8_t> all(file);
  auto strip = [&](uint64_t cnt, uint64_t bits, uint32_t entries) {
    for (uint32_t i = 0; i < entries; ++i) {
      std::span<uint8_t> b = all.subspan(bits + uint64_t(i) * plan.w, plan.w);
      if (!TestBit(b, p)) continue;
      b[p / 8] &= static_cast<uint8_t>(~(1u << (p % 8)));
      StoreU16(all, cnt + 2ull * i, static_cast<uint16_t>(LoadU16(all, cnt + 2ull * i) - 1));
    }
  };
  strip(l.symcnt, l.symbits, h.nsyms);
  strip(l.subjcnt, l.subjbits, NSUBJ);
  strip(l.gwcnt, l.gwbits, h.ngword);
  strip(l.corecnt, l.corebits, NCORE);
  return file;
}

void WriteDictionaries(Plan& plan, const SampleDb& db) {
  const Bytes current = BuildDictionary(plan);
  const int cur = FID_GLOB0 + plan.ring.current % 2;
  WriteWhole(db.Path(cur), current);
  WriteWhole(db.Path(cur == FID_GLOB0 ? FID_GLOB1 : FID_GLOB0),
             WithoutPack(plan, current, plan.ring.current));
}

// --- Settings and directories ------------------------------------------------------

void MakeDir(const std::string& dos) {
  if (int rc = Host().MakeDirectory(dos); rc != 0)
    throw std::runtime_error("sample database: cannot make directory " + dos + " (" +
                             std::strerror(rc) + ")");
}

void WriteText(const std::string& path, const std::string& text) {
  WriteWhole(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::array<uint8_t, STAMP_SIZE> SliceStamp(uint32_t seed, const Stamp& s) {
  std::array<uint8_t, STAMP_SIZE> b{};
  b[0] = 'B';
  b[1] = 'V';
  b[2] = static_cast<uint8_t>(s.file_id);
  b[3] = static_cast<uint8_t>(s.region);
  StoreU16(b, 4, static_cast<uint16_t>(s.pack));
  b[6] = s.end ? 1 : 0;
  const uint64_t check =
      MixAll(seed, {kTagStamp, uint64_t(s.file_id), uint64_t(s.region), uint64_t(s.pack), b[6]});
  StoreU32(b, 8, static_cast<uint32_t>(check));
  StoreU32(b, 12, static_cast<uint32_t>(check >> 32));
  return b;
}

SampleDb MakeSampleDb(const SampleRecipe& recipe) {
  Plan plan = Resolve(recipe);

  SampleDb db;
  db.seed = recipe.seed;
  db.npacks = recipe.npacks;
  db.ring = plan.ring;
  db.data_dirs = recipe.data_dirs;
  db.server_dir = recipe.server_dir;
  db.in_use = plan.in_use;
  db.story_count = plan.stories;
  const int ndirs = static_cast<int>(recipe.data_dirs.size());
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    db.file_dir[id] = recipe.file_dirs.empty() ? id % ndirs : recipe.file_dirs[id];
    db.file_path[id] = Join(recipe.data_dirs[db.file_dir[id]], DbFileName(id));
    db.file_length[id] = DbFileLength(id, plan.q, plan.header);
  }

  for (const std::string& d : recipe.data_dirs) MakeDir(d);
  MakeDir(recipe.server_dir);

  // The settings name the primary directory; data.dir lists the others.
  if (!recipe.ini_dir.empty()) {
    MakeDir(recipe.ini_dir);
    db.ini_path = Join(recipe.ini_dir, "BRISVANE.INI");
    WriteText(db.ini_path, "[DB]\r\nNPDIR=" + recipe.data_dirs[0] + "\r\n");
  }
  if (ndirs > 1) {
    std::string list;
    for (int i = 1; i < ndirs; ++i) list += recipe.data_dirs[i] + "\r\n";
    db.data_dir_list = Join(recipe.data_dirs[0], "data.dir");
    WriteText(db.data_dir_list, list);
  }
  std::array<uint8_t, DbConfig::kSize> config{};
  DbConfig{DbConfig::kVersion, static_cast<uint16_t>(recipe.npacks)}.Encode(config);
  db.config_path = Join(recipe.server_dir, "config.np");
  WriteWhole(db.config_path, config);

  WriteDictionaries(plan, db);  // completes plan.header (roots, text fill)
  db.header = plan.header;
  WriteCurperm(plan, db);
  WritePackHeaders(plan, db);
  WriteCountBitmaps(plan, db);
  WriteProfileInfo(plan, db);
  WriteLinkHeaders(plan, db);
  WritePackFiles(plan, db);
  WriteCopiedSets(plan, db);
  return db;
}

SampleWorld MakeSampleWorld(const std::string& root, const SampleRecipe& recipe,
                            std::string_view extra_drives) {
  std::set<char> letters;
  auto note = [&](std::string_view dos) {
    if (char c = DriveLetterOf(dos)) letters.insert(c);
  };
  for (const std::string& d : recipe.data_dirs) note(d);
  note(recipe.server_dir);
  note(recipe.ini_dir);
  for (char c : extra_drives) note(std::string{c, ':'});

  SampleWorld world;
  world.root = root;
  // The drive folders lie outside every drive: relative paths of a host
  // platform rooted at the world's folder.
  HostOptions options;
  options.base_dir = root;
  std::unique_ptr<Platform> host = MakeHostPlatform(options);
  for (char c : letters) {
    const std::string name(1, static_cast<char>(c - 'A' + 'a'));
    if (int rc = host->MakeDirectory(name); rc != 0)
      throw std::runtime_error("sample world: cannot make " + root + "/" + name + " (" +
                               std::strerror(rc) + ")");
    world.drives[c] = root + "/" + name;
    world.env[std::string("BRISVANE_DRIVE_") + c] = world.drives[c];
  }
  if (!recipe.ini_dir.empty()) {
    world.env["BRISVANE"] = recipe.ini_dir;
  } else {
    world.env["NPDIR"] = recipe.data_dirs.empty() ? std::string() : recipe.data_dirs[0];
  }
  return world;
}

}  // namespace bv::sample
