/*
 * Compares the ring head of curperm.np with one worked out from the pack map, then holds its
 * tables against the old ones, allowing for their growth.
 */
#include "format/curperm.h"
#include "procenv/fatal.h"
#include "tools/inspect/verifier.h"

namespace bv::inspect {

// curperm.np: the new ring head, then the tables carried, the
// per-gword table grown with 0xFFFF.
void Verifier::VerifyCurperm() {
  if (!Usable(FID_CURPERM)) return;
  const PackMap& map = result_->map;
  // Negative when the old oldest pack does not survive; the new head must then name pack 0.
  const int oldest = map.new_of_old[result_->old_ring.oldest];
  std::array<uint8_t, RingHead::kSize> head{};
  RingHead{static_cast<uint16_t>(map.new_current), static_cast<uint16_t>(oldest < 0 ? 0 : oldest)}
      .Encode(head);
  ExpectBytes(FID_CURPERM, 0, head, [](size_t at, auto exp, auto got) {
    return FieldText(at < 2 ? "ring head: current pack" : "ring head: oldest pack", exp, got,
                     at / 2 * 2, 2);
  });
  // The layouts follow from the maxgword of either header, so a table can start at different
  // offsets in the two files.
  const CurpermLayout to = CurpermLayoutFor(result_->new_header.maxgword);
  const CurpermLayout from = CurpermLayoutFor(result_->old_header.maxgword);
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    const CurpermTable& n = to.table[static_cast<size_t>(t)];
    const CurpermTable& o = from.table[static_cast<size_t>(t)];
    const std::string what = StrPrintf("pack table %d", t + 1);
    ExpectCopy(FID_CURPERM, n.offset, FID_CURPERM, o.offset, o.bytes(), what);
    // Only a table that grew has a tail; the test also keeps the unsigned subtraction from
    // wrapping.
    if (n.bytes() > o.bytes())
      ExpectFill(FID_CURPERM, n.offset + o.bytes(), n.bytes() - o.bytes(), 0xFF,
                 what + ", new gword slots");
  }
}

}  // namespace bv::inspect
