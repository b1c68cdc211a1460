#include "tools/inspect/plan.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>

#include "bv/db.h"
#include "config/db_files.h"
#include "config/directories.h"
#include "config/in_place_commit.h"
#include "config/stream.h"
#include "driver/conversion.h"
#include "format/commit_journal.h"
#include "format/file_table.h"
#include "format/pack_header.h"
#include "format/space_estimate.h"
#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"
#include "procenv/platform/overlay_platform.h"
#include "procenv/platform/platform.h"
#include "storage/file_owners.h"
#include "tools/inspect/check.h"
#include "tools/inspect/database.h"
#include "tools/inspect/render.h"

namespace bv::inspect {
namespace {

constexpr const char* PLAN_RAN_SHORT = "no prediction: the dry run itself ran short: ";

// The dry run's platform, noting a working buffer the host refused: the
// memory of this process, which bvdbconf's does not share.
class MemoryWatch final : public PlatformWrapper {
 public:
  explicit MemoryWatch(Platform* target) : PlatformWrapper(target) {}
  std::unique_ptr<uint8_t[]> AllocateZeroed(size_t n) override {
    std::unique_ptr<uint8_t[]> buffer = PlatformWrapper::AllocateZeroed(n);
    if (!buffer) refused_ = true;
    return buffer;
  }
  bool refused() const { return refused_; }

 private:
  std::atomic<bool> refused_ = false;
};

std::string Lower(std::string s) {
  // The inner cast is needed because tolower is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Stories of an old pack, from its header in the old header.np (the file
// the run located).
std::optional<uint32_t> StoriesOf(Stream& header, int pack) {
  if (!header) return std::nullopt;
  uint8_t record[PackHeader::kSize];
  header.Seek(NphdrOffset(static_cast<uint32_t>(pack)));
  // A short read gives no count instead of 0, so that an unreadable pack is not reported as an
  // empty one.
  if (header.Read(record, sizeof record) != static_cast<int64_t>(sizeof record))
    return std::nullopt;
  return PackHeader::Decode(record).story_count;
}

void AddPackMap(PlanReport& r, const RunState& run) {
  // The maps exist once the run has built them; the old files were located
  // before that.
  if (run.pid_map.empty() || run.pidnew_map.empty()) return;
  Stream header = FopenDbfile(run, FID_HEADER, "rb", MAIN_DB);
  for (size_t p = 0; p < run.pid_map.size(); ++p) {
    PlanReport::PackRow row;
    row.old_pack = static_cast<int>(p);
    // The report marks a dropped pack with -1, whatever value NO_PACK has.
    row.new_pack = run.pid_map[p] == NO_PACK ? -1 : run.pid_map[p];
    row.stories = StoriesOf(header, row.old_pack);
    r.packs.push_back(row);
  }
  // New packs that no old pack fills: growing from 4 to 8 packs lists 4 to 7.
  for (size_t q = 0; q < run.pidnew_map.size(); ++q)
    if (run.pidnew_map[q] == NO_PACK) r.empty_new_packs.push_back(static_cast<int>(q));
}

// A directory as the report names it: one backslash at its end, however
// many separators of either kind the argument it came from ended in
// (bvdbconf's own lines keep them). A prefix that ends in none (the
// current directory's "", a bare drive "D:") stays as it is.
std::string Shown(std::string dir) {
  const size_t last = dir.find_last_not_of("\\/");
  if (last + 1 == dir.size()) return dir;
  dir.resize(last == std::string::npos ? 0 : last + 1);
  return dir + '\\';
}

// The new directories as far as the run read them, else as given.
std::vector<std::string> NewDataDirs(const PlanReport& r, const RunState& run) {
  std::vector<std::string> dirs;
  for (int i = 0; i < run.npdir_cnt[BACKUP_DB]; ++i) dirs.push_back(Shown(run.npdir[BACKUP_DB][i]));
  if (dirs.empty()) dirs.push_back(r.args[1]);
  return dirs;
}
std::string NewServerDir(const PlanReport& r, const RunState& run) {
  return run.srvdir.empty() ? r.args[0] : Shown(run.srvdir);
}

void AddDrives(PlanReport& r, const RunState& run, Platform& host, OverlayPlatform& overlay) {
  std::vector<char> letters;
  std::vector<std::string> dirs = NewDataDirs(r, run);
  dirs.push_back(NewServerDir(r, run));
  for (const std::string& d : dirs) {
    const char letter = DriveLetterOf(d);
    if (letter != 0 && std::find(letters.begin(), letters.end(), letter) == letters.end())
      letters.push_back(letter);
  }
  for (char letter : letters) {
    const int number = letter - 'A' + 1;
    PlanReport::Drive drive{letter, DriveFreeBytes(host, number), DriveFreeBytes(overlay, number)};
    if (const std::optional<DiskSpace> space = host.SpaceOf(std::string(1, letter) + ":\\"))
      drive.estimate_error = space->estimate_error;
    r.drives.push_back(drive);
  }
}

// How far the space check passed or failed by, in bytes, from the free
// space it was told of each new data drive; none when the run did not
// measure them.
std::optional<uint64_t> SpaceCheckMargin(const RunState& run, const OverlayPlatform& overlay) {
  if (run.npacks_new == 0) return std::nullopt;
  std::set<char> letters;
  uint64_t available = 0;
  for (int i = 0; i < run.npdir_cnt[BACKUP_DB]; ++i) {
    // The check counts each drive C to Y once.
    const char letter = DriveLetterOf(run.npdir[BACKUP_DB][i]);
    if (letter < 'C' || letter > 'Y' || !letters.insert(letter).second) continue;
    const std::optional<uint64_t> free = overlay.FirstDriveFree(letter - 'A' + 1);
    if (!free) return std::nullopt;
    available += SectorsOf(*free);
  }
  uint64_t required = SPACE_MARGIN_SECTORS;
  for (uint32_t row : DbSectorRows(run.npacks_new, run.npacks_old, run.db_ghdr)) required += row;
  return (available > required ? available - required : required - available) * SECTOR_SIZE;
}

// A drive whose free space is an estimate: where the run comes closer to
// its edge there than the estimate's error (at the space check, or with
// the room a file takes or lacks), the run may end otherwise than the
// dry run, which reckons with the figure as given.
void AddEstimateWarnings(PlanReport& r, const RunState& run, OverlayPlatform& overlay) {
  const std::optional<uint64_t> check = SpaceCheckMargin(run, overlay);
  std::set<char> data_letters;
  for (int i = 0; i < run.npdir_cnt[BACKUP_DB]; ++i)
    data_letters.insert(DriveLetterOf(run.npdir[BACKUP_DB][i]));
  for (const PlanReport::Drive& d : r.drives) {
    if (d.estimate_error == 0) continue;
    uint64_t margin = UINT64_MAX;
    if (check && data_letters.count(d.letter)) margin = *check;
    if (const std::optional<OverlayPlatform::Tightest> t = overlay.TightestOn(d.letter - 'A' + 1)) {
      margin = std::min(margin, t->least_left);
      if (t->most_short > 0) margin = std::min(margin, t->most_short);
    }
    if (margin > d.estimate_error) continue;
    r.warnings.push_back(
        {"free-space-estimate",
         StrPrintf("the free space of drive %c: is an estimate of its filesystem, right to within "
                   "%s bytes, and the run comes within %s bytes of its edge there: it may end "
                   "otherwise than predicted",
                   d.letter, GroupedNumber(d.estimate_error).c_str(),
                   GroupedNumber(margin).c_str())});
  }
}

bool SamePlace(Platform& host, const std::string& a, const std::string& b) {
  // Compares identities instead of spellings. A name that cannot be identified matches nothing, so
  // no warning arises from it.
  const std::optional<FileIdentity> ia = host.Identify(a), ib = host.Identify(b);
  return ia && ib && *ia == *ib;
}

// A name the run writes that held a link, a file with other names, or a
// special file: the run makes a file of its own there, and what the name
// led to stays as it was.
void AddReplacedNameWarnings(PlanReport& r, const OverlayPlatform& overlay) {
  for (const OverlayPlatform::Removal& f : overlay.removals()) {
    if (!f.replaced) continue;
    const std::string path = Shown(f.dir) + f.name;
    if (!f.link_target.empty()) {
      r.warnings.push_back({"link-replaced", path + " is a link to " + f.link_target +
                                                 ": the run replaces the link with a new file "
                                                 "and leaves its target alone"});
    } else if (!f.regular) {
      r.warnings.push_back({"special-file-replaced",
                            path + " is not a regular file: the run replaces it with a new file"});
    } else if (f.links > 1) {
      r.warnings.push_back(
          {"other-names-replaced",
           StrPrintf("%s is a file of %llu names: the run replaces it with a new file of its own "
                     "and leaves the other names alone",
                     path.c_str(), static_cast<unsigned long long>(f.links))});
    }
  }
}

void AddWarnings(PlanReport& r, const RunState& run, Platform& host, bool exact) {
  const std::string server = NewServerDir(r, run);
  if (SamePlace(host, server, ".")) {
    r.warnings.push_back(
        {"current-directory", "the new server directory " + server +
                                  " is the current directory: its config.np will be replaced"});
  }

  // The server likely runs as the owner of the directories it reads.
  std::vector<std::string> written = NewDataDirs(r, run);
  written.insert(written.begin(), server);
  for (std::string& note : OtherUsersDirectoryNotes(host, written))
    r.warnings.push_back({"other-users-directory", std::move(note)});

  // A database's own names: its files, the list of its directories, and
  // those of a server directory (a data directory may be one too).
  if (host.Exists(JOURNAL_NAME)) {
    Causes reading(&host);
    const JournalState journal = ReadCommitJournal(host, reading);
    r.warnings.push_back(
        {"interrupted-commit",
         std::string("the current directory holds config.jnl, the journal of a conversion in "
                     "place cut short during its commit: bvdbconf first ") +
             (!journal.readable   ? "removes the files it had made for it"
              : journal.committed ? "finishes it (config.np is the new record)"
                                  : "undoes it (config.np is the old record)")});
  }

  std::set<std::string> ours = {"data.dir", "config.np"};
  for (int id = 0; id < NUM_DB_FILES; ++id) ours.insert(Lower(DbFileName(id)));
  for (const ReservationFile& f : ReservationFiles(MIN_NPACKS)) ours.insert(Lower(f.name));
  for (const std::string& dir : NewDataDirs(r, run)) {
    std::string foreign;
    for (const PlanReport::Removed& f : r.removed) {
      if (f.replaced || ours.count(Lower(f.name)) || !SamePlace(host, f.dir, dir)) continue;
      foreign += (foreign.empty() ? "" : ", ") + f.name;
    }
    if (!foreign.empty()) {
      r.warnings.push_back({"foreign-files", "the new data directory " + dir +
                                                 " holds files that are not a database's; "
                                                 "they will be removed: " +
                                                 foreign});
    }
  }

  std::string dropped;
  for (const PlanReport::PackRow& row : r.packs) {
    if (row.new_pack >= 0 || !row.stories || *row.stories == 0) continue;
    dropped += StrPrintf("%s%d (%u %s)", dropped.empty() ? "" : ", ", row.old_pack, *row.stories,
                         *row.stories == 1 ? "story" : "stories");
  }
  if (!dropped.empty()) {
    r.warnings.push_back(
        {"stories-dropped", "old packs holding stories will be dropped: " + dropped});
  }

  if (!exact) {
    r.warnings.push_back({"inexact",
                          "the run read back bytes of a large new file, which the dry run does "
                          "not keep: the prediction may be wrong"});
  }
}

// What bvdb check finds in the old database, which the conversion copies
// as it is: the number of problems, the first one of each of the first few
// files, and a server process still registered.
void AddOldDatabaseWarnings(PlanReport& r, Platform& host) {
  constexpr size_t kFilesTold = 3;
  const Described old_db = DescribeFromSettings(host, DbKind::kAuto);
  if (!old_db.db) return;  // the run's own lines tell why it finds no database
  CheckOptions options;
  options.max_per_kind = 1;  // the first of each is all that is told
  const CheckResult check = CheckDatabase(host, *old_db.db, options);
  uint64_t total = 0;
  std::vector<std::pair<std::string, uint64_t>> files;
  for (const Problem& p : check.problems) {
    if (p.kind != ProblemKind::kProcessRegistered) continue;
    r.warnings.push_back({"server-running", p.text + ": stop it before the conversion"});
  }
  for (const auto& [file, n] : check.problems_by_file) {
    bool registration = false;
    for (const Problem& p : check.problems)
      registration |= p.file == file && p.kind == ProblemKind::kProcessRegistered;
    if (registration) continue;
    total += n;
    files.emplace_back(file, n);
  }
  if (total == 0) return;
  r.warnings.push_back(
      {"old-database-problems",
       StrPrintf("bvdb check finds %s in the old database%s",
                 (GroupedNumber(total) + (total == 1 ? " problem" : " problems")).c_str(),
                 r.status == 0 ? "; the conversion copies them into the new database" : "")});
  for (size_t i = 0; i < files.size() && i < kFilesTold; ++i) {
    const auto& [file, n] = files[i];
    std::string first;
    for (Problem p : check.problems) {
      if (p.file != file || p.kind == ProblemKind::kNotListed) continue;
      p.file.clear();  // named first
      first = ProblemLine(p);
      first.pop_back();  // its line end
      break;
    }
    r.warnings.push_back(
        {"old-database-problems",
         StrPrintf("  %s: %s, the first: %s", file.c_str(),
                   (GroupedNumber(n) + (n == 1 ? " problem" : " problems")).c_str(),
                   first.c_str())});
  }
  if (files.size() > kFilesTold) {
    r.warnings.push_back({"old-database-problems",
                          StrPrintf("  and problems in %zu more files: bvdb check lists them all",
                                    files.size() - kFilesTold)});
  }
}

}  // namespace

PlanReport PlanConversion(Platform& host, const std::string& new_server_dir,
                          const std::string& new_data_dir, const std::string& new_npacks) {
  PlanReport r;
  r.args = {new_server_dir, new_data_dir, new_npacks};
  OverlayPlatform overlay(&host);
  MemoryWatch watched(&overlay);
  const ConversionResult result =
      RunConversion(watched, {"bvdbconf", new_server_dir, new_data_dir, new_npacks});
  // A run that stopped for want of memory or a thread ran short in this
  // process, under its limits: bvdbconf runs under its own. (A step's own
  // line for a refused buffer may name another cause: the settings' lookup
  // tells a missing NPDIR.)
  if (result.status != 0) {
    if (result.cause == NO_THREAD_CAUSE)
      throw PlanRanShort(std::string(PLAN_RAN_SHORT) + NO_THREAD_CAUSE);
    if (watched.refused() || result.cause == NO_MEMORY_CAUSE)
      throw PlanRanShort(std::string(PLAN_RAN_SHORT) + NO_MEMORY_CAUSE);
  }
  const RunState& run = result.state;
  r.status = result.status;
  r.cause = result.cause;
  r.output = overlay.out();
  r.exact = !overlay.inexact();

  if (run.npacks_old != 0) r.old_npacks = run.npacks_old;
  if (run.npacks_new != 0) r.new_npacks = run.npacks_new;
  AddPackMap(r, run);
  for (const OverlayPlatform::Removal& f : overlay.removals())
    r.removed.push_back({Shown(f.dir), f.name, f.size, f.replaced});
  for (const OverlayPlatform::Made& f : overlay.made())
    r.created.push_back({Shown(f.dir), f.name, f.length, f.exists});
  AddDrives(r, run, host, overlay);
  AddReplacedNameWarnings(r, overlay);
  AddWarnings(r, run, host, r.exact);
  AddEstimateWarnings(r, run, overlay);
  AddOldDatabaseWarnings(r, host);
  // As the real run's closing lines tell it: on the host, after the run.
  if (r.status == 0) r.server_start = ServerStartAfterRun(host, run);
  return r;
}

// Folds any status other than 0, such as 255, into 1.
int ExitStatus(const PlanReport& report) { return report.status == 0 ? 0 : 1; }

std::string BytesAsCodePoints(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two UTF-8 bytes are enough for any value up to 0xFF: 0xE9 becomes 0xC3 0xA9. The result
      // can thus be up to twice as long as the input, and the reserve above is only a lower bound.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace bv::inspect
