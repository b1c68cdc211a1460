// Conversion of the count-bitmap files prfbms.knt, srcbms.knt, fldbms.knt:
// one 10-byte count entry per news pack in every record, moved to the
// entry of its new pack.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bv/coding.h"
#include "bv/db.h"

namespace bv {

// One pack's count entry: the number of stories of the pack selected for the
// record (0 = empty entry) and a mask of the non-zero 16-byte chunks of the
// record's story bitmap of that pack.
struct CountEntry {
  static constexpr size_t kSize = 2 + 8;
  uint16_t count = 0;
  std::array<uint8_t, 8> chunk_mask{};

  static CountEntry Decode(std::span<const uint8_t> b) {
    CountEntry e;
    e.count = LoadU16(b, 0);
    for (size_t i = 0; i < e.chunk_mask.size(); ++i) e.chunk_mask[i] = b[2 + i];
    return e;
  }
  void Encode(std::span<uint8_t> b) const {
    StoreU16(b, 0, count);
    for (size_t i = 0; i < chunk_mask.size(); ++i) b[2 + i] = chunk_mask[i];
  }
  bool operator==(const CountEntry&) const = default;
};

// A count-bitmap file: its file id and its fixed number of records (a
// multiple of KNT_BLOCK_RECORDS).
struct KntbmFile {
  int file_id;
  uint16_t records;
};

// The three files, in the order they are converted.
inline constexpr std::array<KntbmFile, 3> KNTBM_FILES = {{
    {FID_PRFBMS, 1280},
    {FID_SRCBMS, 288},
    {FID_FLDBMS, 256},
}};

// Records moved by one read and one write.
inline constexpr uint16_t KNT_BLOCK_RECORDS = 32;

// Layout of a count-bitmap file of npacks packs: record r at
// r * KntbmRecordSize, the entry of pack p at 10 * p within it, nothing
// before the first record. KntbmFileSize is the record bytes; a new file is
// one byte longer (its end marker).
constexpr uint32_t KntbmRecordSize(uint32_t npacks) { return CountEntry::kSize * npacks; }
constexpr uint32_t KntbmEntryOffset(uint32_t record, uint32_t pack, uint32_t npacks) {
  return record * KntbmRecordSize(npacks) + CountEntry::kSize * pack;
}
constexpr uint32_t KntbmFileSize(uint32_t records, uint32_t npacks) {
  return records * KntbmRecordSize(npacks);
}

// A block of KNT_BLOCK_RECORDS count records in one allocation (bytes),
// record i at i * record_size.
struct NpkntBlock {
  std::span<uint8_t> bytes;
  uint32_t record_size = 0;

  std::span<uint8_t> Record(size_t i) const { return bytes.subspan(i * record_size, record_size); }
};

// Converts the three count-bitmap files of MAIN_DB into new files of
// BACKUP_DB for npacks_new packs. Completes or ends the run.
void ConvertAllKntbms();

// Converts one count-bitmap file of n records (a multiple of
// KNT_BLOCK_RECORDS) into a new file of size record bytes, a block at a
// time through the two blocks. Ends the run on failure.
void ConvertKntbms(uint16_t file_id, uint32_t size, const NpkntBlock& new_block,
                   const NpkntBlock& old_block, uint16_t n);

// Fills the first n records of new_block (npacks_new entries each) from the
// same records of old_block (npacks_old entries each): every used entry
// moves unchanged to the entry of its new pack by pid_map; all else is zero.
void RemapKntbms(const NpkntBlock& old_block, const NpkntBlock& new_block, uint16_t n);

}  // namespace bv
