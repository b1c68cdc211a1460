// bvdb plan: the dry run of a conversion, with bvdbconf's own three
// arguments, started where bvdbconf would be started. bvdbconf's own steps
// run on a platform that writes nothing; the report tells what they would
// remove, create and print, and the status bvdbconf would end with.
#include <iostream>
#include <memory>
#include <string>

#include "procenv/platform/platform.h"
#include "procenv/progress.h"
#include "tools/bvdb/commands.h"
#include "tools/inspect/plan.h"
#include "tools/inspect/render.h"

namespace bv::bvdb {
namespace {

struct PlanArgs {
  std::string new_server_dir;
  std::string new_data_dir;
  std::string new_npacks;  // as given: bvdbconf reads it itself
  bool json = false;
};

int RunPlan(Platform& platform, const PlanArgs& args) {
  inspect::PlanReport report;
  try {
    report =
        inspect::PlanConversion(platform, args.new_server_dir, args.new_data_dir, args.new_npacks);
  } catch (const inspect::PlanRanShort& e) {
    // Ends as bvdb ends on any failure of its own: nothing is predicted.
    std::cerr << "bvdb plan: " << e.what() << "\n";
    return EXIT_PROBLEMS;
  }
  PrintOut(platform, nullptr,
           args.json ? inspect::RenderPlanJson(report) : inspect::RenderPlanText(report));
  return inspect::ExitStatus(report);
}

}  // namespace

Command AddPlanCommand(CLI::App& app, Platform& platform) {
  auto args = std::make_shared<PlanArgs>();
  CLI::App* plan = app.add_subcommand(
      "plan",
      "Run bvdbconf's own steps with the same arguments, writing nothing, and tell "
      "what it would do and print");
  plan->add_option("new-server-dir", args->new_server_dir,
                   "New server directory, as bvdbconf takes it")
      ->required()
      ->type_name("NEW_SERVER_DIR");
  plan->add_option("new-data-dir", args->new_data_dir,
                   "New primary data directory, as bvdbconf takes it; its data.dir lists the "
                   "others")
      ->required()
      ->type_name("NEW_DATA_DIR");
  plan->add_option("new-npacks", args->new_npacks,
                   "New number of packs, passed to bvdbconf's own reading of it")
      ->required()
      ->type_name("NEW_NPACKS");
  plan->add_flag("--json", args->json, "Report as one JSON object");
  plan->footer(
      "Start it where bvdbconf would be started (the old server directory), with the same "
      "arguments. bvdbconf's own steps run on the real old database through a layer that "
      "writes nothing: the files it would remove and create, the free space of each drive "
      "before and after, and the exact lines and status bvdbconf would print. The prediction "
      "is exact as long as nothing else writes to the drives meanwhile.\n"
      "Exit status: 0 bvdbconf would succeed, 1 it would stop (or the dry run itself ran short "
      "of memory and predicts nothing), 2 a wrong command line of plan.");
  return {plan, [args, &platform]() { return RunPlan(platform, *args); }};
}

}  // namespace bv::bvdb
