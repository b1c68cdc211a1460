// Conversion of the pack files np0..np3 with their headlines, and the
// layout of a pack slot and of a headline record.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bv/db.h"
#include "procenv/platform.h"

namespace bv {

// Pack p lies in pack file np(p mod 4), in slot p div 4.
inline constexpr int NUM_PACK_FILES = 4;

// Stories a pack can hold: the capacity of its headline table.
inline constexpr uint32_t MAX_STORIES = 8192;

// Headline record, 315 bytes: opaque headline data, then six story
// references. References 1..4 (refs[0..3]) follow a dropped pack to the new
// current pack; references 5 and 6 (refs[4], refs[5]) are cleared instead.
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

// Regions of a pack slot, 8,888,322 bytes: the story text offset map
// (8,193 u16), the headline table (8,192 records), the story text area.
inline constexpr uint32_t MAPOFF_ENTRIES = MAX_STORIES + 1;
inline constexpr uint32_t MAPOFF_SIZE = MAPOFF_ENTRIES * 2;                   // 16,386
inline constexpr uint32_t HDLINE_TABLE_SIZE = MAX_STORIES * Headline::kSize;  // 2,580,480
inline constexpr uint32_t TEXT_AREA_SIZE = 6291456;
inline constexpr uint32_t PACK_SLOT_SIZE = MAPOFF_SIZE + HDLINE_TABLE_SIZE + TEXT_AREA_SIZE;

// Offsets within a slot; a fresh pack header records the last two.
inline constexpr uint32_t SLOT_MAPOFF_AT = 0;
inline constexpr uint32_t SLOT_HDLINE_AT = SLOT_MAPOFF_AT + MAPOFF_SIZE;      // 16,386
inline constexpr uint32_t SLOT_TEXT_AT = SLOT_HDLINE_AT + HDLINE_TABLE_SIZE;  // 2,596,866

// Headline records moved per read and per write.
inline constexpr uint32_t HDLINE_CHUNK = 409;

// Where a pack lies: its pack file number and the file offsets of its
// slot's three regions.
struct PackSlot {
  int file = 0;
  uint32_t mapoff = 0;
  uint32_t headlines = 0;
  uint32_t text = 0;
};

constexpr PackSlot PackSlotOf(uint32_t pack) {
  uint32_t slot = (pack / NUM_PACK_FILES) * PACK_SLOT_SIZE;
  return {static_cast<int>(pack % NUM_PACK_FILES), slot + SLOT_MAPOFF_AT, slot + SLOT_HDLINE_AT,
          slot + SLOT_TEXT_AT};
}

// File offset of headline record `story` of a pack.
constexpr uint32_t HeadlineOffset(uint32_t pack, uint32_t story) {
  return PackSlotOf(pack).headlines + story * static_cast<uint32_t>(Headline::kSize);
}

// Data length of pack file np`file` of a database of npacks packs: one slot
// for each of its packs file, file + 4, ... below npacks (the end marker
// follows).
constexpr uint32_t PackFileSize(uint32_t npacks, int file) {
  uint32_t f = static_cast<uint32_t>(file);
  return npacks > f ? (npacks - f + NUM_PACK_FILES - 1) / NUM_PACK_FILES * PACK_SLOT_SIZE : 0;
}

// True when a reference's pack id is "none" or an old pack id (below
// npacks_old): only such a reference may be renumbered.
bool StoryRefInRange(const StoryRef& ref);

// Renumbers a reference through pid_map; a dropped pack becomes pack
// npacks_new - 1. The story number is kept. The pack id must be in range.
void RemapStoryRef(StoryRef& ref);

// Renumbers a reference through pid_map; a reference into a dropped pack
// becomes none (all four bytes 0xFF). The pack id must be in range.
void RemapStoryRefOrNull(StoryRef& ref);

// Moves count headline records of old pack old_pack from old_offset of
// old_file to new_offset of new_file in chunks of 409, renumbering their
// references. Runs only inside ConvertNp, which holds the chunk buffer. Ends
// the run when a transfer falls short or a reference names no old pack.
void ConvertHdline(uint16_t count, Stream& old_file, Stream& new_file, uint32_t old_offset,
                   uint32_t new_offset, uint16_t old_pack);

// Rebuilds np0..np3 for npacks_new from the old pack files, taking each old
// pack's story count from nphdr_tab (ConvertNphdr must have run). Ends the
// run on any failure, and before anything is written when an old pack's
// story count exceeds 8,192.
void ConvertNp();

}  // namespace bv
