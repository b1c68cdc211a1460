// Conversion of the global dictionary. Entries keep their slots, keys,
// texts and tree links; only the pack bitmaps (and the counts they give)
// change, through pid_map, and the arrays grow to the new capacities:
//
//   array              new content
//   symcnt, symbits    remapped (old maxsyms entries), rest empty
//   symkey, symlink    old slots copied, rest 0 and NO_LINK/NO_LINK
//   subjcnt, subjbits  remapped, all 65535 entries
//   gwcnt, gwbits      remapped (old maxgword entries), rest empty
//   gwtext, gwlink     old slots copied, rest 0 and NO_LINK/NO_LINK
//   gwsect 0..4        old gsectsize bytes copied, rest zero
//   corecnt, corebits  remapped, all 8680 entries
//
// The layout of the files themselves is in gdict_file.cc.
#include "dictionary/gdict_convert.h"

#include <algorithm>

#include "bv/db.h"
#include "dictionary/gdict_file.h"
#include "procenv/fatal.h"

namespace bv {
namespace {

// Copies the old array over the beginning of the new one.
void CopyOver(const GdictArray& from, GdictArray& to) {
  std::copy_n(from.data.get(), std::min(from.size, to.size), to.data.get());
}

}  // namespace

void AllocGdictMem(const RunState& run, Gdict& gdict_old, Gdict& gdict_new) {
  if (AllocGdict(run, gdict_old) != 0 ||
      AllocGdictFor(run.platform, gdict_new, run.db_ghdr_new, run.npacks_new) != 0) {
    NoteCause(run,
              StrPrintf("the host gave no memory for the dictionaries that the old header's "
                        "capacities ask for (%u words, %u symbols): end other programs, or raise "
                        "the memory limit of this one (ulimit -v)",
                        unsigned{run.db_ghdr.maxgword}, unsigned{run.db_ghdr.maxsyms}));
    FatalErrorF(run, "Failed at AllocGdictMem (rc=%d)", db_errno);
  }
}

void RemapPackBits(const RunState& run, std::span<const uint8_t> old_bits,
                   std::span<uint8_t> new_bits, std::span<const uint8_t> old_counts,
                   std::span<uint8_t> new_counts, uint32_t n) {
  const uint32_t w_old = PackBitmapWidth(run.npacks_old);
  const uint32_t w_new = PackBitmapWidth(run.npacks_new);
  for (uint32_t i = 0; i < n; ++i) {
    std::span<uint8_t> to = BitmapAt(new_bits, w_new, i);
    std::fill(to.begin(), to.end(), 0);
    uint16_t count = 0;
    if (CountAt(old_counts, i) != 0) {
      std::span<const uint8_t> from = BitmapAt(old_bits, w_old, i);
      for (uint32_t p = 0; p < run.npacks_old; ++p) {
        const uint8_t q = run.pid_map[p];
        if (q == NO_PACK || !HasPack(from, p)) continue;
        AddPack(to, q);
        ++count;
      }
    }
    SetCountAt(new_counts, i, count);
  }
}

void FreeGdictMem(Gdict& gdict_old, Gdict& gdict_new) {
  FreeGdict(gdict_new);
  FreeGdict(gdict_old);
}

void ConvertGdict(RunState& run) {
  // Both dictionaries belong to this conversion alone; a fatal end releases
  // them on the way out (the new one first, as FreeGdictMem does).
  Gdict o;
  Gdict g;
  // 1. Both dictionaries, sized by their headers.
  AllocGdictMem(run, o, g);
  // 2. The old dictionary of the current pack's parity.
  ReadOldGdict(run, o, run.cuaprckid_old);
  // 3. Pack bitmaps and counts of the four tables.
  RemapPackBits(run, o.symbits.bytes(), g.symbits.bytes(), o.symcnt.bytes(), g.symcnt.bytes(),
                run.db_ghdr.maxsyms);
  RemapPackBits(run, o.subjbits.bytes(), g.subjbits.bytes(), o.subjcnt.bytes(), g.subjcnt.bytes(),
                NSUBJ);
  RemapPackBits(run, o.gwbits.bytes(), g.gwbits.bytes(), o.gwcnt.bytes(), g.gwcnt.bytes(),
                run.db_ghdr.maxgword);
  RemapPackBits(run, o.corebits.bytes(), g.corebits.bytes(), o.corecnt.bytes(), g.corecnt.bytes(),
                NCORE);
  // 4. Symbol keys and links keep their slots; new slots are free.
  ClearLinks(g.symlink);
  std::fill_n(g.symkey.data.get(), g.symkey.size, 0);
  CopyOver(o.symlink, g.symlink);
  CopyOver(o.symkey, g.symkey);
  // 5. Gword links and text references likewise.
  ClearLinks(g.gwlink);
  std::fill_n(g.gwtext.data.get(), g.gwtext.size, 0);
  CopyOver(o.gwlink, g.gwlink);
  CopyOver(o.gwtext, g.gwtext);
  // 6. Text sections, at the same offsets.
  for (int k = 0; k < NGWSECT; ++k) CopyOver(o.gwsect[k], g.gwsect[k]);
  // 7. The same dictionary into both files.
  FwriteGdict(run, g, 0);
  FwriteGdict(run, g, 1);
  // 8. Both released.
  FreeGdictMem(o, g);
}

}  // namespace bv
