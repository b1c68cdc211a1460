// The conversion program: its command line and the fixed sequence of steps.
#pragma once

#include <string>
#include <vector>

#include "procenv/platform.h"

namespace bv {

// Runs the whole conversion for the command line (program name, new server
// directory, new data directory, new pack count) and returns the exit
// status. Every line goes to standard output through the platform.
// "--help" or "--version" alone prints the help or the version, status 0.
int RunBvdbconf(const std::vector<std::string>& args);

// The conversion after registration (steps 2 to 25: the command line on)
// with every host service, standard output included, taken from platform;
// returns the exit status bvdbconf would end with, and in *error (when
// given) the fatal line it ended with, in *cause its cause, as a terminal
// is told it, and in *stop_file the file that made it stop, if one did. A
// dry run passes a platform that writes nothing.
int RunConversion(Platform& platform, const std::vector<std::string>& args,
                  std::string* error = nullptr, std::string* cause = nullptr,
                  std::string* stop_file = nullptr);

// Parses the pack-count argument as the C library's strtol would (leading
// blanks, a sign, decimal digits up to the first other character; 0 without
// digits), saturating far outside the accepted range.
long ParsePackCount(const std::string& text);

}  // namespace bv
