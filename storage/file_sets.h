// Copying of the file sets whose per-pack slices need only rearranging.
#pragma once

#include <cstdint>

#include "bv/db.h"
#include "bv/run_state.h"
#include "format/file_table.h"

namespace bv {

// Copies the set of n files starting at first_id: each new pack's slice of
// size bytes (and, for single files, its second slice of extra bytes) from
// the old file that holds its old pack, through run.pidnew_map (the old
// pack of each new pack); new packs without an old pack stay zero. Ends the
// run on failure.
void Copy_File(RunState& run, int first_id, int n, uint32_t size, uint32_t extra);

// The eleven copies of the conversion, in their order.
void CopyAllFileSets(RunState& run);

}  // namespace bv
