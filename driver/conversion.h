// The conversion program: its command line and the fixed sequence of steps.
#pragma once

#include <string>
#include <vector>

#include "bv/run_state.h"
#include "procenv/platform/platform.h"

namespace bv {

// Runs the whole conversion for the command line (program name, new server
// directory, new data directory, new pack count) on platform and returns
// the exit status. Every line goes to standard output through the platform.
// "--help" or "--version" alone prints the help or the version, status 0.
int RunBvdbconf(Platform& platform, const std::vector<std::string>& args);

// How a conversion ended, and the state it ended with: the tables it had
// built by then (the directories, the pack maps, the old pack headers).
struct ConversionResult {
  int status = 0;         // the exit status bvdbconf would end with
  std::string error;      // the fatal line it ended with, if it failed
  std::string cause;      // that end's cause, as a terminal is told it
  std::string stop_file;  // the file that made it stop, if one did
  RunState state;
};

// The conversion after registration (steps 2 to 25: the command line on),
// one run with a state of its own and signals of its own (not settled,
// none pending, whatever an earlier run left), every host service, standard
// output included, taken from platform. A dry run passes a platform that writes
// nothing.
ConversionResult RunConversion(Platform& platform, const std::vector<std::string>& args);

// Parses the pack-count argument as the C library's strtol would (leading
// blanks, a sign, decimal digits up to the first other character; 0 without
// digits), saturating far outside the accepted range.
long ParsePackCount(const std::string& text);

}  // namespace bv
