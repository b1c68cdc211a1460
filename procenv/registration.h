// Registration in the server's process table, the single-instance rule and
// the handling of interruption.
#pragma once

#include <cstdint>
#include <span>

#include "procenv/platform/terminal_keys.h"

namespace bv {

class Platform;

// The process kind of the conversion program.
inline constexpr uint16_t BVDBCONF_PROC_KIND = 4;

// Kinds of the process table, 1 to 16.
inline constexpr uint16_t NUM_PROC_KINDS = 16;

// Exit statuses of the registration failures.
inline constexpr int EXIT_REG_BAD_KIND = 4;  // the kind's slot cannot be read
inline constexpr int EXIT_REG_FEED = 5;      // feed segment missing
inline constexpr int EXIT_REG_RUNNING = 6;   // another instance, a key other than F1
inline constexpr int EXIT_REG_USER = 7;      // user segments missing
inline constexpr int EXIT_REG_SIGNAL = 8;    // a signal handler refused

// The kind this process registered as; 0 while unregistered. Process-wide
// with the rest of the registration: the exit routine reads it.
extern uint8_t proc_kind;

// Installs SignalHandler2 for interrupt, termination and hang-up (in every
// run), then registers the process; returns the code of opening the table
// when there is none (nothing registered), 0 when registered. Ends the
// process itself with status 4 to 8 on the failures of registration.
uint16_t RegisterProcess(Platform& host, uint16_t kind);

// Reads the kind's slot of the process table into *pid. Returns 0, or 87
// (nothing read) for a kind outside 1 to 16 or a slot outside the table.
uint16_t GetProcSlot(uint16_t kind, std::span<uint8_t> table, uint32_t* pid);

// Stores pid in the kind's slot. Returns 0, or 87 with nothing stored.
uint16_t SetProcSlot(uint16_t kind, std::span<uint8_t> table, uint32_t pid);

// Stores desired in the kind's slot only while the slot holds expected, in
// one atomic step against other processes. Returns 0 with *seen the value the
// slot held (equal to expected exactly when desired was stored), or 87.
uint16_t SwapProcSlot(uint16_t kind, std::span<uint8_t> table, uint32_t expected, uint32_t desired,
                      uint32_t* seen);

// Tells the operator on the terminal that another instance runs and waits
// for a key. Returns its scan code.
uint8_t RunningPopup(Platform& host);

// The exit routine: clears the process's slot while it still holds the
// process's own id. Runs at every end of a registered process.
void UnregisterProcess(Platform& host, int termination_code);

// Runs the exit routine once if the process registered; a no-op otherwise.
// The program's entry point calls it at every end of a run.
void RunExitRoutine(Platform& host);

// Handler of the interrupt, termination and hang-up signals: ignores them
// from then on, restores the terminal if the pop-up is up, clears the slot
// while it holds the own id, prints "  ERROR(%d): Conversion interrupted!\n"
// with db_errno and ends the process with status 255. Once the run has
// settled it does nothing. Async-signal-safe.
void SignalHandler2(int sig);

// While deferred (standard error is a terminal), the first such signal is
// handed to the program's thread instead of ending the process there (a
// person at the terminal is then told its cause and the summary); a second
// one ends the process at once, telling the terminal its cause after
// erasing the progress line when erase_line is set.
void DeferSignalEnd(bool defer, bool erase_line = false);

// From now on the first such signal is handed to the program's thread, with
// or without a terminal, so that the run ends at its next check point as at
// any failure and takes away what it made. A signal already pending stays
// pending, and what a terminal is told stays as DeferSignalEnd set it.
void DeferSignalEndFromNow();

// Ends the run with the interrupt line and its cause when a deferred
// signal has come and the run has not settled. The long steps call it
// between their transfers.
void CheckInterrupt();

// The run's end is settled: its commit record is on the disk, or it is
// already ending with its own status. A signal no longer changes that end.
void SettleRun();

// A run starts as a process does, whatever an earlier run in the process
// left: not settled, no signal pending, the first signal not deferred.
void StartRunSignals();

// The writing of the commit record, as far as the signals go one step: they
// are held while it lasts, and when it ends (written, or failed with its own
// fatal end) the run is settled, so that a signal held meanwhile is let
// through to a handler that lets the run go on to that end.
class CommitSection {
 public:
  // Holds the signals of platform, which must outlive the section.
  explicit CommitSection(Platform& platform);
  ~CommitSection();
  CommitSection(const CommitSection&) = delete;
  CommitSection& operator=(const CommitSection&) = delete;

 private:
  Platform& platform_;
};

// Forgets a registration, and the segments it attached, without touching
// the table (test fixtures).
void ResetRegistration();

}  // namespace bv
