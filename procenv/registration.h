// Registration in the server's process table, the single-instance rule and
// the handling of interruption.
#pragma once

#include <cstdint>

namespace bv {

// The process kind of the conversion program.
inline constexpr uint16_t BVDBCONF_PROC_KIND = 4;

// Registers the process; returns the code of opening the table when there
// is none (nothing done), 0 when registered. Ends the process itself with
// status 4 to 8 on the failures of registration.
uint16_t RegisterProcess(uint16_t kind);

// The exit routine: clears the process's slot while it still holds the
// process's own id. Runs at every end of a registered process.
void UnregisterProcess(int termination_code);

// Runs the exit routine once if the process registered; a no-op otherwise.
// The program's entry point calls it at every end of a run.
void RunExitRoutine();

}  // namespace bv
