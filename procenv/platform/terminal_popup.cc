#include "procenv/platform/terminal_popup.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "procenv/platform/platform.h"
#include "procenv/platform/terminal_keys.h"

namespace bv {
namespace {

// The terminal that the pop-up has changed, and its settings before: the
// descriptor is published only once the settings are stored, and withdrawn
// before it is closed, so that a signal handler can put them back.
struct termios popup_saved;
std::atomic<int> popup_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

uint8_t TerminalPopupKey(std::string_view text) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SCAN_OTHER;  // no terminal: no key can be F1
  struct termios saved;
  bool have_termios = ::tcgetattr(fd, &saved) == 0;
  // Raw mode: every key arrives as its bytes, Ctrl-C and Ctrl-Z included
  // (they answer the question like any other key instead of killing the
  // program with the terminal left raw), and the text goes out unchanged.
  struct termios raw = saved;
  if (have_termios) {
    popup_saved = saved;
    popup_fd.store(fd);
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &raw);
  }
  for (size_t done = 0; done < text.size();) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // One key press, read whole: the rest of an escape sequence may come in
  // later reads, and a lone ESC is the Escape key once nothing follows it
  // within a tenth of a second.
  std::string seq;
  char buf[16];
  bool waiting_for_rest = false;
  while (seq.size() < 16 && (seq.empty() || DecodeTerminalKey(seq).length == 0)) {
    if (!seq.empty() && have_termios && !waiting_for_rest) {
      struct termios quick = raw;
      quick.c_cc[VMIN] = 0;
      quick.c_cc[VTIME] = 1;
      ::tcsetattr(fd, TCSANOW, &quick);
      waiting_for_rest = true;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, an error, or the sequence ended
    seq.append(buf, static_cast<size_t>(n));
  }
  // The pop-up ends: what follows starts on a fresh line.
  (void)!::write(fd, "\r\n", 2);
  if (have_termios) ::tcsetattr(fd, TCSANOW, &saved);
  popup_fd.store(-1);
  ::close(fd);
  return DecodeTerminalKey(seq).scan;
}

void RestorePopupTerminal() {
  if (int fd = popup_fd.load(); fd >= 0) ::tcsetattr(fd, TCSANOW, &popup_saved);
}

}  // namespace bv
