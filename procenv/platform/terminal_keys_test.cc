/*
 * Runs a table of byte strings through DecodeTerminalKey and compares the length and scan code of
 * the first key. Cut-off sequences expect length 0, which tells a caller to read more bytes. Bytes
 * after a complete key must not change its result.
 */
#include "procenv/platform/terminal_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv {
namespace {

TEST(TerminalKeyTest, FirstKeyAndItsScanCode) {
  struct Case {
    const char* label;
    std::string bytes;
    size_t length;  // 0: the key is not complete yet
    uint8_t scan;
  };
  // "ESC [ [" is incomplete although its second bracket lies in the 0x40 to 0x7E range that ends
  // other CSI sequences; the decoder must test this prefix first, or F1 on the Linux console would
  // be taken as a 3-byte key.
  const std::vector<Case> cases = {
      {"nothing yet", "", 0, SCAN_OTHER},
      {"letter", "q", 1, SCAN_OTHER},
      {"Enter", "\r", 1, SCAN_OTHER},
      {"Ctrl-C", "\x03", 1, SCAN_OTHER},
      {"letter, then F1", "q\x1bOP", 1, SCAN_OTHER},
      {"lone ESC", "\x1b", 0, SCAN_OTHER},
      {"Alt-x", "\x1bx", 2, SCAN_OTHER},
      {"F1 SS3", "\x1bOP", 3, SCAN_F1},
      {"F1 SS3, then a letter", "\x1bOPq", 3, SCAN_F1},
      {"SS3 without its final", "\x1bO", 0, SCAN_OTHER},
      {"F2 SS3", "\x1bOQ", 3, SCAN_OTHER},
      {"F1 CSI 11~", "\x1b[11~", 5, SCAN_F1},
      {"CSI 11 without its final", "\x1b[11", 0, SCAN_OTHER},
      {"CSI without parameters", "\x1b[", 0, SCAN_OTHER},
      {"F2 CSI 12~", "\x1b[12~", 5, SCAN_OTHER},
      {"F11 CSI 23~", "\x1b[23~", 5, SCAN_OTHER},
      {"cursor up CSI A", "\x1b[A", 3, SCAN_OTHER},
      {"F1 Linux console", "\x1b[[A", 4, SCAN_F1},
      {"F2 Linux console", "\x1b[[B", 4, SCAN_OTHER},
      {"Linux console without its final", "\x1b[[", 0, SCAN_OTHER},
  };
  for (const Case& c : cases) {
    const TerminalKey key = DecodeTerminalKey(c.bytes);
    EXPECT_EQ(key.length, c.length) << c.label;
    EXPECT_EQ(key.scan, c.scan) << c.label;
  }
}

}  // namespace
}  // namespace bv
