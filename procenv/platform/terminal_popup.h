// The pop-up on the controlling terminal: a text shown and one key read
// in raw mode, the terminal put back as it was afterwards.
#pragma once

#include <cstdint>
#include <string_view>

namespace bv {

// Shows text on /dev/tty and waits for one key press. Returns its scan
// code; SCAN_OTHER without a controlling terminal, as no key can be F1.
uint8_t TerminalPopupKey(std::string_view text);

// Puts back the terminal settings that the pop-up changed, while it is
// shown; nothing otherwise. Async-signal-safe: a signal handler that ends
// the process calls it first.
void RestorePopupTerminal();

}  // namespace bv
