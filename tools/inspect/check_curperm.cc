/*
 * Tests the two pack numbers of the ring head separately against the pack count, so one damaged
 * head can give two problems; they are reported at bytes 0 and 2, where the two 16-bit numbers
 * lie.
 */
#include "procenv/fatal.h"
#include "tools/inspect/checker.h"
#include "tools/inspect/old_database.h"

namespace bv::inspect {

void Checker::CheckRingHead() {
  if (!facts_.ring) return;  // curperm.np missing or too short: reported as such
  const RingHead& r = *facts_.ring;
  if (!PackInRing(r.current, npacks_)) {
    Add(ProblemKind::kRingHead, PathOf(FID_CURPERM), -1, -1, 0,
        StrPrintf("ring head: current pack %u outside the %u packs (0..%u)", r.current, npacks_,
                  npacks_ - 1));
  }
  if (!PackInRing(r.oldest, npacks_)) {
    Add(ProblemKind::kRingHead, PathOf(FID_CURPERM), -1, -1, 2,
        StrPrintf("ring head: oldest pack %u outside the %u packs (0..%u)", r.oldest, npacks_,
                  npacks_ - 1));
  }
}

}  // namespace bv::inspect
