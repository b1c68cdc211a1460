// Conversion of the global dictionary to the new pack count.
#pragma once

#include <cstdint>
#include <span>

#include "dictionary/gdict_file.h"

namespace bv {

// Reads the old dictionary, remaps every pack bitmap and count through
// run.pid_map, and writes glob0.dic and glob1.dic of the new database.
void ConvertGdict(RunState& run);

// Allocates gdict_old (the run's db_ghdr, npacks_old) and then gdict_new
// (db_ghdr_new, npacks_new). Ends the run with "Failed at AllocGdictMem
// (rc=%d)".
void AllocGdictMem(const RunState& run, Gdict& gdict_old, Gdict& gdict_new);

// Converts n entries of one table: the bit of each surviving old pack p
// moves to bit run.pid_map[p] of the new bitmap, and the new count becomes
// the number of bits set. An entry whose old count is 0 stays empty
// whatever its old bitmap holds. Old bitmaps have the width of npacks_old,
// new ones that of npacks_new.
void RemapPackBits(const RunState& run, std::span<const uint8_t> old_bits,
                   std::span<uint8_t> new_bits, std::span<const uint8_t> old_counts,
                   std::span<uint8_t> new_counts, uint32_t n);

// Releases gdict_new and then gdict_old.
void FreeGdictMem(Gdict& gdict_old, Gdict& gdict_new);

}  // namespace bv
