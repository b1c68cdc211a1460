// The server's process table, the named segment "\SHAREMEM\BVPID20",
// created and sized by the server (at least 64 bytes):
//
//   offset           width  field
//   4 * (k - 1)      u32    id of the process registered as kind k (1..16);
//                           0 = none. Little-endian.
//
// Several processes read and write the slots at the same time, so every
// access to a slot is one atomic operation on the mapped bytes.
#include "procenv/registration.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "procenv/db_layer.h"
#include "procenv/fatal.h"
#include "procenv/platform/platform.h"
#include "procenv/platform/terminal_popup.h"

namespace bv {

uint8_t proc_kind = 0;

namespace {

constexpr size_t SLOT_WIDTH = 4;
constexpr char SUPPORT_LINE[] = "Please Contact Brisvane's support personnel\n";
constexpr std::string_view POPUP_TEXT =
    "This Program is Running in another Session\r\nHIT Any Key ";

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free,
              "the signal handler clears the slot with a lock-free atomic");
static_assert(std::atomic<uint32_t*>::is_always_lock_free);

// The registration is the process's, not a run's: the signal handler and
// the exit routine read it, so it stays process-wide, here alone. The
// handler takes no parameters and may make only async-signal-safe calls,
// so what it needs (the slot, the run's deferral) is kept here in lock-free
// atomics, never reached through a platform; every other routine of the
// registration is handed the platform it works on.
//
// The state of this process's registration. The table mapping stays for
// the life of the process: the signal handler clears the slot through it,
// and cannot map anything itself.
std::unique_ptr<SharedSegment> pid_table;
uint32_t own_id = 0;
bool registered = false;  // the exit routine is due
bool exit_routine_done = false;

// What the signal handler reads: the slot, published before the slot is
// taken, and whether the run has settled its end.
std::atomic<uint32_t*> signal_slot{nullptr};
std::atomic<uint32_t> signal_own_id{0};
std::atomic<bool> run_settled{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Whether the first signal is left to the program's thread, and the one
// that came.
std::atomic<bool> defer_end{false};
std::atomic<bool> erase_progress{false};  // the terminal shows a progress line
std::atomic<bool> tell_terminal{false};   // a person at the terminal is told the cause
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A slot value as stored (little-endian) from a native one, and back.
constexpr uint32_t SlotBytes(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    return v;
  } else {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
  }
}

// The kind's slot in the table, or null for a kind outside 1 to 16 or a
// slot the table does not hold.
uint32_t* SlotOf(uint16_t kind, std::span<uint8_t> table) {
  if (kind < 1 || kind > NUM_PROC_KINDS) return nullptr;
  size_t off = SLOT_WIDTH * (kind - 1u);
  if (table.size() < off + SLOT_WIDTH) return nullptr;
  uint8_t* p = table.data() + off;
  if (reinterpret_cast<uintptr_t>(p) % std::atomic_ref<uint32_t>::required_alignment != 0)
    return nullptr;
  return reinterpret_cast<uint32_t*>(p);
}

// Step 4 of the registration: another process holds the slot. The operator
// answers once per holder; F1 lets this instance take the slot over, any
// other key ends it and leaves the slot as it is.
void ConfirmTakeOver(Platform& host, uint32_t holder, uint32_t own, uint32_t* accepted) {
  if (holder == 0 || holder == own || holder == *accepted) return;
  if (RunningPopup(host) != SCAN_F1) {
    ExitWithText("", EXIT_REG_RUNNING,
                 StrPrintf("process %u holds this program's slot in the server's process table "
                           "%s, and F1 was not pressed: let that run end first, or press F1 to "
                           "run beside it",
                           holder, std::string(PID_TABLE_SEGMENT).c_str()));
  }
  *accepted = holder;
}

// "  ERROR(<code>): Conversion interrupted!\n" into out, without stdio (the
// signal handler's line). Returns its length; out holds at least 64 bytes.
size_t FormatInterruptLine(char* out, int32_t code) {
  size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) out[n++] = c;
  };
  put("  ERROR(");
  int64_t v = code;
  if (v < 0) {
    out[n++] = '-';
    v = -v;
  }
  char digits[12];
  size_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (d > 0) out[n++] = digits[--d];
  put("): Conversion interrupted!\n");
  return n;
}

// The cause of a registration that found the process table but not a
// segment of the server family beside it.
std::string MissingSegmentCause(std::string_view segment, uint16_t rc) {
  return StrPrintf(
      "the server's process table %s exists but its segment %s or one beside it "
      "does not (code %u): the table is left from a server that has stopped; "
      "remove it while no server runs",
      std::string(PID_TABLE_SEGMENT).c_str(), std::string(segment).c_str(), unsigned{rc});
}

// The cause of an interrupted run, after "interrupted by " and the signal.
constexpr std::string_view INTERRUPTED_CAUSE =
    ": the new database is not complete and has no config.np; run bvdbconf again to convert "
    "from the start";

// Writes text whole to fd, as a signal handler may.
void WriteWhole(int fd, std::string_view text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

// What ended the run, as a person names the signal.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "Ctrl-C (SIGINT)";
    case SIGTERM:
      return "a termination request (SIGTERM)";
    case SIGHUP:
      return "a hang-up of the terminal (SIGHUP)";
    default:
      return "a signal";
  }
}

}  // namespace

uint16_t GetProcSlot(uint16_t kind, std::span<uint8_t> table, uint32_t* pid) {
  uint32_t* slot = SlotOf(kind, table);
  if (slot == nullptr) return OS_ERROR_INVALID_PARAMETER;
  *pid = SlotBytes(std::atomic_ref<uint32_t>(*slot).load());
  return 0;
}

uint16_t SetProcSlot(uint16_t kind, std::span<uint8_t> table, uint32_t pid) {
  uint32_t* slot = SlotOf(kind, table);
  if (slot == nullptr) return OS_ERROR_INVALID_PARAMETER;
  std::atomic_ref<uint32_t>(*slot).store(SlotBytes(pid));
  return 0;
}

uint16_t SwapProcSlot(uint16_t kind, std::span<uint8_t> table, uint32_t expected, uint32_t desired,
                      uint32_t* seen) {
  uint32_t* slot = SlotOf(kind, table);
  if (slot == nullptr) return OS_ERROR_INVALID_PARAMETER;
  uint32_t held = SlotBytes(expected);
  std::atomic_ref<uint32_t>(*slot).compare_exchange_strong(held, SlotBytes(desired));
  *seen = SlotBytes(held);
  return 0;
}

uint8_t RunningPopup(Platform& host) {
  // One thread runs the program: nothing else to hold while the pop-up is up.
  return host.PopupKey(POPUP_TEXT);
}

uint16_t RegisterProcess(Platform& host, uint16_t kind) {
  // Interrupt, termination and hang-up end every run through
  // SignalHandler2, registered or not; installed before the slot can be
  // taken, so that no signal ends the process with the slot set.
  if (!host.SetSignalHandler(HostSignal::kInterrupt, SignalHandler2)) {
    ExitWithText("Cannot set SignalHandler2 for CRTL-C!\n", EXIT_REG_SIGNAL,
                 "the host refused a handler for Ctrl-C (SIGINT): run the program where it may "
                 "handle signals");
  }
  if (!host.SetSignalHandler(HostSignal::kTerminate, SignalHandler2) ||
      !host.SetSignalHandler(HostSignal::kHangUp, SignalHandler2)) {
    ExitWithText("Cannot set SignalHandler2 for Process Termination!\n", EXIT_REG_SIGNAL,
                 "the host refused a handler for a termination request (SIGTERM) or a hang-up "
                 "(SIGHUP): run the program where it may handle signals");
  }
  // 1. Without a process table no server component has run: go on
  // unregistered.
  std::unique_ptr<SharedSegment> table;
  if (uint16_t rc = GetNamedSegment(host, PID_TABLE_SEGMENT, &table); rc != 0) return rc;
  std::span<uint8_t> slots = table->bytes();
  // 2. Own process id.
  const uint32_t own = host.ProcessId();
  // 3. The kind's slot.
  uint32_t holder = 0;
  if (uint16_t rc = GetProcSlot(kind, slots, &holder); rc != 0) {
    ExitWithText(StrPrintf("Process Registration Error (%u)\n", rc) + SUPPORT_LINE,
                 EXIT_REG_BAD_KIND,
                 StrPrintf("the server's process table %s has %zu bytes, too few for slot %u "
                           "(code %u): it is not the server's table, or a stale one; remove it "
                           "while no server runs",
                           std::string(PID_TABLE_SEGMENT).c_str(), slots.size(), unsigned{kind},
                           unsigned{rc}));
  }
  // 4. Another instance of the kind.
  uint32_t accepted = 0;
  ConfirmTakeOver(host, holder, own, &accepted);
  // 5, 6. The segments of the server family.
  if (uint16_t rc = AttachFeedSegment(host); rc != 0) {
    ExitWithText(StrPrintf("Process Registration Error -- News Feeds Initializaton(%u)\n", rc) +
                     SUPPORT_LINE,
                 EXIT_REG_FEED, MissingSegmentCause(FEED_SEGMENT, rc));
  }
  if (uint16_t rc = AttachUserSegments(host, kind); rc != 0) {
    ExitWithText(
        StrPrintf(
            "Process Registration Error -- User Profile and Authorization Initialization(%u)\n",
            rc),
        EXIT_REG_USER, MissingSegmentCause(USER_SEGMENT, rc));
  }
  // 7. The kind whose slot the exit routine clears.
  proc_kind = static_cast<uint8_t>(kind);
  // The signal handler clears the slot while it holds the own id, through
  // the mapping kept from now on: from the moment the slot is taken.
  signal_own_id.store(own);
  signal_slot.store(SlotOf(kind, slots));
  pid_table = std::move(table);
  // 8. Take the slot from exactly the holder that was checked. When another
  // instance starting at the same moment has written its id meanwhile, the
  // swap fails and that id is checked as in step 4 before the next try.
  for (;;) {
    uint32_t seen = 0;
    SwapProcSlot(kind, slots, holder, own, &seen);
    if (seen == holder) break;
    holder = seen;
    ConfirmTakeOver(host, holder, own, &accepted);
  }
  // 9. From here on every end of the process clears the slot.
  own_id = own;
  registered = true;
  exit_routine_done = false;
  return 0;
}

void UnregisterProcess(Platform& host, int /*termination_code*/) {
  std::unique_ptr<SharedSegment> table;
  if (GetNamedSegment(host, PID_TABLE_SEGMENT, &table) != 0) return;
  // Only our own id is cleared: a slot that another instance has taken over
  // since belongs to that instance.
  uint32_t seen = 0;
  SwapProcSlot(proc_kind, table->bytes(), own_id, 0, &seen);
}

void RunExitRoutine(Platform& host) {
  if (!registered || exit_routine_done) return;
  exit_routine_done = true;
  UnregisterProcess(host, 0);
}

void SettleRun() { run_settled.store(true); }

void StartRunSignals() {
  // Deferral first: a signal from here on ends the process at once, as
  // before any run, until the run defers it again.
  defer_end.store(false);
  erase_progress.store(false);
  tell_terminal.store(false);
  pending_signal.store(0);
  run_settled.store(false);
}

void DeferSignalEnd(bool defer, bool erase_line) {
  pending_signal.store(0);
  erase_progress.store(erase_line);
  tell_terminal.store(defer);
  defer_end.store(defer);
}

void DeferSignalEndFromNow() { defer_end.store(true); }

void CheckInterrupt() {
  const int sig = pending_signal.load();
  if (sig == 0 || run_settled.load()) return;
  Causes interrupted;
  interrupted.Note(std::string("interrupted by ") + SignalName(sig) +
                   std::string(INTERRUPTED_CAUSE));
  FatalError(interrupted, "Conversion interrupted");
}

CommitSection::CommitSection(Platform& platform) : platform_(platform) {
  platform_.HoldSignals(true);
}

CommitSection::~CommitSection() {
  SettleRun();
  platform_.HoldSignals(false);
}

void SignalHandler2(int sig) {
  // A run whose end is settled goes on to that end.
  if (run_settled.load()) return;
  // The program's thread ends the run at its next step; should it not
  // get there, the next signal ends the process here.
  int none = 0;
  if (defer_end.load() && pending_signal.compare_exchange_strong(none, sig)) return;
  // 1. A repeated signal cannot interrupt the ending.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &ignore, nullptr);
  // The terminal goes back as it was when the pop-up is up.
  RestorePopupTerminal();
  // 2. Clear the slot while it holds the own id, through the mapping kept
  // since the registration.
  if (uint32_t* slot = signal_slot.load()) {
    uint32_t expected = SlotBytes(signal_own_id.load());
    std::atomic_ref<uint32_t>(*slot).compare_exchange_strong(expected, 0);
  }
  // 3. The run did not complete: say so, and end as a failure. Standard
  // output is unbuffered, so every line printed before has already gone out.
  char line[64];
  size_t n = FormatInterruptLine(line, *static_cast<volatile int32_t*>(&db_errno));
  WriteWhole(STDOUT_FILENO, std::string_view(line, n));
  // A person at the terminal is told the cause, as the run's thread would.
  if (tell_terminal.load()) {
    if (erase_progress.load()) WriteWhole(STDERR_FILENO, "\r\x1b[K");
    WriteWhole(STDERR_FILENO, "bvdbconf: interrupted by ");
    WriteWhole(STDERR_FILENO, SignalName(sig));
    WriteWhole(STDERR_FILENO, INTERRUPTED_CAUSE);
    WriteWhole(STDERR_FILENO, "\n");
  }
  ::_exit(EXIT_FATAL);
}

void ResetRegistration() {
  StartRunSignals();
  signal_slot.store(nullptr);
  signal_own_id.store(0);
  pid_table.reset();
  own_id = 0;
  registered = false;
  exit_routine_done = false;
  proc_kind = 0;
  ResetDbLayer();
}

}  // namespace bv
