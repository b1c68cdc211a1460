// Count-bitmap files prfbms.knt (1,280 records), srcbms.knt (288) and
// fldbms.knt (256), little-endian, no header:
//
//   record r, r = 0 .. records - 1, at r * 10 * npacks:
//     entry p, p = 0 .. npacks - 1, at 10 * p within the record:
//       0  u16      count       stories of pack p selected; 0 = empty entry
//       2  8 bytes  chunk mask  bit k set: bytes 16k..16k+15 of the story
//                               bitmap of pack p are not all zero
//
// A new file is followed by its end marker byte at offset records * 10 *
// npacks_new. Bytes of an old file beyond its records are not read.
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
// multiple of 32).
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

// The count-bitmap file of that id, or null.
constexpr const KntbmFile* KntbmFileOf(int file_id) {
  for (const KntbmFile& f : KNTBM_FILES)
    if (f.file_id == file_id) return &f;
  return nullptr;
}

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

}  // namespace bv
