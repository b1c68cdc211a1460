#include "procenv/platform/terminal_keys.h"

namespace bv {
namespace {

constexpr char ESC = '\x1b';

// Bytes of the first key in seq, or 0 while its escape sequence is still
// incomplete.
size_t FirstKeyLength(std::string_view seq) {
  if (seq.empty()) return 0;
  if (seq[0] != ESC) return 1;
  if (seq.size() < 2) return 0;
  if (seq[1] == 'O') return seq.size() >= 3 ? 3 : 0;
  if (seq[1] != '[') return 2;
  if (seq.size() < 3) return 0;
  if (seq[2] == '[') return seq.size() >= 4 ? 4 : 0;
  for (size_t i = 2; i < seq.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(seq[i]);
    if (c >= 0x40 && c <= 0x7E) return i + 1;
  }
  return 0;
}

bool IsF1(std::string_view key) { return key == "\x1bOP" || key == "\x1b[11~" || key == "\x1b[[A"; }

}  // namespace

TerminalKey DecodeTerminalKey(std::string_view bytes) {
  TerminalKey key;
  key.length = FirstKeyLength(bytes);
  key.scan = IsF1(bytes.substr(0, key.length)) ? SCAN_F1 : SCAN_OTHER;
  return key;
}

}  // namespace bv
