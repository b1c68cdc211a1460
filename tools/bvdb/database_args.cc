/*
 * Finds the database that a command's arguments name, and ends commands whose input cannot be
 * used. Data directories given go straight to the inspection library; otherwise the settings
 * decide, and a server directory from the command line is then put into the result. A result left
 * without db here carries its reason in error, which is the message a command hands to InputError.
 */
#include "tools/bvdb/database_args.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "procenv/platform/platform.h"
#include "procenv/progress.h"
#include "tools/bvdb/commands.h"

namespace bv::bvdb {
namespace {

// The DOS form of a directory argument, or why it has none.
std::optional<std::string> DosDirectory(Platform& platform, std::string_view arg,
                                        std::string* error) {
  if (arg.empty()) {
    *error = "an empty directory name";
    return std::nullopt;
  }
  std::optional<std::string> dos = inspect::DosPathOfArgument(platform, arg);
  if (!dos) {
    *error = "directory " + std::string(arg) + " lies on no drive (set BRISVANE_DRIVE_X)";
  }
  return dos;
}

}  // namespace

inspect::Described DescribeGiven(Platform& platform, const DatabaseArgs& args,
                                 inspect::DbKind kind) {
  if (!args.data_dirs.empty())
    return inspect::DescribeByDirectories(platform, args.data_dirs, args.server_dir, kind);
  inspect::Described out = inspect::DescribeFromSettings(platform, kind);
  // A failure of the settings is returned as it is, so that its message is not replaced by one
  // about the server directory.
  if (!out.db || args.server_dir.empty()) return out;
  const std::optional<std::string> dos = DosDirectory(platform, args.server_dir, &out.error);
  if (!dos) {
    out.db.reset();
  } else if (!platform.Exists(inspect::DirPrefix(*dos))) {
    out.error = "directory " + args.server_dir + " does not exist";
    out.db.reset();
  } else {
    out.db->server_dir = inspect::DirPrefix(*dos);
  }
  return out;
}

int InputError(Platform& platform, std::string_view command, bool json,
               const std::string& message) {
  std::cerr << "bvdb " << command << ": " << message << "\n";
  if (json) {
    // The status in the object is the value returned, so output and exit status agree.
    const nlohmann::json report = {
        {"command", std::string(command)}, {"status", EXIT_USAGE}, {"error", message}};
    PrintOut(platform, nullptr, report.dump(2) + "\n");
  }
  return EXIT_USAGE;
}

}  // namespace bv::bvdb
