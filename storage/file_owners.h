// Files of its own, by owner too: a name the run makes that holds another
// user's file (owned neither by the running user nor by its directory's
// owner) is never written, nor left to be found by the run later.
#pragma once

#include "bv/run_state.h"

namespace bv {

// Before the run writes or erases anything: ends the run when a name it
// will make holds another user's file that would still be there when the
// run makes the name (one the erase of the new data directories cannot
// remove, or one in the new server directory that would be truncated in
// place), with a cause that names the owner. Directories that do not
// exist hold none.
void RefuseOtherUsersFiles(const RunState& run);

}  // namespace bv
