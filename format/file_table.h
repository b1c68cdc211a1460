// The 29 files of a database by id: their names, the file sets whose
// per-pack slices a conversion only rearranges, the data length of every
// file, and the reservation files of a new server directory.
//
//   file          data length for P packs (an old file is exactly this long;
//                 a new file is one byte longer, its end marker)
//   curperm.np    435,668 + 2*G                   G = maxgword of its header
//   lgdict.np     P * 688,130
//   cdict.np      P * 3,411,776 + P * 2,048       first slices, then second
//   header.np     P * 4,404
//   time.idx      P * 16,384
//   name.idx      P * 49,152
//   date.idx      P * 40,960 + P * 4,096
//   subj.idx      P * 57,344
//   srcbms.knt    288 * 10 * P
//   prfbms.knt    1,280 * 10 * P
//   fldbms.knt    256 * 10 * P
//   prfinfo.dat   4,096 (a new database's; an old one is never read)
//   linkhdr.np    P * 280,134
//   glob0/1.dic   GdictLayout::size
//   pairs         member 0: (P+1)/2 slices, member 1: P/2 slices
//   np f          ceil((P - f) / 4) slots of 8,888,322
//
// To add a database file:
//   1. its id in include/bv/db.h (FID_..., NUM_FIXED_FILES, NUM_DB_FILES);
//   2. its name in file_table.cc and its data length in DbFileLength; if it
//      holds one region per pack and nothing else, its id in
//      PER_PACK_FILES; if its slices are only rearranged, its set in
//      COPIED_FILE_SETS, else a converter of its own and its step in
//      driver/conversion.cc;
//   3. its row in space_estimate.h, where the estimate counts it;
//   4. what bvdb makes and checks of it: tools/sample (a sample's content),
//      tools/inspect/check.cc and the verify file of its group
//      (tools/inspect/verify_*.cc);
//   5. the causes its failures tell: bash tests/record_causes.sh, and look
//      at the difference.
// The tests of the whole tree and plan_vs_real.py take the list of files
// from DbFileName.
//
// A reservation file made at size s is s + 1 bytes long: zero (allocated on
// disk, never written), then the end marker at s. The files and their sizes
// for P new packs, in the order they are made:
//
//   dummy.db     5,242,880            the reserve, deleted after the commit
//   query0.bms   P x 524,288
//   query1.bms   P x 524,288
//   query.dat    794,624
//   cview0.bms   (P div 2) x 1,048,576
//   cview1.bms   (P div 2) x 1,048,576
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bv/db.h"

namespace bv {

// The file's name: the table name for ids 0..24, "np%d" for 25..28.
std::string DbFileName(int file_id);

// Per-pack data spread over n files with consecutive ids (n = 1, 2 or 4):
// pack p lies in member p mod n as slice p div n, size bytes. A single file
// (n = 1) may carry a second region after its first slices: extra bytes per
// pack. Member k of a set, for a database of P packs, holds the packs j < P
// with j mod n = k (c of them):
//
//   offset                 width    content
//   (j div n) x size       size     slice of pack j
//   P x size + j x extra   extra    second slice of pack j (n = 1 only)
//   c x (size + extra)     1        end marker 0x04 (new files)
struct FileSet {
  int first_id;
  int n;
  uint32_t size;
  uint32_t extra;
};
inline constexpr int MAX_SET_FILES = 4;

// The sets a conversion copies, in the order it copies them.
inline constexpr int NUM_COPIED_FILE_SETS = 11;
inline constexpr std::array<FileSet, NUM_COPIED_FILE_SETS> COPIED_FILE_SETS = {{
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

// The copied set a file id belongs to, or null.
const FileSet* CopiedFileSetOf(int file_id);

// The packs member k of a set holds for npacks packs.
uint32_t PacksInMember(const FileSet& set, uint32_t npacks, int k);
// Length of member k without its end marker.
uint32_t MemberLength(const FileSet& set, uint32_t npacks, int k);
// File id of the member holding pack p's slices, first_id + p mod n.
int SliceFileId(const FileSet& set, uint32_t p);
// Offset of pack p's slice in its member, p mod n.
uint32_t SliceOffset(const FileSet& set, uint32_t p);
// Offset of pack p's second slice (single files with extra bytes only).
uint32_t SecondSliceOffset(const FileSet& set, uint32_t npacks, uint32_t p);

// prfinfo.dat: a new database's is made at this size; an old one is never read.
inline constexpr uint32_t PRFINFO_SIZE = 4096;

// The data length (without an end marker) of the file of that id in a
// database of npacks packs whose dictionary header is header; 0 for an id
// outside 0..28. Computed in 64 bits, so any pack count can be asked about.
uint64_t DbFileLength(int file_id, uint32_t npacks, const GlobalHeader& header);

// The files that hold one region per pack and nothing else: their lengths
// alone give the pack count of the database they belong to.
inline constexpr int NUM_PER_PACK_FILES = 11;
inline constexpr std::array<int, NUM_PER_PACK_FILES> PER_PACK_FILES = {
    FID_LGDICT, FID_CDICT,  FID_HEADER, FID_TIME,   FID_NAME,   FID_DATE,
    FID_SUBJ,   FID_SRCBMS, FID_PRFBMS, FID_FLDBMS, FID_LINKHDR};

// The pack count the lengths of a database's files give (length by file id,
// -1 where unknown): each of the per-pack files whose length is a pack count
// of 4 to 128 times its size per pack, with or without its end marker,
// names that count; the count more than half of the eleven name, else 0.
uint32_t PacksFromFileLengths(const std::array<int64_t, NUM_DB_FILES>& length);

// The reservation files of a new server directory: dummy.db, a pure reserve
// deleted at the end of a successful conversion, then five files of the new
// database made empty at their sizes.
struct ReservationFile {
  const char* name;
  uint32_t size;  // the file is size + 1 bytes long with its end marker
};
inline constexpr int NUM_RESERVATION_FILES = 6;
inline constexpr const char* DUMMY_DB_NAME = "dummy.db";
inline constexpr uint32_t DUMMY_DB_SIZE = 5242880;  // 5 MiB

// The six files in the order they are made, sized for npacks packs.
std::array<ReservationFile, NUM_RESERVATION_FILES> ReservationFiles(uint32_t npacks);

}  // namespace bv
