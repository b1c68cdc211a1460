#include "driver/server_start.h"

#include <optional>

#include "bv/db.h"
#include "config/config_record.h"
#include "config/directories.h"
#include "config/settings.h"
#include "procenv/fatal.h"
#include "procenv/platform/platform.h"

namespace bv {
namespace {

constexpr const char* INI_NAME = "BRISVANE.INI";
constexpr const char* NPDIR_KEY = "NPDIR";

// A directory prefix of the table as a person names the directory: without
// its appended backslash, nor the separators of either kind the argument
// ended in; a drive's root keeps its own.
std::string WithoutBackslash(const std::string& prefix) {
  std::string dir = prefix;
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  if (dir.size() == 2 && dir[1] == ':') dir += '\\';
  return dir;
}

// A file in a directory as a person names it: one backslash between.
std::string InDirectory(const std::string& prefix, const std::string& name) {
  const std::string dir = WithoutBackslash(prefix);
  return dir + (dir.back() == '\\' ? "" : "\\") + name;
}

// Builds a key for comparing, not a path to show: trailing separators go, ASCII letters become
// upper case and slashes become backslashes, so "d:/newdb/" and "D:\NEWDB" give the same key.
// Other bytes stay as they are.
std::string Folded(std::string dir) {
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  for (char& c : dir) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '/') c = '\\';
  }
  return dir;
}

// The same directory by its spelling, or as the host sees it.
bool SameDirectory(Platform& host, const std::string& a, const std::string& b) {
  if (Folded(a) == Folded(b)) return true;
  const std::optional<FileIdentity> ia = host.Identify(a), ib = host.Identify(b);
  return ia && ib && *ia == *ib;
}

std::string Packs(unsigned n) { return StrPrintf("%u pack%s", n, n == 1 ? "" : "s"); }

}  // namespace

ServerStart ServerStartAfterRun(Platform& host, const RunState& run) {
  ServerStart s;
  s.server_dir = WithoutBackslash(run.srvdir);
  s.in_place = ServerDirIsCurrent(run);
  s.npdir_new = WithoutBackslash(run.npdir[BACKUP_DB][0]);
  s.old_npacks = run.npacks_old;
  s.new_npacks = run.npacks_new;

  // The settings file of a server started in the new server directory:
  // BRISVANE's, wherever that server starts, else the one beside it.
  const std::optional<std::string> brisvane = host.GetEnv("BRISVANE");
  if (brisvane) {
    std::string path;
    findIniFile(host, path);  // names the file whether it exists or not
    s.settings_file = path;
    s.settings_named = true;
  } else {
    s.settings_file = InDirectory(run.srvdir, INI_NAME);
  }
  std::string value;
  if (!s.settings_file.empty() && host.Exists(s.settings_file) &&
      readIniString(host, "DB", NPDIR_KEY, value, INI_VALUE_SIZE, s.settings_file) > 0) {
    s.source = ServerStart::Source::kSettings;
    s.npdir_now = value;
  } else if (const std::optional<std::string> env = host.GetEnv(NPDIR_KEY)) {
    s.source = ServerStart::Source::kEnvironment;
    s.npdir_now = *env;
  }
  s.npdir_ready =
      s.source != ServerStart::Source::kNone && SameDirectory(host, s.npdir_now, s.npdir_new);
  return s;
}

// Yields two steps: one branch of the first chain speaks of NPDIR, one of the second speaks of the
// server directory.
std::vector<std::string> ServerStartSteps(const ServerStart& s) {
  std::vector<std::string> steps;
  // Built up front for several branches, but used only where settings_file has a name: a kSettings
  // source implies one, and the "set NPDIR=" branch checks for it.
  std::string section = "section [DB] of " + s.settings_file;
  // Moved elsewhere, a server without BRISVANE reads another file than the
  // conversion did.
  if (!s.settings_named && !s.in_place)
    section += " (BRISVANE is not set: the server reads BRISVANE.INI where it is started)";
  using Source = ServerStart::Source;
  if (s.npdir_ready) {
    steps.push_back("NPDIR already names the new data directory " + s.npdir_new +
                    (s.source == Source::kSettings ? " in " + section : " in the environment"));
  } else if (s.source == Source::kSettings) {
    steps.push_back("change NPDIR in " + section + " from " + s.npdir_now + " to " + s.npdir_new);
  } else if (s.source == Source::kEnvironment) {
    steps.push_back("change the environment variable NPDIR from " + s.npdir_now + " to " +
                    s.npdir_new);
  } else if (!s.settings_file.empty()) {
    // No source was found but the file's name is known, so the advice is to add the key there,
    // even if the file does not exist yet.
    steps.push_back("set NPDIR=" + s.npdir_new + " in " + section);
  } else {
    steps.push_back("set the environment variable NPDIR to " + s.npdir_new);
  }

  const std::string record = "the new config.np (" + Packs(s.new_npacks) + ")";
  // Once NPDIR names the new directory, an in-place record and database match again, so the
  // warning is given only while it does not.
  if (s.in_place && !s.npdir_ready) {
    steps.push_back("converting in place: " + s.server_dir + " holds " + record +
                    " while NPDIR names " + (s.npdir_now.empty() ? "none" : s.npdir_now) +
                    ", the old data directory (" + Packs(s.old_npacks) +
                    "): a server started there before NPDIR changes meets a database that does "
                    "not match its record");
  } else if (s.in_place) {
    steps.push_back("start the server in " + s.server_dir + ", which holds " + record);
  } else {
    steps.push_back(
        "start the server in the new server directory " + s.server_dir + ", which holds " + record +
        "; the old server directory keeps the old database's record (" + Packs(s.old_npacks) + ")");
  }
  return steps;
}

std::vector<std::string> ServerStartLines(const ServerStart& s) {
  std::vector<std::string> lines = {"before the server is started on the new database:"};
  for (const std::string& step : ServerStartSteps(s)) lines.push_back("  " + step);
  return lines;
}

}  // namespace bv
