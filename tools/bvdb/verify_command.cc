// bvdb verify: after a conversion, the new database held byte for byte to
// what bvdbconf must make of the old one. The new database is named by the
// first two arguments bvdbconf was given.
#include <memory>
#include <string>
#include <vector>

#include "procenv/fatal.h"
#include "procenv/platform/platform.h"
#include "procenv/progress.h"
#include "tools/bvdb/commands.h"
#include "tools/bvdb/database_args.h"
#include "tools/inspect/render.h"
#include "tools/inspect/verify.h"

namespace bv::bvdb {
namespace {

// Turns the command line of verify into one comparison of two databases, a report on standard
// output and an exit status. AddVerifyCommand binds the options to a shared VerifyArgs and returns
// a callback that hands it to RunVerify once parsing is done. RunVerify resolves the old and then
// the new database, compares them, prints the report and returns the status. VerifySummary words
// the same result for the progress display, so it is used only when there is one.
struct VerifyArgs {
  DatabaseArgs old_db;
  DatabaseArgs new_db;  // one data directory and the server directory
  bool json = false;
  // Taken from VerifyOptions so that the command's default follows the comparison's own.
  size_t max_differences = inspect::VerifyOptions{}.max_differences;
};

// What a person at the terminal is told at the end (the report itself is
// on standard output).
std::vector<std::string> VerifySummary(const inspect::VerifyResult& result, int status,
                                       double seconds) {
  std::vector<std::string> lines;
  lines.push_back(StrPrintf("bvdb verify: %s of the new database compared in %.1f s",
                            HumanBytes(result.bytes).c_str(), seconds));
  // The order of the tests matters: an unreadable old database is told apart before differences
  // are counted, since a count there would read as a verdict on the new database.
  if (status == 0) {
    lines.push_back("bvdb verify: the new database is exactly the conversion of the old one");
  } else if (result.unreadable) {
    lines.push_back(
        "bvdb verify: the old database cannot be the source of a conversion; "
        "nothing was judged");
  } else {
    // With n = 1 and stopped set, the line begins "stopped at 1 difference"; with n = 3 and
    // stopped clear, "3 differences".
    const size_t n = result.differences.size();
    lines.push_back(
        StrPrintf("bvdb verify: %s%zu difference%s; the new database is not the "
                  "conversion of the old one",
                  result.stopped ? "stopped at " : "", n, n == 1 ? "" : "s"));
  }
  return lines;
}

int RunVerify(Platform& platform, const VerifyArgs& args) {
  // Progress and a summary on standard error, when it is a terminal.
  std::unique_ptr<ProgressDisplay> progress = ProgressDisplay::ForStandardError(platform);
  // The old database is resolved first, so when neither can be described only the old one's error
  // is reported. Either failure returns before anything is compared.
  const inspect::Described old_db = DescribeGiven(platform, args.old_db, inspect::DbKind::kOld);
  if (!old_db.db) return InputError(platform, "verify", args.json, old_db.error);
  const inspect::Described new_db = DescribeGiven(platform, args.new_db, inspect::DbKind::kNew);
  if (!new_db.db) return InputError(platform, "verify", args.json, new_db.error);
  inspect::VerifyOptions options;
  options.max_differences = args.max_differences;
  options.progress = progress.get();
  const inspect::VerifyResult result =
      inspect::VerifyConversion(platform, *old_db.db, *new_db.db, options);
  PrintOut(platform, progress.get(),
           args.json ? inspect::RenderVerifyJson(result) : inspect::RenderVerifyText(result));
  // Computed once, so the summary's wording, the success flag given to Finish and the exit status
  // cannot disagree.
  const int status = inspect::ExitStatus(result);
  if (progress) progress->Finish(VerifySummary(result, status, progress->Seconds()), status == 0);
  return status;
}

}  // namespace

Command AddVerifyCommand(CLI::App& app, Platform& platform) {
  // Shared because CLI11 keeps references to these fields and fills them after this function has
  // returned; the callback's copy of the pointer keeps them alive.
  auto args = std::make_shared<VerifyArgs>();
  // Must come before new-data-dir is bound to data_dirs[0]: the element has to exist, and resizing
  // the vector later could move it and leave the option writing to freed memory.
  args->new_db.data_dirs.resize(1);
  CLI::App* verify = app.add_subcommand(
      "verify", "Confirm that a new database is exactly the conversion of the old one");
  verify
      ->add_option("new-server-dir", args->new_db.server_dir,
                   "New server directory, as given to bvdbconf (host or DOS path)")
      ->required()
      ->type_name("NEW_SERVER_DIR");
  verify
      ->add_option("new-data-dir", args->new_db.data_dirs[0],
                   "New primary data directory, as given to bvdbconf; its data.dir lists the "
                   "others")
      ->required()
      ->type_name("NEW_DATA_DIR");
  // Each --old-data-dir takes exactly one value; otherwise the vector option could swallow the
  // positional directories that follow it.
  verify
      ->add_option("--old-data-dir", args->old_db.data_dirs,
                   "Data directory of the old database (repeatable: the primary one, whose "
                   "data.dir lists the others, or all of them); default from BRISVANE.INI")
      ->allow_extra_args(false)
      ->type_name("DIR");
  verify
      ->add_option("--old-server-dir", args->old_db.server_dir,
                   "Old server directory holding config.np; default the current directory")
      ->type_name("DIR");
  // capture_default_str reads the field as it stands here, so the help shows the initial value.
  verify
      ->add_option("--max-differences", args->max_differences,
                   "Stop after this many differences (0: never)")
      ->transform(DecimalNumber())
      ->capture_default_str();
  verify->add_flag("--json", args->json, "Report as one JSON object");
  verify->footer(
      "After a conversion, confirms byte for byte that every surviving pack's data sits in its "
      "new place with its references renumbered, that the packs that start empty are empty, and "
      "that every file has its exact size and end marker; prints the first differences when "
      "anything differs. The old database is the one bvdbconf finds from the current directory "
      "unless --old-data-dir is given.\n"
      "Exit status: 0 the new database is exactly the conversion of the old one, 1 it differs, "
      "2 a wrong command line or a database that cannot be read.");
  // The callback reads args when called, so it must run after parsing; platform is held by
  // reference and must outlive it.
  return {verify, [args, &platform]() { return RunVerify(platform, *args); }};
}

}  // namespace bv::bvdb
