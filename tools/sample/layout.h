// Byte layouts of the old database's files, as the sample generator writes
// them and tests read them back: region offsets and exact lengths for a
// database of npacks packs and dictionary header h. Old files carry no end
// marker: each is exactly the length its layout implies.
//
//   file          length
//   curperm.np    435,668 + 2*G                  (G = h.maxgword)
//   lgdict.np     Q * 688,130
//   cdict.np      Q * 3,411,776 + Q * 2,048      (first slices, then second)
//   header.np     Q * 4,404
//   time.idx      Q * 16,384
//   name.idx      Q * 49,152
//   date.idx      Q * 40,960 + Q * 4,096
//   subj.idx      Q * 57,344
//   srcbms.knt    288 * 10 * Q
//   prfbms.knt    1,280 * 10 * Q
//   fldbms.knt    256 * 10 * Q
//   prfinfo.dat   4,096
//   linkhdr.np    Q * 280,134
//   glob0/1.dic   GdictLayout::size
//   pairs         file 0: (Q+1)/2 slices, file 1: Q/2 slices
//   np f          ceil((Q - f) / 4) slots of 8,888,322
#pragma once

#include <array>
#include <cstdint>

#include "bv/db.h"

namespace bv::sample {

// Global dictionary file (glob0.dic, glob1.dic).
inline constexpr uint32_t NSUBJ = 65535;
inline constexpr uint32_t NCORE = 8680;
inline constexpr uint32_t NGSECT = 5;

struct GdictLayout {
  uint32_t width = 0;  // W, bytes per pack bitmap
  uint64_t symcnt = 0, symbits = 0, symkey = 0, symlink = 0;
  uint64_t subjcnt = 0, subjbits = 0;
  uint64_t gwcnt = 0, gwbits = 0, gwtext = 0, gwlink = 0, gwsect = 0;  // gwsect: section 0
  uint64_t corecnt = 0, corebits = 0;
  uint64_t size = 0;  // data length (no end marker in an old file)
  uint64_t section(const GlobalHeader& h, int k) const {
    return gwsect + uint64_t(k) * h.gsectsize;
  }
};
GdictLayout GdictLayoutOf(const GlobalHeader& h, uint32_t npacks);

// Pack table curperm.np: the ring head, then ten tables (1..10).
inline constexpr uint32_t CURPERM_FIXED_SIZE = 435668;  // plus 2 * G
inline constexpr int CURPERM_TABLES = 10;
struct CurpermTable {
  uint32_t element;  // bytes per entry
  uint32_t count;    // entries (table 4: G)
};
CurpermTable CurpermTableOf(int table, uint32_t maxgword);
uint64_t CurpermTableOffset(int table, uint32_t maxgword);
inline uint64_t CurpermLength(uint32_t maxgword) { return CURPERM_FIXED_SIZE + 2ull * maxgword; }

// Pack header record of header.np.
inline constexpr uint32_t NPHDR_RECORD = 4404;
inline constexpr uint32_t NPHDR_VERSION_OFF = 1;      // byte, 8
inline constexpr uint32_t NPHDR_HEADLINES_OFF = 2;    // u32, 16,386
inline constexpr uint32_t NPHDR_TEXT_OFF = 6;         // u32, 2,596,866
inline constexpr uint32_t NPHDR_STORIES_OFF = 10;     // u16, at most 8,192
inline constexpr uint32_t NPHDR_SEGMENTS_OFF = 3112;  // u16, 1
inline constexpr uint8_t PACK_FORMAT_VERSION = 8;

// Pack slot of a pack file: offset map, headline table, story text.
inline constexpr uint32_t MAX_STORIES = 8192;
inline constexpr uint32_t MAPOFF_SIZE = 16386;  // 8,193 x u16
inline constexpr uint32_t HEADLINE_SIZE = 315;
inline constexpr uint32_t HEADLINE_TABLE_OFF = 16386;
inline constexpr uint32_t HEADLINE_TABLE_SIZE = 2580480;  // 8,192 x 315
inline constexpr uint32_t TEXT_AREA_OFF = 2596866;
inline constexpr uint32_t TEXT_AREA_SIZE = 6291456;
inline constexpr uint32_t SLOT_SIZE = 8888322;
inline constexpr uint32_t HEADLINE_DATA_SIZE = 291;
inline constexpr uint32_t HEADLINE_REFS = 6;  // StoryRefs at 291 + 4*i
// Slots of pack file np f for npacks packs.
inline uint32_t PackFileSlots(int f, uint32_t npacks) {
  return npacks > uint32_t(f) ? (npacks - uint32_t(f) + 3) / 4 : 0;
}

// Link area of one pack in linkhdr.np.
inline constexpr uint32_t LINK_AREA_SIZE = 280134;
inline constexpr uint32_t LINK_HEADER_SIZE = 70;
inline constexpr uint32_t LINK_RECORDS = 256;
inline constexpr uint32_t LINK_RECORD_SIZE = 70;
inline constexpr uint32_t LINK_RECORDS_OFF = 70;
inline constexpr uint32_t LINK_BITMAPS_OFF = 17990;
inline constexpr uint32_t LINK_BITMAP_SIZE = 1024;
inline constexpr uint32_t LINK_MAX_REFS = 10;
inline constexpr uint32_t LINK_REFS_OFF = 8;  // in a record; u16 count at 4

// Count-bitmap files: records of npacks 10-byte entries.
inline constexpr uint32_t COUNT_ENTRY_SIZE = 10;
uint32_t CountRecords(int file_id);  // 288, 1,280 or 256

// The file sets that the conversion only rearranges, in the order the
// conversion copies them: pack p lies in member p mod n as slice p div n;
// a single file (n = 1) may carry a second region of one extra-byte slice
// per pack after its Q first slices.
struct FileSet {
  int first_id;
  int n;
  uint32_t size;
  uint32_t extra;
};
inline constexpr std::array<FileSet, 11> COPIED_FILE_SETS = {{
    {FID_LGDICT, 1, 688130, 0},
    {FID_CDICT, 1, 3411776, 2048},
    {FID_ALERT0, 2, 1048576, 0},
    {FID_USER0, 2, 262144, 0},
    {FID_UALERT0, 2, 262144, 0},
    {FID_UFOLD0, 2, 262144, 0},
    {FID_SRC0, 2, 32768, 0},
    {FID_NAME, 1, 49152, 0},
    {FID_TIME, 1, 16384, 0},
    {FID_DATE, 1, 40960, 4096},
    {FID_SUBJ, 1, 57344, 0},
}};

inline constexpr uint32_t PRFINFO_SIZE = 4096;

// Exact length of the old file of that id.
uint64_t OldFileLength(int file_id, uint32_t npacks, const GlobalHeader& h);

}  // namespace bv::sample
