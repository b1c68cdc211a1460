/*
 * Turns a command line into one subcommand's run and its exit status. Each subcommand first
 * registers its options with the application, then the line is parsed, and the one found on it is
 * run. Parse errors and exceptions from the run are both caught here and become statuses.
 */
#include "tools/bvdb/cli.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/bvdb/commands.h"

namespace bv::bvdb {

CLI::Validator DecimalNumber() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // A sign counts only in first place, so "+" or "-" alone fails the size test below.
        const size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
        if (text.size() == start ||
            text.find_first_not_of("0123456789", start) != std::string::npos)
          return (text.empty() ? std::string("an empty value") : text) + " is not a decimal number";
        const size_t first = text.find_first_not_of('0', start);
        // A plus is dropped and a minus kept: "+007" becomes "7", "-012" becomes "-12", and "000"
        // becomes "0".
        text = (text[0] == '-' ? "-" : "") +
               (first == std::string::npos ? std::string("0") : text.substr(first));
        return std::string();
      },
      "", "decimal");
}

int RunBvdb(int argc, const char* const* argv) {
  CLI::App app{
      "Companion tool of bvdbconf, the story database converter of the Brisvane news server.",
      "bvdb"};
  app.set_version_flag("--version", "bvdb " BVDB_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Directories are host paths or DOS paths (drive letter, colon, backslash); a drive X: is "
      "the folder named by BRISVANE_DRIVE_X, and an absolute host path is on the drive whose "
      "folder holds it.\n"
      "Exit status: 0 all good, 1 problems found, 2 a wrong command line or unreadable input.");
  // Must be built before parsing, since the parser knows only options already added.
  const std::vector<Command> commands = {
      AddMakeCommand(app, argc > 0 ? argv[0] : "bvdb"),
      AddCheckCommand(app),
      AddPlanCommand(app),
      AddVerifyCommand(app),
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end here too, with status 0.
    const int rc = app.exit(e, std::cout, std::cerr);
    // The library has many error codes of its own; all but 0 are folded into the usage status.
    return rc == 0 ? EXIT_OK : EXIT_USAGE;
  }
  try {
    for (const Command& c : commands) {
      if (c.app->parsed()) return c.run();
    }
  } catch (const std::exception& e) {
    std::cerr << "bvdb: " << e.what() << "\n";
    return EXIT_PROBLEMS;
  }
  return EXIT_USAGE;
}

}  // namespace bv::bvdb
