/*
 * Checks one new pack's area of linkhdr.np against the old area it came from. The part before
 * LINK_BITMAPS_AT is read into a buffer, its references are rewritten in place through Renumber,
 * and the result is what ExpectBytes looks for at the new offset. The bitmaps behind that part are
 * compared as they stand, through ExpectCopy.
 */
#include <algorithm>

#include "format/link_area.h"
#include "procenv/fatal.h"
#include "tools/inspect/verifier.h"

namespace bv::inspect {

// linkhdr.np: each surviving area moved with the references of its
// records in use renumbered; an empty pack's area all zero.
void Verifier::VerifyLinkArea(uint32_t j) {
  if (!Usable(FID_LINKHDR)) return;
  std::vector<uint8_t> buf(LINK_BITMAPS_AT);
  const uint64_t to = LinkAreaOffset(j);
  const int from = result_->map.old_of_new[j];
  if (from < 0) {
    ExpectFill(FID_LINKHDR, to, LINK_AREA_SIZE, 0,
               StrPrintf("link area of new pack %u (starts empty)", j));
    return;
  }
  const uint64_t src = LinkAreaOffset(static_cast<uint32_t>(from));
  if (!Old(FID_LINKHDR).ReadAt(src, buf)) {
    InputProblem(ProblemKind::kUnreadable, OldPath(FID_LINKHDR), from, -1,
                 static_cast<int64_t>(src), "cannot read a link area", true);
    return;
  }
  const LinkHeader head = LinkHeader::Decode(buf);
  for (uint32_t s = 0; s < NUM_LINK_RECORDS; ++s) {
    // Records not in use are expected byte for byte as before, stale references included.
    if (!head.InUse(s)) continue;
    const size_t rec = LINK_RECORDS_AT + size_t(s) * LinkStory::kSize;
    // The stored count is capped at kMaxRefs, so an overlarge one cannot carry the loop past the
    // record's references.
    const size_t n = std::min<size_t>(LoadU16(buf, rec + LinkStory::kNrefsAt), LinkStory::kMaxRefs);
    for (size_t i = 0; i < n; ++i) {
      const size_t off = rec + LinkStory::kRefsAt + StoryRef::kSize * i;
      // With clear false, a reference into a dropped pack turns into one to the last new pack, not
      // into none.
      Renumber(StoryRef::Decode(buf, off), false, OldPath(FID_LINKHDR), src + off).Encode(buf, off);
    }
  }
  const std::string pack = StrPrintf("new pack %u (old pack %d)", j, from);
  ExpectBytes(FID_LINKHDR, to, buf, [&](size_t at, auto exp, auto got) {
    if (at < LINK_RECORDS_AT) return FieldText("link header of " + pack, exp, got, at, 1);
    const size_t s = (at - LINK_RECORDS_AT) / LinkStory::kSize;
    const size_t field = (at - LINK_RECORDS_AT) % LinkStory::kSize;
    if (field >= LinkStory::kRefsAt &&
        field < LinkStory::kRefsAt + StoryRef::kSize * LinkStory::kMaxRefs) {
      // Steps back to the first byte of the reference: with 4-byte references, a difference 6
      // bytes into them gives 6 % 4 = 2, so start is at - 2, and 6 / 4 + 1 names reference 2.
      const size_t start = at - (field - LinkStory::kRefsAt) % StoryRef::kSize;
      return DiffText{StrPrintf("link record %zu of %s, reference %zu", s, pack.c_str(),
                                (field - LinkStory::kRefsAt) / StoryRef::kSize + 1),
                      RefText(StoryRef::Decode(exp, start)), RefText(StoryRef::Decode(got, start))};
    }
    return FieldText(StrPrintf("link record %zu of %s", s, pack.c_str()), exp, got, at, 1);
  });
  ExpectCopy(FID_LINKHDR, to + LINK_BITMAPS_AT, FID_LINKHDR, src + LINK_BITMAPS_AT,
             LINK_AREA_SIZE - LINK_BITMAPS_AT, "link bitmaps of " + pack);
}

}  // namespace bv::inspect
