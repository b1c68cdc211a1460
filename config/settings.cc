// BRISVANE.INI, the settings file of the news server. Text, read in binary
// mode, lines ending in LF (a CR before it goes with the trimming):
//
//   line begins with / holds          kind      meaning
//   ';' first                         comment   ignored
//   '[' first, a ']' in 99 chars      section   name between '[' and ']', trimmed
//   otherwise an '=' in 99 chars      entry     key before the '=', value after it
//   anything else                     other     ignored
//
// Only the first character makes a comment or a section header. Entries
// before the first section header belong to no section.
#include "config/settings.h"

#include <optional>

#include "config/stream.h"
#include "config/text_lines.h"
#include "procenv/alloc.h"
#include "procenv/fatal.h"
#include "procenv/platform/platform.h"

namespace bv {
namespace {

constexpr size_t SECTION_NAME_MAX = 32;
constexpr std::string_view DEFAULT_SECTION = "BRISVANE";
// The settings path lives in a 260-character buffer with its NUL.
constexpr size_t INI_PATH_MAX = 259;
constexpr std::string_view INI_FILE_NAME = "\\BRISVANE.INI";
// One read takes at most this much of a line; the rest of a longer line is
// skipped.
constexpr size_t INI_PIECE_MAX = 99;
// The system's code for storage that cannot be obtained.
constexpr int OS_ERROR_NOT_ENOUGH_MEMORY = 8;

bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

int setIniSection(Platform& host, std::optional<std::string>& current_section,
                  std::string_view name) {
  if (!current_section.has_value()) {
    // The name's storage is asked of the host, as every working buffer is.
    if (!AllocZeroed<uint8_t>(host, SECTION_NAME_MAX + 1)) return OS_ERROR_NOT_ENOUGH_MEMORY;
    current_section.emplace();
  }
  current_section->assign(name.substr(0, SECTION_NAME_MAX));
  return 0;
}

int findIniFile(Platform& host, std::string& path) {
  path = host.GetEnv("BRISVANE").value_or(".");
  if (path.empty()) return -1;
  if (path.back() == '\\') path.pop_back();
  path += INI_FILE_NAME;
  // A path that does not fit the buffer names no file the server could
  // read either.
  if (path.size() > INI_PATH_MAX) {
    path.clear();
    return -1;
  }
  return host.Exists(path) ? 0 : -1;
}

size_t readIniString(Platform& host, std::string_view section, std::string_view key,
                     std::string& value, size_t size, std::string_view path) {
  value.clear();
  Stream in = OpenStream(host, path, OpenMode::kRead);
  if (!in) return 0;
  bool in_section = false;
  std::string piece;
  for (;;) {
    const uint64_t line_start = in.Tell();
    if (ReadLinePiece(in, INI_PIECE_MAX, piece) != PieceResult::kPiece) break;
    const size_t close = piece.find(']');
    const size_t eq = piece.find('=');
    if (piece.starts_with(';')) {
      // a comment, whatever else it holds
    } else if (piece.starts_with('[') && close != std::string::npos) {
      in_section = NamesEqual(Trim(std::string_view(piece).substr(1, close - 1)), section);
    } else if (eq != std::string::npos && in_section &&
               NamesEqual(Trim(std::string_view(piece).substr(0, eq)), key)) {
      // The value is read afresh from just after the '=', so it may run past
      // the end of the piece the key was found in.
      in.Seek(line_start + eq + 1);
      // A value that cannot be read counts as none: the file is unreadable.
      std::string raw;
      if (size > 1 && ReadLinePiece(in, size - 1, raw) == PieceResult::kError) break;
      value.assign(Trim(raw));
      return value.size();
    }
    // The rest of the line, however long, goes unread. A file that cannot
    // be read to its end holds no entry to trust.
    in.Seek(line_start);
    if (!SkipPastLineFeed(in)) break;
  }
  return 0;
}

std::optional<std::string> getIni(Platform& host, const std::optional<std::string>& current_section,
                                  std::string_view key, IniLookup* lookup) {
  IniLookup ignored;
  IniLookup& met = lookup ? *lookup : ignored;
  std::string path;
  met = {};
  const std::string_view section = current_section.has_value() && !current_section->empty()
                                       ? std::string_view(*current_section)
                                       : DEFAULT_SECTION;
  met.section.assign(section);
  const bool found = findIniFile(host, path) == 0;
  met.file = path;
  met.file_found = found;
  if (found) {
    std::string value;
    if (readIniString(host, section, key, value, INI_VALUE_SIZE, path) > 0) {
      // A value found in the file whose copy cannot be kept is a failed
      // lookup; the environment is not asked instead.
      if (!AllocZeroed<uint8_t>(host, value.size() + 1)) {
        met.no_memory = true;
        return std::nullopt;
      }
      met.in_file = true;
      return value;
    }
  }
  return host.GetEnv(key);
}

std::string IniMissCause(Platform& host, std::string_view key, const IniLookup& l) {
  const std::string name(key);
  if (l.no_memory) return "no memory for the value of " + name + " in " + PathOnHost(host, l.file);
  std::string where;
  if (l.file_found) {
    where = "no " + name + " in section [" + l.section + "] of " + PathOnHost(host, l.file);
  } else if (!l.file.empty()) {
    where = "no settings file " + PathOnHost(host, l.file);
  } else {
    where = "no settings file (BRISVANE is empty or names too long a path)";
  }
  return where + ", and no variable " + name + ": " +
         (l.file_found ? "add " + name + "=<old data directory> to that section"
                       : "set BRISVANE to the directory of BRISVANE.INI, or " + name +
                             " to the old data directory");
}

std::string IniValueSource(Platform& host, std::string_view key, const IniLookup& l) {
  if (l.in_file) return "section [" + l.section + "] of " + PathOnHost(host, l.file);
  return "the variable " + std::string(key);
}

}  // namespace bv
