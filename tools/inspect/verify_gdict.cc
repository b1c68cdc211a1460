/*
 * Checks the two dictionary files, glob0.dic and glob1.dic, against contents worked out from the
 * current dictionary of the old database. VerifyDictionaryHeaders compares the encoded new header,
 * and VerifyGlobTables goes through the tables behind it. CountTable handles tables whose bitmaps
 * must be rewritten for the new pack numbers, CarriedArray those whose elements stay the same.
 * Both work a chunk of entries at a time and leave the comparison to ExpectBytes.
 */
#include <algorithm>

#include "format/gdict_layout.h"
#include "procenv/fatal.h"
#include "tools/inspect/verifier.h"

namespace bv::inspect {

// glob0.dic and glob1.dic: both hold the same dictionary header, and each
// is held to it on its own (in a piece of its own), so that a difference
// names the file that has it.
void Verifier::VerifyDictionaryHeaders() {
  std::array<uint8_t, GlobalHeader::kSize> header{};
  result_->new_header.Encode(header);
  for (int g = FID_GLOB0; g <= FID_GLOB1; ++g) {
    if (!Usable(g)) continue;
    ExpectBytes(g, 0, header, [](size_t at, auto exp, auto got) {
      // Finds the last field that starts at or before the differing byte, which needs GHDR_FIELDS
      // sorted by offset. With fields at 0, 4 and 8, byte 5 belongs to the one at 4, which ends at
      // 8. The last field runs to the end of the header.
      size_t k = 0;
      while (k + 1 < GHDR_FIELDS.size() && GHDR_FIELDS[k + 1].offset <= at) ++k;
      const size_t end =
          k + 1 < GHDR_FIELDS.size() ? GHDR_FIELDS[k + 1].offset : GlobalHeader::kSize;
      return FieldText(StrPrintf("dictionary header field %s", GHDR_FIELDS[k].name), exp, got,
                       GHDR_FIELDS[k].offset, end - GHDR_FIELDS[k].offset);
    });
  }
}

// What the new dictionary must hold: the old dictionary as a reader of it
// sees it (regions not read are empty), every bitmap and count remapped,
// every other array carried to the same slot, new slots empty.
void Verifier::VerifyGlobTables(int id) {
  const GlobalHeader& ho = result_->old_header;
  const GlobalHeader& hn = result_->new_header;
  // The width of a pack bitmap follows the pack count, so the offsets of the tables differ between
  // the files even where the number of entries is the same.
  const GdictLayout lo = GdictFileLayout(ho, PackBitmapWidth(result_->old_npacks));
  const GdictLayout ln = GdictFileLayout(hn, PackBitmapWidth(result_->new_npacks));
  // Both new files are compared with the same old file, the dictionary of the current pack,
  // whichever of the two id names.
  const int src = current_glob_;
  if (ho.nsyms > 0) {
    CountTable(id, "symbol", src, lo.symcnt, lo.symbits, ho.maxsyms, ln.symcnt, ln.symbits,
               hn.maxsyms);
    CarriedArray(id, "symbol key", src, lo.symkey, ho.maxsyms, ln.symkey, hn.maxsyms, 4, 0x00);
    CarriedArray(id, "symbol link", src, lo.symlink, ho.maxsyms, ln.symlink, hn.maxsyms, 4, 0xFF);
  } else {
    ExpectFill(id, ln.symcnt, ln.subjcnt - ln.symcnt, 0,
               "symbol table, not written while nsyms is 0");
  }
  // With 0 old entries, CountTable reads nothing from the old file and expects the whole new table
  // to be zero. The gword and core word tables below use the same means.
  const uint32_t subjects = ho.gstatus == 0 ? NSUBJ : 0;
  CountTable(id, "subject", src, lo.subjcnt, lo.subjbits, subjects, ln.subjcnt, ln.subjbits, NSUBJ);
  const uint32_t gwords = ho.ngword > 0 ? ho.maxgword : 0;
  CountTable(id, "gword", src, lo.gwcnt, lo.gwbits, gwords, ln.gwcnt, ln.gwbits, hn.maxgword);
  CarriedArray(id, "gword text reference", src, lo.gwtext, gwords, ln.gwtext, hn.maxgword, 4, 0x00);
  CarriedArray(id, "gword link", src, lo.gwlink, gwords, ln.gwlink, hn.maxgword, 4, 0xFF);
  // With a text of 0 the copy does nothing and the fill covers the whole section. Otherwise an old
  // size of 1000 and a new one of 1500 leave 500 zero bytes to check after the copy.
  const uint32_t text = ho.ngword > 0 ? ho.gsectsize : 0;
  for (int k = 0; k < NGWSECT; ++k) {
    const uint64_t at = ln.gwsect[k];
    const std::string what = StrPrintf("gword text section %d", k);
    ExpectCopy(id, at, src, lo.gwsect[k], text, what);
    ExpectFill(id, at + text, hn.gsectsize - text, 0, what + ", beyond the old section size");
  }
  const uint32_t cores = ho.gstatus == 0 ? NCORE : 0;
  CountTable(id, "core word", src, lo.corecnt, lo.corebits, cores, ln.corecnt, ln.corebits, NCORE);
}

// A table of counts and pack bitmaps: entry i of the new table has the
// bits of its old entry moved to the new packs (none when the old count is
// 0) and their number as its count; entries beyond old_entries are empty.
void Verifier::CountTable(int id, const char* name, int src, uint64_t old_cnt, uint64_t old_bits,
                          uint32_t old_entries, uint64_t new_cnt, uint64_t new_bits,
                          uint32_t new_entries) {
  const uint32_t wo = PackBitmapWidth(result_->old_npacks);
  const uint32_t wn = PackBitmapWidth(result_->new_npacks);
  std::vector<uint8_t> ocnt(2 * size_t(ENTRIES_PER_CHUNK)), obits(size_t(wo) * ENTRIES_PER_CHUNK);
  std::vector<uint8_t> ncnt(2 * size_t(ENTRIES_PER_CHUNK)), nbits(size_t(wn) * ENTRIES_PER_CHUNK);
  for (uint32_t first = 0; first < new_entries && !Full(); first += ENTRIES_PER_CHUNK) {
    const uint32_t k = std::min(ENTRIES_PER_CHUNK, new_entries - first);
    // How many entries of this chunk exist in the old table. For a chunk of 1000 starting at entry
    // 2000, with 2300 old entries, that is 300; the other 700 stay zero.
    const uint32_t from_old = first < old_entries ? std::min(k, old_entries - first) : 0;
    // The buffers serve all chunks, and bits are only ever set in them below, so leftovers of the
    // previous chunk must go first.
    std::fill(ncnt.begin(), ncnt.end(), 0);
    std::fill(nbits.begin(), nbits.end(), 0);
    if (from_old > 0) {
      std::span<uint8_t> oc(ocnt.data(), 2 * size_t(from_old)),
          ob(obits.data(), size_t(wo) * from_old);
      if (!Old(src).ReadAt(old_cnt + 2ull * first, oc) ||
          !Old(src).ReadAt(old_bits + uint64_t(wo) * first, ob)) {
        InputProblem(ProblemKind::kUnreadable, OldPath(src), -1, static_cast<int>(first),
                     static_cast<int64_t>(old_cnt + 2ull * first),
                     StrPrintf("cannot read the %s table", name));
        // Gives up this table only; VerifyGlobTables goes on with the next one.
        return;
      }
      for (uint32_t i = 0; i < from_old; ++i) {
        // A count of 0 marks the entry as empty, and any bits left in its old bitmap are ignored.
        if (LoadU16(oc, 2 * size_t(i)) == 0) continue;
        uint16_t count = 0;
        for (uint32_t p = 0; p < result_->old_npacks; ++p) {
          const int q = result_->map.new_of_old[p];
          // Packs that do not survive lose their bit, and count does not include them. An entry
          // with 5 packs of which 2 are dropped must have a new count of 3.
          if (q < 0 || !HasPack(ob.subspan(size_t(wo) * i, wo), p)) continue;
          // Pack q has bit q mod 8 of byte q / 8, counted from the lowest bit: new pack 10 is bit
          // 2 of byte 1, mask 0x04.
          uint8_t& byte = nbits[size_t(wn) * i + uint32_t(q) / 8];
          byte = static_cast<uint8_t>(byte | (1u << (uint32_t(q) % 8)));
          ++count;
        }
        StoreU16(ncnt, 2 * size_t(i), count);
      }
    }
    auto entry_text = [name, first](const char* part, size_t entry) {
      return StrPrintf("%s %zu %s", name, first + entry, part);
    };
    ExpectBytes(id, new_cnt + 2ull * first, std::span<const uint8_t>(ncnt.data(), 2 * size_t(k)),
                [&](size_t at, auto exp, auto got) {
                  return FieldText(entry_text("count", at / 2), exp, got, at / 2 * 2, 2);
                });
    ExpectBytes(id, new_bits + uint64_t(wn) * first,
                std::span<const uint8_t>(nbits.data(), size_t(wn) * k),
                [&](size_t at, auto exp, auto got) {
                  // The whole bitmap of an entry is treated as one field, so a report shows all wn
                  // bytes and not just the differing one.
                  return FieldText(entry_text("pack bitmap", at / wn), exp, got, at / wn * wn, wn);
                });
  }
}

// An array of fixed-size elements carried slot for slot; slots beyond
// old_entries hold the fill byte.
void Verifier::CarriedArray(int id, const char* name, int src, uint64_t old_at,
                            uint32_t old_entries, uint64_t new_at, uint32_t new_entries,
                            uint32_t element, uint8_t fill) {
  std::vector<uint8_t> buf(size_t(element) * ENTRIES_PER_CHUNK);
  for (uint32_t first = 0; first < new_entries && !Full(); first += ENTRIES_PER_CHUNK) {
    const uint32_t k = std::min(ENTRIES_PER_CHUNK, new_entries - first);
    const uint32_t from_old = first < old_entries ? std::min(k, old_entries - first) : 0;
    // Must come before the read, which then overwrites the front of the buffer with the old
    // elements and leaves the fill byte in the slots beyond them.
    std::fill(buf.begin(), buf.end(), fill);
    std::span<uint8_t> o(buf.data(), size_t(element) * from_old);
    if (!Old(src).ReadAt(old_at + uint64_t(element) * first, o)) {
      InputProblem(ProblemKind::kUnreadable, OldPath(src), -1, static_cast<int>(first),
                   static_cast<int64_t>(old_at + uint64_t(element) * first),
                   StrPrintf("cannot read the %s array", name));
      return;
    }
    ExpectBytes(id, new_at + uint64_t(element) * first,
                std::span<const uint8_t>(buf.data(), size_t(element) * k),
                [&](size_t at, auto exp, auto got) {
                  const size_t slot = at / element;
                  return FieldText(StrPrintf("%s of slot %zu%s", name, first + slot,
                                             first + slot >= old_entries ? " (no old slot)" : ""),
                                   exp, got, slot * element, element);
                });
  }
}

}  // namespace bv::inspect
