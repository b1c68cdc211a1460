#include "driver/read_order.h"

#include <span>

#include "config/db_files.h"
#include "format/file_table.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"

namespace bv {

std::vector<ReadRange> BulkReadOrder(const RunState& run) {
  std::vector<ReadRange> order;
  auto read = [&](int file_id, uint64_t offset, uint64_t length) {
    order.push_back({DbFilePath(run, file_id, MAIN_DB), offset, length});
  };
  const uint32_t new_npacks = run.npacks_new;
  const std::vector<uint8_t>& old_of = run.pidnew_map;

  // The pack files, each new one in turn: of each old pack it keeps, the
  // offset map, the headline records in use and the text area.
  for (uint32_t f = 0; f < NUM_PACK_FILES; ++f) {
    for (uint32_t p = f; p < new_npacks; p += NUM_PACK_FILES) {
      const uint8_t q = old_of[p];
      if (q == NO_PACK) continue;
      const PackSlot from = PackSlotOf(q);
      const int id = FID_NP0 + from.file;
      read(id, from.mapoff, MAPOFF_SIZE);
      if (const auto& header = run.nphdr_tab[q]) {
        const uint16_t stories =
            PackHeader::Decode(std::span<const uint8_t>(header.get(), NPHDR_SIZE)).story_count;
        read(id, from.headlines, uint64_t{stories} * Headline::kSize);
      }
      read(id, from.text, TEXT_AREA_SIZE);
    }
  }
  // The link headers: the link area of each old pack kept.
  for (uint32_t p = 0; p < new_npacks; ++p)
    if (old_of[p] != NO_PACK) read(FID_LINKHDR, LinkAreaOffset(old_of[p]), LINK_AREA_SIZE);
  // The file sets, each new member in turn: the slices of its old packs.
  for (const FileSet& set : COPIED_FILE_SETS) {
    const uint32_t members = static_cast<uint32_t>(set.n);
    for (uint32_t k = 0; k < members; ++k) {
      for (uint32_t j = k; j < new_npacks; j += members) {
        const uint8_t p = old_of[j];
        if (p == NO_PACK) continue;
        read(SliceFileId(set, p), SliceOffset(set, p), set.size);
        if (set.extra != 0)
          read(SliceFileId(set, p), SecondSliceOffset(set, run.npacks_old, p), set.extra);
      }
    }
  }
  return order;
}

}  // namespace bv
