// The sample generator's the copied file sets (their slices).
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

// Writes one pack's slice at off, either whole or as just its two end stamps. The random bytes are
// seeded by file, region and pack, so a slice does not depend on the order of writing. The caller
// lends buf so that it can be reused between slices; size must be at least STAMP_SIZE, or the end
// offset would wrap.
void WriteSlice(OutFile& f, const Plan& plan, int file_id, Region region, int pack, uint64_t off,
                uint32_t size, Bytes& buf) {
  const uint32_t seed = plan.recipe.seed;
  if (plan.recipe.full_content || plan.recipe.as_served) {
    buf.resize(size);
    Rng(seed, {kTagSlice, uint64_t(file_id), uint64_t(region), uint64_t(pack)}).Fill(buf);
    // The stamps go in after the fill, which would otherwise overwrite them.
    PutStamp(buf, seed, file_id, region, pack, false);
    PutStamp(std::span(buf).subspan(size - STAMP_SIZE), seed, file_id, region, pack, true);
    f.Put(off, buf);
  } else {
    f.Put(off, SliceStamp(seed, {file_id, region, pack, false}));
    f.Put(off + size - STAMP_SIZE, SliceStamp(seed, {file_id, region, pack, true}));
  }
}

}  // namespace

void WriteCopiedSets(const Plan& plan, const SampleDb& db) {
  Bytes buf;
  for (const FileSet& set : COPIED_FILE_SETS) {
    for (int k = 0; k < set.n; ++k) {
      const int id = set.first_id + k;
      OutFile f(plan.platform, db.Path(id), db.file_length[id], plan.recipe.allocated);
      for (int p : plan.used_packs) {
        // Packs are dealt out over the set's n files in turn. With n = 4, pack 10 belongs to file
        // 2 and is the slice at index 2 there, at offset 2 * size.
        if (p % set.n != k) continue;
        WriteSlice(f, plan, id, Region::kSlice, p, uint64_t(p / set.n) * set.size, set.size, buf);
        if (set.extra != 0) {
          // The second slices start after room for q first slices and are placed by the pack
          // number itself.
          WriteSlice(f, plan, id, Region::kSecondSlice, p,
                     uint64_t(plan.q) * set.size + uint64_t(p) * set.extra, set.extra, buf);
        }
      }
      f.Finish();
    }
  }
}

}  // namespace bv::sample::internal
