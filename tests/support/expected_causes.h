// The causes of the runs the tests make, held to one file of fixed texts.
//
// tests/expected_causes.txt holds one line per case, sorted: the case's
// name, a tab, and the cause its run tells a terminal (the line after
// "bvdbconf: "), "(none)" for a run that tells none. A cause is kept with
// the test host's folder as {ROOT} and each byte outside printable ASCII as
// \xHH. The in-process runs of bvdbconf (RunProgram) are held to it here, the
// worlds of tests/plan_vs_real.py there, so that no change alters a cause
// by accident, even where the plan and the run would change together.
//
// A change that means to alter causes, or that adds runs, makes the file
// anew, as root so that no case is skipped:
//
//     bash tests/record_causes.sh [BUILD_DIR]
//
// or, for the cases of one test, runs it with BV_RECORD_CAUSES=FILE (each
// run then appends its line to FILE instead of being checked) and puts
// those lines in their sorted places.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bv::testing {

// The cause in what a terminal was shown on standard error: the rest of
// the line that begins "bvdbconf: " (after an erased progress line), or ""
// when none does.
std::string CauseTold(std::string_view err);

// A cause as the file keeps it: root as {ROOT}, each byte outside
// printable ASCII as \xHH, "(none)" for no cause.
std::string CauseEntry(std::string_view cause, std::string_view root);

// Holds the cause of a run of the current test to the file. The case is the
// test's full name, a space and label (the run's number within the test
// when label is empty). A cause that differs, or a case the file does not
// hold, fails the test naming the case, the expected and the actual cause.
// With BV_RECORD_CAUSES=FILE the case's line is appended to FILE instead.
// A run in a child process the test forked is not held.
void ExpectCause(std::string_view label, std::string_view cause, std::string_view root);

// The file's lines, in its order (the tests of the file itself).
struct CauseLine {
  std::string name;
  std::string cause;
};
std::vector<CauseLine> ExpectedCauseLines();

}  // namespace bv::testing
