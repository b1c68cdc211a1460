// Conversion of the count-bitmap files prfbms.knt, srcbms.knt, fldbms.knt:
// one 10-byte count entry per news pack in every record, moved to the
// entry of its new pack.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bv/db.h"
#include "bv/run_state.h"
#include "format/count_file.h"

namespace bv {

// Records moved by one read and one write.
inline constexpr uint16_t KNT_BLOCK_RECORDS = 32;

// A block of KNT_BLOCK_RECORDS count records in one allocation (bytes),
// record i at i * record_size.
struct NpkntBlock {
  std::span<uint8_t> bytes;
  uint32_t record_size = 0;

  std::span<uint8_t> Record(size_t i) const { return bytes.subspan(i * record_size, record_size); }
};

// Converts the three count-bitmap files of MAIN_DB into new files of
// BACKUP_DB for npacks_new packs. Completes or ends the run.
void ConvertAllKntbms(RunState& run);

// Converts one count-bitmap file of n records (a multiple of
// KNT_BLOCK_RECORDS) into a new file of size record bytes, a block at a
// time through the two blocks. Ends the run on failure.
void ConvertKntbms(RunState& run, uint16_t file_id, uint32_t size, const NpkntBlock& new_block,
                   const NpkntBlock& old_block, uint16_t n);

// Fills the first n records of new_block (npacks_new entries each) from the
// same records of old_block (npacks_old entries each): every used entry
// moves unchanged to the entry of its new pack by pid_map; all else is zero.
void RemapKntbms(const RunState& run, const NpkntBlock& old_block, const NpkntBlock& new_block,
                 uint16_t n);

}  // namespace bv
