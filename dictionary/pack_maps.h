// The old ring head and dictionary header, and the pack maps (the values
// themselves are declared in bv/db.h; the new dictionary header's
// capacities: format/gdict_layout.h).
#pragma once

#include "bv/db.h"
#include "format/gdict_layout.h"

namespace bv {

// Returns the ring head, the pack maps and both dictionary headers to their
// state at process start (test fixtures).
void ResetPackMaps();

// Reads the ring head from curperm.np and db_ghdr from the glob file of the
// current pack's parity; ends the run on failure or a corrupt dictionary.
void LoadHdr();

// Builds pid_map, pidnew_map and cuaprckid_new from npacks_old, npacks_new
// and cuaprckid_old.
void BuildPidMaps();

}  // namespace bv
