// The database layer's access to the server's shared environment: named
// segments, private semaphores and its initialisation.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "procenv/platform.h"

namespace bv {

// Opens an existing named segment. Returns 0 and the mapping, or the
// system's code.
uint16_t GetNamedSegment(std::string_view name, std::unique_ptr<SharedSegment>* segment);

// Take the old pack count from db_config and create the layer's eleven
// semaphores. Returns 0, or -1 with db_errno -22.
int dbInitVar();

uint16_t AttachFeedSegment();
uint16_t AttachUserSegments(uint16_t kind);

}  // namespace bv
