#include "storage/free_space.h"

namespace bv {

std::array<uint64_t, NUM_DRIVES> drive_free;

void ResetFreeSpace() { drive_free.fill(0); }

}  // namespace bv
