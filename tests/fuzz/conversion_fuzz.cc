// Fuzz target: a whole conversion of a damaged old database. The input
// (conversion_input.h) edits a small made database of four packs and picks
// the new pack count; the conversion then runs in-process against a
// temporary host. However the old files are damaged, the run ends with
// status 0 or 255, never crashes, never reads or writes out of bounds,
// never leaks, and never writes outside the new directories; the commit
// record config.np exists exactly when the run reports success.
//
// BV_FUZZ_MAX_NPACKS (4 to 9, default 9) caps the new pack count: 4 makes
// every run a 4 -> 4 conversion, the quickest. BV_FUZZ_ECHO=1 shows each
// run's output and status, to replay an input by hand. The small database
// bounds every run: a 4 -> 4 conversion writes about 60 MB, so a TMPDIR on
// a memory file system (/dev/shm) speeds the target up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bv/db.h"
#include "config/db_files.h"
#include "driver/conversion.h"
#include "procenv/fatal.h"
#include "tests/fuzz/conversion_input.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/test_host.h"
#include "tools/sample/sample_db.h"

namespace {

namespace fs = std::filesystem;
using bv::fuzz::Fail;
using bv::fuzz::Require;
using bv::fuzz::Shown;

const std::string kNewSrv = "E:\\NEWSRV";
const std::string kNewDb = "E:\\NEWDB";
// Room the new drive reports, well above what any run of these sizes needs.
constexpr uint64_t NEW_DRIVE_FREE = 8ull << 30;

bool Echo() {
  const char* text = std::getenv("BV_FUZZ_ECHO");
  return text != nullptr && *text != '\0' && *text != '0';
}

int MaxNewNpacks() {
  const char* text = std::getenv("BV_FUZZ_MAX_NPACKS");
  return text != nullptr && *text != '\0' ? std::atoi(text) : bv::fuzz::MAX_NEW_NPACKS;
}

bv::sample::SampleRecipe OldRecipe() {
  bv::sample::SampleRecipe recipe;
  recipe.npacks = 4;
  recipe.current = 2;  // pack 3 is the oldest: the ring wraps
  recipe.data_dirs = {"D:\\DB"};
  recipe.server_dir = "C:\\SRV";
  recipe.ini_dir = "C:\\SRV";
  recipe.seed = 7;
  return recipe;
}

void CheckRun(bv::testing::TestHost& host, int status, int new_npacks, bool edited) {
  const std::string& out = host.platform().out();
  if (status != 0 && status != bv::EXIT_FATAL)
    Fail("exit status " + std::to_string(status) + "\n" + out);
  if (!edited && status != 0) Fail("the undamaged database did not convert:\n" + out);
  for (const auto& w : host.platform().writes()) {
    if (w.path.rfind("E:\\", 0) != 0) Fail("wrote outside the new directories: " + Shown(w.path));
  }
  const bool committed = host.Exists(kNewSrv + "\\config.np");
  if (status != 0) {
    if (committed) Fail("config.np written by a failed run:\n" + out);
    if (out.find("ERROR") == std::string::npos) Fail("failed without an error line:\n" + out);
    return;
  }
  Require(committed, "a successful run left no config.np");
  const std::vector<uint8_t> config = host.ReadFile(kNewSrv + "\\config.np");
  if (config != std::vector<uint8_t>{7, static_cast<uint8_t>(new_npacks), 0})
    Fail("config.np of the new database is wrong");
  Require(!host.Exists(kNewSrv + "\\dummy.db"), "dummy.db left by a successful run");
  for (int id = 0; id < bv::NUM_DB_FILES; ++id) {
    if (!host.Exists(kNewDb + "\\" + bv::DbFileName(id)))
      Fail("a successful run left no " + bv::DbFileName(id));
  }
}

// The old database, made once per process. Each input starts from its files,
// hard-linked into the input's own host (the conversion only reads them),
// except the files the input edits, which are copied first.
struct OldDatabase {
  bv::testing::TestHost host;
  bv::sample::SampleDb db = bv::sample::MakeSampleDb(host.platform(), OldRecipe());
};

const OldDatabase& Template() {
  static const OldDatabase old;
  return old;
}

void LayOldDatabase(const OldDatabase& old, const bv::testing::TestHost& host,
                    const std::vector<bv::fuzz::FileEdit>& edits) {
  const fs::path from(old.host.root());
  std::set<fs::path> copied;
  for (const bv::fuzz::FileEdit& e : edits)
    copied.insert(
        fs::path(old.host.HostPath(bv::fuzz::EditPath(old.db, e.target))).lexically_relative(from));
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = e.path().lexically_relative(from);
    const fs::path to = fs::path(host.root()) / rel;
    fs::create_directories(to.parent_path());
    if (copied.contains(rel)) {
      fs::copy_file(e.path(), to);
    } else {
      fs::create_hard_link(e.path(), to);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int max_npacks = MaxNewNpacks();
  static const bool echo = Echo();
  const bv::fuzz::ConversionInput in =
      bv::fuzz::DecodeConversionInput(std::span<const uint8_t>(data, size), max_npacks);

  const OldDatabase& old = Template();
  // A fresh host each time: a new temporary folder, and the registration
  // forgotten as the host is made and again as it goes; each run has a
  // state of its own.
  bv::testing::TestHost host;
  LayOldDatabase(old, host, in.edits);
  bv::fuzz::ApplyEdits(host.platform(), old.db, in.edits);
  host.MakeDir(kNewSrv);
  host.MakeDir(kNewDb);
  host.platform().SetDriveFree('E', NEW_DRIVE_FREE);
  // From here on, every write is the conversion's.
  host.platform().ClearEvents();
  host.platform().ClearOut();
  host.platform().set_echo(echo);

  const int status = bv::RunBvdbconf(host.platform(),
                                     {"bvdbconf", kNewSrv, kNewDb, std::to_string(in.new_npacks)});
  if (echo)
    std::printf("status %d (%zu edits, new pack count %d)\n", status, in.edits.size(),
                in.new_npacks);
  CheckRun(host, status, in.new_npacks, !in.edits.empty());
  return 0;
}
