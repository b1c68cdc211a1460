// bvdb revert: the way back after a conversion in place. The server
// directory becomes the old database's again: config.np for the pack count
// the old data's files hold, and the reservation files made fresh at the
// sizes the converter makes them for that count, committed all or nothing
// with the journal and exchanges of the conversion's own commit in place.
#include <memory>
#include <string>
#include <vector>

#include "bv/db.h"
#include "bv/fatal.h"
#include "bv/run_state.h"
#include "config/config_record.h"
#include "config/in_place_commit.h"
#include "config/settings.h"
#include "format/file_table.h"
#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"
#include "procenv/platform/overlay_platform.h"
#include "procenv/platform/platform.h"
#include "procenv/progress.h"
#include "storage/free_space.h"
#include "storage/new_files.h"
#include "tools/bvdb/commands.h"
#include "tools/bvdb/database_args.h"
#include "tools/inspect/check.h"

namespace bv::bvdb {
namespace {

struct RevertArgs {
  DatabaseArgs old_db;
  bool dry_run = false;
};

constexpr const char* kPrefix = "bvdb revert: ";

// The current directory as the server directory prefix of the steps that
// make the reservation files and the record.
constexpr const char* kHere = ".\\";

int Refuse(Platform& platform, const std::string& why) {
  PrintOut(platform, nullptr, std::string(kPrefix) + why + "\n");
  return EXIT_PROBLEMS;
}

std::string Names(bool with_dummy, uint32_t npacks) {
  std::string names;
  for (const ReservationFile& f : ReservationFiles(npacks)) {
    if (!with_dummy && std::string_view(f.name) == DUMMY_DB_NAME) continue;
    names += (names.empty() ? "" : ", ") + std::string(f.name);
  }
  return names;
}

// The revert itself, on platform (the host's, or for a dry run an overlay
// that keeps every change in memory). would: the dry run's verbs.
int Revert(Platform& platform, const RevertArgs& args, bool would) {
  const std::string verb = would ? "would " : "";
  // The directory is written: no other run may be in it meanwhile, and a
  // commit a cut left there is settled first.
  bool in_use = false;
  const std::unique_ptr<DirectoryHold> hold =
      std::move(platform.HoldDirectory(".", DirectoryLock::kExclusive, &in_use).value);
  if (!hold && in_use)
    return Refuse(platform, "the current directory is in use by another run; nothing reverted");
  if (CommitJournalPresent(platform)) {
    Causes settling(&platform);
    const JournalState journal = ReadCommitJournal(platform, settling);
    if (RecoverInPlaceCommit(platform, settling) != 0) {
      const std::optional<HostFailure>& f = settling.host_failure();
      return Refuse(platform,
                    std::string("config.jnl: the commit in place a cut left here cannot be "
                                "settled") +
                        (f ? ": " + FailureReason(*f) : std::string()) + "; nothing reverted");
    }
    const bool finish = journal.readable && journal.committed;
    PrintOut(platform, nullptr,
             std::string(kPrefix) +
                 (would ? (finish ? "would first finish" : "would first undo")
                        : (finish ? "first finished" : "first undid")) +
                 " the commit in place that a cut left here\n");
  }

  const inspect::Described old_db = DescribeGiven(platform, args.old_db, inspect::DbKind::kOld);
  if (!old_db.db) return Refuse(platform, old_db.error);
  const inspect::CheckResult check = inspect::CheckDatabase(platform, *old_db.db);
  for (const inspect::Problem& p : check.problems) {
    if (p.kind == inspect::ProblemKind::kProcessRegistered)
      return Refuse(platform, p.text + ": stop it first; nothing reverted");
  }
  const inspect::DbFacts facts = inspect::GatherFacts(platform, *old_db.db);
  if (facts.files_npacks == 0) {
    return Refuse(platform,
                  "the files of the old database do not agree on a pack count by their "
                  "lengths: bvdb check tells which; nothing reverted");
  }
  if (!facts.config_mismatch && facts.config.present && facts.config.readable &&
      facts.config.config.npacks == facts.files_npacks) {
    std::string dir = old_db.db->data_dirs.front();
    dir.pop_back();
    PrintOut(platform, nullptr,
             std::string(kPrefix) + "nothing to revert: config.np already gives the " +
                 std::to_string(facts.files_npacks) + " packs of the old database" +
                 (args.old_db.data_dirs.empty()
                      ? " in " + dir + " (NPDIR's; --old-data-dir names another)"
                      : std::string()) +
                 "\n");
    return EXIT_OK;
  }
  // Only a database whose every file has the length of its pack count can
  // be the old server's again.
  for (const inspect::Problem& p : check.problems) {
    switch (p.kind) {
      case inspect::ProblemKind::kMissingFile:
      case inspect::ProblemKind::kDuplicateFile:
      case inspect::ProblemKind::kUnreadable:
      case inspect::ProblemKind::kWrongLength:
        return Refuse(platform,
                      p.file + ": " + p.text +
                          ": the old database does not pass bvdb check's length checks; nothing "
                          "reverted");
      default:
        break;
    }
  }

  RunState run(platform);
  run.srvdir = kHere;
  db_errno = DB_ERR_NONE;
  try {
    if (ReadConfig(run) != 0) FatalError(run, "Cannot read old configuration file");
    const unsigned gave = run.db_config.npacks;
    run.npacks_new = static_cast<uint16_t>(facts.files_npacks);
    {
      // The same files, sizes and commit as a conversion in place.
      ReserveTemps reserve_temps(run);
      ReserveAllFiles(run);
      FlushNewFiles(run);
      reserve_temps.HandOver();
      WriteConfig(run);
    }
    ReleaseReserve(run);
    PrintOut(platform, nullptr,
             StrPrintf("%sconfig.np %s %u packs again, those of the old database's files (it "
                       "gave %u)\n",
                       kPrefix, would ? "would give" : "gives", unsigned{run.npacks_new}, gave));
  } catch (const FatalExit& e) {
    std::string line = e.text();
    while (!line.empty() && (line.back() == '\n' || line.back() == '!')) line.pop_back();
    line.erase(0, line.find_first_not_of(' '));
    return Refuse(platform,
                  (e.cause().empty() ? line : e.cause()) + "; the server directory is as it was");
  }
  PrintOut(platform, nullptr,
           std::string(kPrefix) + Names(false, facts.files_npacks) + " " + verb +
               "start fresh at their sizes for " + std::to_string(facts.files_npacks) +
               " packs: their content was the server's working data and is not kept, as after any "
               "conversion\n");
  std::optional<std::string> section;
  setIniSection(platform, section, "DB");
  IniLookup lookup;
  const std::optional<std::string> npdir = getIni(platform, section, "NPDIR", &lookup);
  std::string data_dir = old_db.db->data_dirs.front();
  data_dir.pop_back();
  if (npdir && EqualsNoCase(*npdir, data_dir)) {
    PrintOut(platform, nullptr,
             std::string(kPrefix) + "NPDIR (" + IniValueSource(platform, "NPDIR", lookup) +
                 ") names " + data_dir + ", the old data directory, as the old server needs\n");
  } else {
    PrintOut(platform, nullptr,
             std::string(kPrefix) + "before the old server starts here, NPDIR (" +
                 IniValueSource(platform, "NPDIR", lookup) + ") must name " + data_dir + " again" +
                 (npdir ? " (it names " + *npdir + ")" : std::string(" (it is not set)")) + "\n");
  }
  PrintOut(platform, nullptr,
           "warning: a server that has run on the new database has changed only the new data: "
           "what it took in since the conversion is not in the old database\n");
  return EXIT_OK;
}

int RunRevert(Platform& platform, const RevertArgs& args) {
  if (!args.dry_run) return Revert(platform, args, false);
  // The dry run: the same steps over a layer that keeps every change in
  // memory.
  OverlayPlatform overlay(&platform);
  const int status = Revert(overlay, args, true);
  platform.WriteOut(overlay.out());
  return status;
}

}  // namespace

Command AddRevertCommand(CLI::App& app, Platform& platform) {
  auto args = std::make_shared<RevertArgs>();
  CLI::App* revert = app.add_subcommand(
      "revert",
      "Make the current directory the old database's server directory again after a "
      "conversion in place");
  revert
      ->add_option("--old-data-dir", args->old_db.data_dirs,
                   "Data directory of the old database (repeatable: the primary one, whose "
                   "data.dir lists the others, or all of them); default NPDIR's")
      ->allow_extra_args(false)
      ->type_name("DIR");
  revert->add_flag("--dry-run", args->dry_run, "Tell what would be done, change nothing");
  revert->footer(
      "Run in the server directory after a conversion in place: config.np is written for the "
      "pack count the old data's files hold, and the reservation files are made fresh at "
      "their sizes for it, all or nothing, as the conversion commits. A commit a cut left "
      "there is settled first.\n"
      "Exit status: 0 reverted (or nothing to revert), 1 refused, 2 a wrong command line or a "
      "database that cannot be read.");
  return {revert, [args, &platform]() { return RunRevert(platform, *args); }};
}

}  // namespace bv::bvdb
