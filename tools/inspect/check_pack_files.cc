/*
 * Reads the headlines in use of each pack and checks that their references name existing packs.
 * CheckStoryCounts must have run, as it fills story_count_.
 */
#include <algorithm>

#include "format/pack_slot.h"
#include "procenv/fatal.h"
#include "tools/inspect/checker.h"

namespace bv::inspect {

void Checker::CheckHeadlines() {
  Showing("checking the headlines of " + std::to_string(npacks_) + " packs");
  std::vector<uint8_t> buf(size_t(HEADLINES_PER_CHUNK) * Headline::kSize);
  for (uint32_t p = 0; p < npacks_; ++p) {
    // A count of 9000 is read as 8192, which keeps the reads inside the pack's own table. A count
    // of 0 also stands for one that could not be read.
    const uint32_t stories = std::min<uint32_t>(story_count_[p], MAX_STORIES);
    if (stories == 0) continue;
    const PackSlot place = PackSlotOf(p);
    const int file_id = FID_NP0 + place.file;
    const uint64_t table = place.headlines;
    // Only this pack is skipped, since the next one may lie in another file.
    if (!Readable(file_id, table + uint64_t(stories) * Headline::kSize)) continue;
    Reader r(platform_, PathOf(file_id));
    for (uint32_t first = 0; first < stories; first += HEADLINES_PER_CHUNK) {
      const uint32_t k = std::min(HEADLINES_PER_CHUNK, stories - first);
      std::span<uint8_t> hs(buf.data(), size_t(k) * Headline::kSize);
      const uint64_t at = table + uint64_t(first) * Headline::kSize;
      if (!Read(r, at, hs)) {
        Unreadable(file_id, static_cast<int>(p), static_cast<int>(first), at, "headlines");
        // This leaves the chunks of one pack; the loop goes on with the next pack.
        break;
      }
      for (uint32_t s = 0; s < k; ++s) {
        for (size_t i = 0; i < Headline::kNumRefs; ++i) {
          const size_t off = size_t(s) * Headline::kSize + Headline::RefOffset(i);
          const StoryRef ref = StoryRef::Decode(hs, off);
          if (RefInRange(ref)) continue;
          Add(ProblemKind::kHeadlineReference, PathOf(file_id), static_cast<int>(p),
              static_cast<int>(first + s), static_cast<int64_t>(at + off),
              StrPrintf("headline reference %zu names pack %u, beyond the %u packs", i + 1,
                        ref.pack, npacks_));
        }
      }
    }
  }
}

}  // namespace bv::inspect
