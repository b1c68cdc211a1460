// The old ring head and dictionary header, the pack maps, and the new
// dictionary header (the values themselves are declared in bv/db.h).
#pragma once

#include "bv/db.h"

namespace bv {

// Reads the ring head from curperm.np and db_ghdr from the glob file of the
// current pack's parity; ends the run on failure or a corrupt dictionary.
void LoadHdr();

// Builds pid_map, pidnew_map and cuaprckid_new from npacks_old, npacks_new
// and cuaprckid_old.
void BuildPidMaps();

// Fills a header with the capacities called for by npacks packs (gstatus 2).
void InitGhdr(GlobalHeader& header, int npacks);

// Raises the new header's capacities to the old ones and copies the old
// header's state fields.
void MergeGhdr(const GlobalHeader& old_header, GlobalHeader& new_header);

}  // namespace bv
