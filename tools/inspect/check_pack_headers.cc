#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "procenv/fatal.h"
#include "tools/inspect/checker.h"
#include "tools/inspect/old_database.h"

namespace bv::inspect {

// Story counts from header.np, by pack; 0 where they cannot be read.
void Checker::CheckStoryCounts() {
  story_count_.assign(npacks_, 0);
  if (LengthOf(FID_HEADER) < 0) return;
  Reader r(platform_, PathOf(FID_HEADER));
  for (uint32_t p = 0; p < npacks_; ++p) {
    const uint64_t at = uint64_t(p) * NPHDR_SIZE + PackHeader::kStoryCountAt;
    if (!Readable(FID_HEADER, at + 2)) break;  // a short file is reported by its length
    std::array<uint8_t, 2> count{};
    if (!Read(r, at, count)) {
      Unreadable(FID_HEADER, static_cast<int>(p), -1, at, "a story count");
      return;
    }
    story_count_[p] = LoadU16(count);
    if (!StoryCountFits(story_count_[p])) {
      Add(ProblemKind::kStoryCount, PathOf(FID_HEADER), static_cast<int>(p), -1,
          static_cast<int64_t>(at),
          StrPrintf("story count %u exceeds the %u stories a pack holds", story_count_[p],
                    MAX_STORIES));
    }
  }
}

}  // namespace bv::inspect
