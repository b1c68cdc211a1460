/*
 * Turns a DOS path into a host path by choosing a root directory, reducing the rest to plain
 * components and matching each against the directory reached so far, ignoring case. Components
 * that match nothing keep their spelling, so a file yet to be created still gets a path.
 */
#include "procenv/dos_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <vector>

namespace bv {
namespace {

bool PathExists(const std::string& p) {
  // lstat does not follow links, so a dangling symbolic link still counts as an existing entry.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// dir/name, without doubling the slash of a root directory "/".
std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The entry of dir that is name, or differs from it only in ASCII case.
std::string FindEntry(const std::string& dir, const std::string& name) {
  // An exact match wins over one that differs in case; without it, the first match in directory
  // order is taken.
  if (PathExists(Join(dir, name))) return name;
  DIR* d = ::opendir(dir.c_str());
  // A directory that is missing or unreadable leaves the name as given, as do the components below
  // a missing one.
  if (d == nullptr) return name;
  std::string found = name;
  while (struct dirent* e = ::readdir(d)) {
    if (EqualsNoCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

char DriveLetterOf(std::string_view dos) {
  if (dos.size() >= 2 && dos[1] == ':' && std::isalpha(static_cast<unsigned char>(dos[0])))
    return static_cast<char>(std::toupper(static_cast<unsigned char>(dos[0])));
  return 0;
}

std::optional<std::string> MapDosPath(std::string_view dos, const EnvLookup& env,
                                      const std::string& base_dir) {
  std::string root;
  std::string_view rest = dos;
  if (char letter = DriveLetterOf(dos)) {
    std::optional<std::string> dir = env(std::string("BRISVANE_DRIVE_") + letter);
    if (!dir || dir->empty()) return std::nullopt;
    root = *dir;
    rest.remove_prefix(2);
  } else if (!dos.empty() && (dos[0] == '\\' || dos[0] == '/')) {
    // A leading separator without a drive letter names no root to start from, so such a path has
    // no mapping.
    return std::nullopt;
  } else {
    root = base_dir.empty() ? "." : base_dir;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    std::string part(rest.substr(i, j - i));
    if (part == "..") {
      // A parent step at the top is dropped, so the result never climbs above the root textually:
      // C:\a\..\..\b becomes b under the directory of drive C.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    // After the last component i becomes size + 1, which ends the loop; an empty rest yields one
    // empty part, which is skipped, and the root itself is returned.
    i = j + 1;
  }

  std::string host = root;
  for (const std::string& part : parts) host = Join(host, FindEntry(host, part));
  return host;
}

}  // namespace bv
