// Conversion of the pack table curperm.np (layout: format/curperm.h): the
// ring head renumbered for the new database, the ten working tables carried
// over, the per-gword table grown to the new dictionary's gword capacity.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "bv/db.h"
#include "bv/run_state.h"
#include "format/curperm.h"

namespace bv {

// The pack table while ConvertCurperm converts it: each table's bytes in
// file order, the per-gword table sized for db_ghdr_new. Filled by
// FreadCurperm, released by FwriteCurperm.
struct PackTable {
  std::array<std::unique_ptr<uint8_t[]>, CURPERM_TABLES> tab;
};

// Replaces ring_head by the new database's head (current cuaprckid_new,
// oldest mapped through pid_map, 0 when dropped), then reads the old
// curperm.np and writes the new one.
void ConvertCurperm(RunState& run);

// Allocates the ten tables zero-filled, the per-gword table with
// db_ghdr_new.maxgword entries of CURPERM_NO_ENTRY. Ends the run on failure.
void AllocCurperm(const RunState& run, PackTable& table);

// AllocCurperm, then reads into table the ten tables of the old curperm.np (laid out
// for db_ghdr.maxgword; the ring head is not read). Ends the run on failure.
void FreadCurperm(const RunState& run, PackTable& table);

// Creates the new curperm.np (laid out for db_ghdr_new.maxgword), writes
// ring_head and the ten tables of table, finishes the file and frees them.
// Ends the run on failure.
void FwriteCurperm(RunState& run, PackTable& table);

// Releases the tables.
void FreeCurperm(PackTable& table);

}  // namespace bv
