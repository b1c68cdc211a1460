/*
 * Checks one global dictionary: first the header fields against each other, then the tables whose
 * places follow from that header. CheckDictionary takes the header from the gathered facts, has
 * GdictFileLayout compute the offsets, and passes them with one Reader to CheckCounts, CheckLinks
 * and CheckTexts. These read a chunk of entries at a time and stop at the first failed read. A
 * dictionary still being written, or a file too short for its layout, gets the header checks
 * alone.
 */
#include <algorithm>

#include "format/gdict_layout.h"
#include "procenv/fatal.h"
#include "tools/inspect/checker.h"
#include "tools/inspect/old_database.h"

namespace bv::inspect {

void Checker::CheckDictionary(int id) {
  // The id must be FID_GLOB0 or the one after it, as the difference is used as an index into the
  // two headers.
  const std::optional<GlobalHeader>& hp = facts_.glob[static_cast<size_t>(id - FID_GLOB0)];
  if (!hp) return;  // missing, or shorter than its header: reported as such
  const GlobalHeader& h = *hp;
  const std::string& path = PathOf(id);
  if (DictionaryBeingWritten(h)) {
    Add(ProblemKind::kDictionaryCorrupt, path, -1, -1, GlobalHeader::kGstatusAt,
        "gstatus 1: the dictionary was being written and is corrupt or half-written");
  } else if (h.gstatus > 2) {
    Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kGstatusAt,
        StrPrintf("gstatus %u is no known state (0 complete, 1 being written, 2 initialised)",
                  h.gstatus));
  }
  if (h.nsyms > h.maxsyms) {
    Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kNsymsAt,
        StrPrintf("nsyms %u exceeds the %u symbol slots", h.nsyms, h.maxsyms));
  }
  if (h.ngword > h.maxgword) {
    Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kNgwordAt,
        StrPrintf("ngword %u exceeds the %u gword slots", h.ngword, h.maxgword));
  }
  // A root is a slot number and must be below the slot count, while nsyms may equal it when the
  // table is full. The root of an empty tree is not judged.
  if (h.nsyms > 0 && h.sroot >= h.maxsyms) {
    Add(ProblemKind::kDictionaryLink, path, -1, -1, GlobalHeader::kSrootAt,
        StrPrintf("symbol tree root %u outside the %u slots", h.sroot, h.maxsyms));
  }
  if (h.ngword > 0 && h.groot >= h.maxgword) {
    Add(ProblemKind::kDictionaryLink, path, -1, -1, GlobalHeader::kGrootAt,
        StrPrintf("gword tree root %u outside the %u slots", h.groot, h.maxgword));
  }
  if (h.ngsect > NGWSECT) {
    Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kNgsectAt,
        StrPrintf("ngsect %u exceeds the %d text sections", h.ngsect, NGWSECT));
  }
  if (h.ngwbyte > h.gsectsize) {
    Add(ProblemKind::kDictionaryHeader, path, -1, -1, GlobalHeader::kNgwbyteAt,
        StrPrintf("ngwbyte %u exceeds the section size %u", h.ngwbyte, h.gsectsize));
  }
  // A half-written dictionary holds nothing to trust; its tables are not read.
  const uint32_t width = PackBitmapWidth(npacks_);
  // The layout depends on the bitmap width as well as on the header: nine packs need two bytes per
  // bitmap, so a wrong pack count would move the tables.
  const GdictLayout l = GdictFileLayout(h, width);
  // The length is tested before any table is read, so a file cut short is not reported again as a
  // failed read.
  if (DictionaryBeingWritten(h) || !Readable(id, l.size)) return;

  Showing("checking " + path);
  Reader r(platform_, path);
  // The tables a reader of the dictionary reads, and no others.
  if (h.nsyms > 0) {
    CheckCounts(r, id, "symbol", l.symcnt, l.symbits, h.maxsyms, width);
    CheckLinks(r, id, "symbol", l.symlink, h.maxsyms);
  }
  // Subjects and core words are read only in state 0, complete. The symbol and gword tables depend
  // on their own counts instead, so they are checked in an initialised dictionary too if it holds
  // entries.
  if (h.gstatus == 0) CheckCounts(r, id, "subject", l.subjcnt, l.subjbits, NSUBJ, width);
  if (h.ngword > 0) {
    CheckCounts(r, id, "gword", l.gwcnt, l.gwbits, h.maxgword, width);
    CheckLinks(r, id, "gword", l.gwlink, h.maxgword);
    CheckTexts(r, id, l.gwtext, h);
  }
  if (h.gstatus == 0) CheckCounts(r, id, "core word", l.corecnt, l.corebits, NCORE, width);
}

// Each entry's count must be the number of packs set in its bitmap, and
// no bit may stand for a pack the database does not have.
void Checker::CheckCounts(Reader& r, int id, const char* what, uint64_t cnt_at, uint64_t bits_at,
                          uint32_t entries, uint32_t width) {
  // Counts and bitmaps lie in two separate tables. They are read in step, so entry i of one buffer
  // belongs to entry i of the other.
  std::vector<uint8_t> counts(2 * ENTRIES_PER_CHUNK), bits(size_t(width) * ENTRIES_PER_CHUNK);
  for (uint32_t first = 0; first < entries; first += ENTRIES_PER_CHUNK) {
    // The last chunk may be shorter; the spans are cut to it so that no read runs past the table.
    const uint32_t k = std::min(ENTRIES_PER_CHUNK, entries - first);
    std::span<uint8_t> cs(counts.data(), 2 * size_t(k)), bs(bits.data(), size_t(width) * k);
    if (!Read(r, cnt_at + 2ull * first, cs) || !Read(r, bits_at + uint64_t(width) * first, bs)) {
      Unreadable(id, -1, static_cast<int>(first), cnt_at + 2ull * first, "a dictionary table");
      return;
    }
    for (uint32_t i = 0; i < k; ++i) {
      const uint8_t* bitmap = bs.data() + size_t(width) * i;
      uint32_t set = 0;
      int stray = -1;
      // The spare bits of the last byte are looked at as well. With 9 packs the width is 2: bits 0
      // to 8 are counted and bits 9 to 15 are stray.
      for (uint32_t p = 0; p < width * 8; ++p) {
        if (!HasPack({bitmap, width}, p)) continue;
        if (p < npacks_) {
          ++set;
        } else if (stray < 0) {
          stray = static_cast<int>(p);
        }
      }
      const uint16_t count = LoadU16(cs, 2 * size_t(i));
      const int entry = static_cast<int>(first + i);
      // Stray bits are not in the sum. With 9 packs, a count of 3 and bits 0, 1 and 12 set, the
      // entry gives two problems: 3 against 2, and pack 12.
      if (count != set) {
        Add(ProblemKind::kDictionaryCount, PathOf(id), -1, entry,
            static_cast<int64_t>(cnt_at + 2ull * (first + i)),
            StrPrintf("%s count %u, but %u packs set in its bitmap", what, count, set));
      }
      if (stray >= 0) {
        Add(ProblemKind::kDictionaryCount, PathOf(id), stray, entry,
            static_cast<int64_t>(bits_at + uint64_t(width) * (first + i)),
            StrPrintf("%s bitmap sets pack %d, beyond the %u packs", what, stray, npacks_));
      }
    }
  }
}

// Every search-tree link names a slot of the table or none.
void Checker::CheckLinks(Reader& r, int id, const char* what, uint64_t links_at, uint32_t slots) {
  // An entry is two 16-bit links, left then right, so the right link of slot 7 lies 30 bytes into
  // the table.
  std::vector<uint8_t> links(4 * size_t(ENTRIES_PER_CHUNK));
  for (uint32_t first = 0; first < slots; first += ENTRIES_PER_CHUNK) {
    const uint32_t k = std::min(ENTRIES_PER_CHUNK, slots - first);
    std::span<uint8_t> ls(links.data(), 4 * size_t(k));
    if (!Read(r, links_at + 4ull * first, ls)) {
      Unreadable(id, -1, static_cast<int>(first), links_at + 4ull * first, "a dictionary tree");
      return;
    }
    for (uint32_t i = 0; i < k; ++i) {
      for (int side = 0; side < 2; ++side) {
        const uint16_t link = LoadU16(ls, 4 * size_t(i) + 2 * size_t(side));
        // NO_LINK is tested on its own because it ends a branch and need not be a slot number. A
        // link equal to the slot count is already outside.
        if (link == NO_LINK || link < slots) continue;
        const int slot = static_cast<int>(first + i);
        Add(ProblemKind::kDictionaryLink, PathOf(id), -1, slot,
            static_cast<int64_t>(links_at + 4ull * (first + i) + 2 * side),
            StrPrintf("%s %s link %u outside the %u slots", what, side == 0 ? "left" : "right",
                      link, slots));
      }
    }
  }
}

// Every gword text lies within one of the five text sections.
void Checker::CheckTexts(Reader& r, int id, uint64_t text_at, const GlobalHeader& h) {
  // An entry takes four bytes: length, section, and a 16-bit offset within the section.
  std::vector<uint8_t> texts(4 * size_t(ENTRIES_PER_CHUNK));
  for (uint32_t first = 0; first < h.maxgword; first += ENTRIES_PER_CHUNK) {
    const uint32_t k = std::min<uint32_t>(ENTRIES_PER_CHUNK, h.maxgword - first);
    std::span<uint8_t> ts(texts.data(), 4 * size_t(k));
    if (!Read(r, text_at + 4ull * first, ts)) {
      Unreadable(id, -1, static_cast<int>(first), text_at + 4ull * first, "the gword texts");
      return;
    }
    for (uint32_t i = 0; i < k; ++i) {
      const uint8_t length = ts[4 * size_t(i)];
      const uint8_t section = ts[4 * size_t(i) + 1];
      const uint16_t offset = LoadU16(ts, 4 * size_t(i) + 2);
      // A length of 0 means there is no text, so whatever section and offset the slot holds is
      // ignored.
      if (length == 0) continue;
      const int slot = static_cast<int>(first + i);
      const int64_t at = static_cast<int64_t>(text_at + 4ull * (first + i));
      // Sections count from 0. A text may end exactly at the section size; the sum is made in 32
      // bits, so an offset near 65535 cannot wrap round and pass.
      if (section >= NGWSECT) {
        Add(ProblemKind::kDictionaryText, PathOf(id), -1, slot, at,
            StrPrintf("gword text in section %u; there are %d", section, NGWSECT));
      } else if (uint32_t(offset) + length > h.gsectsize) {
        Add(ProblemKind::kDictionaryText, PathOf(id), -1, slot, at,
            StrPrintf("gword text of %u bytes at %u runs past the section size %u", length, offset,
                      h.gsectsize));
      }
    }
  }
}

}  // namespace bv::inspect
