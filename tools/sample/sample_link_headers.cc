// The sample generator's linkhdr.np.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "bv/coding.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "format/count_file.h"
#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"
#include "procenv/platform/platform.h"
#include "tools/sample/rng.h"
#include "tools/sample/sample_parts.h"

namespace bv::sample::internal {
namespace {

// The link areas are written as a user of format/: its records and their
// codec, at its offsets. Fields it carries unchanged without naming them
// hold what the sample gives them: in the header's rest, the first and
// the last record in use and the bitmap of records with references; in a
// record's head, a mark, the record's number and a lead story.
constexpr size_t LINK_REST_FIRST = 0;
constexpr size_t LINK_REST_LAST = 2;
constexpr size_t LINK_REST_WITH_REFS = 4;
constexpr size_t LINK_HEAD_MARK = 0;
constexpr size_t LINK_HEAD_NUMBER = 1;
constexpr size_t LINK_HEAD_LEAD = 2;

}  // namespace

void WriteLinkHeaders(const Plan& plan, const SampleDb& db) {
  OutFile f(plan.platform, db.Path(FID_LINKHDR), db.file_length[FID_LINKHDR],
            plan.recipe.allocated);
  Bytes area(LINK_AREA_SIZE);
  for (int p : plan.used_packs) {
    std::fill(area.begin(), area.end(), 0);
    Rng rng(plan.recipe.seed, {kTagLinks, uint64_t(p)});
    const uint32_t n = plan.stories[p];
    const bool full = plan.recipe.full_content;
    // Records in use, and a few stale ones whose in-use bit is clear.
    std::vector<uint32_t> order(NUM_LINK_RECORDS);
    for (uint32_t i = 0; i < NUM_LINK_RECORDS; ++i) order[i] = i;
    for (uint32_t i = 0; i + 1 < NUM_LINK_RECORDS; ++i)
      std::swap(order[i], order[i + rng.Below(NUM_LINK_RECORDS - i)]);
    const uint32_t used = n == 0 ? 0 : full ? NUM_LINK_RECORDS : rng.Between(1, 12);
    const uint32_t stale = full || n == 0 ? 0 : rng.Below(3);
    std::vector<uint32_t> in_use(order.begin(), order.begin() + used);
    std::sort(in_use.begin(), in_use.end());

    LinkHeader head;
    head.nrecords = static_cast<uint16_t>(used);
    StoreU16(head.rest, LINK_REST_FIRST, used ? static_cast<uint16_t>(in_use.front()) : NO_LINK);
    StoreU16(head.rest, LINK_REST_LAST, used ? static_cast<uint16_t>(in_use.back()) : NO_LINK);
    auto fill_record = [&](uint32_t s, bool live, size_t chain_pos) {
      LinkStory rec;
      rec.head[LINK_HEAD_MARK] = 1;
      rec.head[LINK_HEAD_NUMBER] = static_cast<uint8_t>(s);
      StoreU16(rec.head, LINK_HEAD_LEAD, static_cast<uint16_t>(n ? rng.Below(n) : 0));
      rec.nrefs = static_cast<uint16_t>(rng.OneIn(16) ? 0 : rng.Between(1, LinkStory::kMaxRefs));
      StoreU16(rec.pad, 0, static_cast<uint16_t>(rng.Next()));
      // References past the count are left-overs of earlier use.
      for (StoryRef& ref : rec.refs) ref = PickRef(plan, rng);
      rng.Fill(rec.tail);
      if (live) {
        rec.chain = {
            chain_pos > 0 ? static_cast<uint16_t>(in_use[chain_pos - 1]) : NO_LINK,
            chain_pos + 1 < in_use.size() ? static_cast<uint16_t>(in_use[chain_pos + 1]) : NO_LINK,
            static_cast<uint16_t>(in_use.front())};
        SetBit(head.in_use, s);
        if (rec.nrefs > 0) SetBit(std::span(head.rest).subspan(LINK_REST_WITH_REFS), s);
      } else {
        rec.chain = {NO_LINK, NO_LINK, NO_LINK};
      }
      rec.Encode(std::span(area).subspan(LINK_RECORDS_AT + s * LinkStory::kSize, LinkStory::kSize));
      std::span<uint8_t> bmp =
          std::span(area).subspan(LINK_BITMAPS_AT + s * LINK_BITMAP_SIZE, LINK_BITMAP_SIZE);
      if (full) {
        rng.Fill(bmp.subspan(0, (n + 7) / 8));
        if (n % 8) bmp[n / 8] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
      } else {
        for (uint32_t k = rng.Between(1, 4); k > 0; --k) SetBit(bmp, rng.Below(n));
      }
    };
    for (size_t i = 0; i < in_use.size(); ++i) fill_record(in_use[i], true, i);
    for (uint32_t i = 0; i < stale; ++i) fill_record(order[used + i], false, 0);
    head.Encode(std::span(area).subspan(LINK_HEADER_AT, LinkHeader::kSize));

    const uint64_t base = uint64_t(p) * LINK_AREA_SIZE;
    if (full) {
      f.Put(base, area);
    } else {
      f.Put(base, std::span(area).subspan(0, LINK_BITMAPS_AT));
      for (uint32_t s = 0; s < NUM_LINK_RECORDS; ++s) {
        std::span<const uint8_t> bmp =
            std::span(area).subspan(LINK_BITMAPS_AT + s * LINK_BITMAP_SIZE, LINK_BITMAP_SIZE);
        if (std::any_of(bmp.begin(), bmp.end(), [](uint8_t b) { return b != 0; }))
          f.Put(base + LINK_BITMAPS_AT + s * LINK_BITMAP_SIZE, bmp);
      }
    }
  }
  f.Finish();
}

}  // namespace bv::sample::internal
