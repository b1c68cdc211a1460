// Fuzz target: the input is data.dir. Get_All_Npdir either refuses the file
// (-1, the slot keeps its one directory) or fills the table with at most
// eight directories, each listed prefix 4 to 67 characters ending in its
// backslash, with npdir_len its length. LoadDbDirs, given the same file as
// the old and the new database's list, agrees: it fails with the old
// database's message exactly when the file is refused, else it loads the
// same directories into both slots or refuses a new one on no drive C..Y.
// Both match a plain reading of data.dir's rules over the bytes in memory
// (ModelList).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bv/db.h"
#include "config/directories.h"
#include "procenv/fatal.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/data_dirs.h"
#include "tests/support/fatal_end.h"
#include "tests/support/test_host.h"

namespace {

using bv::BACKUP_DB;
using bv::MAIN_DB;
using bv::MAX_NPDIR;
using bv::RunState;
using bv::fuzz::Fail;
using bv::fuzz::Require;
using bv::fuzz::Shown;

constexpr size_t PREFIX_MIN = 4;
constexpr size_t PREFIX_MAX = 67;
// One read of data.dir: a 66-character path and its CR LF.
constexpr size_t PIECE_MAX = 68;
// Pieces this short are blank or stray lines, skipped.
constexpr size_t SKIP_MAX = 4;
const std::string kOldDir = "D:\\DB";
const std::string kNewDir = "E:\\NEWDB";

void CheckSlot(const RunState& run, int slot, const std::string& primary) {
  const int cnt = run.npdir_cnt[slot];
  if (cnt < 1 || cnt > MAX_NPDIR) Fail("npdir_cnt " + std::to_string(cnt));
  Require(run.npdir[slot][0] == primary + "\\", "the primary directory changed");
  for (int n = 1; n < cnt; ++n) {
    const std::string& prefix = run.npdir[slot][n];
    const std::string what = "directory " + std::to_string(n) + " " + Shown(prefix);
    if (prefix.size() < PREFIX_MIN || prefix.size() > PREFIX_MAX) Fail(what + ": length");
    if (prefix.back() != '\\') Fail(what + ": no backslash at the end");
    if (run.npdir_len[slot][n] != prefix.size())
      Fail(what + ": npdir_len " + std::to_string(run.npdir_len[slot][n]));
    if (prefix.find_first_of(std::string("\n\0", 2)) != std::string::npos)
      Fail(what + ": line feed or NUL inside");
  }
}

// The directories data.dir lists, read the way its rules say from the
// whole file in memory (pieces of at most 68 bytes ending after a line feed,
// each ending at its first NUL as a C string), or none when it is invalid.
std::optional<std::vector<std::string>> ModelList(std::string_view text) {
  std::vector<std::string> dirs;
  size_t at = 0;
  while (at < text.size()) {
    std::string_view piece = text.substr(at, PIECE_MAX);
    if (size_t lf = piece.find('\n'); lf != std::string_view::npos) piece = piece.substr(0, lf + 1);
    at += piece.size();
    piece = piece.substr(0, piece.find('\0'));
    if (piece.size() <= SKIP_MAX) continue;
    if (!piece.ends_with("\r\n") || dirs.size() == MAX_NPDIR - 1) return std::nullopt;
    dirs.emplace_back(piece.substr(0, piece.size() - 2));
    dirs.back() += '\\';
  }
  return dirs;
}

bool OnDataDrive(const std::string& prefix) {
  if (prefix.size() < 2 || prefix[1] != ':') return false;
  const char c = prefix[0];
  return (c >= 'C' && c <= 'Y') || (c >= 'c' && c <= 'y');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bv::testing::TestHost host;
  // The old database's primary directory, as the settings would give it.
  static const bool ready = (host.SetEnv("NPDIR", kOldDir), true);
  (void)ready;
  const std::vector<uint8_t> list(data, data + size);
  const bv::fuzz::InputScope scope(host);

  host.WriteFile(kOldDir + "\\data.dir", list);
  RunState run{host.platform()};
  bv::testing::SetDataDirs(run, MAIN_DB, {kOldDir + "\\"});
  const int rc = bv::Get_All_Npdir(run, MAIN_DB);
  if (rc != 0 && rc != -1) Fail("Get_All_Npdir returned " + std::to_string(rc));
  CheckSlot(run, MAIN_DB, kOldDir);
  if (rc == -1) Require(run.npdir_cnt[MAIN_DB] == 1, "a refused data.dir added directories");
  const int cnt = run.npdir_cnt[MAIN_DB];
  const auto listed = run.npdir[MAIN_DB];
  const std::optional<std::vector<std::string>> model =
      ModelList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (model.has_value() != (rc == 0))
    Fail("Get_All_Npdir returned " + std::to_string(rc) + " against the rules");
  if (model.has_value()) {
    if (model->size() + 1 != static_cast<size_t>(cnt))
      Fail("Get_All_Npdir listed " + std::to_string(cnt - 1) + " directories, the file " +
           std::to_string(model->size()));
    for (int n = 1; n < cnt; ++n) {
      if (listed[n] != (*model)[static_cast<size_t>(n - 1)])
        Fail("directory " + std::to_string(n) + " " + Shown(listed[n]) + ", the file says " +
             Shown((*model)[static_cast<size_t>(n - 1)]));
    }
  }

  // The whole loader over the same list in both databases, in a run of
  // its own.
  RunState loaded{host.platform()};
  host.WriteFile(kNewDir + "\\data.dir", list);
  bool off_drive = false;
  for (int n = 1; n < cnt; ++n) off_drive = off_drive || !OnDataDrive(listed[n]);
  const std::optional<bv::testing::Ending> end = bv::testing::EndingOf([&] {
    bv::LoadDbDirs(loaded, {"bvdbconf", "E:\\NEWSRV", kNewDir, "8"});
  });
  const std::string failure = end ? end->text : std::string();
  if (rc == -1) {
    if (failure != "  ERROR(0): Failed at Get_All_Npdir(MAIN_DB )!\n")
      Fail("refused data.dir, LoadDbDirs gave " + Shown(failure));
    return 0;
  }
  if (off_drive) {
    if (failure.rfind("  ERROR(0): New Data Directory ", 0) != 0 ||
        failure.find(" is not on a drive from C to Y!\n") == std::string::npos)
      Fail("a directory on no data drive, LoadDbDirs gave " + Shown(failure));
    return 0;
  }
  if (!failure.empty()) Fail("LoadDbDirs failed: " + Shown(failure));
  for (int slot : {MAIN_DB, BACKUP_DB}) {
    CheckSlot(loaded, slot, slot == MAIN_DB ? kOldDir : kNewDir);
    Require(loaded.npdir_cnt[slot] == cnt, "LoadDbDirs counted other directories");
    for (int n = 1; n < cnt; ++n)
      Require(loaded.npdir[slot][n] == listed[n], "LoadDbDirs loaded other directories");
  }
  Require(loaded.srvdir == "E:\\NEWSRV\\" && loaded.srvdir_len == 10, "srvdir");
  return 0;
}
