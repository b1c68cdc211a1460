#include "driver/conversion.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "bv/db.h"
#include "config/config_record.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "config/foreign_record.h"
#include "config/in_place_commit.h"
#include "config/stream.h"
#include "dictionary/gdict_convert.h"
#include "dictionary/pack_maps.h"
#include "driver/conversion_summary.h"
#include "driver/program_info.h"
#include "driver/read_order.h"
#include "driver/server_start.h"
#include "format/file_table.h"
#include "packdata/count_bitmaps.h"
#include "packdata/link_headers.h"
#include "packdata/pack_files.h"
#include "packdata/pack_headers.h"
#include "packdata/pack_table.h"
#include "procenv/alloc.h"
#include "procenv/db_layer.h"
#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"
#include "procenv/platform/platform.h"
#include "procenv/progress.h"
#include "procenv/registration.h"
#include "storage/file_owners.h"
#include "storage/file_sets.h"
#include "storage/free_space.h"
#include "storage/new_files.h"
#include "storage/space_check.h"

namespace bv {
namespace {

// The name two new data directories are compared by when either does not
// exist: where it would be on the host, else the DOS path itself.
std::string NameOfNewDirectory(Platform& host, const std::string& dir) {
  if (std::optional<std::string> on_host = host.HostPathOf(dir)) return *on_host;
  std::string name = dir;
  std::replace(name.begin(), name.end(), '/', '\\');
  while (!name.empty() && name.back() == '\\') name.pop_back();
  return name;
}

// The new data directories are about to be emptied. Refuse when one of them
// is, as the host sees it, a data directory of the old database or the
// current directory (the old server directory): erasing it would destroy
// the database being converted. Refuse as well one that is another new
// data directory, by name or as the host sees it (a link, a second mount):
// the files placed in the one would be erased or overwritten as files of
// the other. Every directory is compared as it was held, each looked up
// once.
void RefuseOverlappingDirectories(const RunState& run) {
  Platform& host = run.platform;
  const std::optional<FileIdentity> cwd = host.Identify(".");
  std::vector<std::optional<FileIdentity>> old_ids;
  for (int j = 0; j < run.npdir_cnt[MAIN_DB]; ++j)
    old_ids.push_back(host.Identify(run.npdir[MAIN_DB][j]));
  std::vector<std::optional<FileIdentity>> new_ids;
  for (int i = 0; i < run.npdir_cnt[BACKUP_DB]; ++i) {
    const std::string& dir = run.npdir[BACKUP_DB][i];
    const std::optional<FileIdentity> id = host.Identify(dir);
    new_ids.push_back(id);
    std::string name = dir.substr(0, dir.size() - 1);
    for (int k = 0; k < i; ++k) {
      const std::string& other = run.npdir[BACKUP_DB][k];
      const bool same = id && new_ids[k] ? *id == *new_ids[k]
                                         : EqualsNoCase(NameOfNewDirectory(run.platform, dir),
                                                        NameOfNewDirectory(run.platform, other));
      if (!same) continue;
      const std::string other_name = other.substr(0, other.size() - 1);
      const std::string list = run.npdir[BACKUP_DB][0] + "data.dir";
      NoteCause(
          run,
          k == 0
              ? PathOnHost(run.platform, name) + ", listed in " + PathOnHost(run.platform, list) +
                    ", is the new data directory " + PathOnHost(run.platform, other_name) +
                    " itself: each new data directory must be a directory of its own; "
                    "remove the line or list another directory"
              : PathOnHost(run.platform, name) + " and " + PathOnHost(run.platform, other_name) +
                    ", both listed in " + PathOnHost(run.platform, list) +
                    ", are one directory: each new data directory must be a directory "
                    "of its own; remove one of the lines",
          list);
      FatalErrorF(run, "New Data Directory %s is the same directory as %s", name.c_str(),
                  other_name.c_str());
    }
    if (!id) continue;  // does not exist: nothing to erase
    for (int j = 0; j < run.npdir_cnt[MAIN_DB]; ++j) {
      if (old_ids[static_cast<size_t>(j)] == id) {
        const std::string old_dir =
            run.npdir[MAIN_DB][j].substr(0, run.npdir[MAIN_DB][j].size() - 1);
        NoteCause(run,
                  PathOnHost(run.platform, name) + " is the old database's data directory" +
                      (EqualsNoCase(old_dir, name) ? "" : " " + PathOnHost(run.platform, old_dir)) +
                      ": emptying it would erase the database being converted; give the new "
                      "database directories of its own");
        FatalErrorF(run, "New Data Directory %s is a data directory of the old database",
                    name.c_str());
      }
    }
    if (cwd && *cwd == *id) {
      NoteCause(run,
                PathOnHost(run.platform, name) +
                    " is the current directory, the old server directory: emptying it would erase "
                    "the old server's files; give the new database directories of its own");
      FatalErrorF(run, "New Data Directory %s is the current directory", name.c_str());
    }
  }
}

// Step 8: empty every new data directory. With more than one of them, the
// primary directory's data.dir (the list of the others) is kept in memory
// meanwhile and put back afterwards.
void ClearNewDataDirectories(RunState& run) {
  const bool keep_list = run.npdir_cnt[BACKUP_DB] > 1;
  const std::string list_path = run.npdir[BACKUP_DB][0] + "data.dir";
  std::vector<uint8_t> list;
  if (keep_list) {
    // The list was read a moment ago; if it cannot be read now, erasing
    // the directory would lose it.
    Stream in = OpenStream(run, list_path, OpenMode::kRead);
    const int64_t size = in ? in.file()->Size() : -1;
    if (size < 0) FatalError(run, "Cannot read data.dir in New Data Directory");
    if (static_cast<uint64_t>(size) > DATA_DIR_KEPT_MAX) {
      NoteCause(run,
                PathOnHost(run.platform, list_path) + " is " +
                    GroupedNumber(static_cast<uint64_t>(size)) +
                    " bytes long; a list of data directories is at most " +
                    GroupedNumber(DATA_DIR_KEPT_MAX) +
                    ": write one line for each further directory",
                list_path);
      FatalError(run, "Cannot read data.dir in New Data Directory");
    }
    list.resize(static_cast<size_t>(size));
    if (in.Read(list.data(), list.size()) != size)
      FatalError(run, "Cannot read data.dir in New Data Directory");
  }
  std::vector<std::string> erased;
  for (int i = 0; i < run.npdir_cnt[BACKUP_DB]; ++i) {
    PrintOut(run.platform, run.progress, "Removing files in dir: ");
    run.platform.FlushOut();
    // A directory that held no file gives nothing back: its filesystem is
    // not flushed for it (a flush there would only wait for others' data).
    // One that cannot be listed is taken to have held some.
    const std::optional<std::vector<DirEntry>> held =
        run.platform.ListDirectory(run.npdir[BACKUP_DB][i]);
    const bool removes = !held || std::any_of(held->begin(), held->end(),
                                              [](const DirEntry& e) { return !e.directory; });
    ToldHost(run, run.platform.RemoveFilesIn(run.npdir[BACKUP_DB][i]));
    if (removes) erased.push_back(run.npdir[BACKUP_DB][i]);
  }
  // Some filesystems (XFS, btrfs) count the blocks of removed files as free
  // only once the removal is written out: the space check measures what the
  // erase gave back.
  if (!erased.empty()) run.platform.SyncFilesystemsOf(erased);
  if (keep_list) {
    Stream out = OpenStream(run, list_path, OpenMode::kCreate);
    if (!out || out.Write(list.data(), list.size()) != static_cast<int64_t>(list.size()))
      FatalError(run, "Cannot restore data.dir in New Data Directory");
    // The list belongs to the new database: it reaches the disk with the
    // database's files, before the commit record.
    RememberNewFile(run, list_path);
  }
}

// The conversion proper, steps 2 to 25; step 1 (registration) has run.
// Each step is handed the run's state; the comments name what it makes
// there for the steps after it.
void Convert(RunState& run, const std::vector<std::string>& args) {
  // 2. Command line.
  if (args.size() != 4) {
    ExitWithText(StrPrintf("Usage: %s <new server directory> <new data directory> <new npacks>!\n",
                           args.empty() ? "bvdbconf" : args[0].c_str()),
                 EXIT_FATAL);
  }
  // 3. Start line.
  PrintOut(run.platform, run.progress, "DB Configuration Program Started\n");
  // 4. Old configuration record: db_config. A commit in place that a cut
  // interrupted is finished or undone first, under an exclusive hold of
  // the current directory, so that the record read is the one it keeps.
  const std::unique_ptr<DirectoryHold> recovered =
      RecoverInterruptedCommit(run.platform, CausesOf(run));
  // A commit finished or undone has changed the server directory.
  if (recovered) run.changed_directories = true;
  if (ReadConfig(run) != 0) FatalError(run, "Cannot read old configuration file");
  // 5. Database layer: npacks_old, db_locks. The old pack count sizes every
  // pack table, so a record outside the accepted range is refused before
  // anything is erased.
  if (dbInitVar(run) != 0) FatalError(run, "dbInitVar() failed");
  if (run.npacks_old < MIN_NPACKS || run.npacks_old > MAX_NPACKS) {
    NoteCause(run,
              StrPrintf("%s: bytes 1 and 2 give %u packs; a database has %u to %u: the record is "
                        "damaged or not a database's",
                        PathOnHost(run.platform, CONFIG_NP_NAME).c_str(), unsigned{run.npacks_old},
                        unsigned{MIN_NPACKS}, unsigned{MAX_NPACKS}),
              std::string(CONFIG_NP_NAME));
    FatalErrorF(run, "Number of packs in old configuration file Out of Range (%u)", run.npacks_old);
  }
  // 6. Directories (npdir, npdir_len, npdir_cnt, srvdir, current_section),
  // each held for the run before anything is written: one run at a time
  // writes into a directory, and every later step reaches it through the
  // handle held, whatever becomes of its path.
  DirectoryHolds held = LoadDbDirs(run, args);
  HoldDbDirs(run, held);
  RefuseOverlappingDirectories(run);
  // A record that does not describe the old files (a conversion in place
  // whose NPDIR still names the old data) would have the run read them by
  // the wrong pack count: refused while nothing has changed.
  RefuseForeignRecord(run);
  // No name the run makes holds another user's file that it would write
  // into or could not remove: refused while nothing has changed.
  RefuseOtherUsersFiles(run);
  // From here on the run changes the directories.
  run.changed_directories = true;
  // 7. No config.np in the new server directory until the run completes.
  // One that is there and cannot be removed would make whatever this run
  // leaves behind look like a finished database. Converting in place, it
  // is the old database's own record: it stays until step 24 replaces it.
  if (!ServerDirIsCurrent(run)) {
    const std::string new_config = run.srvdir + CONFIG_NP_NAME;
    ToldHost(run, run.platform.Remove(new_config));
    NoteHostFailure(run);
    if (run.platform.Exists(new_config)) FatalErrorF(run, "Cannot Remove %s", new_config.c_str());
    CausesOf(run).Forget();  // gone, or never there: no failure
  } else {
    // Files of the run's own lie in the old server directory from here on:
    // an interrupt ends the run at its next check point, as a failure does,
    // and that end takes them away.
    DeferSignalEndFromNow();
    // The old server's files give way only all at once, by exchanges.
    RefuseInPlaceWithoutExchange(run.platform, CausesOf(run), run.srvdir);
  }
  // 8. Empty the new data directories.
  ClearNewDataDirectories(run);
  // 9. Every old file present exactly once: fileloc.
  if (LocateDbfiles(run, MAIN_DB) != 0) FatalError(run, "File Missing in Old Database");
  // 10. New pack count: npacks_new.
  long npacks = ParsePackCount(args[3]);
  if (npacks < MIN_NPACKS || npacks > MAX_NPACKS) {
    NoteCause(run,
              StrPrintf("the new pack count \"%s\" is %ld; a database has %u to %u packs: give a "
                        "decimal number in that range",
                        args[3].c_str(), npacks, unsigned{MIN_NPACKS}, unsigned{MAX_NPACKS}));
    FatalError(run, "Number of packs Out of Range");
  }
  run.npacks_new = static_cast<uint16_t>(npacks);
  // 11. Old ring head and dictionary header (ring_head, cuaprckid_old,
  // db_ghdr); pack maps (pid_map, pidnew_map, cuaprckid_new).
  LoadHdr(run);
  BuildPidMaps(run);
  // 12. Reservation files in the new server directory; from here on each
  // file made joins new_files. Converting in place they lie beside the old
  // server's own until the commit, and a run that ends before it takes
  // them away.
  if (ServerDirIsCurrent(run)) CheckInterrupt();  // before the old server directory changes
  ReserveTemps reserve_temps(run);
  ReserveAllFiles(run);
  // 13. New dictionary header: db_ghdr_new.
  InitGhdr(run.db_ghdr_new, run.npacks_new);
  MergeGhdr(run.db_ghdr, run.db_ghdr_new);
  // 14. Disk space: drive_free, which places every new file.
  CheckDiskSpace(run);
  // The bulk steps' reads are known from here: the host may start them
  // while the dictionary and the tables are converted.
  ReadingAhead reading_ahead(run);
  // 15 to 17. Dictionary, count bitmaps, pack table.
  ConvertGdict(run);
  ConvertAllKntbms(run);
  ConvertCurperm(run);
  // 18. The one buffer of every bulk transfer: file_buffer.
  if (AllocFileBuffer(run) != 0) {
    NoteCause(run, NoMemoryCause(FILE_BUFFER_SIZE));
    FatalError(run, "Cannot Allocate File buffer");
  }
  // 19. prfinfo.dat, renewed empty.
  {
    Stream old_file, new_file;
    OpenOldNew(run, FID_PRFINFO, &old_file, &new_file, PRFINFO_SIZE);
    old_file.Close();
    CloseNewFile(run, new_file, PRFINFO_SIZE, run.newest_drive);
  }
  // 20 to 22. Pack headers (keeping the old ones in nphdr_tab for the pack
  // files), pack files, link headers.
  ConvertNphdr(run);
  reading_ahead.Update(run);  // with the headline records in use
  ConvertNp(run);
  ConvertLinkhdr(run);
  // 23. The remaining file sets.
  CopyAllFileSets(run);
  reading_ahead.End();
  // 24. The commit record. config.np says the new database is complete, so
  // every new file must be on the disk before it is written.
  FlushNewFiles(run);
  {
    // Once config.np is on the disk the run is complete: a signal from then
    // on does not turn it into a failure. One that comes while it is being
    // written waits for the outcome.
    CommitSection commit(run.platform);
    CheckInterrupt();  // one that came before the signals were held
    // Converting in place, the old server's own files give way to the new
    // record and the reservation files all at once, or not at all.
    WriteConfig(run);
    reserve_temps.HandOver();
  }
  // 25. Release the reserve.
  ReleaseReserve(run);
}

}  // namespace

long ParsePackCount(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (value < 1000000) value = value * 10 + (text[i] - '0');  // far outside the range anyway
  }
  return negative ? -value : value;
}

namespace {

// A run that ends at a fatal error: its line, on a terminal its cause, and
// the status it ends with.
int EndAtFatal(Platform& platform, ProgressDisplay* progress, const FatalExit& e) {
  SettleRun();  // its own status: a signal now would only hide it
  PrintOut(platform, progress, e.text());
  // The fixed lines name neither the file nor the system's reason: a person
  // at a terminal is told them as well, on standard error.
  if (!e.cause().empty() && platform.ErrorTerminalColumns() > 0) {
    if (progress) progress->Erase();
    platform.WriteErr("bvdbconf: " + e.cause() + "\n");
  }
  return e.status();
}

// The conversion of RunConversion, its signal state started by the caller.
ConversionResult RunStartedConversion(Platform& platform, ProgressDisplay* progress,
                                      const std::vector<std::string>& args) {
  // A run starts as a process does: no code left by another (its causes
  // are its own, in the run state it starts with).
  db_errno = DB_ERR_NONE;
  ConversionResult result{0, {}, {}, {}, RunState(platform, progress)};
  const auto end_at = [&](const FatalExit& e) {
    result.status = EndAtFatal(platform, progress, e);
    result.error = e.text();
    result.cause = e.cause();
    result.stop_file = e.file();
  };
  try {
    Convert(result.state, args);
  } catch (const FatalExit& e) {
    end_at(e);
  } catch (...) {
    // Memory refused to a container, or anything else no step made a fatal
    // end of: the run ends as at any other failure.
    end_at(UnexpectedEnd(std::current_exception()));
  }
  platform.FlushOut();
  return result;
}

}  // namespace

ConversionResult RunConversion(Platform& platform, const std::vector<std::string>& args) {
  StartRunSignals();
  return RunStartedConversion(platform, nullptr, args);
}

namespace {

int RunProgram(Platform& platform, const std::vector<std::string>& args) {
  // A reader of the output that goes away must not end a conversion: a
  // line that cannot be written is lost, the run goes on, and its status
  // still tells how it ended. A write beyond the file size limit fails
  // with its step's line instead of killing the process.
  platform.IgnoreSignal(HostSignal::kBrokenPipe);
  platform.IgnoreSignal(HostSignal::kFileSizeLimit);
  // Help and version are no run: they neither register nor wait for
  // another instance.
  if (std::optional<std::string> info = ProgramInfoFor(args)) {
    PrintOut(platform, nullptr, *info);
    platform.FlushOut();
    return 0;
  }
  // Nothing an earlier run in this process left (a settled end, a signal
  // pending) reaches this one: its signals are its own from here on.
  StartRunSignals();
  // Progress and a summary on standard error, when it is a terminal.
  std::unique_ptr<ProgressDisplay> progress = ProgressDisplay::ForStandardError(platform);
  // 1. Registration comes before anything else, even the argument count.
  int refused = 0;
  std::string refused_line;
  try {
    RegisterProcess(platform, BVDBCONF_PROC_KIND);
  } catch (const FatalExit& e) {
    refused = EndAtFatal(platform, progress.get(), e);
    refused_line = e.text();
  }
  const auto converted = [&] {
    // A person at a terminal is told how an interrupted run ended, as any
    // other failure; the pop-up is over by now.
    DeferSignalEnd(platform.ErrorTerminalColumns() > 0, progress && progress->live());
    return RunStartedConversion(platform, progress.get(), args);
  };
  const ConversionResult run =
      refused == 0
          ? converted()
          : ConversionResult{refused, refused_line, {}, {}, RunState(platform, progress.get())};
  if (refused != 0) platform.FlushOut();
  if (progress && args.size() == 4) {
    // The summary only tells: should the memory for it be refused, the run
    // still ends with the status it has.
    try {
      std::vector<std::string> summary =
          ConversionSummary(run.state, run.status, run.error, progress->OpenItem(),
                            progress->Seconds(), run.stop_file, progress->Done());
      // A complete run changed no setting: say what must change before the
      // server is started on the new database.
      if (run.status == 0) {
        for (const std::string& line : ServerStartLines(ServerStartAfterRun(platform, run.state)))
          summary.push_back("bvdbconf summary: " + line);
      }
      progress->Finish(summary, run.status == 0);
    } catch (const std::bad_alloc&) {
      progress->Erase();
    }
  }
  RunExitRoutine(platform);
  return run.status;
}

}  // namespace

int RunBvdbconf(Platform& platform, const std::vector<std::string>& args) {
  try {
    return RunProgram(platform, args);
  } catch (...) {
    // Before the run or around it (the help text, the progress display, the
    // registration): the same end, told with what memory is left.
    SettleRun();
    try {
      const FatalExit e = UnexpectedEnd(std::current_exception());
      platform.WriteOut(e.text());
      if (platform.ErrorTerminalColumns() > 0) platform.WriteErr("bvdbconf: " + e.cause() + "\n");
    } catch (...) {
      platform.WriteOut("  ERROR(-2): Cannot Allocate Memory!\n");
    }
    RunExitRoutine(platform);
    return EXIT_FATAL;
  }
}

}  // namespace bv
