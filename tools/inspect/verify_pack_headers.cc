#include "format/pack_header.h"
#include "procenv/fatal.h"
#include "tools/inspect/verifier.h"

namespace bv::inspect {

// header.np: each surviving header moved, a fresh one for each pack
// that starts empty.
void Verifier::VerifyPackHeaders() {
  if (!Usable(FID_HEADER)) return;
  std::array<uint8_t, NPHDR_SIZE> fresh{};
  InitNphdr(fresh.data());
  for (uint32_t j = 0; j < result_->new_npacks && !Full(); ++j) {
    const int from = result_->map.old_of_new[j];
    const uint64_t at = NphdrOffset(j);
    if (from < 0) {
      ExpectBytes(FID_HEADER, at, fresh, StrPrintf("fresh pack header of new pack %u", j));
    } else {
      ExpectCopy(FID_HEADER, at, FID_HEADER, NphdrOffset(static_cast<uint32_t>(from)), NPHDR_SIZE,
                 StrPrintf("pack header of new pack %u (old pack %d)", j, from));
    }
  }
}

}  // namespace bv::inspect
