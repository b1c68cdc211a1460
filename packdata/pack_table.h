// Conversion of the pack table curperm.np: the ring head renumbered for the
// new database, the ten working tables carried over, the per-gword table
// grown to the new dictionary's gword capacity.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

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

// The pack table while it is converted: each table's bytes in file order,
// the per-gword table sized for db_ghdr_new. Held from FreadCurperm to the
// end of FwriteCurperm; empty otherwise.
extern std::array<std::unique_ptr<uint8_t[]>, CURPERM_TABLES> curperm_tab;

// Replaces ring_head by the new database's head (current cuaprckid_new,
// oldest mapped through pid_map, 0 when dropped), then reads the old
// curperm.np and writes the new one.
void ConvertCurperm();

// Allocates the ten tables zero-filled, the per-gword table with
// db_ghdr_new.maxgword entries of CURPERM_NO_ENTRY. Ends the run on failure.
void AllocCurperm();

// AllocCurperm, then reads the ten tables of the old curperm.np (laid out
// for db_ghdr.maxgword; the ring head is not read). Ends the run on failure.
void FreadCurperm();

// Creates the new curperm.np (laid out for db_ghdr_new.maxgword), writes
// ring_head and the ten tables, finishes the file and frees the tables.
// Ends the run on failure.
void FwriteCurperm();

// Releases the tables (also a test fixture's reset).
void FreeCurperm();

}  // namespace bv
