// curperm.np, little-endian, no gaps; G = maxgword of the database's global
// dictionary header:
//
//   offset           element  count    content
//   0                u16      1        current pack id (newest pack)
//   2                u16      1        oldest pack id still in use
//   4                u32      1,024    table 1
//   4,100            u32      10,240   table 2
//   45,060           u32      14,336   table 3
//   102,404          u16      G        table 4, per gword slot; 0xFFFF = none
//   102,404 + 2G     u16      9,728    table 5
//   121,860 + 2G     u32      9,728    table 6
//   160,772 + 2G     u16      49,152   table 7
//   259,076 + 2G     u16      52,224   table 8
//   363,524 + 2G     u16      31,976   table 9
//   427,476 + 2G     byte     8,192    table 10
//   435,668 + 2G              data end; a new file's end marker
#pragma once

#include <array>
#include <cstdint>

#include "bv/db.h"

namespace bv {

inline constexpr int CURPERM_TABLES = 10;
// Index (0-based) of the per-gword table, the fourth of the file.
inline constexpr int CURPERM_GWORD_TABLE = 3;
// Value of a per-gword entry that holds nothing.
inline constexpr uint16_t CURPERM_NO_ENTRY = 0xFFFF;

// One table of curperm.np: where it lies and its elements.
struct CurpermTable {
  uint32_t offset = 0;
  uint32_t item_size = 0;
  uint32_t items = 0;

  uint32_t bytes() const { return item_size * items; }
};

// Layout of a curperm.np whose dictionary has gwords gword slots: the ring
// head at 0, the ten tables (table[0] is the first) following each other
// without gaps, data_size bytes in all (a new file is one byte longer, its
// end marker).
struct CurpermLayout {
  std::array<CurpermTable, CURPERM_TABLES> table;
  uint32_t data_size = 0;
};
CurpermLayout CurpermLayoutFor(uint16_t gwords);

}  // namespace bv
