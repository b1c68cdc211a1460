// The sample generator's header.np, curperm.np and prfinfo.dat.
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

void WritePackHeaders(const Plan& plan, const SampleDb& db) {
  Bytes file(db.file_length[FID_HEADER]);
  for (uint32_t p = 0; p < plan.q; ++p) {
    std::span<uint8_t> h = std::span(file).subspan(p * NPHDR_SIZE, NPHDR_SIZE);
    if (plan.in_use[p]) {
      // The fill covers the whole header, so it has to precede every field and stamp set below.
      Rng(plan.recipe.seed, {kTagHeader, p}).Fill(h);
      h[0] = 1;
      StoreU16(h, PackHeader::kStoryCountAt, plan.stories[p]);
      PutStamp(h.subspan(12), plan.recipe.seed, FID_HEADER, Region::kPackHeader, int(p), false);
      PutStamp(h.subspan(NPHDR_SIZE - STAMP_SIZE), plan.recipe.seed, FID_HEADER,
               Region::kPackHeader, int(p), true);
    }
    // These fields are set for every pack, in use or not, and after the random fill, so that they
    // hold fixed values in each header.
    h[PackHeader::kVersionAt] = PACK_FORMAT_VERSION;
    StoreU32(h, PackHeader::kHeadlineOffsetAt, SLOT_HDLINE_AT);
    StoreU32(h, PackHeader::kTextOffsetAt, SLOT_TEXT_AT);
    StoreU16(h, PackHeader::kTextSegmentsAt, 1);
  }
  WriteWhole(plan.platform, db.Path(FID_HEADER), file);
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
  // Tables are numbered from 1 in the values they hold, but from 0 in the layout and in
  // CURPERM_GWORD_TABLE, hence the t - 1.
  for (int t = 1; t <= CURPERM_TABLES; ++t) {
    const CurpermTable& d = layout.table[static_cast<size_t>(t - 1)];
    std::span<uint8_t> tab = std::span(file).subspan(d.offset, d.bytes());
    for (uint32_t i = 0; i < d.items; ++i) {
      if (t - 1 == CURPERM_GWORD_TABLE) {
        const uint16_t v =
            i < plan.header.ngword ? static_cast<uint16_t>((i * 7919u + seed) % g) : 0xFFFF;
        StoreU16(tab, 2 * i, v);
      } else if (d.item_size == 4) {
        // Table 2, entry 3 and seed 21 give 2 * 2^24 + 48 + 5 = 33554485. The seed part stays
        // below 16 and so cannot run into the index.
        StoreU32(tab, 4 * i, (uint32_t(t) << 24) + 16 * i + (seed & 15));
      } else if (d.item_size == 2) {
        // Indexes repeat after 4096 entries: in table 3, entry 5000 holds 3 * 4096 + 904 = 13192,
        // the same as entry 904.
        StoreU16(tab, 2 * i, static_cast<uint16_t>((t << 12) | (i & 0xFFF)));
      } else {
        // The sum is cut to a byte, so table 1 with seed 0 holds 10 at entry 250, from 266 - 256.
        tab[i] = static_cast<uint8_t>(i + 16 * uint32_t(t) + seed);
      }
    }
  }
  WriteWhole(plan.platform, db.Path(FID_CURPERM), file);
}

void WriteProfileInfo(const Plan& plan, const SampleDb& db) {
  Bytes file(PRFINFO_SIZE);
  Rng(plan.recipe.seed, {kTagProfile}).Fill(file);
  // The stamp replaces the first of the random bytes, so it must follow the fill.
  PutStamp(file, plan.recipe.seed, FID_PRFINFO, Region::kProfileInfo, 0, false);
  WriteWhole(plan.platform, db.Path(FID_PRFINFO), file);
}

}  // namespace bv::sample::internal
