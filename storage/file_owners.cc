#include "storage/file_owners.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_record.h"
#include "config/directories.h"
#include "config/in_place_commit.h"
#include "format/commit_journal.h"
#include "format/file_table.h"
#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"
#include "procenv/platform/platform.h"

namespace bv {
namespace {

// Refuses the first of names in dir that holds another user's file the run
// would meet. erased: the run empties dir first, which takes away every
// file it may remove.
void RefuseIn(const RunState& run, const std::string& dir, const std::vector<std::string>& names,
              bool erased) {
  Platform& host = run.platform;
  const std::optional<std::vector<DirEntry>> entries = host.ListDirectory(dir);
  if (!entries) return;
  const std::optional<uint32_t> dir_owner = host.OwnerOf(dir);
  const uint32_t me = host.UserId();
  std::vector<std::string_view> found;
  for (const DirEntry& e : *entries) found.push_back(e.name);
  for (const std::string& name : names) {
    const size_t i = FindName(found, name);
    if (i >= entries->size()) continue;
    const DirEntry& e = (*entries)[i];
    if (e.directory || e.owner == me || (dir_owner && e.owner == *dir_owner)) continue;
    // What the run may remove it removes, and makes the name anew; what it
    // cannot, or an ordinary file of one name it truncates, stays theirs.
    const bool stays = !e.removable || (!erased && e.regular && e.links == 1);
    if (!stays) continue;
    const std::string path = dir + e.name;
    NoteCause(run, PathOnHost(host, path) + " " + OtherUsersFileReason(e.owner), path);
    FatalErrorF(run, "File %s belongs to another user", path.c_str());
  }
}

// Ends the run before anything is written: the new file that would replace
// path cannot be given the old one's user (as its owner) or group.
[[noreturn]] void RefuseUngivable(const RunState& run, const std::string& path, const char* kind,
                                  uint32_t id, const char* given_as, const char* convert_as) {
  NoteCause(run,
            PathOnHost(run.platform, path) + " belongs to " + kind + " " + std::to_string(id) +
                ": the new file that replaces it cannot be given that " + given_as +
                " by this run; convert as " + convert_as + " or as root",
            path);
  FatalErrorF(run, "File %s belongs to another %s", path.c_str(), kind);
}

// Converting in place, each new file gets the owner and group of the old
// one it replaces: only the superuser can give it another user's, and a
// group only where this process may give it.
void RefuseUngivableOwners(const RunState& run, const std::string& dir) {
  Platform& host = run.platform;
  const uint32_t me = host.UserId();
  if (me == 0) return;
  for (const Replacement& r : InPlaceReplacements()) {
    const std::string path = dir + r.name;
    const std::optional<uint32_t> owner = host.OwnerOf(path);
    if (!owner) continue;
    if (*owner != me) RefuseUngivable(run, path, "user", *owner, "owner", "that user");
    const std::optional<uint32_t> group = host.GroupOf(path);
    if (group && !host.MayGiveGroupIn(dir, *group))
      RefuseUngivable(run, path, "group", *group, "group", "a member of that group");
  }
}

}  // namespace

void RefuseOtherUsersFiles(const RunState& run) {
  std::vector<std::string> server_names;
  if (ServerDirIsCurrent(run)) {
    // Converting in place the old server's files are exchanged, never
    // written; the run writes its own beside them.
    for (const Replacement& r : InPlaceReplacements())
      server_names.push_back(r.name + IN_PLACE_TEMP_SUFFIX);
    server_names.push_back(JOURNAL_NAME);
    server_names.push_back(std::string(JOURNAL_NAME) + IN_PLACE_TEMP_SUFFIX);
  } else {
    // config.np there is removed before anything is made.
    for (const ReservationFile& file : ReservationFiles(MIN_NPACKS))
      server_names.push_back(file.name);
  }
  RefuseIn(run, run.srvdir, server_names, /*erased=*/false);
  if (ServerDirIsCurrent(run)) RefuseUngivableOwners(run, run.srvdir);
  std::vector<std::string> data_names;
  for (int id = 0; id < NUM_DB_FILES; ++id) data_names.push_back(DbFileName(id));
  data_names.push_back(DATA_DIR_NAME);
  for (int i = 0; i < run.npdir_cnt[BACKUP_DB]; ++i)
    RefuseIn(run, run.npdir[BACKUP_DB][i], data_names, /*erased=*/true);
}

std::vector<std::string> OtherUsersDirectoryNotes(Platform& host,
                                                  const std::vector<std::string>& dirs) {
  std::vector<std::string> notes;
  std::vector<std::string> seen;
  const uint32_t me = host.UserId();
  for (const std::string& given : dirs) {
    // A drive's root keeps its backslash; any other directory is told without.
    const std::string dir =
        given.size() > 3 && given.ends_with('\\') ? given.substr(0, given.size() - 1) : given;
    if (dir.empty() || std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    const std::optional<uint32_t> owner = host.OwnerOf(dir);
    const std::optional<std::string> host_path = host.HostPathOf(dir);
    if (!owner || *owner == me || !host_path) continue;
    const std::string user = host.UserNameOf(*owner).value_or(std::to_string(*owner));
    notes.push_back(dir + " (" + *host_path + ") belongs to user " + user +
                    ", not to this run's user; the server likely runs as " + user +
                    ": give it the new files with chown -R " + user + " " + *host_path);
  }
  return notes;
}

std::vector<std::string> NewDirectoriesWritten(const RunState& run) {
  std::vector<std::string> dirs = {run.srvdir};
  for (int n = 0; n < run.npdir_cnt[BACKUP_DB]; ++n) dirs.push_back(run.npdir[BACKUP_DB][n]);
  return dirs;
}

}  // namespace bv
