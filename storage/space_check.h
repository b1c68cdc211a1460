// The space estimate of the new database and the check against free space.
#pragma once

#include <cstdint>

namespace bv {

// Sectors the new database needs; prints "The num of sectors in DB is %d\n".
uint32_t CalcDbSectors();

// Sectors kept free beyond the estimate (the size of dummy.db).
inline constexpr uint32_t SPACE_MARGIN_SECTORS = 10240;

// Compares the estimate plus the margin with the free sectors of the new
// data drives; ends the run with the "Insufficient Diskspace" line when short.
void CheckDiskSpace();

}  // namespace bv
