// Pack files np0..np3 (layout: format/pack_slot.h). Only the headline
// records below the pack's story count are in use; the rest of the table is
// never read or written, and reads as zero in a new file.
#include "packdata/pack_files.h"

#include <algorithm>
#include <memory>

#include "config/db_files.h"
#include "config/stream.h"
#include "packdata/pack_headers.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "storage/new_files.h"

namespace bv {

bool StoryRefInRange(const RunState& run, const StoryRef& ref) {
  return ref.pack == StoryRef::kNone || ref.pack < run.npacks_old;
}

void RemapStoryRef(const RunState& run, StoryRef& ref) {
  if (ref.pack == StoryRef::kNone) return;
  const uint8_t to = run.pid_map[ref.pack];
  // Packs are dropped only when the count shrinks, and then npacks_new - 1
  // is the new current pack.
  ref.pack = to != NO_PACK ? to : static_cast<uint16_t>(run.npacks_new - 1);
}

void RemapStoryRefOrNull(const RunState& run, StoryRef& ref) {
  if (ref.pack == StoryRef::kNone) return;
  const uint8_t to = run.pid_map[ref.pack];
  if (to != NO_PACK) {
    ref.pack = to;
  } else {
    ref = {StoryRef::kNone, 0xFFFF};
  }
}

namespace {

[[noreturn]] void FailNp(const RunState& run, int file, uint32_t pack) {
  FatalErrorF(run, "Failed at ConvertNp(%u,%u) <db_errno=%d>", static_cast<unsigned>(file), pack,
              db_errno);
}

[[noreturn]] void FailHdline(const RunState& run, uint32_t old_offset, uint32_t new_offset) {
  FatalErrorF(run, "Failed at ConvertHdline(%ld,%ld) <db_errno=%d>", static_cast<long>(old_offset),
              static_cast<long>(new_offset), db_errno);
}

uint16_t StoryCountOf(const RunState& run, uint32_t old_pack) {
  return PackHeader::Decode(std::span<const uint8_t>(run.nphdr_tab[old_pack].get(), NPHDR_SIZE))
      .story_count;
}

// A story count beyond the headline table's capacity would move records of
// the next slot (or past the end of the file) as headlines; such a database
// is refused before any new pack file is written.
void CheckStoryCounts(const RunState& run) {
  for (uint32_t q = 0; q < run.npacks_old; ++q) {
    if (run.pid_map[q] == NO_PACK) continue;
    const uint16_t count = StoryCountOf(run, q);
    if (count > MAX_STORIES) {
      NoteCause(run,
                DamagedAt(run.platform, DbFilePath(run, FID_HEADER, MAIN_DB),
                          NphdrOffset(q) + PackHeader::kStoryCountAt,
                          StrPrintf("pack %u's story count is %u, above the %u headlines a pack "
                                    "holds",
                                    q, unsigned{count}, unsigned{MAX_STORIES})),
                DbFilePath(run, FID_HEADER, MAIN_DB));
      FatalErrorF(run, "Story count %u of pack %u Out of Range", count, q);
    }
  }
}

}  // namespace

void ConvertHdline(const RunState& run, uint8_t* hdlbuf, uint16_t count, Stream& old_file,
                   Stream& new_file, uint32_t old_offset, uint32_t new_offset, uint16_t old_pack) {
  uint32_t record = (old_offset - PackSlotOf(old_pack).headlines) / Headline::kSize;
  for (uint32_t n = count; n != 0;) {
    const uint32_t k = std::min(n, HDLINE_CHUNK);
    old_file.Seek(old_offset);
    if (FreadItems(hdlbuf, Headline::kSize, k, old_file) != k) {
      db_errno = DB_ERR_SHORT_READ;
      FailHdline(run, old_offset, new_offset);
    }
    for (uint32_t i = 0; i < k; ++i) {
      std::span<uint8_t> bytes(hdlbuf + i * Headline::kSize, Headline::kSize);
      Headline h = Headline::Decode(bytes);
      // A pack id that is neither "none" nor an old pack cannot be renumbered.
      for (size_t r = 0; r < h.refs.size(); ++r) {
        const StoryRef& ref = h.refs[r];
        if (StoryRefInRange(run, ref)) continue;
        NoteCause(run,
                  DamagedAt(run.platform, old_file.path(),
                            old_offset + i * Headline::kSize + Headline::RefOffset(r),
                            StrPrintf("headline %u of pack %u refers to pack %u, outside the %u "
                                      "packs of the old database",
                                      record + i, unsigned{old_pack}, unsigned{ref.pack},
                                      unsigned{run.npacks_old})),
                  old_file.path());
        FatalErrorF(run, "Story reference to pack %u Out of Range in headline %u of pack %u",
                    ref.pack, record + i, old_pack);
      }
      for (size_t r = 0; r < 4; ++r) RemapStoryRef(run, h.refs[r]);
      RemapStoryRefOrNull(run, h.refs[5]);
      RemapStoryRefOrNull(run, h.refs[4]);
      h.Encode(bytes);
    }
    new_file.Seek(new_offset);
    if (FwriteItems(hdlbuf, Headline::kSize, k, new_file) != k) {
      db_errno = DB_ERR_SHORT_WRITE;
      FailHdline(run, old_offset, new_offset);
    }
    old_offset += k * Headline::kSize;
    new_offset += k * Headline::kSize;
    record += k;
    n -= k;
  }
}

void ConvertNp(RunState& run) {
  CheckStoryCounts(run);

  std::unique_ptr<uint8_t[]> Mapoff =
      AllocOrFail<uint8_t>(run.platform, MAPOFF_SIZE, "Cannot Allocate Mapoff in ConvertNp()");
  // The chunk buffer of ConvertHdline, held while the pack files are made.
  const std::unique_ptr<uint8_t[]> hdlbuf = AllocOrFail<uint8_t>(
      run.platform, HDLINE_CHUNK * Headline::kSize, "Cannot Allocate hdlbuf in ConvertNp()");

  for (int f = 0; f < NUM_PACK_FILES; ++f) {
    const uint32_t size = PackFileSize(run.npacks_new, f);

    // The old pack files feeding this file, by old file number. With an old
    // pack count that is a multiple of 4 that is one file; otherwise the
    // packs of one new file may come from several. All of them are opened,
    // in the order of the new packs, before the new file is created, so that
    // a missing one ends the run before this file is made, as with one old
    // file. A file without any old pack (not possible while every database
    // has at least 4 packs) is simply created.
    std::array<Stream, NUM_PACK_FILES> old_np;
    for (uint32_t p = static_cast<uint32_t>(f); p < run.npacks_new; p += NUM_PACK_FILES) {
      if (run.pidnew_map[p] == NO_PACK) continue;
      const int g = PackSlotOf(run.pidnew_map[p]).file;
      if (old_np[g]) continue;
      old_np[g] = FopenDbfile(run, FID_NP0 + g, "rb", MAIN_DB);
      if (!old_np[g]) {
        db_errno = DB_ERR_NOT_OPENED;
        FatalErrorF(run, "Cannot Open np%d", g);
      }
    }
    Stream new_np = CreateNewFile(run, BACKUP_DB, FID_NP0 + f, size, &run.newest_drive);

    for (uint32_t p = static_cast<uint32_t>(f); p < run.npacks_new; p += NUM_PACK_FILES) {
      const PackSlot to = PackSlotOf(p);
      const uint8_t q = run.pidnew_map[p];
      if (q == NO_PACK) {
        // A pack that starts empty gets an empty offset map; the rest of
        // its slot stays zero.
        new_np.Seek(to.mapoff);
        if (FwriteItems(Mapoff.get(), 2, MAPOFF_ENTRIES, new_np) != MAPOFF_ENTRIES) {
          db_errno = DB_ERR_SHORT_WRITE;
          FailNp(run, f, p);
        }
        continue;
      }
      const PackSlot from = PackSlotOf(q);
      Stream& old_file = old_np[from.file];
      db_errno =
          CopyFileRange(old_file, new_np, from.mapoff, to.mapoff, MAPOFF_SIZE, FileBuffer(run));
      if (db_errno != 0) FailNp(run, f, p);
      ConvertHdline(run, hdlbuf.get(), StoryCountOf(run, q), old_file, new_np, from.headlines,
                    to.headlines, q);
      // The text area is moved whole, however much of it the pack uses.
      db_errno =
          CopyFileRange(old_file, new_np, from.text, to.text, TEXT_AREA_SIZE, FileBuffer(run));
      if (db_errno != 0) FailNp(run, f, p);
    }

    for (Stream& s : old_np) s.Close();
    CloseNewFile(run, new_np, size, run.newest_drive);
  }
}

}  // namespace bv
