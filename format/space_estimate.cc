#include "format/space_estimate.h"

#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"

namespace bv {
namespace {

// Bytes per pack of the copied file set that starts at first_id, all its
// members together.
constexpr uint32_t SetBytesPerPack(int first_id) {
  for (const FileSet& set : COPIED_FILE_SETS)
    if (set.first_id == first_id) return set.size + set.extra;
  return 0;
}

// The user, ualert and ufold pairs together.
constexpr uint32_t USER_PAIRS_PER_PACK =
    SetBytesPerPack(FID_USER0) + SetBytesPerPack(FID_UALERT0) + SetBytesPerPack(FID_UFOLD0);

// lgdict.np, cdict.np with its second slice, and subj.idx per new pack; an
// allowance of 10 x (1,024 + 256 + 32 + 256 + 256 + 256) per old pack for
// the count bitmaps; prfinfo.dat.
constexpr uint32_t DICTS_PER_PACK =
    SetBytesPerPack(FID_LGDICT) + SetBytesPerPack(FID_CDICT) + SetBytesPerPack(FID_SUBJ);
constexpr uint32_t KNT_PER_OLD_PACK = 10 * (1024 + 256 + 32 + 256 + 256 + 256);
static_assert(USER_PAIRS_PER_PACK == 786432);
static_assert(DICTS_PER_PACK == 4159298);
static_assert(KNT_PER_OLD_PACK == 20800);

uint32_t Sectors(uint32_t bytes) { return static_cast<uint32_t>(SectorsOf(bytes)); }

}  // namespace

std::array<uint32_t, NUM_DB_SECTOR_ROWS> DbSectorRows(uint32_t npacks, uint32_t old_npacks,
                                                      const GlobalHeader& old_ghdr) {
  const uint32_t p = npacks;
  const uint32_t q = old_npacks;
  std::array<uint32_t, NUM_DB_SECTOR_ROWS> rows{};
  // Pack j lies in np(j mod 4); each pack file is rounded on its own.
  for (int k = 0; k < NUM_PACK_FILES; ++k) rows[k] = Sectors(PackFileSize(p, k));
  rows[4] = Sectors(p * NPHDR_SIZE);
  rows[5] = Sectors(p * SetBytesPerPack(FID_ALERT0));
  rows[6] = Sectors(p * SetBytesPerPack(FID_SRC0));
  rows[7] = Sectors(p * USER_PAIRS_PER_PACK);
  rows[8] = Sectors(p * SetBytesPerPack(FID_NAME));
  rows[9] = Sectors(p * SetBytesPerPack(FID_TIME));
  rows[10] = Sectors(p * SetBytesPerPack(FID_DATE));
  rows[11] = Sectors(p * LINK_AREA_SIZE);
  // One glob file of the old header's capacities with the old bitmap width.
  const uint32_t glob = GdictFileLayout(old_ghdr, PackBitmapWidth(q)).size;
  rows[12] = Sectors(glob);  // glob0.dic
  rows[13] = Sectors(glob);  // glob1.dic
  rows[14] = Sectors(p * DICTS_PER_PACK + q * KNT_PER_OLD_PACK + PRFINFO_SIZE);
  rows[15] = Sectors(CurpermLayoutFor(old_ghdr.maxgword).data_size);
  return rows;
}

}  // namespace bv
