// Files of its own, by owner too: a name the run makes that holds another
// user's file (owned neither by the running user nor by its directory's
// owner) is never written, nor left to be found by the run later.
#pragma once

#include <string>
#include <vector>

#include "bv/run_state.h"
#include "procenv/platform/platform.h"

namespace bv {

// Before the run writes or erases anything: ends the run when a name it
// will make holds another user's file that would still be there when the
// run makes the name (one the erase of the new data directories cannot
// remove, or one in the new server directory that would be truncated in
// place), with a cause that names the owner. Directories that do not
// exist hold none.
void RefuseOtherUsersFiles(const RunState& run);

// For each of dirs (directories the run writes into, each told once and
// without a final backslash; one that does not exist is left out) that
// belongs to another user than the running one: a
// note naming the directory and its owner, and what to run so that the new
// files are that user's too (the server likely runs as that user).
std::vector<std::string> OtherUsersDirectoryNotes(Platform& host,
                                                  const std::vector<std::string>& dirs);

// The directories a run writes into: the new server directory and the new
// data directories, as the run state holds them.
std::vector<std::string> NewDirectoriesWritten(const RunState& run);

}  // namespace bv
