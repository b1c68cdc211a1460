// The command line of bvdb: subcommands, --help, --version and the exit
// statuses (commands.h).
#pragma once

namespace bv::bvdb {

// Parses the command line, runs the subcommand given and returns the exit
// status: 0, 1 (problems found or work not done), 2 (usage or unreadable
// input).
int RunBvdb(int argc, const char* const* argv);

}  // namespace bv::bvdb
