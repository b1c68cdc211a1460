// One way to end a run: a routine that meets a fatal condition throws
// FatalExit carrying the exact text to print and the exit status; the
// program's entry point alone catches it, prints it, runs the exit routine and
// returns the status. Nothing is printed or freed on the way up.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace bv {

// The database layer's last error code; printed in every fatal line.
extern int32_t db_errno;

// Exit status of every failure of the conversion (-1 on the original system).
inline constexpr int EXIT_FATAL = 255;

class FatalExit : public std::exception {
 public:
  // cause: the host's refusal that led to the end, as "PATH (HOST PATH):
  // system error", or empty.
  FatalExit(std::string text, int status, std::string cause = {})
      : text_(std::move(text)), status_(status), cause_(std::move(cause)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  int status() const { return status_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string text_;
  int status_;
  std::string cause_;
};

// printf-style formatting into a std::string.
std::string StrPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string StrVPrintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Ends the run with "  ERROR(%d): %s!\n" built from db_errno and message;
// the host's failure of the latest operation, if it failed, is its cause.
[[noreturn]] void FatalError(std::string_view message);

// FatalError with a printf-formatted message.
[[noreturn]] void FatalErrorF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the run with a line that does not use the fatal form (usage line,
// disk-space line, registration exits).
[[noreturn]] void ExitWithText(std::string text, int status);

}  // namespace bv
