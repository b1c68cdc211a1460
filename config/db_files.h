// The 29 database files (names by file id: format/file_table.h): where each
// old file lies (fileloc), and opening an old file by id.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bv/db.h"
#include "bv/run_state.h"
#include "config/stream.h"
#include "format/file_table.h"
#include "procenv/platform/platform.h"

namespace bv {

// A file of fileloc, the table of where each file lies, not found.
inline constexpr uint8_t NOT_FOUND = 0xFF;

// Finds each of the 29 files in exactly one of the slot's data directories.
// Returns 0, or -1 after printing the duplicate or missing line (db_errno
// -21 or -1).
int LocateDbfiles(RunState& run, int slot);

// Opens the file of the id in the directory fileloc names, with a C open
// mode ("rb"). An empty stream when it cannot be opened or is not located.
Stream FopenDbfile(const RunState& run, int file_id, const char* mode, int slot);

// The lengths of the slot's files that hold one region per pack, looked at
// without a word from the directories' entries: a regular file found in
// exactly one of the slot's data directories gives its length, any other
// file -1. Nothing is opened, printed or located, and no cause is noted.
std::array<int64_t, NUM_DB_FILES> PerPackFileLengths(const RunState& run, int slot);

// The pack count the slot's files give by their lengths (the rule of
// PacksFromFileLengths); 0 when no count has a majority.
uint32_t PacksOfDbFiles(const RunState& run, int slot);

// The DOS path of a located file of a slot.
std::string DbFilePath(const RunState& run, int file_id, int slot);

}  // namespace bv
