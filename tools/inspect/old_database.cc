/*
 * Predicates over the old database's config, global header and ring head; the id that
 * CurrentGlobId computes is what ReadByConversion takes as current_glob.
 */
#include "tools/inspect/old_database.h"

#include "format/pack_slot.h"

namespace bv::inspect {

bool PackCountInRange(uint32_t npacks) { return npacks >= MIN_NPACKS && npacks <= MAX_NPACKS; }

bool ConfigAccepted(const ConfigFacts& c) {
  return c.readable && c.config.version == DbConfig::kVersion && PackCountInRange(c.config.npacks);
}

bool PackInRing(uint32_t pack, uint32_t npacks) { return pack < npacks; }

bool DictionaryBeingWritten(const GlobalHeader& h) { return h.gstatus == 1; }

bool StoryCountFits(uint32_t count) { return count <= MAX_STORIES; }

int CurrentGlobId(const RingHead& ring) { return FID_GLOB0 + ring.current % 2; }

bool ReadByConversion(int file_id, int current_glob) {
  // The sum of the two ids less the current one is the other: FID_GLOB0 leaves FID_GLOB1.
  return file_id != FID_PRFINFO && file_id != FID_GLOB0 + FID_GLOB1 - current_glob;
}

}  // namespace bv::inspect
