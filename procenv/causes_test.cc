/*
 * Plays short sequences of calls into a Causes object and checks which cause Take hands back. The
 * first test is a table: each row holds a script of calls and the text and file expected, and one
 * loop runs every script on an object of its own. The second test interleaves two objects to show
 * that they share no state. The failures are built by hand, so no file operation has to fail.
 */
#include "procenv/causes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace bv {
namespace {

// Must match the fallback text in Causes::Take word for word.
const char* const kUnexplained =
    "the conversion stopped at this step; bvdb check tells what is wrong with the old database";

// With a host path and no reason of its own, the text ends in the system's message for ENOSPC.
const HostFailure kRefused{"E:\\NEWDB\\np0", "/srv/e/NEWDB/np0", ENOSPC, {}};

// What a run is told, in order, decides the cause its fatal end tells: a
// cause noted beats the failure of the latest operation told, which beats
// the latest short read; an operation told as done takes its failure away.
TEST(CausesTest, TheFatalEndTakesWhatTheLatestStepsTold) {
  struct Case {
    const char* label;
    std::function<void(Causes&)> told;
    Cause want;
  };
  const std::vector<Case> cases = {
      {"nothing told", [](Causes&) {}, {kUnexplained, ""}},
      {"a refusal",
       [](Causes& c) { c.Told(kRefused); },
       {"E:\\NEWDB\\np0 (/srv/e/NEWDB/np0): No space left on device", "E:\\NEWDB\\np0"}},
      {"a refusal, then an operation done",
       [](Causes& c) {
         c.Told(kRefused);
         c.Told(HostStatus());
       },
       {kUnexplained, ""}},
      {"a refusal of a test's fault, which tells nothing",
       [](Causes& c) {
         c.Told(kRefused);
         // This status carries an error number but no failure, so telling it still overwrites the
         // refusal held before.
         c.Told(HostStatus::Untold(EIO));
       },
       {kUnexplained, ""}},
      {"a refusal noted before an operation done",
       [](Causes& c) {
         c.Told(kRefused);
         // Has to come before the next Told, which clears the held failure; the noted copy
         // survives it.
         c.NoteHostFailure();
         c.Told(HostStatus());
       },
       {"E:\\NEWDB\\np0 (/srv/e/NEWDB/np0): No space left on device", "E:\\NEWDB\\np0"}},
      {"a noted cause beats a refusal",
       [](Causes& c) {
         c.Told(kRefused);
         c.Note("what went wrong", "config.np");
       },
       {"what went wrong", "config.np"}},
      {"a short read",
       [](Causes& c) { c.NoteShortRead("D:\\DB\\np2", 8192, 16386); },
       {"D:\\DB\\np2 (on no mapped drive): ends at byte 8,192; the conversion needs 16,386: the "
        "file is cut short",
        "D:\\DB\\np2"}},
      {"a refusal beats a short read",
       [](Causes& c) {
         c.NoteShortRead("D:\\DB\\np2", 8192, 16386);
         // Told leaves the short read in place, so both are held and the order of checks in Take
         // decides, not which came last.
         c.Told(kRefused);
       },
       {"E:\\NEWDB\\np0 (/srv/e/NEWDB/np0): No space left on device", "E:\\NEWDB\\np0"}},
      {"a short read forgotten",
       [](Causes& c) {
         c.NoteShortRead("D:\\DB\\np2", 8192, 16386);
         c.ForgetShortRead();
       },
       {kUnexplained, ""}},
      {"a refusal on a drive that maps to no host directory",
       [](Causes& c) {
         // The empty host path selects the drive-letter wording, so ENOENT does not show in the
         // text.
         c.Told(HostFailure{"Q:\\NEWDB\\np0", "", ENOENT, {}});
       },
       {"Q:\\NEWDB\\np0 (on no mapped drive): Q: maps to no host directory: set BRISVANE_DRIVE_Q",
        "Q:\\NEWDB\\np0"}},
      {"a refusal with a reason of its own",
       [](Causes& c) {
         c.Told(HostFailure{"D:\\fifo", "/srv/d/fifo", EINVAL, NOT_REGULAR_REASON});
       },
       {"D:\\fifo (/srv/d/fifo): is not a regular file", "D:\\fifo"}},
      {"everything forgotten",
       [](Causes& c) {
         // Fills all three sources, so one that Forget left behind would replace the fallback
         // text.
         c.Note("what went wrong");
         c.Told(kRefused);
         c.NoteShortRead("D:\\DB\\np2", 8192, 16386);
         c.Forget();
       },
       {kUnexplained, ""}},
  };
  for (const Case& c : cases) {
    // Without a platform no host path is looked up, which is why short reads on D: expect "(on no
    // mapped drive)".
    Causes causes;
    c.told(causes);
    // Taken once and kept, since Take empties the object and both fields are compared.
    const Cause got = causes.Take();
    EXPECT_EQ(got.text, c.want.text) << c.label;
    EXPECT_EQ(got.file, c.want.file) << c.label;
    // What was taken is gone: the next end tells nothing of it.
    EXPECT_EQ(causes.Take().text, kUnexplained) << c.label;
  }
}

// Two runs side by side (the threads of bvdb verify) keep their own.
TEST(CausesTest, EachRunKeepsItsOwn) {
  Causes one, other;
  one.Told(kRefused);
  // Were state shared, this note would win in one.Take() and its file would be empty.
  other.Note("another's cause");
  EXPECT_EQ(one.Take().file, "E:\\NEWDB\\np0");
  EXPECT_EQ(other.Take().text, "another's cause");
}

}  // namespace
}  // namespace bv
