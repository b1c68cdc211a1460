// The space estimate of the new database and the check against free space.
#pragma once

#include <array>
#include <cstdint>

#include "bv/db.h"

namespace bv {

// The estimate's rows, each already rounded up to whole 512-byte sectors:
// 0..3 the pack files np0..np3, then header.np, the alert pair, the src
// pair, the user/ualert/ufold pairs, name.idx, time.idx, date.idx,
// linkhdr.np, glob0.dic, glob1.dic, the per-pack dictionaries with subj.idx,
// the count bitmaps and prfinfo.dat, and curperm.np. The dictionary rows and
// the last two are sized from the old pack count and the old header.
inline constexpr int NUM_DB_SECTOR_ROWS = 16;
std::array<uint32_t, NUM_DB_SECTOR_ROWS> DbSectorRows(uint32_t npacks, uint32_t old_npacks,
                                                      const GlobalHeader& old_ghdr);

// Sectors the new database needs (the rows for npacks_new, npacks_old and
// db_ghdr, summed); prints "The num of sectors in DB is %d\n".
uint32_t CalcDbSectors();

// Sectors kept free beyond the estimate (the size of dummy.db).
inline constexpr uint32_t SPACE_MARGIN_SECTORS = 10240;

// Compares the estimate plus the margin with the free sectors of the new
// data drives (GetFreeSectors for BACKUP_DB, which fills drive_free); ends
// the run with status 255 and the "ERROR: Insufficient Diskspace" line, not
// in the fatal form, when they are fewer.
void CheckDiskSpace();

}  // namespace bv
