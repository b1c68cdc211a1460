/*
 * Answers what each database file is called, how long it is for a given pack count, and where a
 * pack's part lies in the file sets that are copied. DbFileLength gathers the layouts of the other
 * format headers into one length by file id, without a new file's end marker. PacksFromFileLengths
 * runs it the other way, working out the pack count from the lengths found. The slice functions
 * share one rule: packs are dealt to a set's members in turn.
 */
#include "format/file_table.h"

#include "format/count_file.h"
#include "format/curperm.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"

namespace bv {
namespace {

// Names of the fixed files, by file id.
constexpr const char* kFixedNames[NUM_FIXED_FILES] = {
    "curperm.np", "lgdict.np",   "cdict.np",    "header.np",  "time.idx",
    "name.idx",   "date.idx",    "subj.idx",    "srcbms.knt", "prfbms.knt",
    "fldbms.knt", "prfinfo.dat", "linkhdr.np",  "glob0.dic",  "glob1.dic",
    "alert0.np",  "alert1.np",   "src0.idx",    "src1.idx",   "user0.bms",
    "user1.bms",  "ualert0.bms", "ualert1.bms", "ufold0.bms", "ufold1.bms",
};

constexpr uint32_t QUERY_BMS_PER_PACK = 524288;  // P << 19
constexpr uint32_t QUERY_DAT_SIZE = 794624;      // 0xC2000
constexpr uint32_t CVIEW_PER_PACK_PAIR = 1048576;

// Members of n files holding the packs k, k + n, ... below npacks.
uint32_t PacksOfMember(uint32_t npacks, uint32_t n, uint32_t k) {
  // Rounds up: of 5 packs in 2 files, member 0 holds (5 + 1) / 2 = 3 and member 1 holds (4 + 1) /
  // 2 = 2. The test keeps the unsigned subtraction from wrapping when there are fewer packs than
  // members.
  return npacks > k ? (npacks - k + n - 1) / n : 0;
}

}  // namespace

std::string DbFileName(int file_id) {
  if (file_id < NUM_FIXED_FILES) return kFixedNames[file_id];
  return "np" + std::to_string(file_id - FID_NP0);
}

const FileSet* CopiedFileSetOf(int file_id) {
  for (const FileSet& set : COPIED_FILE_SETS)
    if (file_id >= set.first_id && file_id < set.first_id + set.n) return &set;
  return nullptr;
}

uint32_t PacksInMember(const FileSet& set, uint32_t npacks, int k) {
  return PacksOfMember(npacks, static_cast<uint32_t>(set.n), static_cast<uint32_t>(k));
}

uint32_t MemberLength(const FileSet& set, uint32_t npacks, int k) {
  return PacksInMember(set, npacks, k) * (set.size + set.extra);
}

// In a set of 2 files, pack 5 lies in member 1, and SliceOffset puts it after the two slices of
// packs 1 and 3.
int SliceFileId(const FileSet& set, uint32_t p) {
  return set.first_id + static_cast<int>(p % static_cast<uint32_t>(set.n));
}

uint32_t SliceOffset(const FileSet& set, uint32_t p) {
  return p / static_cast<uint32_t>(set.n) * set.size;
}

// The second slices follow all npacks first ones and are counted by p itself, as in a set of one
// file: with 8 packs, pack 3 has its second slice at 8 * size + 3 * extra.
uint32_t SecondSliceOffset(const FileSet& set, uint32_t npacks, uint32_t p) {
  return npacks * set.size + p * set.extra;
}

// Only the curperm and glob lengths depend on header. An id with no layout here gives 0.
uint64_t DbFileLength(int file_id, uint32_t npacks, const GlobalHeader& header) {
  const uint64_t p = npacks;
  switch (file_id) {
    case FID_CURPERM:
      return CurpermLayoutFor(header.maxgword).data_size;
    case FID_HEADER:
      return p * NPHDR_SIZE;
    case FID_PRFINFO:
      return PRFINFO_SIZE;
    case FID_LINKHDR:
      return p * LINK_AREA_SIZE;
    case FID_GLOB0:
    case FID_GLOB1:
      return GdictFileLayout(header, PackBitmapWidth(npacks)).size;
    default:
      break;
  }
  if (const KntbmFile* f = KntbmFileOf(file_id))
    return uint64_t{f->records} * CountEntry::kSize * p;
  if (file_id >= FID_NP0 && file_id < NUM_DB_FILES)
    return uint64_t{PackFileSlots(npacks, file_id - FID_NP0)} * PACK_SLOT_SIZE;
  if (const FileSet* set = CopiedFileSetOf(file_id))
    return uint64_t{PacksInMember(*set, npacks, file_id - set->first_id)} *
           (uint64_t{set->size} + set->extra);
  return 0;
}

uint32_t PacksFromFileLengths(const std::array<int64_t, NUM_DB_FILES>& length) {
  std::array<int, MAX_NPACKS + 1> votes{};
  for (int id : PER_PACK_FILES) {
    const int64_t len = length[static_cast<size_t>(id)];
    // An empty header will do only while no file in PER_PACK_FILES takes its length from the
    // dictionary.
    const uint64_t per_pack = DbFileLength(id, 1, GlobalHeader{});
    // A missing or empty file casts no vote. A per-pack length of 0 would divide by zero, and with
    // 1 any length would fit.
    if (len <= 0 || per_pack < 2) continue;
    const uint64_t packs = static_cast<uint64_t>(len) / per_pack;
    const uint64_t rest = static_cast<uint64_t>(len) % per_pack;
    // A rest of 1 is the end marker: at 12,800 bytes a pack, a file of 102,401 bytes votes for 8
    // packs.
    if ((rest == 0 || rest == 1) && packs >= MIN_NPACKS && packs <= MAX_NPACKS) ++votes[packs];
  }
  for (uint32_t p = MIN_NPACKS; p <= MAX_NPACKS; ++p) {
    // Each file votes at most once and more than half of all must agree, counting those that did
    // not vote, so no second count can win. Without a majority the result is 0.
    if (2 * votes[p] > NUM_PER_PACK_FILES) return p;
  }
  return 0;
}

// For 9 packs each query bitmap takes 9 * 524,288 = 4,718,592 bytes and each cview file 4 *
// 1,048,576 = 4,194,304; the other two sizes are fixed.
std::array<ReservationFile, NUM_RESERVATION_FILES> ReservationFiles(uint32_t npacks) {
  // An odd pack count loses its half in the cview files.
  const uint32_t cview = (npacks / 2) * CVIEW_PER_PACK_PAIR;
  return {{
      {DUMMY_DB_NAME, DUMMY_DB_SIZE},
      {"query0.bms", npacks * QUERY_BMS_PER_PACK},
      {"query1.bms", npacks * QUERY_BMS_PER_PACK},
      {"query.dat", QUERY_DAT_SIZE},
      {"cview0.bms", cview},
      {"cview1.bms", cview},
  }};
}

}  // namespace bv
