/*
 * Reads and writes the five known fields of a pack header record in place, and builds the record
 * for a fresh pack.
 */
#include "format/pack_header.h"

#include <algorithm>

#include "bv/coding.h"
#include "format/pack_slot.h"

namespace bv {

PackHeader PackHeader::Decode(std::span<const uint8_t> b) {
  PackHeader h;
  h.version = b[kVersionAt];
  h.headline_offset = LoadU32(b, kHeadlineOffsetAt);
  h.text_offset = LoadU32(b, kTextOffsetAt);
  h.story_count = LoadU16(b, kStoryCountAt);
  h.text_segments = LoadU16(b, kTextSegmentsAt);
  return h;
}

void PackHeader::Encode(std::span<uint8_t> b) const {
  b[kVersionAt] = version;
  StoreU32(b, kHeadlineOffsetAt, headline_offset);
  StoreU32(b, kTextOffsetAt, text_offset);
  StoreU16(b, kStoryCountAt, story_count);
  StoreU16(b, kTextSegmentsAt, text_segments);
}

void InitNphdr(uint8_t* record) {
  std::span<uint8_t> b(record, NPHDR_SIZE);
  // Encode writes just 13 of the 4,404 bytes, so the rest must be cleared first.
  std::fill(b.begin(), b.end(), uint8_t{0});
  PackHeader fresh;
  fresh.version = PACK_FORMAT_VERSION;
  fresh.text_segments = 1;
  fresh.headline_offset = SLOT_HDLINE_AT;
  // 16,386 + 2,580,480 = 2,596,866, the same as SLOT_TEXT_AT.
  fresh.text_offset = fresh.headline_offset + HDLINE_TABLE_SIZE;
  fresh.Encode(b);
}

}  // namespace bv
