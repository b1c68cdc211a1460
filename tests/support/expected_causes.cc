/*
 * Holds what a run told on standard error to the text kept for it, failing the current gtest test
 * on a difference or a missing entry. CauseTold cuts the cause out of the captured output,
 * CauseEntry spells it as the file does, and ExpectCause names the case, then records or compares
 * it. The lookup table is built at the first comparison and kept for the process, so recording
 * does not read the file.
 */
#include "tests/support/expected_causes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace bv::testing {

namespace {

// The test program's own process: runs in children it forks are not held
// (their failures never reach the test, and runs raced against each other
// end either way).
const pid_t test_process = ::getpid();

constexpr std::string_view kErase = "\r\x1b[K";
constexpr std::string_view kCausePrefix = "bvdbconf: ";

std::string CausesFile() { return std::string(BV_SOURCE_DIR) + "/tests/expected_causes.txt"; }

const std::map<std::string, std::string>& Expected() {
  static const std::map<std::string, std::string> causes = [] {
    std::map<std::string, std::string> m;
    // Of two lines with the same name, the later one wins; ExpectedCauseLines still returns both.
    for (CauseLine& line : ExpectedCauseLines()) m[line.name] = std::move(line.cause);
    return m;
  }();
  return causes;
}

}  // namespace

std::vector<CauseLine> ExpectedCauseLines() {
  std::ifstream in(CausesFile(), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + CausesFile());
  std::vector<CauseLine> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    // A line without a tab becomes a name with an empty cause, which matches no run, since
    // CauseEntry writes "(none)" for an empty cause.
    lines.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
  }
  return lines;
}

std::string CauseTold(std::string_view err) {
  while (!err.empty()) {
    const size_t end = err.find('\n');
    std::string_view line = err.substr(0, end);
    while (line.starts_with(kErase)) line.remove_prefix(kErase.size());
    if (line.starts_with(kCausePrefix)) return std::string(line.substr(kCausePrefix.size()));
    if (end == std::string_view::npos) break;
    err.remove_prefix(end + 1);
  }
  return "";
}

std::string CauseEntry(std::string_view cause, std::string_view root) {
  if (cause.empty()) return "(none)";
  std::string entry;
  for (size_t i = 0; i < cause.size();) {
    // Without the check for an empty root, every position would match and i would never advance.
    // With root "/tmp/h", the cause "/tmp/h/a\n" becomes "{ROOT}/a\x0a".
    if (!root.empty() && cause.substr(i).starts_with(root)) {
      entry += "{ROOT}";
      i += root.size();
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(cause[i++]);
    if (c >= 0x20 && c < 0x7f) {
      entry += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two digits and the terminating null; c is unsigned, so it
      // never takes more than two digits.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      entry += hex;
    }
  }
  return entry;
}

void ExpectCause(std::string_view label, std::string_view cause, std::string_view root) {
  if (::getpid() != test_process) return;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test_name =
      test ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
  static std::mutex mutex;
  static std::map<std::string, int> runs;  // runs of each test so far
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Labelled runs count too: after two labelled runs, an unlabelled third is "#3". Inserting a
    // run therefore renames the unlabelled ones after it.
    const int run = ++runs[test_name];
    name = test_name + " " + (label.empty() ? "#" + std::to_string(run) : std::string(label));
  }
  const std::string actual = CauseEntry(cause, root);
  if (const char* record = std::getenv("BV_RECORD_CAUSES"); record != nullptr && *record) {
    // One short append per line: the test processes of a suite run side by side.
    std::ofstream(record, std::ios::binary | std::ios::app) << name + "\t" + actual + "\n";
    return;
  }
  const auto it = Expected().find(name);
  if (it == Expected().end()) {
    ADD_FAILURE() << "no cause recorded for " << name << " in " << CausesFile()
                  << "\n  actual: " << actual;
  } else if (it->second != actual) {
    ADD_FAILURE() << "cause of " << name << "\n  expected: " << it->second
                  << "\n  actual:   " << actual;
  }
}

}  // namespace bv::testing
