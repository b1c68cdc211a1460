// What bvdbconf tells a person watching its terminal when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bv/run_state.h"

namespace bv {

// The summary lines of a run that ended with status after seconds, in the
// state it ended with: the packs kept and dropped and, after a success, the
// stories carried and those dropped (read from the old header.np); the
// bytes written and the bytes of the new files they went into (made_bytes,
// the figure the progress line counts; 0: not told); the time; and then
// "the new database is complete" or, after a failure, where it stopped
// (stop_file: the file that made it stop, an old file read or a new file
// written; open_item: the file being written; either may be empty) and its
// error line.
std::vector<std::string> ConversionSummary(const RunState& run, int status,
                                           const std::string& error_text,
                                           const std::string& open_item, double seconds,
                                           const std::string& stop_file = {},
                                           uint64_t made_bytes = 0);

}  // namespace bv
