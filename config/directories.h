// The directory table: per database slot up to eight data-directory prefixes
// (directory 0 the primary one, the others listed by its data.dir), and the
// new server directory prefix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bv/db.h"
#include "bv/run_state.h"
#include "procenv/platform/platform.h"

namespace bv {

// The longest directory path (an NPDIR value, a data.dir line, a directory
// on the command line); the prefix made from one, with its backslash, has
// at most 67 characters.
inline constexpr size_t DIR_PATH_MAX = 66;

// The list of further data directories, in a primary data directory.
inline constexpr const char* DATA_DIR_NAME = "data.dir";
// The most of a list that a run keeps in memory while it empties the new
// primary data directory: seven directory lines of 68 bytes and room to
// spare for the blank lines the parser skips. A longer list is no list a
// person wrote, and is refused before anything is erased.
inline constexpr size_t DATA_DIR_KEPT_MAX = 64 * 1024;

// "Main" or "Backup".
const char* SlotName(int slot);

// The directories a run holds for its length (see HoldDbDirs).
using DirectoryHolds = std::vector<std::unique_ptr<DirectoryHold>>;

// Fills the directory table and srvdir from the settings and the command
// line (argv[0] program, [1] new server dir, [2] new data dir, [3] npacks),
// or ends the run with the first failing check's fatal line. Every new data
// directory must lie on one of the drives C to Y. The new primary data
// directory is held (not yet locked) before its data.dir is read, so that
// the list read is the list of the directory the run goes on to use: the
// hold returned, which HoldDbDirs then locks.
DirectoryHolds LoadDbDirs(RunState& run, const std::vector<std::string>& argv);

// Reads data.dir of the slot's primary directory into the table. Returns 0
// when it is absent or valid, -1 when it is invalid.
int Get_All_Npdir(RunState& run, int slot);

// Before the fatal end of a new file (file) that cannot be made in the new
// directory dir (a prefix): notes why, the host's refusal, or, where the
// directory does not exist as the run holds it, that it does not and what
// to do.
void NoteNewFileRefused(const RunState& run, std::string_view dir, std::string_view file);

// Holds every directory of the table, and the current directory (the old
// server directory), for one run, adding to holds: the new server
// directory and the new data directories exclusively (one run writes into
// a directory), then the old data directories and the current directory
// shared (no run writes where another reads). Ends the run with "Directory
// %s is in use by another run" when another run holds one. A directory
// that does not exist is held as absent: every later step fails there as
// in a missing directory, whatever appears at its name meanwhile. Decides
// once, on what is held, whether the new server directory is the current
// one (srvdir_is_current).
void HoldDbDirs(RunState& run, DirectoryHolds& holds);

}  // namespace bv
