/*
 * Fills both directions of the map in one backward walk, so each kept pair enters both vectors
 * together.
 */
#include "tools/inspect/pack_map.h"

#include <algorithm>

namespace bv::inspect {

PackMap BuildPackMap(uint32_t old_npacks, uint32_t new_npacks, uint32_t current) {
  PackMap map;
  map.old_npacks = old_npacks;
  map.new_npacks = new_npacks;
  map.kept = std::min(old_npacks, new_npacks);
  // Both counts must be above 0, as this is unsigned.
  map.new_current = map.kept - 1;
  map.new_of_old.assign(old_npacks, -1);
  map.old_of_new.assign(new_npacks, -1);
  // Walk the old ring back from its newest pack.
  uint32_t p = current;
  for (uint32_t i = 0; i < map.kept; ++i) {
    const uint32_t q = map.kept - 1 - i;
    map.new_of_old[p] = static_cast<int>(q);
    map.old_of_new[q] = static_cast<int>(p);
    // Adding old_npacks first avoids unsigned wraparound: of 4 packs, 0 steps to 3.
    p = (p + old_npacks - 1) % old_npacks;
  }
  return map;
}

}  // namespace bv::inspect
