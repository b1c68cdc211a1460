// The pack files np0..np3: pack p lies in pack file np(p mod 4), in slot
// p div 4 at offset (p div 4) x 8,888,322. A new pack file is followed by its
// end marker.
//
// Pack slot, 8,888,322 bytes:
//   offset     size       content
//   0          16,386     offset map: 8,193 u16 story text boundaries
//   16,386     2,580,480  headline table: 8,192 records of 315 bytes
//   2,596,866  6,291,456  story text area
//
// Headline record, 315 bytes:
//   0    291  headline data
//   291  4    story reference 1    a dropped pack becomes the new current pack
//   295  4    story reference 2    (the same)
//   299  4    story reference 3    (the same)
//   303  4    story reference 4    (the same)
//   307  4    story reference 5    a reference into a dropped pack is cleared
//   311  4    story reference 6    (the same)
//
// Story reference: u16 pack id (0xFFFF none), u16 story number.
//
// Only the headline records below the pack's story count are in use.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bv/db.h"

namespace bv {

inline constexpr int NUM_PACK_FILES = 4;

// Stories a pack can hold: the capacity of its headline table.
inline constexpr uint32_t MAX_STORIES = 8192;

// Headline records that a reader of a pack file takes at once.
inline constexpr uint32_t HEADLINES_PER_CHUNK = 200;

// Headline record: opaque headline data, then six story references.
// References 1..4 (refs[0..3]) follow a dropped pack to the new current pack;
// references 5 and 6 (refs[4], refs[5]) are cleared instead.
struct Headline {
  static constexpr size_t kDataSize = 291;
  static constexpr size_t kNumRefs = 6;
  static constexpr size_t kSize = kDataSize + kNumRefs * StoryRef::kSize;  // 315

  // Offset of reference i (0-based: refs[i] is "reference i + 1").
  static constexpr size_t RefOffset(size_t i) { return kDataSize + i * StoryRef::kSize; }

  std::array<uint8_t, kDataSize> data{};
  std::array<StoryRef, kNumRefs> refs{};

  static Headline Decode(std::span<const uint8_t> b);
  void Encode(std::span<uint8_t> b) const;
};

// Regions of a pack slot.
inline constexpr uint32_t MAPOFF_ENTRIES = MAX_STORIES + 1;
inline constexpr uint32_t MAPOFF_SIZE = MAPOFF_ENTRIES * 2;                   // 16,386
inline constexpr uint32_t HDLINE_TABLE_SIZE = MAX_STORIES * Headline::kSize;  // 2,580,480
inline constexpr uint32_t TEXT_AREA_SIZE = 6291456;
inline constexpr uint32_t PACK_SLOT_SIZE = MAPOFF_SIZE + HDLINE_TABLE_SIZE + TEXT_AREA_SIZE;

// Offsets within a slot; a fresh pack header records the last two.
inline constexpr uint32_t SLOT_MAPOFF_AT = 0;
inline constexpr uint32_t SLOT_HDLINE_AT = SLOT_MAPOFF_AT + MAPOFF_SIZE;      // 16,386
inline constexpr uint32_t SLOT_TEXT_AT = SLOT_HDLINE_AT + HDLINE_TABLE_SIZE;  // 2,596,866

// Where a pack lies: its pack file number (0..3) and the file offsets of its
// slot's three regions.
struct PackSlot {
  int file = 0;
  uint32_t mapoff = 0;
  uint32_t headlines = 0;
  uint32_t text = 0;
};

constexpr PackSlot PackSlotOf(uint32_t pack) {
  const uint32_t slot = (pack / NUM_PACK_FILES) * PACK_SLOT_SIZE;
  return {static_cast<int>(pack % NUM_PACK_FILES), slot + SLOT_MAPOFF_AT, slot + SLOT_HDLINE_AT,
          slot + SLOT_TEXT_AT};
}

// File offset of headline record `story` of a pack.
constexpr uint32_t HeadlineOffset(uint32_t pack, uint32_t story) {
  return PackSlotOf(pack).headlines + story * static_cast<uint32_t>(Headline::kSize);
}

// Slots of pack file np`file`: one for each of its packs file, file + 4, ...
// below npacks.
constexpr uint32_t PackFileSlots(uint32_t npacks, int file) {
  const uint32_t f = static_cast<uint32_t>(file);
  return npacks > f ? (npacks - f + NUM_PACK_FILES - 1) / NUM_PACK_FILES : 0;
}

// Data length of pack file np`file` of a database of npacks packs (the end
// marker follows).
constexpr uint32_t PackFileSize(uint32_t npacks, int file) {
  return PackFileSlots(npacks, file) * PACK_SLOT_SIZE;
}

}  // namespace bv
