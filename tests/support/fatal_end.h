// Catching the end of a run in a test: a routine that meets a fatal
// condition throws FatalExit, and the tests look at its text and status
// instead of letting it reach an entry point.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "procenv/fatal.h"

namespace bv::testing {

// How a run ended: the text printed at its end and the exit status.
struct Ending {
  std::string text;
  int status = 0;
};

// Runs f; the ending when it ends the run, none when it returns.
template <typename F>
std::optional<Ending> EndingOf(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const FatalExit& e) {
    return Ending{e.text(), e.status()};
  }
  return std::nullopt;
}

// Runs f and returns the text of the fatal end it comes to, whose status
// must be the fatal one; "" when f returns.
template <typename F>
std::string FatalTextOf(F&& f) {
  const std::optional<Ending> end = EndingOf(std::forward<F>(f));
  if (!end) return "";
  EXPECT_EQ(EXIT_FATAL, end->status) << end->text;
  return end->text;
}

// A line of the fatal form "  ERROR(%d): %s!\n": the code and the message.
struct FatalLine {
  int code = 0;
  std::string message;

  std::string Text() const { return "  ERROR(" + std::to_string(code) + "): " + message + "!\n"; }
};

// The code and message of a line in the fatal form (with its line end), or
// none for any other line.
inline std::optional<FatalLine> ParseFatal(const std::string& line) {
  static const std::regex form(R"(  ERROR\((-?[0-9]+)\): ([^\n]*)!\n)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  return FatalLine{std::stoi(m[1].str()), m[2].str()};
}

}  // namespace bv::testing
