#include "packdata/pack_headers.h"

namespace bv {

std::array<std::unique_ptr<uint8_t[]>, MAX_NPACKS> nphdr_tab;

void ResetNphdrTab() {
  for (auto& h : nphdr_tab) h.reset();
}

}  // namespace bv
