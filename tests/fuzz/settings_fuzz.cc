// Fuzz target: the input is BRISVANE.INI. Whatever the file holds, a value
// the settings reader returns fits its 100-character buffer (at most 99
// characters), is trimmed (no blank, 0x00-0x20 or 0x7F, at either end) and
// is what readIniString finds for the same section and key; readIniString
// finds what a plain reading of the file's rules over the bytes in memory
// finds (ModelValue).
//
//   input bytes   use
//   all           the settings file
//   0             k = b mod 41: a second section name of up to 40 characters,
//   1 .. k        that name (cut to 32 by setIniSection)
//   1             the buffer size of a direct readIniString, b mod 101
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/test_host.h"

namespace {

using bv::fuzz::Fail;
using bv::fuzz::Require;
using bv::fuzz::Shown;

constexpr size_t VALUE_MAX = 99;
// One read of a line.
constexpr size_t PIECE_MAX = 99;
constexpr size_t SECTION_NAME_MAX = 32;
constexpr size_t LOOKUP_BUFFER = 100;
// The settings file of a run started in C:\SRV without BRISVANE set.
const std::string kIniPath = ".\\BRISVANE.INI";

bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// At most max bytes of text from at, ending after a line feed; as a C
// string, the piece ends at its first NUL.
std::string_view PieceAt(std::string_view text, size_t at, size_t max) {
  std::string_view piece = text.substr(std::min(at, text.size()), max);
  if (size_t lf = piece.find('\n'); lf != std::string_view::npos) piece = piece.substr(0, lf + 1);
  return piece;
}
std::string_view AsCString(std::string_view piece) { return piece.substr(0, piece.find('\0')); }

// The value of key in section, read the way the settings file's rules say,
// from the whole file in memory: lines taken 99 characters at a time, the
// first matching entry of a matching section wins, its value read afresh
// after the "=" (at most size - 1 characters), trimmed.
std::string ModelValue(std::string_view text, std::string_view section, std::string_view key,
                       size_t size) {
  bool in_section = false;
  size_t at = 0;
  while (at < text.size()) {
    const std::string_view line = AsCString(PieceAt(text, at, PIECE_MAX));
    const size_t close = line.find(']');
    const size_t eq = line.find('=');
    if (!line.empty() && line[0] == ';') {
    } else if (!line.empty() && line[0] == '[' && close != std::string_view::npos) {
      in_section = SameName(Trimmed(line.substr(1, close - 1)), section);
    } else if (eq != std::string_view::npos && in_section &&
               SameName(Trimmed(line.substr(0, eq)), key)) {
      if (size <= 1) return "";
      return std::string(Trimmed(AsCString(PieceAt(text, at + eq + 1, size - 1))));
    }
    const size_t lf = text.find('\n', at);
    at = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return "";
}

void CheckValue(const std::string& value, size_t max, const std::string& where) {
  if (value.size() > max)
    Fail(where + ": value longer than " + std::to_string(max) + ": " + Shown(value));
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())))
    Fail(where + ": value not trimmed: " + Shown(value));
  if (value.find('\0') != std::string::npos)
    Fail(where + ": NUL inside the value: " + Shown(value));
}

// getIni for NPDIR in the given section, checked against readIniString
// and the model.
void LookUp(bv::Platform& platform, std::string_view text, std::string_view section,
            const std::string& where) {
  std::optional<std::string> current;
  Require(bv::setIniSection(platform, current, section) == 0, "setIniSection failed");
  const std::optional<std::string> got = bv::getIni(platform, current, "NPDIR");
  // The environment holds no NPDIR, so every value comes from the file.
  std::string direct;
  const std::string_view searched =
      section.empty() ? std::string_view("BRISVANE") : section.substr(0, SECTION_NAME_MAX);
  const size_t n = bv::readIniString(platform, searched, "NPDIR", direct, LOOKUP_BUFFER, kIniPath);
  Require(n == direct.size(), "readIniString's result is not its value's length");
  const std::string expected = ModelValue(text, searched, "NPDIR", LOOKUP_BUFFER);
  if (direct != expected)
    Fail(where + ": readIniString " + Shown(direct) + " but the file says " + Shown(expected));
  if (!got.has_value()) {
    if (n != 0) Fail(where + ": getIni found nothing, readIniString " + Shown(direct));
    return;
  }
  if (got->empty()) Fail(where + ": getIni returned an empty value");
  CheckValue(*got, VALUE_MAX, where);
  if (*got != direct)
    Fail(where + ": getIni " + Shown(*got) + " but readIniString " + Shown(direct));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bv::testing::TestHost host;
  const bv::fuzz::InputScope scope(host);
  host.WriteFile("C:\\SRV\\BRISVANE.INI", std::vector<uint8_t>(data, data + size));
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  LookUp(host.platform(), text, "DB", "section DB");

  const size_t k = size > 0 ? data[0] % 41 : 0;
  const std::string section(reinterpret_cast<const char*>(data) + std::min<size_t>(size, 1),
                            std::min(k, size > 0 ? size - 1 : 0));
  LookUp(host.platform(), text, section, "section " + Shown(section));

  // A smaller buffer holds a shorter value, never more than size - 1.
  const size_t buffer = size > 1 ? data[1] % 101 : LOOKUP_BUFFER;
  std::string value = "stale";
  const size_t n = bv::readIniString(host.platform(), "DB", "NPDIR", value, buffer, kIniPath);
  Require(n == value.size(), "readIniString's result is not its value's length");
  CheckValue(value, buffer > 0 ? buffer - 1 : 0, "buffer of " + std::to_string(buffer));
  if (value != ModelValue(text, "DB", "NPDIR", buffer))
    Fail("buffer of " + std::to_string(buffer) + ": readIniString " + Shown(value) +
         " but the file says " + Shown(ModelValue(text, "DB", "NPDIR", buffer)));
  return 0;
}
