/*
 * Works out what a new pack's slot must hold and compares it with the slot found. The offset map
 * and the text area have to be plain copies of the old pack's; the headline table between these
 * checks is read in chunks, passed through Renumber and compared chunk by chunk. Renumber is the
 * one place where an old pack number becomes a new one, and it relies on the pack map and pack
 * counts in result_ being set beforehand.
 */
#include <algorithm>

#include "format/pack_slot.h"
#include "procenv/fatal.h"
#include "tools/inspect/verifier.h"

namespace bv::inspect {

// A reference renumbered for the new database; a reference into a dropped
// pack goes to the new current pack, or (clear) becomes none.
StoryRef Verifier::Renumber(StoryRef ref, bool clear, const std::string& file, uint64_t at) {
  if (ref.pack == StoryRef::kNone) return ref;
  // Must come before the map lookup, which has no entry for such a number. The reference is
  // reported and handed back unchanged, so the comparison expects the old bytes.
  if (ref.pack >= result_->old_npacks) {
    InputProblem(
        ProblemKind::kHeadlineReference, file, -1, -1, static_cast<int64_t>(at),
        StrPrintf("reference names pack %u, beyond the %u old packs: a conversion refuses it",
                  ref.pack, result_->old_npacks));
    return ref;
  }
  const int to = result_->map.new_of_old[ref.pack];
  if (to >= 0) {
    ref.pack = static_cast<uint16_t>(to);
  } else if (clear) {
    ref = {StoryRef::kNone, 0xFFFF};
  } else {
    // The highest new number is the current pack: after a conversion from 8 packs to 4, a
    // reference into a dropped pack names pack 3. The story number stays as it was.
    ref.pack = static_cast<uint16_t>(result_->new_npacks - 1);
  }
  return ref;
}

// np0..np3: each surviving pack's slot moved, the references of its
// headlines in use renumbered; the slot of a pack that starts empty all zero.
void Verifier::VerifyPackFile(uint32_t j) {
  std::vector<uint8_t> buf(size_t(HEADLINES_PER_CHUNK) * Headline::kSize);
  const PackSlot to = PackSlotOf(j);
  const int to_id = FID_NP0 + to.file;
  if (!Usable(to_id)) return;
  const int from = result_->map.old_of_new[j];
  if (from < 0) {
    ExpectFill(to_id, to.mapoff, PACK_SLOT_SIZE, 0,
               StrPrintf("slot of new pack %u (starts empty)", j));
    return;
  }
  const PackSlot src = PackSlotOf(static_cast<uint32_t>(from));
  const int src_id = FID_NP0 + src.file;
  const std::string pack = StrPrintf("new pack %u (old pack %d)", j, from);
  ExpectCopy(to_id, to.mapoff, src_id, src.mapoff, MAPOFF_SIZE, "offset map of " + pack);

  const uint32_t stories = old_stories_[static_cast<size_t>(from)];
  const uint64_t old_table = src.headlines;
  const uint64_t new_table = to.headlines;
  for (uint32_t first = 0; first < stories && !Full(); first += HEADLINES_PER_CHUNK) {
    // The last chunk may be short: with 10 stories left and room for more, k is 10 and hs covers
    // just those records, not leftovers of the chunk before.
    const uint32_t k = std::min(HEADLINES_PER_CHUNK, stories - first);
    std::span<uint8_t> hs(buf.data(), size_t(k) * Headline::kSize);
    const uint64_t old_at = old_table + uint64_t(first) * Headline::kSize;
    if (!Old(src_id).ReadAt(old_at, hs)) {
      InputProblem(ProblemKind::kUnreadable, OldPath(src_id), from, static_cast<int>(first),
                   static_cast<int64_t>(old_at), "cannot read headlines", true);
      return;
    }
    for (uint32_t s = 0; s < k; ++s) {
      for (size_t i = 0; i < Headline::kNumRefs; ++i) {
        const size_t off = size_t(s) * Headline::kSize + Headline::RefOffset(i);
        // Indexes 4 and 5, reported as references 5 and 6, are cleared when their pack is dropped;
        // indexes 0 to 3 go to the current pack instead.
        Renumber(StoryRef::Decode(hs, off), i >= 4, OldPath(src_id), old_at + off).Encode(hs, off);
      }
    }
    ExpectBytes(
        to_id, new_table + uint64_t(first) * Headline::kSize, hs,
        [&](size_t at, auto exp, auto got) {
          // Here at counts from the start of the chunk, so first is added to get the story number
          // within the pack.
          const size_t s = first + at / Headline::kSize;
          const size_t field = at % Headline::kSize;
          if (field < Headline::kDataSize) {
            return FieldText(StrPrintf("headline %zu of %s, headline data", s, pack.c_str()), exp,
                             got, at, 1);
          }
          const size_t ref = (field - Headline::kDataSize) / StoryRef::kSize;
          const size_t start = at - (field - Headline::kDataSize) % StoryRef::kSize;
          return DiffText{StrPrintf("headline %zu of %s, reference %zu", s, pack.c_str(), ref + 1),
                          RefText(StoryRef::Decode(exp, start)),
                          RefText(StoryRef::Decode(got, start))};
        });
  }
  // The old table is not read past the story count: whatever it held there, the new one must be
  // zero up to MAX_STORIES.
  ExpectFill(to_id, new_table + uint64_t(stories) * Headline::kSize,
             uint64_t(MAX_STORIES - stories) * Headline::kSize, 0,
             "headline records beyond the story count of " + pack);
  ExpectCopy(to_id, to.text, src_id, src.text, TEXT_AREA_SIZE, "story text area of " + pack);
}

}  // namespace bv::inspect
