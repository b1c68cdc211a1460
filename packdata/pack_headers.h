// Conversion of the pack headers header.np; keeps the old headers for the
// pack files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "bv/db.h"

namespace bv {

// The fields of a 4,404-byte pack header record that the conversion writes
// into a fresh header or reads; every other byte is carried unchanged and
// is left alone by Encode.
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

// header.np: the record of pack p at p x 4,404, nothing else.
constexpr uint32_t NphdrOffset(uint32_t pack) { return pack * NPHDR_SIZE; }
constexpr uint32_t NphdrFileSize(uint32_t npacks) { return npacks * NPHDR_SIZE; }

// Old pack headers of the surviving old packs, by old pack id.
extern std::array<std::unique_ptr<uint8_t[]>, MAX_NPACKS> nphdr_tab;

// Sets a 4,404-byte record to a fresh pack header.
void InitNphdr(uint8_t* record);

// Writes header.np for npacks_new: each surviving old header moved unchanged
// to its new pack, a fresh header for each pack that starts empty. Keeps a
// copy of every surviving old header in nphdr_tab. Ends the run on failure.
void ConvertNphdr();

// Empties nphdr_tab (test fixtures).
void ResetNphdrTab();

}  // namespace bv
