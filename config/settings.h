// The settings file BRISVANE.INI: sections of key=value lines, found through
// the BRISVANE variable, with the environment as the fallback for a key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

class Platform;

// The buffer a value is read into with its NUL: values are cut to 99
// characters.
inline constexpr size_t INI_VALUE_SIZE = 100;

// What a getIni met on its way, to tell a person why it found no value or
// where it found one.
struct IniLookup {
  std::string file;         // the settings file's path, empty when it has none
  bool file_found = false;  // the file exists
  std::string section;      // the section searched
  bool in_file = false;     // the value came from the file
  bool no_memory = false;   // a value was found but its copy could not be kept
};

// Sets current_section, the section that getIni searches, to the first 32
// characters of name (while it is unset or empty, "BRISVANE" is searched).
// Returns 0, or the system's code when the name's storage cannot be
// obtained (the section stays as it was).
int setIniSection(Platform& host, std::optional<std::string>& current_section,
                  std::string_view name);

// The key's value from current_section of the settings file, else the
// environment variable of the key's name, else none. A value found in the
// file but empty after trimming counts as absent. What the search met goes
// to *lookup.
std::optional<std::string> getIni(Platform& host, const std::optional<std::string>& current_section,
                                  std::string_view key, IniLookup* lookup = nullptr);

// Why a getIni of key found no value, as a person is told it: which
// settings file and section it looked in (or why it found no file), and
// that no variable of that name is set either.
std::string IniMissCause(Platform& host, std::string_view key, const IniLookup& lookup);

// Where a getIni found its value: "section [S] of PATH (HOST PATH)" or
// "the variable KEY".
std::string IniValueSource(Platform& host, std::string_view key, const IniLookup& lookup);

// Fills path with the settings file's path: the BRISVANE variable (default
// ".") without one trailing backslash, then "\BRISVANE.INI". Returns 0 when
// it exists, else -1 (also when the variable is empty or the path would be
// longer than 259 characters).
int findIniFile(Platform& host, std::string& path);

// Copies the value of key in section into value (at most size - 1
// characters, trimmed) and returns its length; 0 with an empty value when the
// file cannot be opened or holds no such entry.
size_t readIniString(Platform& host, std::string_view section, std::string_view key,
                     std::string& value, size_t size, std::string_view path);

}  // namespace bv
