// How the commands of bvdb name a database on their command line, and how
// they end when what they were given cannot be read.
//
// Every directory argument is a host path or a DOS path: a DOS path stays as
// it is, an absolute host path becomes the drive whose BRISVANE_DRIVE_X
// folder holds it, and a relative path is relative to the current directory.
//
// An old database is the one bvdbconf would convert when started in the
// current directory, unless its data directories are given; its config.np
// lies in the current directory unless a server directory is given. A new
// database is named the way bvdbconf's own arguments name it: the new server
// directory and the new primary data directory, whose data.dir lists the
// others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/inspect/database.h"

namespace bv::bvdb {

// Data directories (none: from BRISVANE.INI or NPDIR, and data.dir, as
// bvdbconf finds them) and the server directory ("": the current one).
struct DatabaseArgs {
  std::vector<std::string> data_dirs;
  std::string server_dir;
};

// The database the arguments name, or why there is none.
inspect::Described DescribeGiven(Platform& platform, const DatabaseArgs& args,
                                 inspect::DbKind kind);

// Ends a command whose input cannot be read: the message on standard error
// as "bvdb COMMAND: MESSAGE", and with json a report of its own on standard
// output ({"command", "status": 2, "error"}), so that a script reading the
// output always gets one JSON object. Returns EXIT_USAGE.
int InputError(Platform& platform, std::string_view command, bool json, const std::string& message);

}  // namespace bv::bvdb
