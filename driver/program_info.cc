/*
 * Answers the command lines that ask the program about itself. ProgramInfoFor only builds and
 * returns text; printing it and choosing the exit status are left to the caller. An empty result
 * means the command line is no such request, so the caller goes on with it as a conversion or a
 * usage error.
 */
#include "driver/program_info.h"

namespace bv {
namespace {

// The tests look for several of these phrases and allow at most 80 characters a line, so a change
// of wording has to keep to both.
constexpr const char* HELP_TEXT =
    "Usage: bvdbconf <new server directory> <new data directory> <new npacks>\n"
    "\n"
    "Converts the story database of a Brisvane news server, byte for byte, to a\n"
    "new number of news packs and to new directories. Run it in the old server\n"
    "directory (the one that holds the old config.np) while the server is stopped.\n"
    "\n"
    "  new server directory  full DOS path (drive letter, colon, backslash) of\n"
    "                        the directory that receives config.np and the\n"
    "                        reservation files, e.g. C:\\NEWSRV\n"
    "  new data directory    full DOS path of the new primary data directory, on\n"
    "                        a drive from C to Y; a data.dir in it lists up to\n"
    "                        seven more, e.g. D:\\NEWDB\n"
    "  new npacks            the new number of news packs, 4 to 128\n"
    "\n"
    "The run checks that every file of the old database is present once, empties\n"
    "the new data directories, reserves and checks the disk space, keeps the most\n"
    "recent packs and renumbers them so that the newest becomes the last pack of\n"
    "the new ring, writes every database file into the new data directories, and\n"
    "writes the new config.np last, once everything else is on the disk. The old\n"
    "database is only read. A drive X: is the host directory named by the\n"
    "variable BRISVANE_DRIVE_X. Status 0 means the new database is complete;\n"
    "any failure prints one error line and ends with status 255.\n"
    "\n"
    "  bvdbconf --help       this text\n"
    "  bvdbconf --version    the version\n"
    "\n"
    "To see what a conversion would do, without writing anything:\n"
    "  bvdb plan <new server directory> <new data directory> <new npacks>\n"
    "More in the manual: man bvdbconf\n";

}  // namespace

std::optional<std::string> ProgramInfoFor(const std::vector<std::string>& args) {
  // args[0] is the program name, so a size of 2 means exactly one argument; "bvdbconf --help x"
  // has three entries and gets no answer.
  if (args.size() != 2) return std::nullopt;
  // The comparison is exact and case-sensitive: "--HELP" and "--version=" fall through to the
  // empty result.
  if (args[1] == "--help") return HELP_TEXT;
  if (args[1] == "--version") return std::string("bvdbconf ") + BV_VERSION + "\n";
  return std::nullopt;
}

}  // namespace bv
