// The pieces every file of the sample generator is made with, and the
// resolution of a recipe into a Plan.
#include "tools/sample/sample_parts.h"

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
#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"
#include "procenv/platform/platform.h"
#include "tools/sample/rng.h"

namespace bv::sample::internal {
namespace {

// Some words for headlines and story texts.
constexpr const char* kWords[] = {
    "markets", "rally",  "council", "votes",   "storm",  "warning", "port",   "strike",
    "budget",  "talks",  "record",  "harvest", "rates",  "steady",  "bridge", "opens",
    "court",   "ruling", "exports", "rise",    "league", "final",   "rail",   "delays",
};

// Both length bounds are inclusive. The callers pass a min_len of at least 1, which the back()
// test relies on, since an empty string has no last character.
void CheckDir(const std::string& dir, size_t min_len, const char* what) {
  if (dir.size() < min_len || dir.size() > DIR_PATH_MAX)
    Invalid(std::string(what) + " \"" + dir + "\" must have " + std::to_string(min_len) +
            " to 66 characters");
  if (dir.back() == '\\' || dir.back() == '/')
    Invalid(std::string(what) + " \"" + dir + "\" must not end in a separator");
}

}  // namespace

[[noreturn]] void Invalid(const std::string& what) {
  throw std::invalid_argument("sample database: " + what);
}

// An empty dir gives the bare name, and a separator already at the end, of either kind, is not
// doubled.
std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '\\' && p.back() != '/') p += '\\';
  p += name;
  return p;
}

// The length is that of the bytes themselves, so Finish has nothing to pad and only checks the
// size; empty input makes an empty file.
void WriteWhole(Platform& platform, const std::string& path, std::span<const uint8_t> bytes) {
  OutFile f(platform, path, bytes.size());
  f.Put(0, bytes);
  f.Finish();
}

// Bits count from the lowest of each byte: n = 10 sets bit 2 of byte 1, the value 4. The caller
// must keep n / 8 inside the span.
void SetBit(std::span<uint8_t> bits, uint32_t n) {
  bits[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
}
bool TestBit(std::span<const uint8_t> bits, uint32_t n) { return (bits[n / 8] >> (n % 8)) & 1u; }

// The stamp depends only on the seed and the place it marks, so it can be computed again from the
// same arguments. The copy is unchecked: at must have room for a whole stamp.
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
  // Packs in targets have at least one story, so the range for the story number is never zero.
  const int p = plan.targets[rng.Below(static_cast<uint32_t>(plan.targets.size()))];
  return {static_cast<uint16_t>(p), static_cast<uint16_t>(rng.Below(plan.stories[p]))};
}

// A nonempty random set of packs with stories as a pack bitmap; returns its
// count (0 with no bits when no pack has a story).
uint16_t PickPacks(const Plan& plan, Rng& rng, std::span<uint8_t> bits) {
  // Bits are only set here, never cleared, so the caller must pass a zeroed bitmap for the count
  // to match it.
  if (plan.targets.empty()) return 0;
  uint16_t n = 0;
  for (int p : plan.targets) {
    if (rng.OneIn(2)) {
      SetBit(bits, static_cast<uint32_t>(p));
      ++n;
    }
  }
  // Each pack is left out half the time, so with three targets about one pass in eight picks none;
  // one pack is then drawn to keep the set nonempty.
  if (n == 0) {
    SetBit(bits, static_cast<uint32_t>(
                     plan.targets[rng.Below(static_cast<uint32_t>(plan.targets.size()))]));
    n = 1;
  }
  return n;
}

// Adds random words, each with a space after it, until one does not fit or a one-in-five draw ends
// the text. Text already at the limit is left as it is.
void AppendWords(std::string& text, Rng& rng, size_t limit, bool upper) {
  while (true) {
    std::string w = kWords[rng.Below(std::size(kWords))];
    // Subtracting 32 makes capitals of ASCII small letters only, so kWords must hold nothing else.
    if (upper) std::transform(w.begin(), w.end(), w.begin(), [](char c) { return char(c - 32); });
    // The space counts too: at 88 characters and a limit of 94, "storm" still fits and "bridge"
    // ends the loop.
    if (text.size() + w.size() + 1 > limit) break;
    text += w;
    text += ' ';
    if (rng.OneIn(5)) break;
  }
}

// Checks the recipe and derives the plan in steps that build on each other: ring, packs in use,
// story counts, then the pack lists. The plan keeps references to platform and recipe, so both
// must outlive it.
Plan Resolve(Platform& platform, const SampleRecipe& recipe) {
  Plan plan(platform, recipe);
  if (recipe.npacks < 1 || recipe.npacks > MAX_NPACKS) Invalid("npacks must be 1 to 128");
  plan.q = static_cast<uint32_t>(recipe.npacks);
  plan.w = PackBitmapWidth(plan.q);
  const int current = recipe.current < 0 ? recipe.npacks - 1 : recipe.current;
  if (current >= recipe.npacks) Invalid("current pack beyond npacks");
  // By default the pack after the current one is the oldest, which puts all packs in the ring: of
  // 5 packs with 2 current, it runs 3, 4, 0, 1, 2.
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
  // The test comes after the marking so that the current pack is included. With 8 packs, oldest 6
  // and current 1, this marks 6, 7, 0 and 1. It ends because both were checked to be below npacks.
  for (int p = oldest;; p = (p + 1) % recipe.npacks) {
    plan.in_use[p] = true;
    if (p == current) break;
  }
  // Must follow the ring loop, which would otherwise mark these packs as in use again.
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
    // Drawn before the skip, so that taking one pack out of use does not shift the counts of those
    // after it.
    const uint32_t drawn = rng.Between(1, 48);
    if (!plan.in_use[p]) continue;
    // A fixed count goes first, then the full maximum, then the served size, where a draw of 10
    // gives 512 + 320 = 832 stories, and last the plain draw.
    int n = recipe.stories_per_pack >= 0 ? recipe.stories_per_pack
            : recipe.full_content        ? static_cast<int>(MAX_STORIES)
            : recipe.as_served           ? static_cast<int>(MAX_STORIES / 16 + drawn * 32)
                                         : static_cast<int>(drawn);
    // An explicit list overrides all of the above; entries for packs not in use are ignored.
    if (!recipe.story_counts.empty()) n = recipe.story_counts[p];
    if (n < 0 || n > static_cast<int>(MAX_STORIES)) Invalid("a story count must be 0 to 8,192");
    plan.stories[p] = static_cast<uint16_t>(n);
    // A pack with zero stories is still in use and gets its slot, but stays out of targets so that
    // no reference can point into it.
    plan.used_packs.push_back(static_cast<int>(p));
    if (n > 0) plan.targets.push_back(static_cast<int>(p));
  }

  plan.header = recipe.header;
  if (plan.header.nsyms > plan.header.maxsyms) Invalid("nsyms beyond maxsyms");
  if (plan.header.ngword > plan.header.maxgword) Invalid("ngword beyond maxgword");
  return plan;
}

}  // namespace bv::sample::internal
