// The byte layouts of the database files as the inspection tools read them:
// region offsets and lengths for a database of npacks packs, the pack map of
// a conversion, the new dictionary header, the reservation files and the
// space estimate.
//
// This is a reading of the formats of its own. `bvdb check`, `plan` and
// `verify` take nothing from the converters but the file names and the
// shared records of bv/db.h, so that a fault in a converter's layout shows
// up as a difference instead of being repeated by the tool that looks for it.
//
//   file          data length (an old file is exactly this long; a new file
//                 is one byte longer, the end marker 0x04)
//   curperm.np    435,668 + 2*G                       G = maxgword of its header
//   lgdict.np     P * 688,130
//   cdict.np      P * 3,411,776 + P * 2,048           first slices, then second
//   header.np     P * 4,404
//   time.idx      P * 16,384
//   name.idx      P * 49,152
//   date.idx      P * 40,960 + P * 4,096
//   subj.idx      P * 57,344
//   srcbms.knt    288 * 10 * P
//   prfbms.knt    1,280 * 10 * P
//   fldbms.knt    256 * 10 * P
//   prfinfo.dat   4,096 (new databases; never read in an old one)
//   linkhdr.np    P * 280,134
//   glob0/1.dic   GlobLayout::size
//   pairs         member 0: (P+1)/2 slices, member 1: P/2 slices
//   np f          ceil((P - f) / 4) slots of 8,888,322
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bv/db.h"

namespace bv::inspect {

// ---- Pack files np0..np3: pack p in np(p mod 4), slot p div 4.
//
//   offset in slot   bytes        content
//   0                16,386       offset map, 8,193 x u16
//   16,386           2,580,480    headline records, 8,192 x 315
//   2,596,866        6,291,456    story text area
inline constexpr int NUM_PACK_FILES = 4;
inline constexpr uint32_t MAX_STORIES = 8192;
inline constexpr uint32_t MAPOFF_BYTES = (MAX_STORIES + 1) * 2;
inline constexpr uint32_t HEADLINE_BYTES = 291 + 6 * StoryRef::kSize;  // 315
inline constexpr uint32_t HEADLINE_REFS_AT = 291;
inline constexpr int HEADLINE_REFS = 6;  // references 1..4 follow a dropped pack, 5..6 are cleared
inline constexpr uint32_t HEADLINE_TABLE_BYTES = MAX_STORIES * HEADLINE_BYTES;
inline constexpr uint32_t SLOT_HEADLINES_AT = MAPOFF_BYTES;
inline constexpr uint32_t SLOT_TEXT_AT = SLOT_HEADLINES_AT + HEADLINE_TABLE_BYTES;
inline constexpr uint32_t TEXT_AREA_BYTES = 6291456;
inline constexpr uint32_t SLOT_BYTES = SLOT_TEXT_AT + TEXT_AREA_BYTES;  // 8,888,322

struct PackPlace {
  int file_id = 0;    // FID_NP0 + p mod 4
  uint64_t slot = 0;  // offset of the pack's slot in that file
};
PackPlace PackPlaceOf(uint32_t pack);
// Slots of pack file k (0..3) of a database of npacks packs.
uint32_t PackFileSlots(int k, uint32_t npacks);

// ---- header.np: the 4,404-byte record of pack p at p * 4,404.
//
//   offset  width  field
//   1       byte   pack format version (8 in a fresh header)
//   2       u32    headline table offset in the slot (16,386)
//   6       u32    story text offset in the slot (2,596,866)
//   10      u16    story count, at most 8,192
//   3,112   u16    text segment counter (1 in a fresh header)
inline constexpr uint32_t NPHDR_BYTES = 4404;
inline constexpr uint32_t NPHDR_VERSION_AT = 1;
inline constexpr uint32_t NPHDR_HEADLINES_AT = 2;
inline constexpr uint32_t NPHDR_TEXT_AT = 6;
inline constexpr uint32_t NPHDR_STORIES_AT = 10;
inline constexpr uint32_t NPHDR_SEGMENTS_AT = 3112;
inline constexpr uint8_t PACK_FORMAT_VERSION = 8;
// The fresh header a conversion writes for a pack that starts empty.
std::array<uint8_t, NPHDR_BYTES> FreshPackHeader();

// ---- linkhdr.np: the 280,134-byte link area of pack p at p * 280,134.
//
//   offset in area  bytes     content
//   0               70        link header: u16 records in use, 32-byte in-use bitmap, 36 bytes
//   70              17,920    256 link story records of 70 bytes
//   17,990          262,144   256 link bitmaps of 1,024 bytes
// A record: 4 bytes, u16 references in use (at most 10) at 4, 2 bytes,
// 10 StoryRef at 8, 22 bytes.
inline constexpr uint32_t LINK_HEADER_BYTES = 70;
inline constexpr uint32_t LINK_INUSE_AT = 2;
inline constexpr uint32_t LINK_RECORDS = 256;
inline constexpr uint32_t LINK_RECORD_BYTES = 70;
inline constexpr uint32_t LINK_RECORDS_AT = LINK_HEADER_BYTES;
inline constexpr uint32_t LINK_NREFS_AT = 4;
inline constexpr uint32_t LINK_REFS_AT = 8;
inline constexpr uint32_t LINK_MAX_REFS = 10;
inline constexpr uint32_t LINK_BITMAPS_AT = LINK_RECORDS_AT + LINK_RECORDS * LINK_RECORD_BYTES;
inline constexpr uint32_t LINK_AREA_BYTES = LINK_BITMAPS_AT + LINK_RECORDS * 1024;  // 280,134

// ---- Count bitmaps: records of npacks 10-byte entries (u16 count, 8-byte
// chunk mask), record r at r * 10 * npacks.
inline constexpr uint32_t COUNT_ENTRY_BYTES = 2 + 8;
struct CountFile {
  int file_id;
  uint32_t records;
};
// In the order a conversion makes them.
inline constexpr std::array<CountFile, 3> COUNT_FILES = {
    {{FID_PRFBMS, 1280}, {FID_SRCBMS, 288}, {FID_FLDBMS, 256}}};

// ---- File sets rearranged by pack: pack p in member p mod n as slice
// p div n of size bytes; a single file (n = 1) may carry one second slice of
// extra bytes per pack after its npacks first slices.
struct FileSetLayout {
  int first_id;
  int n;
  uint32_t size;
  uint32_t extra;
};
// In the order a conversion copies them.
inline constexpr std::array<FileSetLayout, 11> FILE_SETS = {{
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
// Packs held by member k of a set for npacks packs.
uint32_t SetMemberPacks(const FileSetLayout& set, uint32_t npacks, int k);
// Where pack p's slice lies: the member's file id and the offset.
struct SlicePlace {
  int file_id = 0;
  uint64_t first = 0;   // first slice
  uint64_t second = 0;  // second slice (extra bytes), meaningful when set.extra > 0
};
SlicePlace SlicePlaceOf(const FileSetLayout& set, uint32_t npacks, uint32_t pack);

inline constexpr uint32_t PRFINFO_BYTES = 4096;

// ---- curperm.np: the ring head (u16 current, u16 oldest), then ten tables.
//
//   table  element  entries      table  element  entries
//   1      u32      1,024        6      u32      9,728
//   2      u32      10,240       7      u16      49,152
//   3      u32      14,336       8      u16      52,224
//   4      u16      G            9      u16      31,976
//   5      u16      9,728        10     byte     8,192
inline constexpr int CURPERM_TABLES = 10;
inline constexpr int CURPERM_GWORD_TABLE = 3;  // 0-based: the fourth
struct CurpermTable {
  uint64_t offset = 0;
  uint32_t element = 0;
  uint32_t entries = 0;
  uint64_t bytes() const { return uint64_t(element) * entries; }
};
std::array<CurpermTable, CURPERM_TABLES> CurpermTables(uint32_t maxgword);
uint64_t CurpermLength(uint32_t maxgword);

// ---- glob0.dic, glob1.dic: header, then symbol, subject, gword and
// core-word tables, each region at a place fixed by the header's capacities
// and the bitmap width W = (npacks + 7) / 8.
//
//   region     entries     entry bytes      region     entries     entry bytes
//   header     1           18               gwcnt      maxgword    2
//   symcnt     maxsyms     2                gwbits     maxgword    W
//   symbits    maxsyms     W                gwtext     maxgword    4
//   symkey     maxsyms     4                gwlink     maxgword    4
//   symlink    maxsyms     4                gwsect     5           gsectsize
//   subjcnt    65,535      2                corecnt    8,680       2
//   subjbits   65,535      W                corebits   8,680       W
inline constexpr uint32_t NSUBJ = 65535;
inline constexpr uint32_t NCORE = 8680;
inline constexpr uint32_t NGWSECT = 5;
inline constexpr uint16_t NO_LINK = 0xFFFF;
struct GlobLayout {
  uint32_t width = 0;
  uint64_t symcnt = 0, symbits = 0, symkey = 0, symlink = 0;
  uint64_t subjcnt = 0, subjbits = 0;
  uint64_t gwcnt = 0, gwbits = 0, gwtext = 0, gwlink = 0, gwsect = 0;
  uint64_t corecnt = 0, corebits = 0;
  uint64_t size = 0;
};
GlobLayout GlobLayoutOf(const GlobalHeader& header, uint32_t npacks);

// The header a conversion to npacks packs gives the new dictionary: the
// capacities that pack count calls for, raised to the old ones, and the old
// header's state and counts.
GlobalHeader NewGlobalHeader(const GlobalHeader& old_header, uint32_t npacks);

// ---- Lengths by file id.
// The data length of a file (without an end marker). For prfinfo.dat the
// length a conversion makes.
uint64_t DataLength(int file_id, uint32_t npacks, const GlobalHeader& header);

// ---- Reservation files of a new server directory, in the order they are
// made; each is made at size and is size + 1 bytes long. dummy.db (the
// first) is deleted when a conversion completes.
struct ReservationLayout {
  std::string_view name;
  uint64_t size;
};
inline constexpr std::string_view DUMMY_DB = "dummy.db";
std::array<ReservationLayout, 6> Reservations(uint32_t npacks);

// ---- The pack map of a conversion from old_npacks to new_npacks packs with
// old current pack `current`: the min(Q, P) most recent packs survive, the
// newest becoming new pack n - 1.
struct PackMap {
  uint32_t old_npacks = 0;
  uint32_t new_npacks = 0;
  uint32_t kept = 0;            // n
  uint32_t new_current = 0;     // n - 1
  std::vector<int> new_of_old;  // per old pack: new pack, or -1 when dropped
  std::vector<int> old_of_new;  // per new pack: old pack, or -1 when it starts empty
};
// current must be below old_npacks.
PackMap BuildPackMap(uint32_t old_npacks, uint32_t new_npacks, uint32_t current);

// ---- The space estimate of a conversion, in 512-byte sectors, row by row
// (each rounded up on its own): np0..np3, header.np, the alert pair, the
// src pair, the user/ualert/ufold pairs, name.idx, time.idx, date.idx,
// linkhdr.np, glob0.dic, glob1.dic, the per-pack dictionaries with subj.idx,
// count bitmaps and prfinfo.dat, curperm.np. The last four rows are sized
// from the old pack count and the old header.
inline constexpr int NUM_ESTIMATE_ROWS = 16;
inline constexpr uint32_t SPACE_MARGIN_SECTORS = 10240;
inline constexpr uint32_t SECTOR_BYTES = 512;
std::array<uint32_t, NUM_ESTIMATE_ROWS> EstimateRows(uint32_t new_npacks, uint32_t old_npacks,
                                                     const GlobalHeader& old_header);
constexpr uint64_t SectorsOf(uint64_t bytes) { return (bytes + SECTOR_BYTES - 1) / SECTOR_BYTES; }

// Pack p's bit in a bitmap.
inline bool PackBit(const uint8_t* bitmap, uint32_t p) { return (bitmap[p / 8] >> (p % 8)) & 1; }

}  // namespace bv::inspect
