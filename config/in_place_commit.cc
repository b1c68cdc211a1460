// The commit in place and its recovery (how: in_place_commit.h).
#include "config/in_place_commit.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "config/config_record.h"
#include "config/stream.h"
#include "format/commit_journal.h"
#include "format/file_table.h"
#include "procenv/fatal.h"

namespace bv {
namespace {

std::string TempOf(const std::string& dir, const std::string& name) {
  return dir + name + IN_PLACE_TEMP_SUFFIX;
}

// The directory itself, as the flush by path names it.
std::string DirPath(const std::string& dir) { return dir.empty() ? "." : dir; }

FileIdentity NewIdentity(const JournalEntry& e) { return {e.device, e.inode}; }

// The new file takes its name: exchanged with the old file, or renamed
// where the name held none. The same call puts them back.
int Swap(Platform& host, Causes& causes, const std::string& dir, const JournalEntry& e,
         bool forward) {
  if (e.old_existed) return causes.ToldError(host.Exchange(TempOf(dir, e.name), dir + e.name));
  return forward ? causes.ToldError(host.Rename(TempOf(dir, e.name), dir + e.name))
                 : causes.ToldError(host.Rename(dir + e.name, TempOf(dir, e.name)));
}

// Brings every entry to one side of the commit, whatever part of it a cut
// left done, by the new files' identities: forward, each new file under its
// name and the old ones (and the reserve) removed; backward, each old file
// back under its name and the new ones removed. Then the journal goes.
// Returns 0 or the errno value of the first call that failed (the journal
// then stays, to try again).
int Settle(Platform& host, Causes& causes, const std::string& dir,
           const std::vector<JournalEntry>& entries, bool forward) {
  auto id = [&host](const std::string& path) { return host.Identify(path); };
  for (size_t k = 0; k < entries.size(); ++k) {
    const JournalEntry& e = entries[forward ? k : entries.size() - 1 - k];
    const std::string name = dir + e.name, temp = TempOf(dir, e.name);
    const FileIdentity fresh = NewIdentity(e);
    if (forward) {
      if (id(name) != fresh && id(temp) == fresh) {
        if (int rc = Swap(host, causes, dir, e, true); rc != 0) return rc;
      }
      if (e.old_existed && id(temp) && id(temp) != fresh) {
        if (int rc = causes.ToldError(host.Remove(temp)); rc != 0) return rc;
      }
      if (e.reserve && id(name) == fresh) {
        if (int rc = causes.ToldError(host.Remove(name)); rc != 0) return rc;
      }
    } else {
      if (id(name) == fresh) {
        if (int rc = Swap(host, causes, dir, e, false); rc != 0) return rc;
      }
      if (id(temp) == fresh) {
        if (int rc = causes.ToldError(host.Remove(temp)); rc != 0) return rc;
      }
    }
  }
  // The files are settled on the disk before the journal that tells how
  // to settle them goes.
  if (int rc = causes.ToldError(host.SyncPath(DirPath(dir))); rc != 0) return rc;
  if (int rc = causes.ToldError(host.Remove(dir + JOURNAL_NAME)); rc != 0) return rc;
  return causes.ToldError(host.SyncPath(DirPath(dir)));
}

// Writes the journal and flushes it; false when it is not whole on the disk.
bool WriteJournal(Platform& host, Causes& causes, const std::string& dir,
                  const std::vector<JournalEntry>& entries) {
  const std::vector<uint8_t> bytes = EncodeJournal(entries);
  Stream out = OpenStream(host, causes, dir + JOURNAL_NAME, OpenMode::kCreate);
  return out && out.Write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size()) &&
         causes.Told(out.file()->Sync()).ok();
}

}  // namespace

std::vector<Replacement> InPlaceReplacements() {
  std::vector<Replacement> names;
  for (const ReservationFile& file : ReservationFiles(MIN_NPACKS))
    names.push_back({file.name, std::string_view(file.name) == DUMMY_DB_NAME});
  names.push_back({CONFIG_NP_NAME, false});
  return names;
}

bool TakeOwnerOfReplaced(Platform& host, Causes& causes, const std::string& temp,
                         const std::string& old) {
  if (!host.Exists(old) || causes.ToldError(host.GiveOwnerAndMode(temp, old)) == 0) return true;
  causes.Note(PathOnHost(host, temp) + " cannot be given the owner, group and mode of " +
                  PathOnHost(host, old) +
                  ", which it replaces: convert as that file's owner or as root",
              temp);
  return false;
}

CommitStop CommitReplacements(Platform& host, Causes& causes, const std::string& dir,
                              const std::vector<Replacement>& names) {
  std::vector<JournalEntry> entries;
  for (const Replacement& r : names) {
    std::optional<FileIdentity> fresh = host.Identify(TempOf(dir, r.name));
    if (!fresh) {
      causes.Note(PathOnHost(host, TempOf(dir, r.name)) + ": the new file is gone");
      DiscardReplacements(host, causes, dir, names);
      return {CommitStop::kJournal, r.name};
    }
    entries.push_back(
        {r.name, host.Identify(dir + r.name).has_value(), r.reserve, fresh->device, fresh->inode});
  }
  // The journal, and the directory entries of the new files, reach the disk
  // before the first exchange: from then on a cut leaves what tells the
  // next run how to finish or undo.
  if (!WriteJournal(host, causes, dir, entries) ||
      causes.ToldError(host.SyncPath(DirPath(dir))) != 0) {
    causes.NoteHostFailure();
    DiscardReplacements(host, causes, dir, names);
    return {CommitStop::kJournal, ""};
  }
  const auto undo = [&](CommitStop::Stage stage, const std::string& name) {
    causes.NoteHostFailure();  // before the undoing takes it away
    const bool restored = Settle(host, causes, dir, entries, false) == 0;
    if (!restored) {
      causes.Note(
          PathOnHost(host, dir + JOURNAL_NAME) +
          ": the old server's files could not all be put back; the next bvdbconf run in this "
          "directory puts them back before anything else");
    }
    return CommitStop{stage, name, restored};
  };
  // config.np goes last: while it is the old record, the commit has not
  // happened, whichever files were exchanged before a cut.
  for (const JournalEntry& e : entries) {
    if (Swap(host, causes, dir, e, true) != 0) return undo(CommitStop::kSwap, e.name);
  }
  // The commit: the directory with the exchanged names on the disk.
  if (causes.ToldError(host.SyncPath(DirPath(dir))) != 0) return undo(CommitStop::kFlush, "");
  // The run is complete now; what is left of the old files goes, and
  // whatever cannot go yet is the next run's to finish by the journal.
  Settle(host, causes, dir, entries, true);
  return {};
}

void RefuseInPlaceWithoutExchange(Platform& host, Causes& causes, const std::string& dir) {
  const std::string a = dir + JOURNAL_NAME, b = TempOf(dir, JOURNAL_NAME);
  if (!OpenStream(host, causes, a, OpenMode::kCreate) ||
      !OpenStream(host, causes, b, OpenMode::kCreate)) {
    causes.Told(host.Remove(a));
    return;
  }
  const HostStatus exchanged = causes.Told(host.Exchange(a, b));
  const int rc = exchanged.error();
  const std::optional<HostFailure> failure = exchanged.failure();
  causes.Told(host.Remove(b));
  causes.Told(host.Remove(a));
  if (rc != EINVAL && rc != ENOSYS && rc != EOPNOTSUPP) return;
  const std::string name = dir.substr(0, dir.size() - 1);
  causes.Note(PathOnHost(host, name) + ": its filesystem cannot exchange two files in one step (" +
              (failure ? FailureReason(*failure) : SystemErrorText(rc)) +
              "), which replacing the old server's files all or nothing needs: convert into a new "
              "server directory of its own, or into one on a filesystem that can (ext4, XFS, "
              "btrfs, tmpfs)");
  FatalErrorF(causes, "Directory %s cannot replace its files in one step", name.c_str());
}

void OpenInPlaceCommit(Platform& host, Causes& causes, const std::string& dir) {
  if (OpenStream(host, causes, dir + JOURNAL_NAME, OpenMode::kCreate))
    causes.Told(host.SyncPath(DirPath(dir)));
}

void DiscardReplacements(Platform& host, Causes& causes, const std::string& dir,
                         const std::vector<Replacement>& names) {
  for (const Replacement& r : names) causes.Told(host.Remove(TempOf(dir, r.name)));
  causes.Told(host.Remove(dir + JOURNAL_NAME));
}

bool CommitJournalPresent(Platform& host) { return host.Exists(JOURNAL_NAME); }

namespace {

std::optional<std::vector<JournalEntry>> ReadJournalEntries(Platform& host, Causes& causes) {
  Stream in = OpenStream(host, causes, JOURNAL_NAME, OpenMode::kRead);
  const int64_t size = in ? in.file()->Size() : -1;
  // Longer than any journal: not one (and never read whole into memory).
  if (size < 0 || static_cast<uint64_t>(size) > JournalSize(JOURNAL_MAX_ENTRIES))
    return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (in.Read(bytes.data(), bytes.size()) != size) return std::nullopt;
  return DecodeJournal(bytes);
}

}  // namespace

JournalState ReadCommitJournal(Platform& host, Causes& causes) {
  JournalState state;
  std::optional<std::vector<JournalEntry>> entries = ReadJournalEntries(host, causes);
  if (!entries) return state;
  state.readable = true;
  state.committed = host.Identify(entries->back().name) == NewIdentity(entries->back());
  for (const JournalEntry& e : *entries) state.names.push_back({e.name, e.reserve});
  return state;
}

int RecoverInPlaceCommit(Platform& host, Causes& causes) {
  std::optional<std::vector<JournalEntry>> entries = ReadJournalEntries(host, causes);
  int rc = 0;
  if (entries) {
    // config.np, exchanged last, tells whether the commit happened.
    const bool committed = host.Identify(entries->back().name) == NewIdentity(entries->back());
    rc = Settle(host, causes, "", *entries, committed);
  } else {
    // A journal that is not whole was cut before it reached the disk, so
    // before the first exchange: every file of a temporary name is new.
    for (const Replacement& r : InPlaceReplacements()) {
      const std::string temp = TempOf("", r.name);
      if (host.Exists(temp) && (rc = causes.ToldError(host.Remove(temp))) != 0) break;
    }
    // The exchange probe's second file, when the cut came during it.
    const std::string probe = TempOf("", JOURNAL_NAME);
    if (rc == 0 && host.Exists(probe)) rc = causes.ToldError(host.Remove(probe));
    if (rc == 0) rc = causes.ToldError(host.Remove(JOURNAL_NAME));
    if (rc == 0) rc = causes.ToldError(host.SyncPath("."));
  }
  if (rc != 0) causes.NoteHostFailure();
  return rc;
}

std::unique_ptr<DirectoryHold> RecoverInterruptedCommit(Platform& host, Causes& causes) {
  if (!CommitJournalPresent(host)) return nullptr;
  bool in_use = false;
  std::unique_ptr<DirectoryHold> hold =
      causes.Told(host.HoldDirectory(".", DirectoryLock::kExclusive, &in_use)).value;
  if (!hold && in_use) FatalError(causes, "Current Directory is in use by another run");
  if (RecoverInPlaceCommit(host, causes) != 0) {
    causes.Note(
        PathOnHost(host, JOURNAL_NAME) +
            ": a conversion in place was cut short during its commit, and its files could be "
            "neither put in place nor put back: " +
            (causes.host_failure() ? FailureReason(*causes.host_failure()) : std::string("")) +
            "; mend that and run again",
        JOURNAL_NAME);
    db_errno = DB_ERR_NOT_OPENED;
    FatalError(causes, "Cannot read old configuration file");
  }
  return hold;
}

}  // namespace bv
