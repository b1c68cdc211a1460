// The global dictionary file (glob0.dic, glob1.dic), for header H and pack
// bitmaps of W bytes, all integers little-endian, no gaps:
//
//   offset                            content                 size
//   0                                 header H                18
//   S = 18                            symcnt   u16            2 x maxsyms
//   S + 2 maxsyms                     symbits  W bytes        W x maxsyms
//   S + (2 + W) maxsyms               symkey   u32            4 x maxsyms
//   S + (6 + W) maxsyms               symlink  u16 l, u16 r   4 x maxsyms
//   J = S + (10 + W) maxsyms          subjcnt  u16            2 x 65535
//   J + 131070                        subjbits W bytes        W x 65535
//   G = J + 65535 (2 + W)             gwcnt    u16            2 x maxgword
//   G + 2 maxgword                    gwbits   W bytes        W x maxgword
//   G + (2 + W) maxgword              gwtext   u8 len, u8 section, u16 offset
//                                                             4 x maxgword
//   G + (6 + W) maxgword              gwlink   u16 l, u16 r   4 x maxgword
//   G + (10 + W) maxgword + k gsectsize  gwsect k, k = 0..4   gsectsize each
//   K = G + (10 + W) maxgword + 5 gsectsize
//                                     corecnt  u16            2 x 8680
//   K + 17360                         corebits W bytes        W x 8680
//   size = K + 8680 (2 + W)           end marker 0x04         1
//
// A region that is not read or written (symbols while nsyms is 0, gwords
// while ngword is 0, subjects and core words unless gstatus is 0) keeps its
// place.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bv/coding.h"
#include "bv/db.h"

namespace bv {

inline constexpr uint32_t NSUBJ = 65535;  // subject ids 0..65534
inline constexpr uint32_t NCORE = 8680;   // core word numbers 0..8679
inline constexpr int NGWSECT = 5;         // gword text sections
inline constexpr uint16_t NO_LINK = 0xFFFF;

// The fields of the dictionary header in file order, by the names a
// reader of the file gives them; each runs up to the next one.
struct GhdrField {
  const char* name;
  size_t offset;
};
inline constexpr std::array<GhdrField, 10> GHDR_FIELDS = {{
    {"gstatus", GlobalHeader::kGstatusAt},
    {"maxgword", GlobalHeader::kMaxgwordAt},
    {"maxsyms", GlobalHeader::kMaxsymsAt},
    {"gsectsize", GlobalHeader::kGsectsizeAt},
    {"nsyms", GlobalHeader::kNsymsAt},
    {"sroot", GlobalHeader::kSrootAt},
    {"ngword", GlobalHeader::kNgwordAt},
    {"groot", GlobalHeader::kGrootAt},
    {"ngsect", GlobalHeader::kNgsectAt},
    {"ngwbyte", GlobalHeader::kNgwbyteAt},
}};

// Entries of a dictionary table that a reader of the file takes at once.
inline constexpr uint32_t ENTRIES_PER_CHUNK = 4096;

// Bytes of a count, a symbol key.
inline constexpr uint32_t GDICT_COUNT_SIZE = 2;
inline constexpr uint32_t GDICT_KEY_SIZE = 4;

// A search-tree link pair of symlink and gwlink: the child slots, NO_LINK
// for none.
struct GdictLink {
  static constexpr size_t kSize = 2 + 2;
  uint16_t left = NO_LINK;
  uint16_t right = NO_LINK;

  static GdictLink Decode(std::span<const uint8_t> b, size_t off = 0) {
    return {LoadU16(b, off), LoadU16(b, off + 2)};
  }
  void Encode(std::span<uint8_t> b, size_t off = 0) const {
    StoreU16(b, off, left);
    StoreU16(b, off + 2, right);
  }
  bool operator==(const GdictLink&) const = default;
};

// A gword's text reference: its length, the section holding it and its
// offset in that section.
struct GwText {
  static constexpr size_t kSize = 1 + 1 + 2;
  uint8_t length = 0;
  uint8_t section = 0;
  uint16_t offset = 0;

  static GwText Decode(std::span<const uint8_t> b, size_t off = 0) {
    return {b[off], b[off + 1], LoadU16(b, off + 2)};
  }
  void Encode(std::span<uint8_t> b, size_t off = 0) const {
    b[off] = length;
    b[off + 1] = section;
    StoreU16(b, off + 2, offset);
  }
  bool operator==(const GwText&) const = default;
};

// Byte offsets of the regions of a dictionary file, and its size (the
// offset of the end marker; the file is size + 1 bytes long).
struct GdictLayout {
  uint32_t header = 0;
  uint32_t symcnt = 0, symbits = 0, symkey = 0, symlink = 0;
  uint32_t subjcnt = 0, subjbits = 0;
  uint32_t gwcnt = 0, gwbits = 0, gwtext = 0, gwlink = 0;
  std::array<uint32_t, NGWSECT> gwsect{};
  uint32_t corecnt = 0, corebits = 0;
  uint32_t size = 0;
};

// The layout of a dictionary file with that header's capacities and pack
// bitmaps of width bytes. Every region has its place whatever the header's
// counts and state say.
GdictLayout GdictFileLayout(const GlobalHeader& header, uint32_t width);

// Fills a header with the capacities called for by npacks packs (gstatus 2).
void InitGhdr(GlobalHeader& header, int npacks);

// Raises the new header's capacities to the old ones and copies the old
// header's state fields.
void MergeGhdr(const GlobalHeader& old_header, GlobalHeader& new_header);

// The header a conversion to npacks packs gives the new dictionary: InitGhdr
// for npacks, then MergeGhdr with the old header.
GlobalHeader NewGlobalHeader(const GlobalHeader& old_header, int npacks);

}  // namespace bv
