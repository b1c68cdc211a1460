// Copying of the file sets whose per-pack slices need only rearranging.
#pragma once

#include <array>
#include <cstdint>

#include "bv/db.h"

namespace bv {

// Per-pack data spread over n files with consecutive ids (n = 1, 2 or 4):
// pack p lies in member p mod n as slice p div n, size bytes. A single file
// (n = 1) may carry a second region after its first slices: extra bytes per
// pack.
struct FileSet {
  int first_id;
  int n;
  uint32_t size;
  uint32_t extra;
};
inline constexpr int MAX_SET_FILES = 4;

// The sets the conversion copies, in the order it copies them.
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

// Layout of a set for a database of npacks packs. The packs member k holds.
uint32_t PacksInMember(const FileSet& set, uint32_t npacks, int k);
// Length of member k without its end marker.
uint32_t MemberLength(const FileSet& set, uint32_t npacks, int k);
// Offset of pack p's slice in its member, p mod n.
uint32_t SliceOffset(const FileSet& set, uint32_t p);
// Offset of pack p's second slice (single files with extra bytes only).
uint32_t SecondSliceOffset(const FileSet& set, uint32_t npacks, uint32_t p);

// Copies the set of n files starting at first_id: each new pack's slice of
// size bytes (and, for single files, its second slice of extra bytes) from
// the old file that holds its old pack, through pidnew_map; new packs without
// an old pack stay zero. Ends the run on failure.
void Copy_File(int first_id, int n, uint32_t size, uint32_t extra);

// The eleven copies of the conversion, in their order.
void CopyAllFileSets();

}  // namespace bv
