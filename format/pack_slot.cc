/*
 * Converts a 315-byte headline record to and from its struct, copying the 291 data bytes unchanged
 * and handling the six references individually.
 */
#include "format/pack_slot.h"

#include <algorithm>

namespace bv {

Headline Headline::Decode(std::span<const uint8_t> b) {
  Headline h;
  std::copy_n(b.begin(), kDataSize, h.data.begin());
  for (size_t i = 0; i < kNumRefs; ++i) h.refs[i] = StoryRef::Decode(b, RefOffset(i));
  return h;
}

void Headline::Encode(std::span<uint8_t> b) const {
  std::copy(data.begin(), data.end(), b.begin());
  for (size_t i = 0; i < kNumRefs; ++i) refs[i].Encode(b, RefOffset(i));
}

}  // namespace bv
