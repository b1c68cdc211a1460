// Filling the directory table by hand, as loading the settings and data.dir
// would: for tests of what comes after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bv/run_state.h"

namespace bv::testing {

// Makes the prefixes the slot's data directories of the run, in order, with
// their lengths and count.
inline void SetDataDirs(RunState& run, int slot, const std::vector<std::string>& prefixes) {
  for (size_t i = 0; i < prefixes.size(); ++i) {
    run.npdir[slot][i] = prefixes[i];
    run.npdir_len[slot][i] = static_cast<uint32_t>(prefixes[i].size());
  }
  run.npdir_cnt[slot] = static_cast<uint8_t>(prefixes.size());
}

}  // namespace bv::testing
