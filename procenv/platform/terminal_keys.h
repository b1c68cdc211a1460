// The keys of the pop-up: what the bytes a terminal sends for one key
// press mean, as a scan code. Pure: no terminal is touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bv {

// Scan codes of the keys the pop-up tells apart: F1, the key that lets a
// second instance run, and every other key.
inline constexpr uint8_t SCAN_F1 = 0x3B;
inline constexpr uint8_t SCAN_OTHER = 0x01;

// The first key of the bytes a terminal sent: how many bytes it took (0
// while its escape sequence is still incomplete) and its scan code
// (SCAN_OTHER while incomplete). Keys send one byte, ESC x (Alt-x), SS3
// "ESC O x", or a CSI sequence "ESC [ params final"; the Linux console
// sends F1 to F5 as "ESC [ [ A" to "ESC [ [ E". F1 is any of "ESC O P",
// "ESC [ 1 1 ~" and "ESC [ [ A".
struct TerminalKey {
  size_t length = 0;
  uint8_t scan = SCAN_OTHER;
};
TerminalKey DecodeTerminalKey(std::string_view bytes);

}  // namespace bv
