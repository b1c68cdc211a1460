/*
 * Goes through the link areas of linkhdr.np pack by pack, reads the header and records of each in
 * one piece, and checks the records the header marks as in use. Positions in the buffer are
 * relative to the area, so its offset is added for the report.
 */
#include <algorithm>

#include "format/link_area.h"
#include "procenv/fatal.h"
#include "tools/inspect/checker.h"

namespace bv::inspect {

void Checker::CheckLinkRecords() {
  if (LengthOf(FID_LINKHDR) < 0) return;
  Showing("checking " + PathOf(FID_LINKHDR));
  Reader r(platform_, PathOf(FID_LINKHDR));
  std::vector<uint8_t> buf(LINK_BITMAPS_AT);  // the link header and the 256 records
  for (uint32_t p = 0; p < npacks_; ++p) {
    const uint64_t area = LinkAreaOffset(p);
    // The areas follow one another, so once one does not fit, later ones do not either;
    // CheckLengths reports the short file.
    if (!Readable(FID_LINKHDR, area + LINK_BITMAPS_AT)) break;
    if (!Read(r, area, buf)) {
      Unreadable(FID_LINKHDR, static_cast<int>(p), -1, area, "a link area");
      return;
    }
    const LinkHeader head = LinkHeader::Decode(buf);
    for (uint32_t s = 0; s < NUM_LINK_RECORDS; ++s) {
      if (!head.InUse(s)) continue;
      const size_t rec = LINK_RECORDS_AT + size_t(s) * LinkStory::kSize;
      const uint16_t nrefs = LoadU16(buf, rec + LinkStory::kNrefsAt);
      if (nrefs > LinkStory::kMaxRefs) {
        Add(ProblemKind::kLinkRecord, PathOf(FID_LINKHDR), static_cast<int>(p), static_cast<int>(s),
            static_cast<int64_t>(area + rec + LinkStory::kNrefsAt),
            StrPrintf("link record with %u references in use; a record holds %zu", nrefs,
                      LinkStory::kMaxRefs));
      }
      // A count of 11 is reported once above, then only the references a record can hold are read,
      // never bytes of the next record.
      for (uint32_t i = 0; i < std::min<uint32_t>(nrefs, LinkStory::kMaxRefs); ++i) {
        const size_t off = rec + LinkStory::kRefsAt + StoryRef::kSize * i;
        const StoryRef ref = StoryRef::Decode(buf, off);
        if (RefInRange(ref)) continue;
        Add(ProblemKind::kLinkReference, PathOf(FID_LINKHDR), static_cast<int>(p),
            static_cast<int>(s), static_cast<int64_t>(area + off),
            StrPrintf("link reference %u names pack %u, beyond the %u packs", i + 1, ref.pack,
                      npacks_));
      }
    }
  }
}

}  // namespace bv::inspect
