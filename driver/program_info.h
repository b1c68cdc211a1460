// What bvdbconf tells about itself: its help and its version. They are the
// only answers besides a conversion, each asked for by one argument alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bv {

// The text to print for a command line that asks for the help ("--help")
// or the version ("--version") as its only argument; nothing for any other
// command line, a conversion's or a wrong one.
std::optional<std::string> ProgramInfoFor(const std::vector<std::string>& args);

}  // namespace bv
