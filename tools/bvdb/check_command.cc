// bvdb check: every problem of one database, old or new, one line each
// (file, pack, record, offset), then the summary line; or one JSON object.
#include <memory>
#include <string>
#include <vector>

#include "bv/db.h"
#include "procenv/fatal.h"
#include "procenv/platform/platform.h"
#include "procenv/progress.h"
#include "tools/bvdb/commands.h"
#include "tools/bvdb/database_args.h"
#include "tools/inspect/check.h"
#include "tools/inspect/render.h"

namespace bv::bvdb {
namespace {

// The parser writes the options straight into these fields; RunCheck reads them once parsing is
// over.
struct CheckArgs {
  DatabaseArgs db;
  bool old_kind = false;
  bool new_kind = false;
  bool json = false;
  // Taken from the checker's own default, so the value shown in the help is the one CheckDatabase
  // uses when left alone.
  size_t max_per_kind = inspect::CheckOptions{}.max_per_kind;
};

// What a person at the terminal is told at the end (the report itself is
// on standard output).
std::vector<std::string> CheckSummary(const inspect::CheckResult& result, int status,
                                      uint64_t bytes, double seconds) {
  std::vector<std::string> lines;
  lines.push_back(StrPrintf("bvdb check: %d of %d files found, %s read in %.1f s",
                            result.files_found, NUM_DB_FILES, HumanBytes(bytes).c_str(), seconds));
  // A fixed type for the %llu below, whatever the type of total_problems.
  const unsigned long long n = result.total_problems;
  if (status == 0) {
    lines.push_back("bvdb check: no problems found");
  } else {
    // One problem in a readable database gives "1 problem found"; three in an unreadable one give
    // "3 problems found; some of the database cannot be read".
    lines.push_back(StrPrintf("bvdb check: %llu problem%s found%s", n, n == 1 ? "" : "s",
                              result.unreadable ? "; some of the database cannot be read" : ""));
  }
  return lines;
}

// Resolves the arguments to a database, checks it, prints the report and takes the exit status
// from the result. A database that cannot be described ends early in InputError with status 2; one
// that was described but could be read just in part still gets its report.
int RunCheck(Platform& platform, const CheckArgs& args) {
  // Progress and a summary on standard error, when it is a terminal.
  std::unique_ptr<ProgressDisplay> progress = ProgressDisplay::ForStandardError(platform);
  // The two flags cannot meet here, as the parser refuses them together; with neither, the kind is
  // left to be found from the files.
  const inspect::DbKind kind = args.new_kind   ? inspect::DbKind::kNew
                               : args.old_kind ? inspect::DbKind::kOld
                                               : inspect::DbKind::kAuto;
  const inspect::Described described = DescribeGiven(platform, args.db, kind);
  if (!described.db) return InputError(platform, "check", args.json, described.error);
  inspect::CheckOptions options;
  options.max_per_kind = args.max_per_kind;
  options.progress = progress.get();
  const inspect::CheckResult result = inspect::CheckDatabase(platform, *described.db, options);
  PrintOut(platform, progress.get(),
           args.json ? inspect::RenderCheckJson(result) : inspect::RenderCheckText(result));
  const int status = inspect::ExitStatus(result);
  if (progress) {
    // The display ends after the report is printed, so that its summary stands last; its byte
    // count and time are read before Finish is called.
    progress->Finish(CheckSummary(result, status, progress->Done(), progress->Seconds()),
                     status == 0);
  }
  return status;
}

}  // namespace

Command AddCheckCommand(CLI::App& app, Platform& platform) {
  // Shared, because the parser keeps references to the fields and the returned closure reads them
  // after this function has returned; the closure's copy keeps them alive for both.
  auto args = std::make_shared<CheckArgs>();
  CLI::App* check =
      app.add_subcommand("check", "Report every problem of a database, one line each");
  check
      ->add_option("data-dir", args->db.data_dirs,
                   "Data directories (host or DOS paths): the primary one, whose data.dir lists "
                   "the others, or all of them")
      ->type_name("DATA_DIR");
  check
      ->add_option("--server-dir", args->db.server_dir,
                   "Server directory holding config.np (and, for a new database, the "
                   "reservation files); default the current directory")
      ->type_name("DIR");
  CLI::Option* old_flag = check->add_flag(
      "--old", args->old_kind, "Check it as an old database: files exactly their data length");
  // excludes holds whichever flag comes first, and the refusal is a parse error, hence status 2.
  check
      ->add_flag("--new", args->new_kind,
                 "Check it as a database bvdbconf made: end markers, config.np, reservation files")
      ->excludes(old_flag);
  // DecimalNumber works on the text before it is converted: "many" is refused there, and "012"
  // arrives as "12".
  check
      ->add_option("--max-per-kind", args->max_per_kind,
                   "Problems listed per file and kind before the rest are only counted (0: all)")
      ->transform(DecimalNumber())
      ->capture_default_str();
  check->add_flag("--json", args->json, "Report as one JSON object");
  check->footer(
      "Reads the database and reports every problem found in it, one line each (file, pack, "
      "record, offset), then a summary line; writes nothing. Without DATA_DIR, the old database "
      "as bvdbconf finds it from the current directory (NPDIR of BRISVANE.INI, its data.dir). "
      "Old or new is decided by the file lengths unless --old or --new is given.\n"
      "Exit status: 0 no problem, 1 problems found, 2 a wrong command line or a database that "
      "cannot be read.");
  // platform is held by reference and must outlive the command.
  return {check, [args, &platform]() { return RunCheck(platform, *args); }};
}

}  // namespace bv::bvdb
