// header.np: one 4,404-byte record per pack, the record of pack p at
// p x 4,404, nothing else; a new file is followed by its end marker.
//
//   offset  width  field
//   0       1      header field (not interpreted here)
//   1       1      pack format version (8)
//   2       4      offset of the headline table within the pack's slot
//   6       4      offset of the story text area within the slot
//   10      2      story count: headline records in use (at most 8,192)
//   12      3100   other header fields
//   3112    2      text segment counter
//   3114    1290   other header fields
#pragma once

#include <cstdint>
#include <span>

namespace bv {

// The fields of a pack header record that a conversion writes into a fresh
// header or reads; every other byte is carried unchanged and is left alone
// by Encode.
struct PackHeader {
  static constexpr size_t kSize = 1 + 1 + 4 + 4 + 2 + 3100 + 2 + 1290;  // 4,404
  static constexpr size_t kVersionAt = 1;
  static constexpr size_t kHeadlineOffsetAt = 2;
  static constexpr size_t kTextOffsetAt = 6;
  static constexpr size_t kStoryCountAt = 10;
  static constexpr size_t kTextSegmentsAt = 3112;

  uint8_t version = 0;           // pack format version
  uint32_t headline_offset = 0;  // headline table, within the pack's slot
  uint32_t text_offset = 0;      // story text area, within the slot
  uint16_t story_count = 0;      // headline records in use
  uint16_t text_segments = 0;    // text segment counter

  static PackHeader Decode(std::span<const uint8_t> b);
  void Encode(std::span<uint8_t> b) const;
};

inline constexpr uint32_t NPHDR_SIZE = PackHeader::kSize;

// Version of the pack slot layout, written into every fresh header.
inline constexpr uint8_t PACK_FORMAT_VERSION = 8;

constexpr uint32_t NphdrOffset(uint32_t pack) { return pack * NPHDR_SIZE; }
constexpr uint32_t NphdrFileSize(uint32_t npacks) { return npacks * NPHDR_SIZE; }

// Sets a 4,404-byte record to a fresh pack header: all zero but the version,
// the two slot offsets and a text segment counter of 1.
void InitNphdr(uint8_t* record);

}  // namespace bv
