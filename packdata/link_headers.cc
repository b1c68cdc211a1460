// linkhdr.np (layout: format/link_area.h). Only the references in use of
// the records in use are renumbered; every other byte, the bitmaps included,
// is carried unchanged.
#include "packdata/link_headers.h"

#include <algorithm>
#include <memory>

#include "bv/coding.h"
#include "config/db_files.h"
#include "config/stream.h"
#include "packdata/pack_files.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/new_files.h"

namespace bv {
namespace {

[[noreturn]] void FailLinkhdr(const RunState& run, uint32_t pack, uint32_t old_offset,
                              uint32_t new_offset) {
  FatalErrorF(run, "Failed at ConvertLinkhdr(%u,%ld,%ld) <db_errno=%d>", pack,
              static_cast<long>(old_offset), static_cast<long>(new_offset), db_errno);
}

// Renumbers the references in use of the records in use of one old pack's
// link header and records (`area`, 17,990 bytes). A record claiming more
// references than it holds has its ten renumbered and its count kept.
void RenumberLinkStories(const RunState& run, std::span<uint8_t> area, uint32_t old_pack) {
  const LinkHeader header = LinkHeader::Decode(area.subspan(LINK_HEADER_AT, LinkHeader::kSize));
  for (uint32_t s = 0; s < NUM_LINK_RECORDS; ++s) {
    if (!header.InUse(s)) continue;
    std::span<uint8_t> bytes =
        area.subspan(LINK_RECORDS_AT + s * LinkStory::kSize, LinkStory::kSize);
    LinkStory record = LinkStory::Decode(bytes);
    const size_t n = std::min<size_t>(record.nrefs, LinkStory::kMaxRefs);
    for (size_t i = 0; i < n; ++i) {
      if (!StoryRefInRange(run, record.refs[i])) {
        const std::string path = DbFilePath(run, FID_LINKHDR, MAIN_DB);
        NoteCause(
            run,
            DamagedAt(
                run.platform, path,
                LinkRecordOffset(old_pack, s) + LinkStory::kRefsAt + i * StoryRef::kSize,
                StrPrintf("link record %u of pack %u refers to pack %u, outside the "
                          "%u packs of the old database",
                          s, old_pack, unsigned{record.refs[i].pack}, unsigned{run.npacks_old})),
            path);
        FatalErrorF(run, "Story reference to pack %u Out of Range in link record %u of pack %u",
                    record.refs[i].pack, s, old_pack);
      }
      RemapStoryRef(run, record.refs[i]);
    }
    record.Encode(bytes);
  }
}

}  // namespace

void ConvertLinkhdr(RunState& run) {
  std::unique_ptr<uint8_t[]> hdr_linksty = AllocOrFail<uint8_t>(
      run.platform, LinkHeader::kSize, "Cannot Allocate hdr_linksty in ConvertLinkhdr()");
  std::unique_ptr<uint8_t[]> linksty = AllocOrFail<uint8_t>(
      run.platform, LINK_BITMAPS_AT, "Cannot Allocate linksty Buffer in ConvertLinkhdr()");
  std::unique_ptr<uint8_t[]> linkbmw = AllocOrFail<uint8_t>(
      run.platform, LINK_BITMAPS_SIZE, "Cannot Allocate linkbmw in ConvertLinkhdr()");

  const uint32_t size = LinkFileSize(run.npacks_new);
  Stream old_file, new_file;
  OpenOldNew(run, FID_LINKHDR, &old_file, &new_file, size);

  // A failure reports the offsets as far as they have advanced, the old one
  // left from the last surviving pack while empty packs are written.
  uint32_t old_offset = 0;
  for (uint32_t p = 0; p < run.npacks_new; ++p) {
    uint32_t new_offset = LinkAreaOffset(p);
    // One whole transfer at the old or the new offset.
    auto read = [&](uint8_t* buffer, uint32_t bytes) {
      old_file.Seek(old_offset);
      if (FreadItems(buffer, 1, bytes, old_file) != bytes) {
        db_errno = DB_ERR_SHORT_READ;
        FailLinkhdr(run, p, old_offset, new_offset);
      }
    };
    auto write = [&](const uint8_t* buffer, uint32_t bytes) {
      new_file.Seek(new_offset);
      if (FwriteItems(buffer, 1, bytes, new_file) != bytes) {
        db_errno = DB_ERR_SHORT_WRITE;
        FailLinkhdr(run, p, old_offset, new_offset);
      }
    };
    const uint8_t q = run.pidnew_map[p];
    if (q == NO_PACK) {
      write(hdr_linksty.get(), LinkHeader::kSize);
      continue;
    }
    old_offset = LinkAreaOffset(q);
    read(linksty.get(), LINK_BITMAPS_AT);
    old_offset += LINK_BITMAPS_AT;
    read(linkbmw.get(), LINK_BITMAPS_SIZE);
    RenumberLinkStories(run, std::span<uint8_t>(linksty.get(), LINK_BITMAPS_AT), q);
    write(linksty.get(), LINK_BITMAPS_AT);
    new_offset += LINK_BITMAPS_AT;
    write(linkbmw.get(), LINK_BITMAPS_SIZE);
  }

  old_file.Close();
  CloseNewFile(run, new_file, size, run.newest_drive);
}

}  // namespace bv
