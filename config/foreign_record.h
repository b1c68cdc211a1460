// A configuration record that does not describe the old database: the
// record of a conversion in place, read while NPDIR still names the old
// data directory, or any record put beside data that is not its own.
#pragma once

#include "bv/run_state.h"

namespace bv {

// Ends the run with "config.np gives N packs, the old database holds M"
// when more than half of the old files that hold one region per pack give,
// by their lengths, one pack count that is not the record's. Without such
// a majority it does nothing. It only looks: nothing is printed, located
// or changed on the way.
void RefuseForeignRecord(const RunState& run);

}  // namespace bv
