// Conversion of the pack files np0..np3 with their headlines (their layout:
// format/pack_slot.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bv/db.h"
#include "bv/run_state.h"
#include "config/stream.h"
#include "format/pack_slot.h"
#include "procenv/platform/platform.h"

namespace bv {

// Headline records moved per read and per write.
inline constexpr uint32_t HDLINE_CHUNK = 409;

// True when a reference's pack id is "none" or an old pack id (below
// npacks_old): only such a reference may be renumbered.
bool StoryRefInRange(const RunState& run, const StoryRef& ref);

// Renumbers a reference through pid_map; a dropped pack becomes pack
// npacks_new - 1. The story number is kept. The pack id must be in range.
void RemapStoryRef(const RunState& run, StoryRef& ref);

// Renumbers a reference through pid_map; a reference into a dropped pack
// becomes none (all four bytes 0xFF). The pack id must be in range.
void RemapStoryRefOrNull(const RunState& run, StoryRef& ref);

// Moves count headline records of old pack old_pack from old_offset of
// old_file to new_offset of new_file in chunks of 409 through hdlbuf (room
// for 409 records, held by ConvertNp), renumbering their references. Ends
// the run when a transfer falls short or a reference names no old pack.
void ConvertHdline(const RunState& run, uint8_t* hdlbuf, uint16_t count, Stream& old_file,
                   Stream& new_file, uint32_t old_offset, uint32_t new_offset, uint16_t old_pack);

// Rebuilds np0..np3 for npacks_new from the old pack files, taking each old
// pack's story count from nphdr_tab (ConvertNphdr must have run). Ends the
// run on any failure, and before anything is written when an old pack's
// story count exceeds 8,192.
void ConvertNp(RunState& run);

}  // namespace bv
