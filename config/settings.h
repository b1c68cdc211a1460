// The settings file BRISVANE.INI: sections of key=value lines, found through
// the BRISVANE variable, with the environment as the fallback for a key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

// Sets the section that getIni searches (its first 32 characters). Returns 0.
int setIniSection(std::string_view name);

// The key's value from the current section of the settings file, else the
// environment variable of the key's name, else none.
std::optional<std::string> getIni(std::string_view key);

// Fills path with the settings file's path. Returns 0 when it exists, else -1.
int findIniFile(std::string& path);

// Copies the value of key in section into value (at most size - 1
// characters, trimmed) and returns its length; 0 with an empty value when the
// file cannot be opened or holds no such entry.
size_t readIniString(std::string_view section, std::string_view key, std::string& value,
                     size_t size, std::string_view path);

// Forgets the current section (test fixtures).
void ResetSettings();

}  // namespace bv
