// Conversion of the pack files np0..np3 with their headlines.
#pragma once

#include <cstdint>

#include "bv/db.h"
#include "procenv/platform.h"

namespace bv {

inline constexpr uint32_t PACK_SLOT_SIZE = 8888322;

// Renumbers a reference through pid_map; a dropped pack becomes pack
// npacks_new - 1.
void RemapStoryRef(StoryRef& ref);

// Renumbers a reference through pid_map; a dropped pack becomes none.
void RemapStoryRefOrNull(StoryRef& ref);

void ConvertHdline(uint16_t count, Stream& old_file, Stream& new_file, uint32_t old_offset,
                   uint32_t new_offset);

void ConvertNp();

}  // namespace bv
