// The command line of bvdb: subcommands, --help, --version and the exit
// statuses (commands.h).
#pragma once

#include <exception>

#include "procenv/platform/platform.h"

namespace bv::bvdb {

// Parses the command line, runs the subcommand given on platform and
// returns the exit status: 0, 1 (problems found or work not done), 2 (usage
// or unreadable input).
int RunBvdb(Platform& platform, int argc, const char* const* argv);

// The end of bvdb at an exception no command turned into its own message
// (memory refused, a thread that cannot start, any other): one line on
// standard error that says why, and status 1.
int EndAtException(const std::exception_ptr& failure);

}  // namespace bv::bvdb
