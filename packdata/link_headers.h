// Conversion of the link headers linkhdr.np (layout: format/link_area.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bv/db.h"
#include "bv/run_state.h"
#include "format/link_area.h"

namespace bv {

// Writes linkhdr.np for npacks_new: each surviving old area moved with the
// references of its records in use renumbered, a zero link header for each
// pack that starts empty. Ends the run on failure, and when a reference in
// use names no old pack.
void ConvertLinkhdr(RunState& run);

}  // namespace bv
