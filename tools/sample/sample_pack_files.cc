// The sample generator's the pack files np0..np3.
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
#include "tools/sample/sample_parts.h"

namespace bv::sample::internal {
namespace {

// Builds each used pack's slot in memory and writes it into one of four files, the packs dealt out
// in turn. One buffer serves all slots, so BuildPackSlot first resets the parts that will be
// written, then lays down headlines, texts, offset map and stamps. WritePackFiles puts out the
// whole slot or just those parts. Both functions branch on full_content and as_served and must
// agree, or bytes left from an earlier pack would reach the file.
void BuildPackSlot(const Plan& plan, int p, Bytes& slot, uint32_t* text_used) {
  const uint32_t seed = plan.recipe.seed;
  const bool full = plan.recipe.full_content;
  const int file_id = FID_NP0 + p % 4;
  const uint32_t n = plan.stories[p];
  Rng rng(seed, {kTagPack, uint64_t(p)});
  std::span<uint8_t> text = std::span(slot).subspan(SLOT_TEXT_AT, TEXT_AREA_SIZE);
  if (full) {
    std::fill(slot.begin(), slot.begin() + SLOT_TEXT_AT, 0);
    // The filler has a stream of its own, so it takes no draws from the one that makes headlines
    // and stories.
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
    // Offsets count 16-byte units. At six units a story, 8,192 stories end at unit 49,153, which
    // still fits 16 bits.
    StoreU16(slot, 2 * s, static_cast<uint16_t>(unit));
    // Rounded up to whole units: a 50-byte story takes 64 bytes, and the next one starts four
    // units on.
    std::span<uint8_t> at = text.subspan(16 * unit, (story.size() + 15) / 16 * 16);
    std::fill(at.begin(), at.end(), 0);
    std::copy(story.begin(), story.end(), at.begin());
    unit += static_cast<uint32_t>(at.size() / 16);
  }
  // One entry past the last story marks where its text ends; with no stories this is entry 0 and
  // holds 1.
  StoreU16(slot, 2 * n, static_cast<uint16_t>(unit));
  PutStamp(text, seed, file_id, Region::kStoryText, p, false);
  PutStamp(text.subspan(TEXT_AREA_SIZE - STAMP_SIZE), seed, file_id, Region::kStoryText, p, true);
  *text_used = 16 * unit;
}

}  // namespace

void WritePackFiles(const Plan& plan, const SampleDb& db) {
  Bytes slot(PACK_SLOT_SIZE);
  for (int f = 0; f < 4; ++f) {
    OutFile out(plan.platform, db.Path(FID_NP0 + f), db.file_length[FID_NP0 + f],
                plan.recipe.allocated);
    for (int p : plan.used_packs) {
      if (p % 4 != f) continue;
      uint32_t text_used = 0;
      BuildPackSlot(plan, p, slot, &text_used);
      // Pack 6 is slot 1 (6 / 4) of the third file (6 % 4 = 2).
      const uint64_t base = uint64_t(p / 4) * PACK_SLOT_SIZE;
      if (plan.recipe.full_content) {
        out.Put(base, slot);
        continue;
      }
      const uint32_t n = plan.stories[p];
      out.Put(base, std::span(slot).subspan(0, MAPOFF_SIZE));
      out.Put(base + SLOT_HDLINE_AT, std::span(slot).subspan(SLOT_HDLINE_AT, n * Headline::kSize));
      out.Put(base + SLOT_TEXT_AT,
              std::span(slot).subspan(SLOT_TEXT_AT,
                                      plan.recipe.as_served ? TEXT_AREA_SIZE : text_used));
      // The text area ends the slot, so this is the end stamp, which lies beyond text_used when
      // only the used text was written.
      out.Put(base + PACK_SLOT_SIZE - STAMP_SIZE,
              std::span(slot).subspan(PACK_SLOT_SIZE - STAMP_SIZE));
    }
    out.Finish();
  }
}

}  // namespace bv::sample::internal
