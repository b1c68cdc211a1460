// The space estimate of a new database, in 512-byte sectors: one row per
// file or group of files, each rounded up to whole sectors on its own, the
// rounded rows then added. P new packs, Q old packs, B = (Q + 7) div 8; G,
// S, T the maxgword, maxsyms and gsectsize of the old dictionary header.
//
//   row      bytes                                       stands for
//   0..3     (packs of np k) x 8,888,322                 np0..np3, each on its own
//   4        P x 4,404                                   header.np
//   5        P x 1,048,576                               alert0.np, alert1.np
//   6        P x 32,768                                  src0.idx, src1.idx
//   7        P x 786,432                                 user, ualert, ufold pairs
//   8        P x 49,152                                  name.idx
//   9        P x 16,384                                  time.idx
//   10       P x 45,056                                  date.idx
//   11       P x 280,134                                 linkhdr.np
//   12, 13   18 + S(10 + B) + (B + 2)65,535 + G(10 + B)  glob0.dic, glob1.dic
//            + 5T + (B + 2)8,680
//   14       P x 4,159,298 + Q x 20,800 + 4,096          lgdict.np, cdict.np,
//                                                        subj.idx, count bitmaps,
//                                                        prfinfo.dat
//   15       435,668 + 2G                                curperm.np
//
// The dictionary rows and the last two take the old pack count and the old
// header, so the estimate is not the exact size of what a conversion writes.
// All arithmetic is unsigned 32-bit; for pack counts 4 to 128 and header
// fields up to 65,535 no row exceeds it.
#pragma once

#include <array>
#include <cstdint>

#include "bv/db.h"

namespace bv {

inline constexpr uint32_t SECTOR_SIZE = 512;

// Bytes rounded up to whole 512-byte sectors.
constexpr uint64_t SectorsOf(uint64_t bytes) { return (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE; }

inline constexpr int NUM_DB_SECTOR_ROWS = 16;

// The rows above, each already rounded up to whole sectors.
std::array<uint32_t, NUM_DB_SECTOR_ROWS> DbSectorRows(uint32_t npacks, uint32_t old_npacks,
                                                      const GlobalHeader& old_ghdr);

// Sectors kept free beyond the estimate (the size of dummy.db).
inline constexpr uint32_t SPACE_MARGIN_SECTORS = 10240;

}  // namespace bv
