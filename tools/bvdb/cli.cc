/*
 * Turns a command line into the run of one subcommand and an exit status. The commands register
 * themselves with the parser and hand back closures; after parsing, the closure of the command
 * given is run. Parse errors are mapped to the tool's own statuses, and exceptions that escape a
 * command go to EndAtException, which prints one line and returns EXIT_PROBLEMS.
 */
#include "tools/bvdb/cli.h"

#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "procenv/fatal.h"
#include "procenv/platform/platform.h"
#include "tools/bvdb/commands.h"

namespace bv::bvdb {

CLI::Validator DecimalNumber() {
  // CLI11 takes an empty return as accepted and any other text as the error; text itself is
  // rewritten for the conversion that follows.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
        // A sign with no digits, such as "-", has a size equal to start and is refused like an
        // empty value.
        if (text.size() == start ||
            text.find_first_not_of("0123456789", start) != std::string::npos)
          return (text.empty() ? std::string("an empty value") : text) + " is not a decimal number";
        // "-012" has first = 2 and becomes "-12"; "000" has no nonzero digit and becomes "0"; a
        // plus sign is dropped.
        const size_t first = text.find_first_not_of('0', start);
        text = (text[0] == '-' ? "-" : "") +
               (first == std::string::npos ? std::string("0") : text.substr(first));
        return std::string();
      },
      "", "decimal");
}

int RunBvdb(Platform& platform, int argc, const char* const* argv) {
  // A file written beyond the file size limit (bvdb make) fails with its
  // own message instead of killing the tool.
  platform.IgnoreSignal(HostSignal::kFileSizeLimit);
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
  // Must stay alive through parsing and the run: the failure message below reads it by reference,
  // and it holds the closures to run.
  const std::vector<Command> commands = {
      AddMakeCommand(app, platform, argc > 0 ? argv[0] : "bvdb"),
      AddCheckCommand(app, platform),
      AddPlanCommand(app, platform),
      AddVerifyCommand(app, platform),
      AddRevertCommand(app, platform),
  };
  // A wrong command line is told as every other line of the tool is: with
  // the command it belongs to.
  app.failure_message([&commands](const CLI::App* failed, const CLI::Error& e) {
    std::string who = "bvdb";
    for (const Command& c : commands) {
      if (c.app->parsed()) who += " " + c.app->get_name();
    }
    return who + ": " + CLI::FailureMessage::simple(failed, e);
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end here too, with status 0.
    const int rc = app.exit(e, std::cout, std::cerr);
    // CLI11 has error codes of its own; any but 0 becomes 2.
    return rc == 0 ? EXIT_OK : EXIT_USAGE;
  }
  try {
    for (const Command& c : commands) {
      if (c.app->parsed()) return c.run();
    }
  } catch (...) {
    return EndAtException(std::current_exception());
  }
  return EXIT_USAGE;
}

int EndAtException(const std::exception_ptr& failure) {
  // What is told must not need much memory of its own.
  try {
    // Rethrown so that the handlers can sort it by type. bad_alloc and system_error stand before
    // std::exception, which is a base of both and would take them.
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    std::cerr << "bvdb: " << NO_MEMORY_CAUSE << "\n";
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again) {
      std::cerr << "bvdb: " << NO_THREAD_CAUSE << "\n";
    } else {
      std::cerr << "bvdb: " << e.what() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "bvdb: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "bvdb: stopped on a failure of its own\n";
  }
  return EXIT_PROBLEMS;
}

}  // namespace bv::bvdb
