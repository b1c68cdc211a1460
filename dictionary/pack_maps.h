// The old ring head and dictionary header, and the pack maps, as the run
// state holds them (the new dictionary header's capacities:
// format/gdict_layout.h).
#pragma once

#include "bv/db.h"
#include "bv/run_state.h"
#include "format/gdict_layout.h"

namespace bv {

// Reads run.ring_head (and cuaprckid_old) from curperm.np and run.db_ghdr
// from the glob file of the current pack's parity; ends the run on failure
// or a corrupt dictionary.
void LoadHdr(RunState& run);

// Builds run.pid_map, pidnew_map and cuaprckid_new from npacks_old,
// npacks_new and cuaprckid_old.
void BuildPidMaps(RunState& run);

}  // namespace bv
