// Conversion of the pack headers header.np; keeps the old headers for the
// pack files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "bv/db.h"
#include "bv/run_state.h"
#include "format/pack_header.h"

namespace bv {

// Writes header.np for npacks_new: each surviving old header moved unchanged
// to its new pack, a fresh header for each pack that starts empty. Keeps a
// copy of every surviving old header in nphdr_tab. Ends the run on failure.
void ConvertNphdr(RunState& run);

}  // namespace bv
