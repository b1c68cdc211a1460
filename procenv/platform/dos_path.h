// DOS paths on the host. A drive letter X: stands for the directory named by
// BRISVANE_DRIVE_X; '\' and '/' both separate components; an existing name is
// found whatever the case of its ASCII letters (an exact match first).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The host path of a DOS path, or none when it lies on no drive (an unmapped
// drive letter, or a leading backslash without a drive). Paths without a
// drive are relative to base_dir (the current directory when empty). ".."
// never climbs above a drive's directory, as on the original system; in a
// relative path it climbs above base_dir as the host does (the host path
// keeps it), up to the directory of a drive and never above it.
std::optional<std::string> MapDosPath(std::string_view dos, const EnvLookup& env,
                                      const std::string& base_dir);

// Whether two names are the same but for the case of their ASCII letters,
// as DOS names compare.
bool EqualsNoCase(std::string_view a, std::string_view b);

// A DOS path cut before its last name: the directory part as given (with
// its separator, "D:" for "D:name", empty for a bare name) and the name,
// empty when the path names a directory ("D:\DB\", ".", "..").
struct DosPathParts {
  std::string_view dir;
  std::string_view name;
};
DosPathParts SplitDosPath(std::string_view dos);

// Of a directory's names, in the order given, the index of the one that
// name finds: an exact match first, else one that differs from it only in
// ASCII case; names.size() when none does. The one lookup of DOS names.
size_t FindName(const std::vector<std::string_view>& names, std::string_view name);

// The entry of the directory open as dir_fd that is name, or differs from it
// only in ASCII case (an exact match first); name itself when none does.
std::string FindEntryAt(int dir_fd, const std::string& name);

// The drive letter (upper case) of a DOS path, or 0 when it has none.
char DriveLetterOf(std::string_view dos);

}  // namespace bv
