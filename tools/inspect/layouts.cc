/*
 * Works out, by arithmetic alone, where each region of the database files lies and how long the
 * files are for a given pack count and dictionary header. DataLength is the entry point by file
 * id; it hands over to CurpermLength, GlobLayoutOf, PackFileSlots or SetMemberPacks, the last two
 * sharing one round-robin count. BuildPackMap, NewGlobalHeader and EstimateRows answer the
 * questions of a conversion. Nothing here keeps state or reads a file, so calls may come in any
 * order.
 */
#include "tools/inspect/layouts.h"

#include <algorithm>
#include <cmath>

namespace bv::inspect {
namespace {

struct TableShape {
  uint32_t element;
  uint32_t entries;  // 0 for the per-gword table
};
// Order matters: offsets are summed down this list, and the entry with 0 entries must stay at
// index CURPERM_GWORD_TABLE, where the count is replaced.
constexpr std::array<TableShape, CURPERM_TABLES> CURPERM_SHAPES = {{
    {4, 1024},
    {4, 10240},
    {4, 14336},
    {2, 0},
    {2, 9728},
    {4, 9728},
    {2, 49152},
    {2, 52224},
    {2, 31976},
    {1, 8192},
}};

// A pack file holds the packs k, k + 4, ... below npacks.
uint32_t PacksOfMember(uint32_t npacks, uint32_t n, uint32_t k) {
  // Rounds (npacks - k) / n up. With 6 packs in 4 files, member 0 gets 9 / 4 = 2 and member 2 gets
  // 7 / 4 = 1. The test on k keeps the unsigned subtraction from wrapping.
  return npacks > k ? (npacks - k + n - 1) / n : 0;
}

}  // namespace

PackPlace PackPlaceOf(uint32_t pack) {
  // Pack 6 goes to np2, slot 1, offset 8,888,322.
  return {FID_NP0 + static_cast<int>(pack % NUM_PACK_FILES),
          uint64_t(pack / NUM_PACK_FILES) * SLOT_BYTES};
}

uint32_t PackFileSlots(int k, uint32_t npacks) {
  return PacksOfMember(npacks, NUM_PACK_FILES, static_cast<uint32_t>(k));
}

std::array<uint8_t, NPHDR_BYTES> FreshPackHeader() {
  // Bytes not stored below stay zero, the story count among them.
  std::array<uint8_t, NPHDR_BYTES> h{};
  h[NPHDR_VERSION_AT] = PACK_FORMAT_VERSION;
  StoreU32(h, NPHDR_HEADLINES_AT, SLOT_HEADLINES_AT);
  StoreU32(h, NPHDR_TEXT_AT, SLOT_TEXT_AT);
  StoreU16(h, NPHDR_SEGMENTS_AT, 1);
  return h;
}

uint32_t SetMemberPacks(const FileSetLayout& set, uint32_t npacks, int k) {
  return PacksOfMember(npacks, static_cast<uint32_t>(set.n), static_cast<uint32_t>(k));
}

SlicePlace SlicePlaceOf(const FileSetLayout& set, uint32_t npacks, uint32_t pack) {
  const uint32_t n = static_cast<uint32_t>(set.n);
  SlicePlace place;
  place.file_id = set.first_id + static_cast<int>(pack % n);
  place.first = uint64_t(pack / n) * set.size;
  // Second slices start after the first slices of all npacks packs, so a pack's offset here
  // changes with the pack count even when its number does not.
  place.second = uint64_t(npacks) * set.size + uint64_t(pack) * set.extra;
  return place;
}

std::array<CurpermTable, CURPERM_TABLES> CurpermTables(uint32_t maxgword) {
  std::array<CurpermTable, CURPERM_TABLES> tables{};
  uint64_t offset = RingHead::kSize;
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    const TableShape& shape = CURPERM_SHAPES[static_cast<size_t>(t)];
    tables[static_cast<size_t>(t)] = {offset, shape.element,
                                      t == CURPERM_GWORD_TABLE ? maxgword : shape.entries};
    // Tables lie back to back, so a larger maxgword shifts every table after the fourth by two
    // bytes per entry.
    offset += tables[static_cast<size_t>(t)].bytes();
  }
  return tables;
}

uint64_t CurpermLength(uint32_t maxgword) {
  const CurpermTable last = CurpermTables(maxgword).back();
  return last.offset + last.bytes();
}

GlobLayout GlobLayoutOf(const GlobalHeader& h, uint32_t npacks) {
  GlobLayout l;
  const uint64_t w = PackBitmapWidth(npacks);
  l.width = static_cast<uint32_t>(w);
  l.symcnt = GlobalHeader::kSize;
  // Each region starts where the one before it ends, so inserting or resizing one means correcting
  // the next line too. The ull factors keep the products in 64 bits.
  l.symbits = l.symcnt + 2ull * h.maxsyms;
  l.symkey = l.symbits + w * h.maxsyms;
  l.symlink = l.symkey + 4ull * h.maxsyms;
  l.subjcnt = l.symlink + 4ull * h.maxsyms;
  l.subjbits = l.subjcnt + 2ull * NSUBJ;
  l.gwcnt = l.subjbits + w * NSUBJ;
  l.gwbits = l.gwcnt + 2ull * h.maxgword;
  l.gwtext = l.gwbits + w * h.maxgword;
  l.gwlink = l.gwtext + 4ull * h.maxgword;
  l.gwsect = l.gwlink + 4ull * h.maxgword;
  l.corecnt = l.gwsect + uint64_t(NGWSECT) * h.gsectsize;
  l.corebits = l.corecnt + 2ull * NCORE;
  l.size = l.corebits + w * NCORE;
  return l;
}

GlobalHeader NewGlobalHeader(const GlobalHeader& old_header, uint32_t npacks) {
  // Capacities grow with the square root of the number of eight-pack groups.
  const uint32_t s = static_cast<uint32_t>(16.0 * std::sqrt(static_cast<double>(npacks / 8)));
  // The integer division makes capacities move in steps: 0 to 7 packs give s = 0, 8 to 15 give s =
  // 16, hence g = 38,192, maxsyms 8,192 and gsectsize 34,372 (34,372.8 cut off).
  const uint32_t g = 30000 + 512 * s;
  const uint16_t gsectsize = static_cast<uint16_t>(static_cast<uint32_t>(0.9 * g));
  // Capped before narrowing, so the value fits 16 bits.
  const uint16_t maxgword = static_cast<uint16_t>(std::min<uint32_t>(g, 64000));
  const uint16_t maxsyms = static_cast<uint16_t>(6144 + 128 * s);

  GlobalHeader h = old_header;
  h.maxgword = std::max(old_header.maxgword, maxgword);
  h.maxsyms = std::max(old_header.maxsyms, maxsyms);
  h.gsectsize = std::max(old_header.gsectsize, gsectsize);
  return h;
}

uint64_t DataLength(int file_id, uint32_t npacks, const GlobalHeader& header) {
  const uint64_t p = npacks;
  switch (file_id) {
    case FID_CURPERM:
      return CurpermLength(header.maxgword);
    case FID_HEADER:
      return p * NPHDR_BYTES;
    case FID_PRFINFO:
      return PRFINFO_BYTES;
    case FID_LINKHDR:
      return p * LINK_AREA_BYTES;
    case FID_GLOB0:
    case FID_GLOB1:
      return GlobLayoutOf(header, npacks).size;
    default:
      break;
  }
  for (const CountFile& f : COUNT_FILES)
    if (f.file_id == file_id) return uint64_t(f.records) * COUNT_ENTRY_BYTES * p;
  // Every id from FID_NP0 up to NUM_DB_FILES counts as a pack file.
  if (file_id >= FID_NP0 && file_id < NUM_DB_FILES)
    return uint64_t(PackFileSlots(file_id - FID_NP0, npacks)) * SLOT_BYTES;
  for (const FileSetLayout& set : FILE_SETS) {
    if (file_id < set.first_id || file_id >= set.first_id + set.n) continue;
    return uint64_t(SetMemberPacks(set, npacks, file_id - set.first_id)) *
           (uint64_t(set.size) + set.extra);
  }
  // An id that matches nothing has length 0, not an error.
  return 0;
}

std::array<ReservationLayout, 6> Reservations(uint32_t npacks) {
  const uint64_t p = npacks;
  // The query bitmaps take 512 KiB per pack; the cview files take 1 MiB per two packs, an odd pack
  // adding nothing.
  return {{
      {DUMMY_DB, 5242880},
      {"query0.bms", p << 19},
      {"query1.bms", p << 19},
      {"query.dat", 794624},
      {"cview0.bms", (p / 2) << 20},
      {"cview1.bms", (p / 2) << 20},
  }};
}

PackMap BuildPackMap(uint32_t old_npacks, uint32_t new_npacks, uint32_t current) {
  PackMap map;
  map.old_npacks = old_npacks;
  map.new_npacks = new_npacks;
  map.kept = std::min(old_npacks, new_npacks);
  // Both counts must be at least 1, as kept - 1 is unsigned.
  map.new_current = map.kept - 1;
  map.new_of_old.assign(old_npacks, -1);
  map.old_of_new.assign(new_npacks, -1);
  // Walk the old ring back from its newest pack.
  uint32_t p = current;
  for (uint32_t i = 0; i < map.kept; ++i) {
    const uint32_t q = map.kept - 1 - i;
    map.new_of_old[p] = static_cast<int>(q);
    map.old_of_new[q] = static_cast<int>(p);
    // Adding old_npacks first keeps the step back from pack 0 from going below zero. For 8 to 4
    // packs with current 1, the walk takes old packs 1, 0, 7, 6 into new packs 3, 2, 1, 0.
    p = (p + old_npacks - 1) % old_npacks;
  }
  return map;
}

std::array<uint32_t, NUM_ESTIMATE_ROWS> EstimateRows(uint32_t new_npacks, uint32_t old_npacks,
                                                     const GlobalHeader& old_header) {
  // Unsigned 32-bit arithmetic throughout, as the conversion computes it.
  const uint32_t p = new_npacks;
  const uint32_t q = old_npacks;
  const uint32_t b = PackBitmapWidth(old_npacks);
  const uint32_t g = old_header.maxgword;
  const uint32_t s = old_header.maxsyms;
  const uint32_t t = old_header.gsectsize;
  // Takes 32 bits, so a product is already reduced modulo 2^32 before it is rounded up.
  auto sectors = [](uint32_t bytes) { return static_cast<uint32_t>(SectorsOf(bytes)); };

  std::array<uint32_t, NUM_ESTIMATE_ROWS> rows{};
  for (int k = 0; k < NUM_PACK_FILES; ++k)
    rows[static_cast<size_t>(k)] = sectors(PackFileSlots(k, p) * 8888322u);
  rows[4] = sectors(p * 4404u);
  rows[5] = sectors(p * 1048576u);
  rows[6] = sectors(p * 32768u);
  rows[7] = sectors(p * 786432u);
  rows[8] = sectors(p * 49152u);
  rows[9] = sectors(p * 16384u);
  rows[10] = sectors(p * 45056u);
  rows[11] = sectors(p * 280134u);
  // The size GlobLayoutOf gives for the old header: each symbol or gword costs 10 + b bytes,
  // namely 2 for the count, b for the bitmap and two 4-byte fields.
  const uint32_t glob =
      18 + s * (10 + b) + (b + 2) * 65535u + g * (10 + b) + 5 * t + (b + 2) * 8680u;
  rows[12] = sectors(glob);
  rows[13] = sectors(glob);
  // 4,159,298 is one pack's share of lgdict.np, cdict.np with both slices, and subj.idx: 688,130 +
  // 3,413,824 + 57,344.
  rows[14] = sectors(p * 4159298u + q * 20800u + 4096u);
  rows[15] = sectors(435668u + 2 * g);
  return rows;
}

}  // namespace bv::inspect
