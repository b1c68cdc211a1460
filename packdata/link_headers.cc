// linkhdr.np: one link area of 280,134 bytes per pack, the area of pack p
// at p x 280,134, nothing else; a new file is followed by its end marker.
//
// Link area:
//   offset  size     content
//   0       70       link header
//   70      17,920   link story records 0..255, 70 bytes each
//   17,990  262,144  link bitmaps 0..255, 1,024 bytes each
//
// Link header, 70 bytes:
//   0   2   records in use
//   2   32  in-use bitmap: bit s mod 8 of byte 2 + s div 8 for record s
//   34  36  further header fields
//
// Link story record, 70 bytes:
//   0   4   record fields
//   4   2   story references in use (at most 10)
//   6   2   record field
//   8   40  story references 0..9: u16 pack id (0xFFFF none), u16 story
//   48  16  record fields
//   64  6   three u16 record numbers chaining one link story's records
//
// Only the references in use of the records in use are renumbered; every
// other byte, the bitmaps included, is carried unchanged.
#include "packdata/link_headers.h"

#include <algorithm>
#include <memory>

#include "bv/alloc.h"
#include "bv/coding.h"
#include "bv/fatal.h"
#include "packdata/pack_files.h"
#include "storage/new_files.h"

namespace bv {

LinkHeader LinkHeader::Decode(std::span<const uint8_t> b) {
  LinkHeader h;
  h.nrecords = LoadU16(b, 0);
  std::copy_n(b.begin() + kInUseAt, h.in_use.size(), h.in_use.begin());
  std::copy_n(b.begin() + kRestAt, h.rest.size(), h.rest.begin());
  return h;
}

void LinkHeader::Encode(std::span<uint8_t> b) const {
  StoreU16(b, 0, nrecords);
  std::copy(in_use.begin(), in_use.end(), b.begin() + kInUseAt);
  std::copy(rest.begin(), rest.end(), b.begin() + kRestAt);
}

LinkStory LinkStory::Decode(std::span<const uint8_t> b) {
  LinkStory r;
  std::copy_n(b.begin(), r.head.size(), r.head.begin());
  r.nrefs = LoadU16(b, kNrefsAt);
  std::copy_n(b.begin() + kPadAt, r.pad.size(), r.pad.begin());
  for (size_t i = 0; i < kMaxRefs; ++i)
    r.refs[i] = StoryRef::Decode(b, kRefsAt + i * StoryRef::kSize);
  std::copy_n(b.begin() + kTailAt, r.tail.size(), r.tail.begin());
  for (size_t i = 0; i < r.chain.size(); ++i) r.chain[i] = LoadU16(b, kChainAt + 2 * i);
  return r;
}

void LinkStory::Encode(std::span<uint8_t> b) const {
  std::copy(head.begin(), head.end(), b.begin());
  StoreU16(b, kNrefsAt, nrefs);
  std::copy(pad.begin(), pad.end(), b.begin() + kPadAt);
  for (size_t i = 0; i < kMaxRefs; ++i) refs[i].Encode(b, kRefsAt + i * StoryRef::kSize);
  std::copy(tail.begin(), tail.end(), b.begin() + kTailAt);
  for (size_t i = 0; i < chain.size(); ++i) StoreU16(b, kChainAt + 2 * i, chain[i]);
}

namespace {

[[noreturn]] void FailLinkhdr(uint32_t pack, uint32_t old_offset, uint32_t new_offset) {
  FatalErrorF("Failed at ConvertLinkhdr(%u,%ld,%ld) <db_errno=%d>", pack,
              static_cast<long>(old_offset), static_cast<long>(new_offset), db_errno);
}

// Renumbers the references in use of the records in use of one old pack's
// link header and records (`area`, 17,990 bytes). A record claiming more
// references than it holds has its ten renumbered and its count kept.
void RenumberLinkStories(std::span<uint8_t> area, uint32_t old_pack) {
  const LinkHeader header = LinkHeader::Decode(area.subspan(LINK_HEADER_AT, LinkHeader::kSize));
  for (uint32_t s = 0; s < NUM_LINK_RECORDS; ++s) {
    if (!header.InUse(s)) continue;
    std::span<uint8_t> bytes =
        area.subspan(LINK_RECORDS_AT + s * LinkStory::kSize, LinkStory::kSize);
    LinkStory record = LinkStory::Decode(bytes);
    const size_t n = std::min<size_t>(record.nrefs, LinkStory::kMaxRefs);
    for (size_t i = 0; i < n; ++i) {
      if (!StoryRefInRange(record.refs[i]))
        FatalErrorF("Story reference to pack %u Out of Range in link record %u of pack %u",
                    record.refs[i].pack, s, old_pack);
      RemapStoryRef(record.refs[i]);
    }
    record.Encode(bytes);
  }
}

}  // namespace

void ConvertLinkhdr() {
  std::unique_ptr<uint8_t[]> hdr_linksty =
      AllocOrFail<uint8_t>(LinkHeader::kSize, "Cannot Allocate hdr_linksty in ConvertLinkhdr()");
  std::unique_ptr<uint8_t[]> linksty =
      AllocOrFail<uint8_t>(LINK_BITMAPS_AT, "Cannot Allocate linksty Buffer in ConvertLinkhdr()");
  std::unique_ptr<uint8_t[]> linkbmw =
      AllocOrFail<uint8_t>(LINK_BITMAPS_SIZE, "Cannot Allocate linkbmw in ConvertLinkhdr()");

  const uint32_t size = LinkFileSize(npacks_new);
  Stream old_file, new_file;
  OpenOldNew(FID_LINKHDR, &old_file, &new_file, size);

  // A failure reports the offsets as far as they have advanced, the old one
  // left from the last surviving pack while empty packs are written.
  uint32_t old_offset = 0;
  for (uint32_t p = 0; p < npacks_new; ++p) {
    uint32_t new_offset = LinkAreaOffset(p);
    const uint8_t q = pidnew_map[p];
    if (q == NO_PACK) {
      new_file.Seek(new_offset);
      if (FwriteItems(hdr_linksty.get(), LinkHeader::kSize, 1, new_file) != 1) {
        db_errno = -5;
        FailLinkhdr(p, old_offset, new_offset);
      }
      continue;
    }
    old_offset = LinkAreaOffset(q);
    old_file.Seek(old_offset);
    if (FreadItems(linksty.get(), 1, LINK_BITMAPS_AT, old_file) != LINK_BITMAPS_AT) {
      db_errno = -4;
      FailLinkhdr(p, old_offset, new_offset);
    }
    old_offset += LINK_BITMAPS_AT;
    old_file.Seek(old_offset);
    if (FreadItems(linkbmw.get(), 1, LINK_BITMAPS_SIZE, old_file) != LINK_BITMAPS_SIZE) {
      db_errno = -4;
      FailLinkhdr(p, old_offset, new_offset);
    }
    RenumberLinkStories(std::span<uint8_t>(linksty.get(), LINK_BITMAPS_AT), q);
    new_file.Seek(new_offset);
    if (FwriteItems(linksty.get(), 1, LINK_BITMAPS_AT, new_file) != LINK_BITMAPS_AT) {
      db_errno = -5;
      FailLinkhdr(p, old_offset, new_offset);
    }
    new_offset += LINK_BITMAPS_AT;
    new_file.Seek(new_offset);
    if (FwriteItems(linkbmw.get(), 1, LINK_BITMAPS_SIZE, new_file) != LINK_BITMAPS_SIZE) {
      db_errno = -5;
      FailLinkhdr(p, old_offset, new_offset);
    }
  }

  old_file.Close();
  CloseNewFile(new_file, size, newest_drive);
}

}  // namespace bv
