/*
 * Computes where each region of a dictionary file starts and which capacities a converted
 * dictionary gets. NewGlobalHeader derives capacities from the pack count, then merges in the old
 * header; GdictFileLayout turns a header's capacities and a bitmap width into offsets. The
 * functions keep no state.
 */
#include "format/gdict_layout.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace {

constexpr uint8_t GSTATUS_INITIALISED = 2;

}  // namespace

// Each offset is the previous one plus that region's capacity times its entry size, so the order
// of these statements is the file order.
GdictLayout GdictFileLayout(const GlobalHeader& h, uint32_t width) {
  const uint32_t w = width;
  GdictLayout l;
  l.header = 0;
  l.symcnt = GlobalHeader::kSize;
  l.symbits = l.symcnt + GDICT_COUNT_SIZE * h.maxsyms;
  l.symkey = l.symbits + w * h.maxsyms;
  l.symlink = l.symkey + GDICT_KEY_SIZE * h.maxsyms;
  l.subjcnt = l.symlink + GdictLink::kSize * h.maxsyms;
  l.subjbits = l.subjcnt + GDICT_COUNT_SIZE * NSUBJ;
  l.gwcnt = l.subjbits + w * NSUBJ;
  l.gwbits = l.gwcnt + GDICT_COUNT_SIZE * h.maxgword;
  l.gwtext = l.gwbits + w * h.maxgword;
  l.gwlink = l.gwtext + GwText::kSize * h.maxgword;
  l.gwsect[0] = l.gwlink + GdictLink::kSize * h.maxgword;
  for (int k = 1; k < NGWSECT; ++k) l.gwsect[k] = l.gwsect[k - 1] + h.gsectsize;
  l.corecnt = l.gwsect[NGWSECT - 1] + h.gsectsize;
  l.corebits = l.corecnt + GDICT_COUNT_SIZE * NCORE;
  l.size = l.corebits + w * NCORE;
  return l;
}

void InitGhdr(GlobalHeader& header, int npacks) {
  header = GlobalHeader{};
  header.gstatus = GSTATUS_INITIALISED;
  // The division is on integers, before the root: 8 to 15 packs give s = 16, and fewer than 8 give
  // 0.
  const uint32_t s = static_cast<uint32_t>(16.0 * std::sqrt(static_cast<double>(npacks / 8)));
  const uint32_t g = 30000 + 512 * s;
  // The text sections are sized from the uncapped gword count.
  header.gsectsize = static_cast<uint16_t>(static_cast<uint32_t>(0.9 * g));
  // The cap first applies at 144 packs, where s = 67 and g = 64304.
  header.maxgword = static_cast<uint16_t>(std::min<uint32_t>(g, 64000));
  header.maxsyms = static_cast<uint16_t>(6144 + 128 * s);
}

void MergeGhdr(const GlobalHeader& old_header, GlobalHeader& new_header) {
  // The old header's state, counts, roots and fill level, with capacities
  // that never shrink, so every old slot and text byte keeps its index.
  GlobalHeader merged = old_header;
  merged.maxgword = std::max(old_header.maxgword, new_header.maxgword);
  merged.maxsyms = std::max(old_header.maxsyms, new_header.maxsyms);
  merged.gsectsize = std::max(old_header.gsectsize, new_header.gsectsize);
  new_header = merged;
}

GlobalHeader NewGlobalHeader(const GlobalHeader& old_header, int npacks) {
  GlobalHeader header;
  InitGhdr(header, npacks);
  // This must follow InitGhdr, whose capacities it compares. The resulting gstatus is the old
  // header's, not the 2 set by InitGhdr.
  MergeGhdr(old_header, header);
  return header;
}

}  // namespace bv
