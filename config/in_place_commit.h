// Converting in place: the old server's files of the names the run makes
// (the reservation files and config.np) give way to the new ones all or
// nothing, through the journal config.jnl beside them (its layout:
// format/commit_journal.h), and a commit that a power cut interrupted is
// finished or undone by the next run.
//
// The commit: every new file lies beside the old one as NAME.tmp, written
// and flushed; the journal names each one, whether the old name held a
// file and the new file's identity, and is flushed with the directory;
// each new file then trades places with the old one in one exchange (a
// plain rename where there was none), config.np last; the flush of the
// directory after that is the commit. The old files, now under the
// temporary names, and the journal go afterwards. Until the commit, a
// failure exchanges back, flushes and removes the new files; after a power
// cut, config.np tells which way the next run goes: when it is the new
// file the commit is finished, otherwise undone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "procenv/causes.h"
#include "procenv/platform/platform.h"

namespace bv {

// The name a new file lies under beside the old one until the commit.
inline constexpr const char* IN_PLACE_TEMP_SUFFIX = ".tmp";

// One name the commit replaces: the new file lies at name +
// IN_PLACE_TEMP_SUFFIX. A reserve is removed, under both names, once the
// commit holds.
struct Replacement {
  std::string name;
  bool reserve = false;
};

// The names a conversion in place replaces, in the order of the commit:
// the reservation files, then config.np.
std::vector<Replacement> InPlaceReplacements();

// The new file temp, made to replace the old server's file old, gets the
// owner, group and mode old has, so that the server reads it as it read
// the old one (a root run with umask 077 would otherwise leave it root's,
// mode 0600). True when it has them or old does not exist; false with the
// cause noted when the host refuses (another user's file, not root).
bool TakeOwnerOfReplaced(Platform& host, Causes& causes, const std::string& temp,
                         const std::string& old);

// Where a commit stopped when it did not complete.
struct CommitStop {
  enum Stage {
    kNone,     // committed
    kJournal,  // the journal could not be written or flushed
    kSwap,     // name could not take its place
    kFlush,    // the directory could not be flushed after the exchanges
  };
  Stage stage = kNone;
  std::string name;
  // The old files are back in place and every new file is gone; when
  // false, the journal stays for the next run to undo the rest.
  bool restored = true;
};

// Replaces the file of each name in dir (a prefix ending in a backslash)
// by the new one beside it, all or nothing, as the header tells. Returns
// kNone once the directory flush after the exchanges has succeeded; the
// clean-up after it is not checked (a journal left behind makes the next
// run finish it). Any other stop has noted the host's failure as the
// cause and, where restored, left dir as it was.
CommitStop CommitReplacements(Platform& host, Causes& causes, const std::string& dir,
                              const std::vector<Replacement>& names);

// Converting in place, before anything is written: ends the run with
// "Directory NAME cannot replace its files in one step" when the
// filesystem of dir cannot exchange two files (a probe on two empty files
// of the run's own, removed again), since the commit needs it. Where the
// probe's files cannot be made, the steps after it fail as they would.
void RefuseInPlaceWithoutExchange(Platform& host, Causes& causes, const std::string& dir);

// Marks dir as holding new files of a commit to come, before the first of
// them is made: an empty journal, flushed with the directory, so that a
// cut from then on leaves what tells the next run to remove them. Not
// checked: where it cannot be made, the file after it cannot either.
void OpenInPlaceCommit(Platform& host, Causes& causes, const std::string& dir);

// Removes the new files beside the old ones and the journal (a run that
// ends before its commit): the old server directory keeps none of the
// run's files.
void DiscardReplacements(Platform& host, Causes& causes, const std::string& dir,
                         const std::vector<Replacement>& names);

// True when the current directory holds a journal: a commit in place
// began there and was never finished or undone.
bool CommitJournalPresent(Platform& host);

// What the journal of the current directory tells: the commit holds
// (config.np is the new file) or does not, the entries, or that the
// journal is not whole (cut before it was flushed, so nothing was
// exchanged yet).
struct JournalState {
  bool readable = false;
  bool committed = false;
  std::vector<Replacement> names;
};
JournalState ReadCommitJournal(Platform& host, Causes& causes);

// Finishes or undoes the commit the current directory's journal tells of
// and removes the journal; prints nothing. Returns 0, or an errno value
// with the host's failure noted as the cause (the journal then stays).
// The caller holds the current directory exclusively.
int RecoverInPlaceCommit(Platform& host, Causes& causes);

// Holds the current directory exclusively and recovers the commit its
// journal tells of, when there is one (null hold otherwise): before the
// old record is read, so that it is the one the directory will keep. Ends
// the run with "Current Directory is in use by another run", or with
// "Cannot read old configuration file" (db_errno -8) when the commit can
// be neither finished nor undone.
std::unique_ptr<DirectoryHold> RecoverInterruptedCommit(Platform& host, Causes& causes);

}  // namespace bv
