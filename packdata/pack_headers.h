// Conversion of the pack headers header.np; keeps the old headers for the
// pack files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "bv/db.h"
#include "format/pack_header.h"

namespace bv {

// Old pack headers of the surviving old packs, by old pack id.
extern std::array<std::unique_ptr<uint8_t[]>, MAX_NPACKS> nphdr_tab;

// Writes header.np for npacks_new: each surviving old header moved unchanged
// to its new pack, a fresh header for each pack that starts empty. Keeps a
// copy of every surviving old header in nphdr_tab. Ends the run on failure.
void ConvertNphdr();

// Empties nphdr_tab (test fixtures).
void ResetNphdrTab();

}  // namespace bv
