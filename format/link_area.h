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
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bv/db.h"

namespace bv {

inline constexpr uint32_t NUM_LINK_RECORDS = 256;

// Link header, 70 bytes: records in use, the in-use bitmap (bit s mod 8 of
// byte s div 8 for record s), and 36 bytes carried unchanged.
struct LinkHeader {
  static constexpr size_t kSize = 2 + 32 + 36;
  static constexpr size_t kInUseAt = 2;
  static constexpr size_t kRestAt = 34;
  uint16_t nrecords = 0;
  std::array<uint8_t, 32> in_use{};
  std::array<uint8_t, 36> rest{};

  bool InUse(uint32_t record) const { return (in_use[record / 8] >> (record % 8)) & 1; }

  static LinkHeader Decode(std::span<const uint8_t> b);
  void Encode(std::span<uint8_t> b) const;
};

// Link story record, 70 bytes. Only the first nrefs references (at most the
// ten it holds) are in use; everything else is carried unchanged.
struct LinkStory {
  static constexpr size_t kMaxRefs = 10;
  static constexpr size_t kSize = 4 + 2 + 2 + kMaxRefs * StoryRef::kSize + 16 + 3 * 2;
  static constexpr size_t kNrefsAt = 4;
  static constexpr size_t kPadAt = 6;
  static constexpr size_t kRefsAt = 8;
  static constexpr size_t kTailAt = 48;
  static constexpr size_t kChainAt = 64;
  std::array<uint8_t, 4> head{};
  uint16_t nrefs = 0;
  std::array<uint8_t, 2> pad{};
  std::array<StoryRef, kMaxRefs> refs{};
  std::array<uint8_t, 16> tail{};
  std::array<uint16_t, 3> chain{};  // record numbers linking one story's records

  static LinkStory Decode(std::span<const uint8_t> b);
  void Encode(std::span<uint8_t> b) const;
};

// Link bitmap: one bit per story of the pack, one bitmap per record.
inline constexpr uint32_t LINK_BITMAP_SIZE = 1024;

// Regions of a link area, 280,134 bytes: the link header, the 256 records
// (read and written together with the header), the 256 bitmaps.
inline constexpr uint32_t LINK_HEADER_AT = 0;
inline constexpr uint32_t LINK_RECORDS_AT = LINK_HEADER_AT + LinkHeader::kSize;  // 70
inline constexpr uint32_t LINK_BITMAPS_AT =
    LINK_RECORDS_AT + NUM_LINK_RECORDS * LinkStory::kSize;                          // 17,990
inline constexpr uint32_t LINK_BITMAPS_SIZE = NUM_LINK_RECORDS * LINK_BITMAP_SIZE;  // 262,144
inline constexpr uint32_t LINK_AREA_SIZE = LINK_BITMAPS_AT + LINK_BITMAPS_SIZE;     // 280,134

// linkhdr.np: the area of pack p at p x 280,134, nothing else.
constexpr uint32_t LinkAreaOffset(uint32_t pack) { return pack * LINK_AREA_SIZE; }
constexpr uint32_t LinkRecordOffset(uint32_t pack, uint32_t record) {
  return LinkAreaOffset(pack) + LINK_RECORDS_AT + record * static_cast<uint32_t>(LinkStory::kSize);
}
constexpr uint32_t LinkBitmapOffset(uint32_t pack, uint32_t record) {
  return LinkAreaOffset(pack) + LINK_BITMAPS_AT + record * LINK_BITMAP_SIZE;
}
constexpr uint32_t LinkFileSize(uint32_t npacks) { return npacks * LINK_AREA_SIZE; }

}  // namespace bv
