// The subcommands of bvdb. Each adds itself and its options to the
// application and hands back the routine that runs it once the command line
// has been parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "procenv/platform/platform.h"

namespace bv::bvdb {

// Exit statuses of every subcommand.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_PROBLEMS = 1;  // problems found, or the work could not be done
inline constexpr int EXIT_USAGE = 2;     // a wrong command line or unreadable input

// Numeric options are decimal: the validator refuses anything but an
// optional sign and digits ("0x10", "1e3") and strips leading zeros, so
// that "012" is 12 and never the octal 10.
CLI::Validator DecimalNumber();

struct Command {
  CLI::App* app;             // the subcommand, to tell whether it was given
  std::function<int()> run;  // its work; returns the exit status
};

// "bvdb make FOLDER ...": a sample database and its world in a new folder.
// program is the path bvdb was started by (to name bvdbconf beside it).
Command AddMakeCommand(CLI::App& app, Platform& platform, const std::string& program);

// "bvdb check [--old|--new] [--server-dir DIR] [--json] [DATA_DIR...]": every
// problem of a database, one line each, and a summary line.
Command AddCheckCommand(CLI::App& app, Platform& platform);

// "bvdb plan [--json] NEW_SERVER_DIR NEW_DATA_DIR NEW_NPACKS": bvdbconf's own
// steps with these arguments, writing nothing; what they would do and print.
Command AddPlanCommand(CLI::App& app, Platform& platform);

// "bvdb verify [--old-data-dir DIR]... [--old-server-dir DIR] [--json]
// NEW_SERVER_DIR NEW_DATA_DIR": whether the new database is exactly what
// bvdbconf must have made of the old one.
Command AddVerifyCommand(CLI::App& app, Platform& platform);

// "bvdb revert [--old-data-dir DIR]... [--dry-run]": after a conversion in
// place, the current directory made the old database's server directory
// again (its record and reservation files), all or nothing.
Command AddRevertCommand(CLI::App& app, Platform& platform);

}  // namespace bv::bvdb
