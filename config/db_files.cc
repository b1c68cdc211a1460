#include "config/db_files.h"

namespace bv {

std::array<std::array<uint8_t, NUM_DB_FILES>, NUM_SLOTS> fileloc;

void ResetFileloc() {
  for (auto& row : fileloc) row.fill(NOT_FOUND);
}

}  // namespace bv
