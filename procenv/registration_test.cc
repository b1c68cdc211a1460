/*
 * Exercises how a process claims the slot for its kind in a shared process table and gives it up
 * at its end. One group of tests registers inside the test process over a FaultPlatform, which
 * feeds scripted keys and records pop-ups, installed handlers and opened segments; the other
 * registers in child processes that receive real signals. Both mostly go through RunRegistered,
 * which chains registration, the body of the run and the exit routine. The expected order is:
 * signal handlers, process table, a look at the slot with a pop-up if another id holds it, feed
 * segment, user segments for kinds 3 and 4, and last the taking of the slot. Registration and
 * db_errno are state of the whole process, so the fixtures reset them around each test.
 */
#include "procenv/registration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bv/db.h"
#include "procenv/db_layer.h"
#include "procenv/fatal.h"
#include "procenv/platform/platform.h"
#include "procenv/procenv_test_support.h"
#include "procenv/progress.h"
#include "tests/support/cases.h"
#include "tests/support/fatal_end.h"

namespace bv {
namespace {

using testing::ChildEnd;
using testing::FaultPlatform;
using testing::MakeTestHostPlatform;
using testing::ReadUntil;
using testing::RunChild;
using testing::TestSegments;

// Distinct non-zero ids, so that the value in a slot tells who holds it; zero is a free slot.
constexpr uint32_t OWN_PID = 4242;
constexpr uint32_t OTHER_PID = 31337;
constexpr uint32_t THIRD_PID = 27182;
// Keys for answering the pop-up with something other than SCAN_F1, the one key that lets a run go
// on beside another.
constexpr uint8_t SCAN_ESC = 0x01;
constexpr uint8_t SCAN_ENTER = 0x1C;
constexpr uint8_t SCAN_Q = 0x10;

// Second line of the message for a kind without a slot. The missing feed segment prints the same
// words, while a missing user segment must print its first line alone.
const std::string SUPPORT = "Please Contact Brisvane's support personnel\n";
// The signals that end a run, in the order they are installed.
const std::vector<HostSignal> ENDING_SIGNALS = {HostSignal::kInterrupt, HostSignal::kTerminate,
                                                HostSignal::kHangUp};
// Compared byte for byte, CR LF included, both with the recorded pop-ups and with what a
// pseudo-terminal shows.
const std::string POPUP = "This Program is Running in another Session\r\nHIT Any Key ";

// The program's entry point in miniature: registration first, then the
// run, and every end (normal or by a fatal end) through the exit routine.
int RunRegistered(Platform& platform, const std::function<void()>& run,
                  uint16_t kind = BVDBCONF_PROC_KIND) {
  // EndingOf turns a fatal end into a value, so a registration that fails skips run() but still
  // reaches the exit routine below. An empty result means that run() returned normally.
  const std::optional<testing::Ending> end = testing::EndingOf([&] {
    RegisterProcess(platform, kind);
    run();
  });
  // The text may be empty: a run refused because of another instance has shown its pop-up already
  // and prints nothing here.
  if (end) PrintOut(platform, nullptr, end->text);
  // Called after a failed registration as well, so the routine itself has to know whether there is
  // a slot to give up. The tests see this in the list of opened segments, where the table must not
  // appear a second time.
  RunExitRoutine(platform);
  return end ? end->status : 0;
}

// Needed before each new registration in the same process, hence also inside the loops of some
// tests. A db_errno left from an earlier round would show up in the number that a fatal message
// prints.
void ResetProcessState() {
  db_errno = DB_ERR_NONE;
  ResetRegistration();
}

class RegistrationTest : public ::testing::Test {
 protected:
  // The fixed id replaces the real one of the test process, so the tests can compare the slot with
  // a constant.
  RegistrationTest() : host_(MakeTestHostPlatform(segs_.prefix())), platform_(host_.get()) {
    ResetProcessState();
    platform_.set_pid(OWN_PID);
  }
  ~RegistrationTest() override { ResetProcessState(); }

  // Every slot but kind 4's holds a distinct id, to see that only kind 4's
  // is touched.
  void FillOtherSlots() {
    // Slot 3 gets 1003, for example, so a write that lands in the wrong slot shows as a wrong
    // number, and the message names the kind.
    for (int k = 1; k <= NUM_PROC_KINDS; ++k)
      if (k != BVDBCONF_PROC_KIND) segs_.SetSlot(k, 1000u + static_cast<uint32_t>(k));
  }
  void ExpectOtherSlotsKept() {
    for (int k = 1; k <= NUM_PROC_KINDS; ++k) {
      if (k != BVDBCONF_PROC_KIND) {
        EXPECT_EQ(segs_.Slot(k), 1000u + static_cast<uint32_t>(k)) << k;
      }
    }
  }
  // Counts attempts, also those for a segment that does not exist. For the table, one opening
  // belongs to the registration and a second one shows that the exit routine went to work.
  int OpensOf(std::string_view name) const {
    int n = 0;
    for (const std::string& o : platform_.segments_opened()) n += o == name;
    return n;
  }

  // The order of these three matters: the host is built from the prefix of segs_, and platform_
  // wraps the host, so each must be constructed before, and destroyed after, the one that follows.
  TestSegments segs_;
  std::unique_ptr<Platform> host_;
  FaultPlatform platform_;
};

TEST_F(RegistrationTest, WithoutProcessTableNothingIsDone) {
  segs_.Create(FEED_SEGMENT);  // a feed segment alone does not make a server
  bool ran = false;
  // A missing table is reported by the return value and not by a fatal end, so the run below goes
  // ahead. No reset lies between this call and the next, which is why handlers and look-ups are
  // counted double.
  EXPECT_EQ(RegisterProcess(platform_, BVDBCONF_PROC_KIND), OS_ERROR_FILE_NOT_FOUND);
  int status = RunRegistered(platform_, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform_.out(), "");
  EXPECT_TRUE(platform_.popups().empty());
  // The signals end an unregistered run too: the handlers are installed by
  // each registration, table or not.
  std::vector<HostSignal> twice = ENDING_SIGNALS;
  twice.insert(twice.end(), ENDING_SIGNALS.begin(), ENDING_SIGNALS.end());
  EXPECT_EQ(platform_.signal_handlers(), twice);
  EXPECT_EQ(proc_kind, 0);
  // Only the table was looked for, once per registration; the exit routine
  // did not run.
  EXPECT_EQ(
      platform_.segments_opened(),
      (std::vector<std::string>{std::string(PID_TABLE_SEGMENT), std::string(PID_TABLE_SEGMENT)}));
}

TEST_F(RegistrationTest, FreeSlotIsTakenForTheRunAndClearedAtTheEnd) {
  segs_.CreateServerSegments();
  FillOtherSlots();
  uint32_t during = 0;
  // The slot has to be sampled inside the run, because the exit routine has cleared it by the time
  // RunRegistered returns.
  int status = RunRegistered(platform_, [&] { during = segs_.Slot(BVDBCONF_PROC_KIND); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(during, OWN_PID);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), 0u);
  ExpectOtherSlotsKept();
  EXPECT_EQ(platform_.out(), "");
  EXPECT_TRUE(platform_.popups().empty());
  // The kind stays set after the exit routine, so a non-zero proc_kind does not mean that the slot
  // is still held.
  EXPECT_EQ(proc_kind, BVDBCONF_PROC_KIND);
  EXPECT_EQ(platform_.signal_handlers(), ENDING_SIGNALS);
  // Table, feed, both user segments in that order; the table again at the end.
  EXPECT_EQ(platform_.segments_opened(),
            (std::vector<std::string>{std::string(PID_TABLE_SEGMENT), std::string(FEED_SEGMENT),
                                      std::string(USER_SEGMENT), std::string(USER_PID_SEGMENT),
                                      std::string(PID_TABLE_SEGMENT)}));
}

// A slot that already carries this process's own id counts as its own: nobody is asked, and the
// end clears it as usual.
TEST_F(RegistrationTest, OwnIdInTheSlotShowsNoPopup) {
  segs_.CreateServerSegments();
  segs_.SetSlot(BVDBCONF_PROC_KIND, OWN_PID);
  uint32_t during = 0;
  EXPECT_EQ(RunRegistered(platform_, [&] { during = segs_.Slot(BVDBCONF_PROC_KIND); }), 0);
  EXPECT_TRUE(platform_.popups().empty());
  EXPECT_EQ(during, OWN_PID);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), 0u);
}

struct KeyCase {
  const char* label;
  uint8_t key;
};
// GoogleTest picks this overload up by argument-dependent lookup and prints the label in place of
// the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.label; }

class RunningElsewhereTest : public RegistrationTest,
                             public ::testing::WithParamInterface<KeyCase> {};

TEST_P(RunningElsewhereTest, AKeyOtherThanF1EndsWithStatus6AndLeavesTheSlot) {
  segs_.CreateServerSegments();
  FillOtherSlots();
  segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
  platform_.set_keys({GetParam().key});
  bool ran = false;
  int status = RunRegistered(platform_, [&] { ran = true; });
  EXPECT_EQ(status, EXIT_REG_RUNNING);
  EXPECT_FALSE(ran);
  EXPECT_EQ(platform_.out(), "");  // the pop-up is the only message
  EXPECT_EQ(platform_.popups(), std::vector<std::string>{POPUP});
  // 42 characters in the first line, 2 for CR LF and 12 for the prompt with its trailing blank.
  EXPECT_EQ(POPUP.size(), 56u);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), OTHER_PID);
  ExpectOtherSlotsKept();
  EXPECT_EQ(platform_.signal_handlers(), ENDING_SIGNALS);  // before the table is opened
  EXPECT_EQ(OpensOf(FEED_SEGMENT), 0);
  EXPECT_EQ(OpensOf(PID_TABLE_SEGMENT), 1);  // no exit routine
}

// The zero key stands beside real ones to show that it too counts as a refusal.
INSTANTIATE_TEST_SUITE_P(Keys, RunningElsewhereTest,
                         ::testing::Values(KeyCase{"Escape", SCAN_ESC},
                                           KeyCase{"Enter", SCAN_ENTER}, KeyCase{"Letter", SCAN_Q},
                                           KeyCase{"F2", 0x3C}, KeyCase{"NoKey", 0x00}),
                         testing::ByLabel());

TEST_F(RegistrationTest, F1TakesTheSlotOverAndClearsItAtTheEnd) {
  segs_.CreateServerSegments();
  segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
  // A single key is enough: when the slot is about to be taken it still holds the id that F1 was
  // pressed for, so there is no second question.
  platform_.set_keys({SCAN_F1});
  uint32_t during = 0;
  int status = RunRegistered(platform_, [&] { during = segs_.Slot(BVDBCONF_PROC_KIND); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform_.popups(), std::vector<std::string>{POPUP});
  EXPECT_EQ(during, OWN_PID);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), 0u);
  EXPECT_EQ(platform_.out(), "");
}

// Another instance writes its id between the check of the slot and the
// take-over (here: while the feed segment is attached). The take-over must
// not overwrite it unseen.
TEST_F(RegistrationTest, AnInstanceStartedAtTheSameMomentIsSeenBeforeTheSlotIsTaken) {
  segs_.CreateServerSegments();
  // The hook runs ahead of each opening. The slot is first looked at after the table is opened and
  // before the feed segment, so that look finds 0, and 31337 appears only afterwards.
  platform_.set_before_open_segment([&](std::string_view name) {
    if (name == FEED_SEGMENT) segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
  });
  platform_.set_keys({SCAN_ESC});
  EXPECT_EQ(RunRegistered(platform_, [] {}), EXIT_REG_RUNNING);
  EXPECT_EQ(platform_.popups(), std::vector<std::string>{POPUP});
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), OTHER_PID);
}

TEST_F(RegistrationTest, F1AfterARaceTakesTheSlotFromTheNewHolder) {
  segs_.CreateServerSegments();
  platform_.set_before_open_segment([&](std::string_view name) {
    if (name == FEED_SEGMENT) segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
  });
  platform_.set_keys({SCAN_F1});
  uint32_t during = 0;
  EXPECT_EQ(RunRegistered(platform_, [&] { during = segs_.Slot(BVDBCONF_PROC_KIND); }), 0);
  // The first look found the slot free and asked nothing; this one pop-up comes from the moment of
  // taking.
  EXPECT_EQ(platform_.popups().size(), 1u);
  EXPECT_EQ(during, OWN_PID);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), 0u);
}

// F1 answers for the instance that was shown; a third one that appears
// before the take-over is asked about again.
TEST_F(RegistrationTest, F1ForOneHolderDoesNotCoverANewOne) {
  segs_.CreateServerSegments();
  segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
  platform_.set_before_open_segment([&](std::string_view name) {
    if (name == FEED_SEGMENT) segs_.SetSlot(BVDBCONF_PROC_KIND, THIRD_PID);
  });
  // The first key answers for 31337, the second for 27182. If F1 were remembered as a general
  // consent, the Escape would stay unread and the third instance would lose its slot.
  platform_.set_keys({SCAN_F1, SCAN_ESC});
  EXPECT_EQ(RunRegistered(platform_, [] {}), EXIT_REG_RUNNING);
  EXPECT_EQ(platform_.popups().size(), 2u);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), THIRD_PID);
}

TEST_F(RegistrationTest, AHolderThatEndedMeanwhileIsNoReasonToAskAgain) {
  segs_.CreateServerSegments();
  segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
  platform_.set_before_open_segment([&](std::string_view name) {
    if (name == FEED_SEGMENT) segs_.SetSlot(BVDBCONF_PROC_KIND, 0);
  });
  // The Escape must stay unread. If the change from 31337 to 0 raised a second question, it would
  // be the answer and the run would end with EXIT_REG_RUNNING.
  platform_.set_keys({SCAN_F1, SCAN_ESC});
  uint32_t during = 0;
  EXPECT_EQ(RunRegistered(platform_, [&] { during = segs_.Slot(BVDBCONF_PROC_KIND); }), 0);
  EXPECT_EQ(platform_.popups().size(), 1u);
  EXPECT_EQ(during, OWN_PID);
}

TEST_F(RegistrationTest, TheEndDoesNotClearASlotAnotherInstanceHasTakenOver) {
  segs_.CreateServerSegments();
  // The body of the run plays the other instance and overwrites the slot. The exit routine may
  // clear the slot only while it still holds this process's own id, or 31337 would lose its
  // registration.
  EXPECT_EQ(RunRegistered(platform_, [&] { segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID); }), 0);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), OTHER_PID);
}

TEST_F(RegistrationTest, MissingFeedSegmentEndsWithStatus5AndLeavesTheSlot) {
  segs_.Create(PID_TABLE_SEGMENT);
  segs_.Create(USER_SEGMENT);
  segs_.Create(USER_PID_SEGMENT);
  segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
  // F1 gets the run past the pop-up, so that it reaches the missing segment. The old holder keeps
  // the slot all the same, because the slot is taken only after the segments have been attached.
  platform_.set_keys({SCAN_F1});
  EXPECT_EQ(RunRegistered(platform_, [] {}), EXIT_REG_FEED);
  EXPECT_EQ(platform_.out(),
            "Process Registration Error -- News Feeds Initializaton(2)\n"
            "Please Contact Brisvane's support personnel\n");
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), OTHER_PID);
  // Attaching stops at the first missing segment, so the user segments are not tried although they
  // exist.
  EXPECT_EQ(OpensOf(USER_SEGMENT), 0);
  EXPECT_EQ(platform_.signal_handlers(), ENDING_SIGNALS);
}

// Each failure of the registration tells its cause: what stood in the way
// and what to do.
struct CauseCase {
  const char* label;
  // Gets the segments and the platform as arguments, because the cases are built before the
  // fixture that owns these objects exists.
  std::function<void(TestSegments&, FaultPlatform&)> setup;
  int status;
  const char* cause;
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.label; }

class RegistrationCauseTest : public RegistrationTest,
                              public ::testing::WithParamInterface<CauseCase> {};

// Calls RegisterProcess without RunRegistered to catch the FatalExit itself: its cause is kept
// apart from the printed text, and one of these ends prints no text at all.
TEST_P(RegistrationCauseTest, TellsWhatStoodInTheWay) {
  const CauseCase& c = GetParam();
  c.setup(segs_, platform_);
  try {
    RegisterProcess(platform_, BVDBCONF_PROC_KIND);
    // Any normal return is wrong here, also one with an error code, as a missing table gives.
    ADD_FAILURE() << "registered";
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.cause(), c.cause);
  }
}

// The expected texts are spelled out in full, with 31337 for OTHER_PID and the program's own
// segment names, without the prefix that the test host works under.
INSTANTIATE_TEST_SUITE_P(
    Failures, RegistrationCauseTest,
    ::testing::Values(
        CauseCase{"AnotherInstanceWithoutF1",
                  [](TestSegments& segs, FaultPlatform& platform) {
                    segs.CreateServerSegments();
                    segs.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
                    platform.set_keys({SCAN_ESC});
                  },
                  EXIT_REG_RUNNING,
                  "process 31337 holds this program's slot in the server's process table "
                  "\\SHAREMEM\\BVPID20, and F1 was not pressed: let that run end first, or press "
                  "F1 to run beside it"},
        CauseCase{"NoFeedSegment",
                  [](TestSegments& segs, FaultPlatform&) { segs.Create(PID_TABLE_SEGMENT); },
                  EXIT_REG_FEED,
                  "the server's process table \\SHAREMEM\\BVPID20 exists but its segment "
                  "\\SHAREMEM\\BVBMF20 or one beside it does not (code 2): the table is left "
                  "from a server that has stopped; remove it while no server runs"},
        CauseCase{"HandlerRefused",
                  [](TestSegments&, FaultPlatform& platform) {
                    // No segment is created here. If the table were looked for first, registration
                    // would return quietly and the refusal would not be seen.
                    platform.RefuseSignalHandler(HostSignal::kInterrupt);
                  },
                  EXIT_REG_SIGNAL,
                  "the host refused a handler for Ctrl-C (SIGINT): run the program where it may "
                  "handle signals"}),
    testing::ByLabel());

struct UserCase {
  const char* label;
  bool first_present;
  bool second_present;
  uint16_t kind;
  // The user segments expected to be tried, in order. The second is tried only when the first was
  // there, so only the case with the first present lists two.
  std::vector<std::string> user_opens;
};
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.label; }

class UserSegmentsTest : public RegistrationTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(UserSegmentsTest, MissingUserSegmentEndsWithStatus7WithoutSupportLine) {
  const UserCase& c = GetParam();
  segs_.Create(PID_TABLE_SEGMENT);
  segs_.Create(FEED_SEGMENT);
  if (c.first_present) segs_.Create(USER_SEGMENT);
  if (c.second_present) segs_.Create(USER_PID_SEGMENT);
  EXPECT_EQ(RunRegistered(
                platform_, [] {}, c.kind),
            EXIT_REG_USER);
  EXPECT_EQ(platform_.out(),
            "Process Registration Error -- User Profile and Authorization Initialization(2)\n");
  // 16 slots of 4 bytes, all still zero: the run fails after the table is opened but before its
  // slot is written.
  EXPECT_EQ(segs_.TableBytes(), std::vector<uint8_t>(64, 0));
  std::vector<std::string> user_opens;
  for (const std::string& o : platform_.segments_opened())
    if (o == USER_SEGMENT || o == USER_PID_SEGMENT) user_opens.push_back(o);
  EXPECT_EQ(user_opens, c.user_opens);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, UserSegmentsTest,
    ::testing::Values(UserCase{"NeitherKind4", false, false, 4, {std::string(USER_SEGMENT)}},
                      UserCase{"FirstMissingKind4", false, true, 4, {std::string(USER_SEGMENT)}},
                      UserCase{"SecondMissingKind4",
                               true,
                               false,
                               4,
                               {std::string(USER_SEGMENT), std::string(USER_PID_SEGMENT)}},
                      UserCase{"FirstMissingKind3", false, true, 3, {std::string(USER_SEGMENT)}}),
    testing::ByLabel());

TEST_F(RegistrationTest, KindsOtherThan3And4NeedNoUserSegments) {
  segs_.Create(PID_TABLE_SEGMENT);
  segs_.Create(FEED_SEGMENT);
  // Both ends of the table's other kinds are covered, 1 and 16, and the neighbours of 3 and 4.
  for (uint16_t kind : {1, 2, 5, 16}) {
    ResetProcessState();
    uint32_t during = 0;
    EXPECT_EQ(RunRegistered(
                  platform_, [&] { during = segs_.Slot(kind); }, kind),
              0)
        << kind;
    EXPECT_EQ(during, OWN_PID) << kind;
    EXPECT_EQ(segs_.Slot(kind), 0u) << kind;
  }
  // The list of openings is not emptied between the rounds, so this speaks for all the kinds
  // above.
  EXPECT_EQ(OpensOf(USER_SEGMENT), 0);
  EXPECT_EQ(platform_.out(), "");
}

TEST_F(RegistrationTest, AKindOutsideTheTableEndsWithStatus4) {
  struct Case {
    uint16_t kind;
    // In bytes. Slot 16 takes bytes 60 to 63, so a table of 62 bytes cuts it in half and the kind
    // must be refused just like 17.
    size_t table_size;
  };
  // Kinds 0 and 17 have no slot; neither has kind 16 in a table that the
  // server made too small for it.
  for (Case c : {Case{0, 64}, Case{17, 64}, Case{0xFFFF, 64}, Case{16, 62}}) {
    ResetProcessState();
    // Hides the fixture's own segments: each case needs a table of its own size and a platform
    // whose list of handlers starts empty.
    TestSegments segs;
    std::unique_ptr<Platform> host = MakeTestHostPlatform(segs.prefix());
    FaultPlatform platform(host.get());
    segs.Create(PID_TABLE_SEGMENT, c.table_size);
    // With the feed segment present, the failure can only be laid to the kind.
    segs.Create(FEED_SEGMENT);
    EXPECT_EQ(RunRegistered(
                  platform, [] {}, c.kind),
              EXIT_REG_BAD_KIND)
        << c.kind;
    EXPECT_EQ(platform.out(), "Process Registration Error (87)\n" + SUPPORT) << c.kind;
    EXPECT_EQ(segs.TableBytes(), std::vector<uint8_t>(c.table_size, 0)) << c.kind;
    EXPECT_EQ(platform.signal_handlers(), ENDING_SIGNALS);
  }
}

TEST_F(RegistrationTest, EveryEndOfARegisteredRunClearsTheSlot) {
  struct Case {
    const char* label;
    std::function<void()> end;
    std::string line;
    int status;
  };
  const std::vector<Case> cases = {
      {"usage",
       [] {
         ExitWithText("Usage: bvdbconf <new server directory> <new data directory> <new npacks>!\n",
                      EXIT_FATAL);
       },
       "Usage: bvdbconf <new server directory> <new data directory> <new npacks>!\n", EXIT_FATAL},
      {"fatal",
       [] {
         // FatalError puts the value of db_errno before the message and an exclamation mark and
         // line end after it, which gives the line expected below.
         db_errno = -8;
         Causes none;
         FatalError(none, "Cannot read old configuration file");
       },
       "  ERROR(-8): Cannot read old configuration file!\n", EXIT_FATAL},
      {"normal", [this] { PrintOut(platform_, nullptr, "DB Configuration Program Started\n"); },
       "DB Configuration Program Started\n", 0},
  };
  segs_.CreateServerSegments();
  for (const Case& c : cases) {
    ResetProcessState();
    // The platform is shared by all cases and collects output, so the text of the case before has
    // to go first.
    platform_.ClearOut();
    uint32_t during = 0;
    int status = RunRegistered(platform_, [&] {
      // Sampled before the end is called, since the fatal ends do not return.
      during = segs_.Slot(BVDBCONF_PROC_KIND);
      c.end();
    });
    EXPECT_EQ(status, c.status) << c.label;
    EXPECT_EQ(platform_.out(), c.line) << c.label;
    EXPECT_EQ(during, OWN_PID) << c.label;
    EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), 0u) << c.label;
  }
}

// The handlers come before the table: a refusal ends the run before any
// slot is read or taken.
TEST_F(RegistrationTest, ARefusedSignalHandlerEndsWithStatus8BeforeTheSlotIsTaken) {
  struct Case {
    HostSignal refused;
    std::string line;
    std::vector<HostSignal> installed;
  };
  // Installing stops at the first refusal, so the last list names just the signals that come
  // before the refused one. For kHangUp these are the interrupt and the termination.
  const std::vector<Case> cases = {
      {HostSignal::kInterrupt, "Cannot set SignalHandler2 for CRTL-C!\n", {}},
      {HostSignal::kTerminate,
       "Cannot set SignalHandler2 for Process Termination!\n",
       {HostSignal::kInterrupt}},
      {HostSignal::kHangUp,
       "Cannot set SignalHandler2 for Process Termination!\n",
       {HostSignal::kInterrupt, HostSignal::kTerminate}},
  };
  for (const Case& c : cases) {
    ResetProcessState();
    TestSegments segs;
    std::unique_ptr<Platform> host = MakeTestHostPlatform(segs.prefix());
    FaultPlatform platform(host.get());
    platform.set_pid(OWN_PID);
    platform.RefuseSignalHandler(c.refused);
    segs.CreateServerSegments();
    bool ran = false;
    // RunRegistered still calls the exit routine after this failure, so the empty list of opened
    // segments below speaks for that routine too.
    EXPECT_EQ(RunRegistered(platform, [&] { ran = true; }), EXIT_REG_SIGNAL);
    EXPECT_FALSE(ran);
    EXPECT_EQ(platform.out(), c.line);
    EXPECT_EQ(platform.signal_handlers(), c.installed);
    EXPECT_TRUE(platform.segments_opened().empty());  // not even the table
    EXPECT_EQ(segs.Slot(BVDBCONF_PROC_KIND), 0u);
  }
}

TEST_F(RegistrationTest, TheExitRoutineRunsOnce) {
  segs_.CreateServerSegments();
  ASSERT_EQ(RegisterProcess(platform_, BVDBCONF_PROC_KIND), 0);
  RunExitRoutine(platform_);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), 0u);
  // A later instance takes the slot; a second call must not touch it.
  segs_.SetSlot(BVDBCONF_PROC_KIND, OWN_PID);
  // The slot carries the same id as before on purpose. With a foreign id the check of the holder
  // would be enough to spare it, and a second run of the routine would go unnoticed.
  RunExitRoutine(platform_);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), OWN_PID);
  // One opening by the registration and one by the first call of the exit routine.
  EXPECT_EQ(OpensOf(PID_TABLE_SEGMENT), 2);
}

// Kind k has its slot at byte 4 * (k - 1): kind 1 at 0 and kind 16 at 60.
TEST(ProcSlotTest, SlotsAreLittleEndianU32sOfKinds1To16) {
  alignas(4) uint8_t storage[64] = {};
  std::span<uint8_t> t(storage, sizeof storage);
  ASSERT_EQ(SetProcSlot(1, t, 0x04030201u), 0);
  ASSERT_EQ(SetProcSlot(16, t, 0xA1B2C3D4u), 0);
  EXPECT_EQ(std::vector<uint8_t>(storage, storage + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(storage + 60, storage + 64),
            (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  uint32_t pid = 0;
  ASSERT_EQ(GetProcSlot(16, t, &pid), 0);
  EXPECT_EQ(pid, 0xA1B2C3D4u);
  for (uint16_t kind : {0, 17, 255}) {
    // 77 is a mark: a refused read must leave the caller's variable alone.
    uint32_t untouched = 77;
    EXPECT_EQ(GetProcSlot(kind, t, &untouched), OS_ERROR_INVALID_PARAMETER) << kind;
    EXPECT_EQ(untouched, 77u);
    EXPECT_EQ(SetProcSlot(kind, t, 5), OS_ERROR_INVALID_PARAMETER) << kind;
    EXPECT_EQ(SwapProcSlot(kind, t, 0, 5, &untouched), OS_ERROR_INVALID_PARAMETER) << kind;
  }
  // The refused calls above must not have written to the table either, neither to the slots at its
  // two ends nor to the bytes between them.
  EXPECT_EQ(LoadU32(t, 0), 0x04030201u);
  EXPECT_EQ(LoadU32(t, 60), 0xA1B2C3D4u);
  for (size_t off = 4; off < 60; ++off) EXPECT_EQ(storage[off], 0) << off;

  uint32_t seen = 0;
  // SwapProcSlot stores the new id only if the slot holds the expected one, and reports what it
  // found in both cases. It returns 0 even when nothing was stored, so a caller has to compare
  // seen with the id it expected. Here 0x04030201 is found and 9 goes in; the next call expects 8,
  // finds 9 and leaves it.
  ASSERT_EQ(SwapProcSlot(1, t, 0x04030201u, 9, &seen), 0);
  EXPECT_EQ(seen, 0x04030201u);
  EXPECT_EQ(LoadU32(t, 0), 9u);
  ASSERT_EQ(SwapProcSlot(1, t, 8, 10, &seen), 0);  // not the holder: nothing stored
  EXPECT_EQ(seen, 9u);
  EXPECT_EQ(LoadU32(t, 0), 9u);
}

// --- Signals, in real processes -------------------------------------------

// A child that registers through the real host (with the test's segments),
// says it is running, and waits for the parent's signal.
class InterruptTest : public ::testing::Test {
 protected:
  InterruptTest() { ResetProcessState(); }
  ~InterruptTest() override { ResetProcessState(); }

  // Runs a registered conversion in a child that does in_child, sets
  // db_errno to code and prints its start line; then sends it sig from here.
  ChildEnd RunAndSignal(int sig, int32_t code, const std::function<void()>& in_child = {}) {
    // The first function runs in the child and its result becomes the exit status; the second runs
    // in the parent. The text read there is returned so that end.out holds the child's whole
    // output and not just what follows the start line.
    return RunChild(
        [&]() -> int {
          std::unique_ptr<Platform> host = MakeTestHostPlatform(segs_.prefix());
          return RunRegistered(*host, [&] {
            // Whatever the handler will depend on is done before the start line is printed, as the
            // parent may send the signal as soon as it has read that line.
            if (in_child) in_child();
            db_errno = code;
            PrintOut(*host, nullptr, "DB Configuration Program Started\n");
            // pause returns once a handler has returned, so the loop keeps the run from ending by
            // itself: only the signal handler can end this child.
            for (;;) ::pause();
          });
        },
        [&](pid_t pid, int fd) {
          std::string got = ReadUntil(fd, "Started\n");
          // One test runs without a table, and then there is no slot to read. Reading it before
          // the signal is sent shows the slot as it is during the run.
          if (segs_.HasTable()) during_ = segs_.Slot(BVDBCONF_PROC_KIND);
          // The child uses the real host and sets no made-up id, so its slot must hold this very
          // number.
          child_pid_ = static_cast<uint32_t>(pid);
          ::kill(pid, sig);
          return got;
        });
  }

  TestSegments segs_;
  uint32_t during_ = 0;
  uint32_t child_pid_ = 0;
};

TEST_F(InterruptTest, AnInterruptEndsARegisteredRunAsAFailureAndClearsTheSlot) {
  struct Case {
    int sig;
    int32_t code;
    std::string line;
  };
  segs_.CreateServerSegments();
  // The numbers try the handler's own message with both signs, zero and INT32_MIN, whose magnitude
  // does not fit in an int32_t and would go wrong if it were simply negated.
  for (const Case& c : {Case{SIGINT, -5, "  ERROR(-5): Conversion interrupted!\n"},
                        Case{SIGTERM, 0, "  ERROR(0): Conversion interrupted!\n"},
                        Case{SIGINT, INT32_MIN, "  ERROR(-2147483648): Conversion interrupted!\n"},
                        Case{SIGTERM, 123456, "  ERROR(123456): Conversion interrupted!\n"},
                        Case{SIGHUP, -8, "  ERROR(-8): Conversion interrupted!\n"}}) {
    ChildEnd end = RunAndSignal(c.sig, c.code);
    // The default action of these signals would kill the child. A normal exit with a status shows
    // that the handler ended it.
    EXPECT_TRUE(end.exited) << c.line << " killed by " << end.term_signal;
    EXPECT_EQ(end.status, EXIT_FATAL) << c.line;
    EXPECT_EQ(end.out, "DB Configuration Program Started\n" + c.line);
    EXPECT_EQ(during_, child_pid_) << c.line;
    EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), 0u) << c.line;
  }
}

TEST_F(InterruptTest, TheHandlerLeavesASlotAnotherInstanceHasTakenOver) {
  segs_.CreateServerSegments();
  // The slot is overwritten in the child before its start line, so the foreign id is in place when
  // the signal arrives.
  ChildEnd end = RunAndSignal(SIGINT, -1, [&] { segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID); });
  EXPECT_EQ(end.status, EXIT_FATAL);
  EXPECT_EQ(end.out, "DB Configuration Program Started\n  ERROR(-1): Conversion interrupted!\n");
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), OTHER_PID);
}

TEST_F(InterruptTest, SignalsArrivingTogetherEndTheRunOnce) {
  segs_.CreateServerSegments();
  ChildEnd end = RunChild([&]() -> int {
    std::unique_ptr<Platform> host = MakeTestHostPlatform(segs_.prefix());
    return RunRegistered(*host, [] {
      // While blocked, the signals stay pending, and the second SIGINT merges with the first.
      // Unblocking releases SIGINT and SIGTERM together, and still only one message may be printed
      // and the slot cleared.
      sigset_t both;
      sigemptyset(&both);
      sigaddset(&both, SIGINT);
      sigaddset(&both, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &both, nullptr);
      ::raise(SIGINT);
      ::raise(SIGTERM);
      ::raise(SIGINT);
      ::sigprocmask(SIG_UNBLOCK, &both, nullptr);
    });
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, EXIT_FATAL);
  EXPECT_EQ(end.out, "  ERROR(0): Conversion interrupted!\n");
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), 0u);
}

TEST_F(InterruptTest, WithoutProcessTableASignalStillEndsTheRunAsAFailure) {
  // The handlers are installed before the table is looked for, so they work even though this
  // registration stops there and takes no slot.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ChildEnd end = RunAndSignal(sig, -4);
    EXPECT_TRUE(end.exited) << sig << " killed by " << end.term_signal;
    EXPECT_EQ(end.status, EXIT_FATAL) << sig;
    EXPECT_EQ(end.out, "DB Configuration Program Started\n  ERROR(-4): Conversion interrupted!\n")
        << sig;
  }
}

// Once the run has settled its end (its commit record is on the disk), the
// signals change nothing: the run goes on to its own end.
TEST_F(InterruptTest, ASettledRunGoesOnToItsOwnEnd) {
  segs_.CreateServerSegments();
  ChildEnd end = RunChild([&]() -> int {
    std::unique_ptr<Platform> host = MakeTestHostPlatform(segs_.prefix());
    return RunRegistered(*host, [&] {
      PrintOut(*host, nullptr, "DB Configuration Program Started\n");
      SettleRun();
      // raise returns only after the handler has run, so reaching the next line proves that each
      // of the three signals was let pass.
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::raise(sig);
      PrintOut(*host, nullptr, "finished\n");
    });
  });
  EXPECT_TRUE(end.exited) << "killed by " << end.term_signal;
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "DB Configuration Program Started\nfinished\n");
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), 0u);
}

// The handler is in place before the table is even opened: a signal in the
// middle of the registration ends the run as a failure, and the slot, not
// yet taken, is left as it was.
TEST_F(InterruptTest, ASignalDuringTheRegistrationLeavesTheSlotAsItWas) {
  for (uint32_t holder : {0u, OTHER_PID}) {
    TestSegments segs;
    segs.CreateServerSegments();
    segs.SetSlot(BVDBCONF_PROC_KIND, holder);
    // Three moments: before the table is open, after the slot was looked at and any pop-up
    // answered, and at the last segment before the slot is taken.
    for (std::string_view segment : {PID_TABLE_SEGMENT, FEED_SEGMENT, USER_PID_SEGMENT}) {
      ChildEnd end = RunChild([&]() -> int {
        std::unique_ptr<Platform> host = MakeTestHostPlatform(segs.prefix());
        FaultPlatform platform(host.get());
        platform.set_pid(OWN_PID);
        // Read only when the slot is held by 31337; with a free slot there is no question and the
        // key stays unused.
        platform.set_keys({SCAN_F1});
        // In the other tests it is enough that the platform records the handlers. Here they must
        // really be installed, or raise would kill the child by the default action.
        platform.set_install_handlers(true);
        // The signal comes while the segment is being opened.
        platform.set_before_open_segment([segment](std::string_view name) {
          if (name == segment) ::raise(SIGTERM);
        });
        return RunRegistered(platform, [&] { PrintOut(platform, nullptr, "not reached\n"); });
      });
      EXPECT_TRUE(end.exited) << segment << " killed by " << end.term_signal;
      EXPECT_EQ(end.status, EXIT_FATAL) << segment;
      EXPECT_EQ(end.out, "  ERROR(0): Conversion interrupted!\n") << segment;
      EXPECT_EQ(segs.Slot(BVDBCONF_PROC_KIND), holder) << segment;
    }
  }
}

// A pseudo-terminal that becomes the controlling terminal of a child.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process
    // itself; only the child may take it.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    // Copied into a string at once, because ptsname may return a static buffer that a later call
    // overwrites.
    name_ = ::ptsname(master_);
    // Held open here too, so that its settings can be read after the child
    // has ended.
    slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("cannot open " + name_);
  }
  ~PseudoTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  // The destructor closes both descriptors, so a copy would close them a second time.
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // In the child: a new session whose controlling terminal this is.
  bool TakeAsControllingTerminal() {
    ::close(master_);
    // Only a session leader without a controlling terminal can gain one by opening it, and setsid
    // makes the caller such a leader. It fails for the leader of a process group, so this belongs
    // in a freshly forked child. The open below leaves out O_NOCTTY for the same purpose.
    if (::setsid() < 0) return false;
    return ::open(name_.c_str(), O_RDWR) >= 0;  // the first terminal a session leader opens
  }
  int master() const { return master_; }
  // Read through the parent's own descriptor, so it works while the child runs and after it has
  // ended. Zero also stands for a failed reading.
  tcflag_t LocalModes() const {
    struct termios t;
    return ::tcgetattr(slave_, &t) == 0 ? t.c_lflag : 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

TEST_F(InterruptTest, ATerminationRequestDuringThePopupRestoresTheTerminal) {
  segs_.CreateServerSegments();
  segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
  PseudoTerminal tty;
  const tcflag_t before = tty.LocalModes();
  // Line editing and echo must be on at the start, or finding them off during the pop-up would
  // prove nothing.
  ASSERT_NE(before & ICANON, 0u);
  ASSERT_NE(before & ECHO, 0u);
  tcflag_t during = 0;
  std::string shown;
  ChildEnd end = RunChild(
      [&]() -> int {
        // 100 marks a child that could not be set up, apart from the status the test expects.
        if (!tty.TakeAsControllingTerminal()) return 100;
        std::unique_ptr<Platform> host = MakeTestHostPlatform(segs_.prefix());
        return RunRegistered(*host, [] {});
      },
      [&](pid_t pid, int) {
        // The pop-up goes to the controlling terminal and not to the child's output, so the parent
        // waits for it at the master side. Once the prompt is there, the modes are read before the
        // signal is sent.
        shown = ReadUntil(tty.master(), "HIT Any Key ");
        during = tty.LocalModes();
        ::kill(pid, SIGTERM);
        // Nothing was read from the child's output here, so end.out is just the handler's line.
        return std::string();
      });
  EXPECT_EQ(shown, POPUP);
  EXPECT_EQ(during & (ICANON | ECHO), 0u);  // the pop-up had the terminal raw
  EXPECT_TRUE(end.exited) << "killed by " << end.term_signal;
  EXPECT_EQ(end.status, EXIT_FATAL);
  EXPECT_EQ(end.out, "  ERROR(0): Conversion interrupted!\n");
  // The handler has to put the modes back before it ends the process, as the normal way out of the
  // pop-up is never reached.
  EXPECT_EQ(tty.LocalModes(), before);
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), OTHER_PID);
}

TEST_F(InterruptTest, WithoutControllingTerminalNoKeyIsF1) {
  segs_.CreateServerSegments();
  segs_.SetSlot(BVDBCONF_PROC_KIND, OTHER_PID);
  // The new session opens no terminal, so the pop-up has nowhere to read a key from. That counts
  // as a refusal: the run ends as it does after Escape, and the holder keeps its slot.
  ChildEnd end = RunChild([&]() -> int {
    if (::setsid() < 0) return 100;  // leaves the controlling terminal
    std::unique_ptr<Platform> host = MakeTestHostPlatform(segs_.prefix());
    return RunRegistered(*host, [] {});
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, EXIT_REG_RUNNING);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(segs_.Slot(BVDBCONF_PROC_KIND), OTHER_PID);
}

}  // namespace
}  // namespace bv
