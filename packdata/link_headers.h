// Conversion of the link headers linkhdr.np, and the layout of a pack's
// link area.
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

// Writes linkhdr.np for npacks_new: each surviving old area moved with the
// references of its records in use renumbered, a zero link header for each
// pack that starts empty. Ends the run on failure, and when a reference in
// use names no old pack.
void ConvertLinkhdr();

}  // namespace bv
