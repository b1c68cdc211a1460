// What bvdbconf tells a person watching its terminal when it ends.
#pragma once

#include <string>
#include <vector>

namespace bv {

// The summary lines of a run that ended with status after seconds: the
// packs kept and dropped and the stories carried (as far as the run got to
// know them), the bytes written, the time, and then "the new database is
// complete" or, after a failure, where it stopped (open_item: the file
// being written, or empty) and its error line.
std::vector<std::string> ConversionSummary(int status, const std::string& error_text,
                                           const std::string& open_item, double seconds);

}  // namespace bv
