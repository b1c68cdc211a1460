#include "config/db_files.h"

#include "config/directories.h"
#include "config/settings.h"
#include "config/stream.h"
#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"
#include "procenv/progress.h"

namespace bv {
namespace {

std::string DatabaseName(int slot) { return slot == MAIN_DB ? "old database" : "new database"; }

// Where a data directory of the slot was named: NPDIR for the old primary
// one, the primary directory's data.dir for the others.
std::string WhereNamed(const RunState& run, int slot, int d) {
  if (d > 0) return PathOnHost(run.platform, run.npdir[slot][0] + DATA_DIR_NAME) + " lists it";
  if (slot != MAIN_DB) return "the command line names it";
  IniLookup lookup;
  getIni(run.platform, run.current_section, "NPDIR", &lookup);
  return lookup.in_file ? "NPDIR in " + IniValueSource(run.platform, "NPDIR", lookup) + " names it"
                        : "the variable NPDIR names it";
}

// A data directory that is not there explains every file missing from it:
// which one, why, and where it was named. Empty when every one is there.
std::string AbsentDirectoryCause(const RunState& run, int slot) {
  for (int d = 0; d < run.npdir_cnt[slot]; ++d) {
    const std::string& prefix = run.npdir[slot][d];
    const std::string dir = prefix.substr(0, prefix.size() - 1);
    if (run.platform.Exists(prefix)) continue;
    const char letter = DriveLetterOf(dir);
    if (letter != 0 && !run.platform.HostPathOf(dir)) {
      return StrPrintf(
          "%s (on no mapped drive): %c: maps to no host directory: set "
          "BRISVANE_DRIVE_%c; %s",
          dir.c_str(), letter, letter, WhereNamed(run, slot, d).c_str());
    }
    return PathOnHost(run.platform, dir) + " does not exist; " + WhereNamed(run, slot, d);
  }
  return "";
}

// Maps a C-library open-mode text ("rb", "r+b", "wb") to an OpenMode.
OpenMode ParseOpenMode(std::string_view mode) {
  if (!mode.empty() && (mode[0] == 'w' || mode[0] == 'a')) return OpenMode::kCreate;
  if (mode.find('+') != std::string_view::npos) return OpenMode::kReadWrite;
  return OpenMode::kRead;
}

}  // namespace

int LocateDbfiles(RunState& run, int slot) {
  run.fileloc[slot].fill(NOT_FOUND);
  for (int d = 0; d < run.npdir_cnt[slot]; ++d) {
    for (int id = 0; id < NUM_DB_FILES; ++id) {
      if (!run.platform.Exists(run.npdir[slot][d] + DbFileName(id))) continue;
      if (run.fileloc[slot][id] != NOT_FOUND) {
        const std::string first = run.npdir[slot][run.fileloc[slot][id]] + DbFileName(id);
        const std::string second = run.npdir[slot][d] + DbFileName(id);
        NoteCause(run,
                  DbFileName(id) + " is in two data directories of the " + DatabaseName(slot) +
                      ": " + PathOnHost(run.platform, first) + " and " +
                      PathOnHost(run.platform, second) +
                      "; remove the one that is not the database's",
                  second);
        PrintOutF(run.platform, run.progress, "-- ERROR -- duplicate %s file in %s Database!\n",
                  DbFileName(id).c_str(), SlotName(slot));
        db_errno = DB_ERR_DUPLICATE_FILE;
        return -1;
      }
      run.fileloc[slot][id] = static_cast<uint8_t>(d);
    }
  }
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    if (run.fileloc[slot][id] == NOT_FOUND) {
      std::string dirs;
      for (int d = 0; d < run.npdir_cnt[slot]; ++d) {
        const std::string& dir = run.npdir[slot][d];
        dirs += (d == 0 ? "" : ", ") + PathOnHost(run.platform, dir.substr(0, dir.size() - 1));
      }
      const std::string absent = AbsentDirectoryCause(run, slot);
      NoteCause(run, !absent.empty()
                         ? absent
                         : DbFileName(id) + " is in none of the data directories of the " +
                               DatabaseName(slot) + ": " + dirs +
                               "; put it back from a backup, or list its directory in "
                               "data.dir");
      PrintOutF(run.platform, run.progress, "-- ERROR -- Missing %s file in %s Database!\n",
                DbFileName(id).c_str(), SlotName(slot));
      db_errno = DB_ERR_MISSING_FILE;
      return -1;
    }
  }
  return 0;
}

std::array<int64_t, NUM_DB_FILES> PerPackFileLengths(const RunState& run, int slot) {
  std::array<int64_t, NUM_DB_FILES> length;
  length.fill(-1);
  std::array<int, NUM_DB_FILES> found{};
  // The directories' entries, not the files: a look opens nothing. A name
  // is found as the host finds it, an exact match before one in another case.
  for (int d = 0; d < run.npdir_cnt[slot]; ++d) {
    const std::optional<std::vector<DirEntry>> entries =
        run.platform.ListDirectory(run.npdir[slot][d]);
    if (!entries) continue;
    for (int id : PER_PACK_FILES) {
      const std::string name = DbFileName(id);
      const DirEntry* match = nullptr;
      for (const DirEntry& e : *entries) {
        if (e.name == name) {
          match = &e;
          break;
        }
        if (!match && EqualsNoCase(e.name, name)) match = &e;
      }
      if (!match) continue;
      const size_t i = static_cast<size_t>(id);
      // Missing or twice, and anything but a regular file: the locating
      // and opening steps tell.
      if (++found[i] == 1 && match->regular)
        length[i] = match->size;
      else
        length[i] = -1;
    }
  }
  return length;
}

uint32_t PacksOfDbFiles(const RunState& run, int slot) {
  return PacksFromFileLengths(PerPackFileLengths(run, slot));
}

// The file must be located: a NOT_FOUND entry would be used as a directory index.
std::string DbFilePath(const RunState& run, int file_id, int slot) {
  return run.npdir[slot][run.fileloc[slot][file_id]] + DbFileName(file_id);
}

Stream FopenDbfile(const RunState& run, int file_id, const char* mode, int slot) {
  // Only located files can be opened: the table entry names the directory.
  if (file_id < 0 || file_id >= NUM_DB_FILES || run.fileloc[slot][file_id] == NOT_FOUND ||
      run.fileloc[slot][file_id] >= run.npdir_cnt[slot])
    return Stream();
  return OpenStream(run, DbFilePath(run, file_id, slot), ParseOpenMode(mode));
}

}  // namespace bv
