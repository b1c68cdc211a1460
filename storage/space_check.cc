#include "storage/space_check.h"

#include "procenv/fatal.h"
#include "procenv/platform/platform.h"
#include "procenv/progress.h"
#include "storage/free_space.h"
#include "storage/new_files.h"

namespace bv {

uint32_t CalcDbSectors(const RunState& run) {
  uint32_t sectors = 0;
  for (uint32_t row : DbSectorRows(run.npacks_new, run.npacks_old, run.db_ghdr)) sectors += row;
  // Far below 2^31 for every pack count and header the program accepts.
  PrintOutF(run.platform, run.progress, "The num of sectors in DB is %d\n",
            static_cast<int>(sectors));
  return sectors;
}

void CheckDiskSpace(RunState& run) {
  const uint64_t required = static_cast<uint64_t>(CalcDbSectors(run)) + SPACE_MARGIN_SECTORS;
  const uint64_t available = GetFreeSectors(run, BACKUP_DB);
  if (available < required) {
    ExitWithText(
        StrPrintf("ERROR: Insufficient Diskspace: (required=%lu Kbytes, avail=%lu Kbytes)!\n",
                  static_cast<unsigned long>(required / 2),
                  static_cast<unsigned long>(available / 2)),
        EXIT_FATAL,
        NoRoomCause(run, BACKUP_DB, "the new database with its margin", required * SECTOR_SIZE,
                    true));
  }
  // The estimate of the new files' bytes, near enough to show their share;
  // the line says it is one.
  if (ProgressDisplay* progress = run.progress)
    progress->SetTotal((required - SPACE_MARGIN_SECTORS) * SECTOR_SIZE, /*estimated=*/true);
}

}  // namespace bv
