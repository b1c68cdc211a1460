// The pack map of a conversion as the inspection tools work it out from the
// old ring head alone, so that `verify` renumbers packs by a reading of its
// own instead of the converter's.
#pragma once

#include <cstdint>
#include <vector>

namespace bv::inspect {

// The pack map of a conversion from old_npacks to new_npacks packs with old
// current pack `current`: the min(Q, P) most recent packs survive, the newest
// becoming new pack n - 1.
struct PackMap {
  uint32_t old_npacks = 0;
  uint32_t new_npacks = 0;
  uint32_t kept = 0;            // n
  uint32_t new_current = 0;     // n - 1
  std::vector<int> new_of_old;  // per old pack: new pack, or -1 when dropped
  std::vector<int> old_of_new;  // per new pack: old pack, or -1 when it starts empty
};
// current must be below old_npacks.
PackMap BuildPackMap(uint32_t old_npacks, uint32_t new_npacks, uint32_t current);

}  // namespace bv::inspect
