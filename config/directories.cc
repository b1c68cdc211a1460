// The directory table and data.dir, the list of further data directories in
// a database's primary data directory. data.dir is text read in binary mode:
//
//   line (bytes with its end)     effect
//   4 or fewer                    skipped (blank and one- or two-character lines)
//   5 to 68, ending in CR LF      one more directory: the text before CR LF, verbatim
//   longer, or not ending CR LF   the file is invalid
//
// A short line that starts past the longest list kept (DATA_DIR_KEPT_MAX
// bytes) makes the file invalid too.
//
// At most seven directories are listed: eight in all with the primary one.
#include "config/directories.h"

#include "config/config_record.h"
#include "config/settings.h"
#include "config/stream.h"
#include "config/text_lines.h"
#include "procenv/fatal.h"
#include "procenv/platform/platform.h"

namespace bv {
namespace {

// Directory paths from the command line and the settings.
constexpr size_t DIR_PATH_MIN = 4;
// The longest data.dir line, a 66-character path and its CR LF.
constexpr size_t DATA_DIR_PIECE_MAX = DIR_PATH_MAX + 2;
// Lines this short are blank lines or stray characters, never a directory.
constexpr size_t DATA_DIR_SKIP_MAX = 4;

// Directory n of the slot: the path with one backslash appended, whatever
// the path ends with.
void SetDir(RunState& run, int slot, int n, std::string_view path) {
  run.npdir[slot][n].assign(path);
  run.npdir[slot][n] += '\\';
  run.npdir_len[slot][n] = static_cast<uint32_t>(path.size() + 1);
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A full path: drive letter, colon, backslash.
bool IsFullPath(std::string_view path) {
  return path.size() >= 3 && IsLetter(path[0]) && path[1] == ':' && path[2] == '\\';
}

bool HasValidLength(std::string_view path) {
  return path.size() >= DIR_PATH_MIN && path.size() <= DIR_PATH_MAX;
}

// New files are placed by the free space of their directory's drive, which
// is kept for the drives C to Y only.
bool IsOnDataDrive(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter =
      (path[0] >= 'a' && path[0] <= 'z') ? static_cast<char>(path[0] - 'a' + 'A') : path[0];
  return letter >= 'C' && letter <= 'Y';
}

// A directory of the command line: its length, then its form (drive
// letter, colon, backslash); each refusal with its cause.
void CheckDirArgument(const RunState& run, const std::string& path, const char* what,
                      const char* example, const char* too_long, const char* not_full) {
  if (!HasValidLength(path)) {
    NoteCause(run, StrPrintf("the %s \"%s\" has %zu characters; a directory path has %zu to %zu",
                             what, path.c_str(), path.size(), DIR_PATH_MIN, DIR_PATH_MAX));
    FatalError(run, too_long);
  }
  if (!IsFullPath(path)) {
    NoteCause(run, StrPrintf("the %s \"%s\" is not a DOS path with a drive letter, a colon and a "
                             "backslash, such as %s (a drive letter X: is the host directory "
                             "BRISVANE_DRIVE_X names)",
                             what, path.c_str(), example));
    FatalError(run, not_full);
  }
}

}  // namespace

const char* SlotName(int slot) { return slot == MAIN_DB ? "Main" : "Backup"; }

DirectoryHolds LoadDbDirs(RunState& run, const std::vector<std::string>& argv) {
  static const std::string kNone;
  const std::string& new_srvdir = argv.size() > 1 ? argv[1] : kNone;
  const std::string& new_datadir = argv.size() > 2 ? argv[2] : kNone;

  run.npdir_cnt.fill(0);

  // The old database: its primary directory from the settings. It may be
  // relative to the old server directory, so only its length is checked.
  setIniSection(run.platform, run.current_section, "DB");
  IniLookup lookup;
  const std::optional<std::string> old_dir =
      getIni(run.platform, run.current_section, "NPDIR", &lookup);
  if (!old_dir.has_value()) {
    NoteCause(run, IniMissCause(run.platform, "NPDIR", lookup));
    FatalError(run, "Failed at getIni()");
  }
  if (old_dir->size() > DIR_PATH_MAX) {
    NoteCause(run, StrPrintf("NPDIR from %s has %zu characters; a directory path has at most %zu",
                             IniValueSource(run.platform, "NPDIR", lookup).c_str(), old_dir->size(),
                             DIR_PATH_MAX));
    FatalError(run, "Invalid Npdir");
  }
  SetDir(run, MAIN_DB, 0, *old_dir);
  run.npdir_cnt[MAIN_DB] = 1;
  if (Get_All_Npdir(run, MAIN_DB) != 0) FatalError(run, "Failed at Get_All_Npdir(MAIN_DB )");

  // The new database: its primary directory from the command line.
  CheckDirArgument(run, new_datadir, "new data directory", "E:\\NEWDB",
                   "Invalid New Data Directory",
                   "Please enter the full pathname for new data directory");
  SetDir(run, BACKUP_DB, 0, new_datadir);
  run.npdir_cnt[BACKUP_DB] = 1;
  DirectoryHolds holds;
  bool in_use = false;
  if (std::unique_ptr<DirectoryHold> hold =
          ToldHost(run, run.platform.HoldDirectory(run.npdir[BACKUP_DB][0], DirectoryLock::kNone,
                                                   &in_use))
              .value)
    holds.push_back(std::move(hold));
  if (Get_All_Npdir(run, BACKUP_DB) != 0) FatalError(run, "Invalid Data.dir in New Data Directory");
  // Every new file goes to a directory chosen by its drive's free space; a
  // directory on no such drive could receive none.
  for (int n = 0; n < run.npdir_cnt[BACKUP_DB]; ++n) {
    const std::string_view path(run.npdir[BACKUP_DB][n].data(), run.npdir_len[BACKUP_DB][n] - 1);
    if (!IsOnDataDrive(path)) {
      NoteCause(run,
                std::string(path) +
                    (n == 0 ? " (the new data directory)" : " (listed in the new data.dir)") +
                    ": new database files go only to drives C: to Y:; give a directory on one of "
                    "them");
      FatalErrorF(run, "New Data Directory %.*s is not on a drive from C to Y",
                  static_cast<int>(path.size()), path.data());
    }
  }

  // The new server directory.
  CheckDirArgument(run, new_srvdir, "new server directory", "C:\\NEWSRV",
                   "Invalid new Server Directory",
                   "Please enter the full pathname for new server directory");
  run.srvdir = new_srvdir + '\\';
  run.srvdir_len = static_cast<uint16_t>(run.srvdir.size());
  return holds;
}

int Get_All_Npdir(RunState& run, int slot) {
  const std::string path = run.npdir[slot][0] + DATA_DIR_NAME;
  Stream in = OpenStream(run, path, OpenMode::kRead);
  // No list: the primary directory is the only one. A list that is there
  // but cannot be opened is not the same: taking the database for a
  // single-directory one would miss the files of the others, or clear the
  // new primary directory of its list.
  if (!in) {
    NoteHostFailure(run);
    if (!run.platform.Exists(path)) {
      CausesOf(run).Forget();
      return 0;
    }
    return -1;
  }
  int n = run.npdir_cnt[slot];
  int line = 0;
  std::string piece;
  // Why the list is refused, at the byte where its line starts.
  const auto refuse = [&](uint64_t at, const std::string& why) {
    NoteCause(run,
              StrPrintf("%s: line %d, at byte %s: %s", PathOnHost(run.platform, path).c_str(), line,
                        GroupedNumber(at).c_str(), why.c_str()),
              path);
    return -1;
  };
  for (;;) {
    const uint64_t start = in.Tell();
    const PieceResult got = ReadLinePiece(in, DATA_DIR_PIECE_MAX, piece);
    if (got == PieceResult::kEnd) break;
    ++line;
    // A list that cannot be read to its end is not a list to trust.
    if (got == PieceResult::kError) {
      NoteHostFailure(run);
      return -1;
    }
    if (piece.size() <= DATA_DIR_SKIP_MAX) {
      // Short lines only make a list longer; past the longest list the run
      // keeps, the rest (a huge sparse file of NUL bytes, say) is not read.
      if (start < DATA_DIR_KEPT_MAX) continue;
      return refuse(start, "past the " + GroupedNumber(DATA_DIR_KEPT_MAX) +
                               " bytes a list of data directories has at most; the rest is "
                               "blank lines or NUL bytes");
    }
    if (!piece.ends_with("\r\n")) {
      return refuse(start,
                    piece.size() == DATA_DIR_PIECE_MAX
                        ? StrPrintf("longer than a directory path of %zu characters", DIR_PATH_MAX)
                        : "does not end in CR LF (data.dir is a DOS text file)");
    }
    if (n == MAX_NPDIR)
      return refuse(start, StrPrintf("more than %d further data directories", MAX_NPDIR - 1));
    SetDir(run, slot, n, std::string_view(piece).substr(0, piece.size() - 2));
    ++n;
  }
  run.npdir_cnt[slot] = static_cast<uint8_t>(n);
  return 0;
}

void NoteNewFileRefused(const RunState& run, std::string_view dir, std::string_view file) {
  Platform& host = run.platform;
  const std::optional<HostFailure> failure = CausesOf(run).host_failure();
  NoteHostFailure(run);
  // A drive that maps to no host directory has a cause of its own.
  if (!failure || !NamesNothing(*failure) || failure->host_path.empty() || host.Identify(dir))
    return;
  NoteCause(run,
            PathOnHost(host, dir.substr(0, dir.size() - 1)) +
                " does not exist: create it, or name another",
            std::string(file));
}

void HoldDbDirs(RunState& run, DirectoryHolds& holds) {
  std::vector<std::pair<std::string, DirectoryLock>> dirs;
  dirs.emplace_back(run.srvdir, DirectoryLock::kExclusive);
  for (int n = 0; n < run.npdir_cnt[BACKUP_DB]; ++n)
    dirs.emplace_back(run.npdir[BACKUP_DB][n], DirectoryLock::kExclusive);
  for (int n = 0; n < run.npdir_cnt[MAIN_DB]; ++n)
    dirs.emplace_back(run.npdir[MAIN_DB][n], DirectoryLock::kShared);
  dirs.emplace_back(".", DirectoryLock::kShared);
  for (const auto& [dir, lock] : dirs) {
    bool in_use = false;
    std::unique_ptr<DirectoryHold> hold =
        ToldHost(run, run.platform.HoldDirectory(dir, lock, &in_use)).value;
    if (hold) {
      holds.push_back(std::move(hold));
    } else if (in_use) {
      if (dir == ".") FatalError(run, "Current Directory is in use by another run");
      FatalErrorF(run, "Directory %.*s is in use by another run", static_cast<int>(dir.size() - 1),
                  dir.c_str());
    }
  }
  run.srvdir_is_current = ServerDirIsCurrent(run);
}

}  // namespace bv
