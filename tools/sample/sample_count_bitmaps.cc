// The sample generator's the count bitmap files.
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
    WriteWhole(plan.platform, db.Path(id), file);
  }
}

}  // namespace bv::sample::internal
