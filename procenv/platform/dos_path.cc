#include "procenv/platform/dos_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace bv {
namespace {

// dir/name, without doubling the slash of a root directory "/".
std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The entry of dir that is name, or differs from it only in ASCII case.
std::string FindEntry(const std::string& dir, const std::string& name) {
  // A directory that may be searched but not read still finds exact names.
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return name;
  std::string found = FindEntryAt(fd, name);
  ::close(fd);
  return found;
}

// True when host_dir is, as the host sees it (device and inode), the
// directory of a mapped drive: a drive's root has no parent to climb to.
bool IsDriveRoot(const std::string& host_dir, const EnvLookup& env) {
  struct stat here;
  if (::stat(host_dir.c_str(), &here) != 0) return false;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::optional<std::string> dir = env(std::string("BRISVANE_DRIVE_") + letter);
    struct stat root;
    if (dir && !dir->empty() && ::stat(dir->c_str(), &root) == 0 && root.st_dev == here.st_dev &&
        root.st_ino == here.st_ino)
      return true;
  }
  return false;
}

}  // namespace

DosPathParts SplitDosPath(std::string_view dos) {
  DosPathParts parts{{}, dos};
  if (const size_t cut = dos.find_last_of("\\/"); cut != std::string_view::npos) {
    parts = {dos.substr(0, cut + 1), dos.substr(cut + 1)};
  } else if (DriveLetterOf(dos) != 0) {
    parts = {dos.substr(0, 2), dos.substr(2)};
  }
  if (parts.name == "." || parts.name == "..") parts.name = {};
  return parts;
}

size_t FindName(const std::vector<std::string_view>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  for (size_t i = 0; i < names.size(); ++i)
    if (EqualsNoCase(names[i], name)) return i;
  return names.size();
}

std::string FindEntryAt(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  const int listed = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return name;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return name;
  }
  std::vector<std::string> entries;
  while (struct dirent* e = ::readdir(d)) entries.emplace_back(e->d_name);
  ::closedir(d);
  const size_t i = FindName(std::vector<std::string_view>(entries.begin(), entries.end()), name);
  return i < entries.size() ? entries[i] : name;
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
    return std::nullopt;
  } else {
    root = base_dir.empty() ? "." : base_dir;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const bool relative = DriveLetterOf(dos) == 0;

  // Each name is found in the directory reached so far; ".." takes back the
  // name before it. A relative path climbs above its base directory as the
  // host climbs (the host resolves the ".." it is given), except from the
  // root of a drive; a path on a drive never climbs above the drive's root.
  std::vector<std::string> parts;
  auto here = [&root, &parts] {
    std::string dir = root;
    for (const std::string& part : parts) dir = Join(dir, part);
    return dir;
  };
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    std::string part(rest.substr(i, j - i));
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (relative && !IsDriveRoot(here(), env)) {
        parts.push_back(std::move(part));
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(FindEntry(here(), part));
    }
    i = j + 1;
  }
  return here();
}

}  // namespace bv
