// What a conversion demands of the old database before it converts
// anything, as `bvdb check` and `bvdb verify` both judge it: each tool
// tells a failed demand in its own words.
#pragma once

#include <cstdint>

#include "bv/db.h"
#include "tools/inspect/database.h"

namespace bv::inspect {

// A pack count a database may have: 4 to 128.
bool PackCountInRange(uint32_t npacks);

// config.np as a conversion takes it: readable, version 7, a pack count of
// 4 to 128.
bool ConfigAccepted(const ConfigFacts& c);

// A pack id of the ring head names one of the npacks packs.
bool PackInRing(uint32_t pack, uint32_t npacks);

// gstatus 1: the dictionary was being written; a conversion refuses it.
bool DictionaryBeingWritten(const GlobalHeader& h);

// A story count a conversion takes: at most the stories a pack holds.
bool StoryCountFits(uint32_t count);

// The dictionary file a conversion reads: glob(current mod 2).dic.
int CurrentGlobId(const RingHead& ring);

// True for the old files a conversion reads, which must hold their whole
// data: all but prfinfo.dat (renewed empty) and the dictionary file other
// than current_glob.
bool ReadByConversion(int file_id, int current_glob);

}  // namespace bv::inspect
