// Region offsets of the old database files. The dictionary file:
//
//   region          offset                              bytes
//   header          0                                   18
//   symcnt          S = 18                              2 * maxsyms
//   symbits         S + 2*maxsyms                       W * maxsyms
//   symkey          S + (2+W)*maxsyms                   4 * maxsyms
//   symlink         S + (6+W)*maxsyms                   4 * maxsyms
//   subjcnt         J = S + (10+W)*maxsyms              2 * 65,535
//   subjbits        J + 131,070                         W * 65,535
//   gwcnt           G = J + 65,535*(2+W)                2 * maxgword
//   gwbits          G + 2*maxgword                      W * maxgword
//   gwtext          G + (2+W)*maxgword                  4 * maxgword
//   gwlink          G + (6+W)*maxgword                  4 * maxgword
//   gwsect 0..4     G + (10+W)*maxgword + k*gsectsize   gsectsize each
//   corecnt         K = G + (10+W)*maxgword + 5*gsectsize   2 * 8,680
//   corebits        K + 17,360                          W * 8,680
//
// The pack table curperm.np: ring head (current u16, oldest u16), then
//
//   table  element  entries      table  element  entries
//   1      u32      1,024        6      u32      9,728
//   2      u32      10,240       7      u16      49,152
//   3      u32      14,336       8      u16      52,224
//   4      u16      G            9      u16      31,976
//   5      u16      9,728        10     byte     8,192
#include "tools/sample/layout.h"

#include <stdexcept>

namespace bv::sample {
namespace {

constexpr CurpermTable kCurpermTables[CURPERM_TABLES] = {
    {4, 1024}, {4, 10240}, {4, 14336}, {2, 0},     {2, 9728},
    {4, 9728}, {2, 49152}, {2, 52224}, {2, 31976}, {1, 8192},
};

}  // namespace

GdictLayout GdictLayoutOf(const GlobalHeader& h, uint32_t npacks) {
  GdictLayout l;
  const uint64_t w = PackBitmapWidth(npacks);
  l.width = static_cast<uint32_t>(w);
  l.symcnt = GlobalHeader::kSize;
  l.symbits = l.symcnt + 2ull * h.maxsyms;
  l.symkey = l.symbits + w * h.maxsyms;
  l.symlink = l.symkey + 4ull * h.maxsyms;
  l.subjcnt = l.symlink + 4ull * h.maxsyms;
  l.subjbits = l.subjcnt + 2ull * NSUBJ;
  l.gwcnt = l.subjbits + w * NSUBJ;
  l.gwbits = l.gwcnt + 2ull * h.maxgword;
  l.gwtext = l.gwbits + w * h.maxgword;
  l.gwlink = l.gwtext + 4ull * h.maxgword;
  l.gwsect = l.gwlink + 4ull * h.maxgword;
  l.corecnt = l.gwsect + uint64_t(NGSECT) * h.gsectsize;
  l.corebits = l.corecnt + 2ull * NCORE;
  l.size = l.corebits + w * NCORE;
  return l;
}

CurpermTable CurpermTableOf(int table, uint32_t maxgword) {
  if (table < 1 || table > CURPERM_TABLES) throw std::out_of_range("curperm table");
  CurpermTable t = kCurpermTables[table - 1];
  if (table == 4) t.count = maxgword;
  return t;
}

uint64_t CurpermTableOffset(int table, uint32_t maxgword) {
  uint64_t off = RingHead::kSize;
  for (int t = 1; t < table; ++t) {
    const CurpermTable d = CurpermTableOf(t, maxgword);
    off += uint64_t(d.element) * d.count;
  }
  return off;
}

uint32_t CountRecords(int file_id) {
  switch (file_id) {
    case FID_SRCBMS:
      return 288;
    case FID_PRFBMS:
      return 1280;
    case FID_FLDBMS:
      return 256;
    default:
      throw std::out_of_range("not a count-bitmap file");
  }
}

uint64_t OldFileLength(int file_id, uint32_t npacks, const GlobalHeader& h) {
  const uint64_t q = npacks;
  switch (file_id) {
    case FID_CURPERM:
      return CurpermLength(h.maxgword);
    case FID_HEADER:
      return q * NPHDR_RECORD;
    case FID_SRCBMS:
    case FID_PRFBMS:
    case FID_FLDBMS:
      return uint64_t(CountRecords(file_id)) * COUNT_ENTRY_SIZE * q;
    case FID_PRFINFO:
      return PRFINFO_SIZE;
    case FID_LINKHDR:
      return q * LINK_AREA_SIZE;
    case FID_GLOB0:
    case FID_GLOB1:
      return GdictLayoutOf(h, npacks).size;
    default:
      break;
  }
  if (file_id >= FID_NP0 && file_id < NUM_DB_FILES)
    return uint64_t(PackFileSlots(file_id - FID_NP0, npacks)) * SLOT_SIZE;
  for (const FileSet& set : COPIED_FILE_SETS) {
    if (file_id < set.first_id || file_id >= set.first_id + set.n) continue;
    const int k = file_id - set.first_id;
    const uint64_t held = (q + uint64_t(set.n - 1 - k)) / uint64_t(set.n);
    return held * (uint64_t(set.size) + set.extra);
  }
  throw std::out_of_range("file id");
}

}  // namespace bv::sample
