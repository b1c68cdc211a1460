// The space estimate of the new database and the check against free space
// (the estimate's rows: format/space_estimate.h).
#pragma once

#include <cstdint>

#include "bv/db.h"
#include "bv/run_state.h"
#include "format/space_estimate.h"

namespace bv {

// Sectors the new database needs (the rows for the run's npacks_new,
// npacks_old and the old database's dictionary header db_ghdr, summed);
// prints "The num of sectors in DB is %d\n".
uint32_t CalcDbSectors(const RunState& run);

// Compares the estimate plus the margin with the free sectors of the new
// data drives (GetFreeSectors for BACKUP_DB, which fills run.drive_free); ends
// the run with status 255 and the "ERROR: Insufficient Diskspace" line, not
// in the fatal form, when they are fewer.
void CheckDiskSpace(RunState& run);

}  // namespace bv
