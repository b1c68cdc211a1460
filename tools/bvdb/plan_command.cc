// bvdb plan: the dry run of a conversion, with bvdbconf's own three
// arguments: the pack map, the dropped packs and their stories, the space
// estimate against each new drive, and where each new file would go.
#include <memory>

#include "procenv/platform.h"
#include "tools/bvdb/commands.h"
#include "tools/bvdb/database_args.h"
#include "tools/inspect/plan.h"
#include "tools/inspect/render.h"

namespace bv::bvdb {
namespace {

struct PlanArgs {
  DatabaseArgs old_db;
  std::string new_server_dir;
  std::string new_data_dir;
  int new_npacks = 0;
  bool json = false;
};

int RunPlan(const PlanArgs& args) {
  const inspect::Described old_db = DescribeGiven(args.old_db, inspect::DbKind::kOld);
  if (!old_db.db) return InputError("plan", args.json, old_db.error);
  const NewDirectories dirs = NewDirectoriesOf(args.new_server_dir, args.new_data_dir);
  if (!dirs.error.empty()) return InputError("plan", args.json, dirs.error);

  inspect::PlanRequest request;
  request.old_db = *old_db.db;
  request.new_npacks = args.new_npacks;
  request.new_data_dirs = dirs.data_dirs;
  request.new_server_dir = dirs.server_dir;
  inspect::PlanResult result = inspect::PlanConversion(request);
  inspect::CheckDirectoriesExist(&result);
  PrintOut(args.json ? inspect::RenderPlanJson(result) : inspect::RenderPlanText(result));
  return inspect::ExitStatus(result);
}

}  // namespace

Command AddPlanCommand(CLI::App& app) {
  auto args = std::make_shared<PlanArgs>();
  CLI::App* plan = app.add_subcommand(
      "plan", "Tell what bvdbconf with the same arguments would do, writing nothing");
  plan->add_option("new-server-dir", args->new_server_dir,
                   "New server directory (host or DOS path)")
      ->required()
      ->type_name("NEW_SERVER_DIR");
  plan->add_option("new-data-dir", args->new_data_dir,
                   "New primary data directory (host or DOS path); its data.dir lists the others")
      ->required()
      ->type_name("NEW_DATA_DIR");
  plan->add_option("new-npacks", args->new_npacks, "New number of packs (4 to 128)")
      ->required()
      ->type_name("NEW_NPACKS");
  plan->add_option("--old-data-dir", args->old_db.data_dirs,
                   "Data directory of the old database (repeatable: the primary one, whose "
                   "data.dir lists the others, or all of them); default from BRISVANE.INI")
      ->allow_extra_args(false)
      ->type_name("DIR");
  plan->add_option("--old-server-dir", args->old_db.server_dir,
                   "Old server directory holding config.np; default the current directory")
      ->type_name("DIR");
  plan->add_flag("--json", args->json, "Report as one JSON object");
  plan->footer(
      "Tells what bvdbconf started with the same three arguments would do: which old pack "
      "becomes which new pack, the packs dropped and their stories, the space estimate against "
      "the free space of each drive, and the directory each new file would be created in. The "
      "old database is the one bvdbconf finds from the current directory unless --old-data-dir "
      "is given.\n"
      "Exit status: 0 the conversion can run, 1 it would stop or be refused (not enough space, "
      "a file missing, ...), 2 a wrong command line, arguments bvdbconf refuses, or an old "
      "database that cannot be read.");
  return {plan, [args]() { return RunPlan(*args); }};
}

}  // namespace bv::bvdb
