// The sample generator's glob0.dic and glob1.dic.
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

// Binary search tree over slots by a strict order; returns the root, the
// slots inserted in a shuffled order so that any slot may be the root.
template <typename Less>
uint16_t BuildTree(uint32_t count, Rng& rng, Less less, std::span<uint8_t> links) {
  // The caller must have filled links with 0xFF, since each descent below ends only where it reads
  // NO_LINK. An empty tree has NO_LINK as its root and leaves links untouched.
  if (count == 0) return NO_LINK;
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  // Each position swaps with one drawn from itself onward: with count 3, the first draw is among 3
  // slots and the second among 2, and the last slot stays where it falls.
  for (uint32_t i = 0; i + 1 < count; ++i) std::swap(order[i], order[i + rng.Below(count - i)]);
  const uint32_t root = order[0];
  for (uint32_t i = 1; i < count; ++i) {
    const uint32_t slot = order[i];
    uint32_t at = root;
    for (;;) {
      // A slot owns four bytes, the smaller side's link first and the other side's two bytes
      // later, so slot 5 has its links at bytes 20 and 22. A tie would go to the second side, but
      // callers pass unique keys.
      const size_t link = 4 * size_t(at) + (less(slot, at) ? 0 : 2);
      const uint16_t next = LoadU16(links, link);
      if (next == NO_LINK) {
        StoreU16(links, link, static_cast<uint16_t>(slot));
        break;
      }
      at = next;
    }
  }
  return static_cast<uint16_t>(root);
}

// Marks entries of a table (count u16 and pack bitmap) for chosen ids.
void FillEntries(const Plan& plan, Rng& rng, std::span<uint8_t> cnt, std::span<uint8_t> bits,
                 const std::vector<uint32_t>& ids) {
  const uint32_t w = plan.w;
  // PickPacks gets the id's own bitmap row of w bytes, and its result becomes the count, so the
  // two are set together. Id 3 has its row at 3 * w and its count at byte 6.
  for (uint32_t id : ids)
    StoreU16(cnt, 2 * id, PickPacks(plan, rng, bits.subspan(size_t(id) * w, w)));
}

std::vector<uint32_t> DistinctIds(Rng& rng, uint32_t wanted, uint32_t range) {
  std::set<uint32_t> ids;
  // Without this cap a request above range would loop forever, as only range different values
  // exist.
  wanted = std::min(wanted, range);
  while (ids.size() < wanted) ids.insert(rng.Below(range));
  // The set hands the ids back in ascending order, whatever order they were drawn in.
  return {ids.begin(), ids.end()};
}

// The plan is not const because the tree roots and gword totals found here go back into its
// header. All sections draw from one generator in turn, so moving or adding a draw changes
// everything after it for the same seed.
Bytes BuildDictionary(Plan& plan) {
  GlobalHeader& h = plan.header;
  const GdictLayout l = GdictFileLayout(h, plan.w);
  const uint32_t w = plan.w;
  Bytes file(l.size);
  std::span<uint8_t> all(file);
  Rng rng(plan.recipe.seed, {kTagDict});

  // Symbols: slots 0 .. nsyms - 1, unique keys, a tree by key.
  std::span<uint8_t> symlink = all.subspan(l.symlink, 4ull * h.maxsyms);
  std::fill(symlink.begin(), symlink.end(), 0xFF);
  std::set<uint32_t> seen;
  std::vector<uint32_t> keys;
  while (keys.size() < h.nsyms) {
    const uint32_t k = static_cast<uint32_t>(rng.Next());
    // The set only detects repeats; the vector keeps the draw order, which becomes the slot order.
    // Slots are therefore unsorted, and only the tree gives the key order.
    if (seen.insert(k).second) keys.push_back(k);
  }
  for (uint32_t i = 0; i < h.nsyms; ++i) {
    StoreU32(all, l.symkey + 4ull * i, keys[i]);
    StoreU16(all, l.symcnt + 2ull * i,
             PickPacks(plan, rng, all.subspan(l.symbits + uint64_t(i) * w, w)));
  }
  h.sroot = BuildTree(
      h.nsyms, rng, [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; }, symlink);
  if (h.nsyms == 0) std::fill(symlink.begin(), symlink.end(), 0);  // the region goes unwritten

  // Subjects and core words: some ids in use.
  const bool full = plan.recipe.full_content || plan.recipe.as_served;
  FillEntries(plan, rng, all.subspan(l.subjcnt, 2ull * NSUBJ),
              all.subspan(l.subjbits, uint64_t(w) * NSUBJ),
              DistinctIds(rng, full ? 4096 : 48, NSUBJ));
  FillEntries(plan, rng, all.subspan(l.corecnt, 2ull * NCORE),
              all.subspan(l.corebits, uint64_t(w) * NCORE),
              DistinctIds(rng, full ? 1024 : 40, NCORE));

  // Gwords: slots 0 .. ngword - 1, unique texts packed into the sections in
  // slot order, a tree by length, then bytes.
  std::span<uint8_t> gwlink = all.subspan(l.gwlink, 4ull * h.maxgword);
  std::fill(gwlink.begin(), gwlink.end(), 0xFF);
  std::set<std::string> texts_seen;
  std::vector<std::string> texts;
  while (texts.size() < h.ngword) {
    std::string t(rng.Between(3, 12), ' ');
    for (char& c : t) c = static_cast<char>('a' + rng.Below(26));
    if (texts_seen.insert(t).second) texts.push_back(std::move(t));
  }
  uint32_t sect = 0, fill = 0;
  for (uint32_t i = 0; i < h.ngword; ++i) {
    const std::string& t = texts[i];
    // A text never straddles two sections. With gsectsize 100 and fill 95, a 7-letter text opens
    // the next section at 0 and leaves 5 bytes unused.
    if (fill + t.size() > h.gsectsize) {
      ++sect;
      fill = 0;
    }
    // This has to come before gwsect is indexed by sect. The second test catches a text longer
    // than a whole section, which a fresh section cannot help.
    if (sect >= uint32_t{NGWSECT} || t.size() > h.gsectsize)
      Invalid("the gword texts do not fit the sections");
    std::copy(t.begin(), t.end(), all.begin() + static_cast<ptrdiff_t>(l.gwsect[sect] + fill));
    std::span<uint8_t> ref = all.subspan(l.gwtext + 4ull * i, 4);
    // The reference is length, section, then a 16-bit offset within that section: a 5-letter text
    // at offset 300 of section 1 gives 5, 1, 300. The offset is the fill before this text, so fill
    // may advance only afterwards.
    ref[0] = static_cast<uint8_t>(t.size());
    ref[1] = static_cast<uint8_t>(sect);
    StoreU16(ref, 2, static_cast<uint16_t>(fill));
    fill += static_cast<uint32_t>(t.size());
    StoreU16(all, l.gwcnt + 2ull * i,
             PickPacks(plan, rng, all.subspan(l.gwbits + uint64_t(i) * w, w)));
  }
  // Here sect is the index of the last section used, and fill counts the bytes in that section
  // alone. If the last text ends at byte 40 of section 2, ngsect is 3 and ngwbyte 40. With no
  // gwords sect is still 0, hence the separate case.
  h.ngsect = h.ngword == 0 ? 0 : static_cast<uint8_t>(sect + 1);
  h.ngwbyte = h.ngword == 0 ? 0 : static_cast<uint16_t>(fill);
  h.groot = BuildTree(
      h.ngword, rng,
      [&](uint32_t a, uint32_t b) {
        const std::string& x = texts[a];
        const std::string& y = texts[b];
        // Length decides first, so "zoo" sorts before "abcd"; the memcmp below then only sees
        // texts of equal length.
        if (x.size() != y.size()) return x.size() < y.size();
        return std::memcmp(x.data(), y.data(), x.size()) < 0;
      },
      gwlink);
  // The header is encoded last because both roots, ngsect and ngwbyte are known only now.
  h.Encode(all);
  return file;
}

// The same dictionary before the pack p was taken in: p's bit cleared in
// every bitmap, and every count that had it one less.
Bytes WithoutPack(const Plan& plan, Bytes file, uint32_t p) {
  const GlobalHeader& h = plan.header;
  const GdictLayout l = GdictFileLayout(h, plan.w);
  std::span<uint8_t> all(file);
  auto strip = [&](uint64_t cnt, uint64_t bits, uint32_t entries) {
    for (uint32_t i = 0; i < entries; ++i) {
      std::span<uint8_t> b = all.subspan(bits + uint64_t(i) * plan.w, plan.w);
      // Skipping entries without the bit keeps each count in step with its bitmap, and keeps a
      // count of 0 from wrapping to 65535.
      if (!TestBit(b, p)) continue;
      // For p = 10 this is byte 1 with mask 0xFB, which clears bit 2 and leaves the other packs
      // alone.
      b[p / 8] &= static_cast<uint8_t>(~(1u << (p % 8)));
      StoreU16(all, cnt + 2ull * i, static_cast<uint16_t>(LoadU16(all, cnt + 2ull * i) - 1));
    }
  };
  // Symbols and gwords fill their slots from 0, so the used count bounds the walk. Subject and
  // core ids are scattered, so those tables are walked in full.
  strip(l.symcnt, l.symbits, h.nsyms);
  strip(l.subjcnt, l.subjbits, NSUBJ);
  strip(l.gwcnt, l.gwbits, h.ngword);
  strip(l.corecnt, l.corebits, NCORE);
  return file;
}

}  // namespace

void WriteDictionaries(Plan& plan, const SampleDb& db) {
  const Bytes current = BuildDictionary(plan);
  // An even current pack puts the up-to-date dictionary in FID_GLOB0, an odd one in the id after
  // it. The other file gets the copy without that pack.
  const int cur = FID_GLOB0 + plan.ring.current % 2;
  WriteWhole(plan.platform, db.Path(cur), current);
  WriteWhole(plan.platform, db.Path(cur == FID_GLOB0 ? FID_GLOB1 : FID_GLOB0),
             WithoutPack(plan, current, plan.ring.current));
}

}  // namespace bv::sample::internal
