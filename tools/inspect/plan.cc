#include "tools/inspect/plan.h"

#include <algorithm>

#include "bv/fatal.h"
#include "config/db_files.h"

namespace bv::inspect {
namespace {

// Directory paths the conversion accepts on its command line.
constexpr size_t DIR_PATH_MIN = 4;
constexpr size_t DIR_PATH_MAX = 66;

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Drive number of a letter as the host counts them (A = 1, C = 3).
int DriveNumber(char letter) { return letter - 'A' + 1; }

class Planner {
 public:
  Planner(const PlanRequest& request, PlanResult* result)
      : req_(request), result_(result), list_(0) {}

  void Run() {
    CheckRequest();
    if (!result_->usage) ReadOldDatabase();
    if (!result_->usage && !result_->unreadable) {
      MapPacks();
      EstimateSpace();
      PlaceFiles();
      result_->planned = true;
    }
    result_->problems = list_.Finish();
  }

 private:
  void Add(ProblemKind kind, const std::string& file, int pack, int64_t offset, std::string text) {
    list_.Add(kind, file, pack, -1, offset, std::move(text));
  }
  void Refuse(const std::string& what, std::string text) {
    Add(ProblemKind::kRefused, what, -1, -1, std::move(text));
    result_->usage = true;
  }

  // The checks the conversion makes of its command line, in its order.
  void CheckRequest() {
    const int p = req_.new_npacks;
    if (req_.new_data_dirs.empty()) {
      Refuse("", "no new data directory given");
    } else {
      const std::string& primary = req_.new_data_dirs[0];
      const std::string path = primary.substr(0, primary.empty() ? 0 : primary.size() - 1);
      if (path.size() < DIR_PATH_MIN || path.size() > DIR_PATH_MAX) {
        Refuse(primary, "Invalid New Data Directory: its path must have 4 to 66 characters");
      } else if (!(IsLetter(path[0]) && path[1] == ':' && path[2] == '\\')) {
        Refuse(primary, "Please enter the full pathname for new data directory");
      }
      if (req_.new_data_dirs.size() > 8) Refuse(primary, "more than 8 new data directories");
      for (const std::string& dir : req_.new_data_dirs) {
        const char d = DriveOf(dir);
        if (d < 'C' || d > 'Y') Refuse(dir, "new data directory not on a drive from C to Y");
      }
    }
    const std::string& srv = req_.new_server_dir;
    const std::string srv_path = srv.substr(0, srv.empty() ? 0 : srv.size() - 1);
    if (srv_path.size() < DIR_PATH_MIN || srv_path.size() > DIR_PATH_MAX) {
      Refuse(srv, "Invalid new Server Directory: its path must have 4 to 66 characters");
    } else if (!(IsLetter(srv_path[0]) && srv_path[1] == ':' && srv_path[2] == '\\')) {
      Refuse(srv, "Please enter the full pathname for new server directory");
    }
    if (p < MIN_NPACKS || p > MAX_NPACKS)
      Refuse("", StrPrintf("Number of packs Out of Range: %d is not within %d..%d", p, MIN_NPACKS,
                           MAX_NPACKS));
  }

  // The old database, as far as the conversion reads it before converting.
  void ReadOldDatabase() {
    DbDescription old_db = req_.old_db;
    old_db.kind = DbKind::kOld;
    facts_ = GatherFacts(old_db);
    for (int id = 0; id < NUM_DB_FILES; ++id) {
      const std::vector<int>& dirs = facts_.loc.dirs[static_cast<size_t>(id)];
      if (dirs.empty()) {
        Add(ProblemKind::kMissingFile, DbFileName(id), -1, -1,
            "missing in the old database: the conversion stops with File Missing in Old Database");
      } else if (dirs.size() > 1) {
        Add(ProblemKind::kDuplicateFile,
            old_db.data_dirs[static_cast<size_t>(dirs[1])] + DbFileName(id), -1, -1,
            "also in " + old_db.data_dirs[static_cast<size_t>(dirs[0])] +
                ": the conversion stops with File Missing in Old Database");
      }
    }
    const ConfigFacts& c = facts_.config;
    if (req_.old_db.npacks > 0) {
      result_->old_npacks = static_cast<uint32_t>(req_.old_db.npacks);
    } else if (!c.readable || c.config.version != DbConfig::kVersion) {
      Add(ProblemKind::kConfig, c.path, -1, -1,
          c.present ? "not a configuration record of version 7: the conversion cannot read it"
                    : "missing: the conversion cannot read the old configuration record");
      result_->unreadable = true;
      return;
    } else if (c.config.npacks < MIN_NPACKS || c.config.npacks > MAX_NPACKS) {
      Add(ProblemKind::kConfig, c.path, -1, 1,
          StrPrintf("old pack count %u outside %d..%d", c.config.npacks, MIN_NPACKS, MAX_NPACKS));
      result_->unreadable = true;
      return;
    } else {
      result_->old_npacks = c.config.npacks;
    }
    result_->new_npacks = static_cast<uint32_t>(req_.new_npacks);

    const uint32_t q = result_->old_npacks;
    if (!facts_.ring) {
      Add(ProblemKind::kUnreadable,
          facts_.path[FID_CURPERM].empty() ? DbFileName(FID_CURPERM) : facts_.path[FID_CURPERM], -1,
          0, "the ring head cannot be read");
      result_->unreadable = true;
      return;
    }
    result_->ring = *facts_.ring;
    if (result_->ring.current >= q || result_->ring.oldest >= q) {
      Add(ProblemKind::kRingHead, facts_.path[FID_CURPERM], -1, 0,
          StrPrintf("ring head current %u, oldest %u: outside the %u old packs",
                    result_->ring.current, result_->ring.oldest, q));
      result_->unreadable = true;
      return;
    }
    const int g = FID_GLOB0 + result_->ring.current % 2;
    const std::optional<GlobalHeader> header = facts_.glob[static_cast<size_t>(g - FID_GLOB0)];
    if (!header) {
      Add(ProblemKind::kUnreadable,
          facts_.path[static_cast<size_t>(g)].empty() ? DbFileName(g)
                                                      : facts_.path[static_cast<size_t>(g)],
          -1, 0, "the dictionary header cannot be read");
      result_->unreadable = true;
      return;
    }
    result_->old_header = *header;
    if (header->gstatus == 1) {
      Add(ProblemKind::kDictionaryCorrupt, facts_.path[static_cast<size_t>(g)], -1, 0,
          "gstatus 1: the conversion stops with Corrupted Global Dictionary");
    }
    ReadStoryCounts();
    RefuseOverlaps(old_db);
  }

  void ReadStoryCounts() {
    const uint32_t q = result_->old_npacks;
    stories_.assign(q, 0);
    if (facts_.path[FID_HEADER].empty()) return;
    Reader r(facts_.path[FID_HEADER]);
    for (uint32_t p = 0; p < q; ++p) {
      std::array<uint8_t, 2> count{};
      const uint64_t at = uint64_t(p) * NPHDR_BYTES + NPHDR_STORIES_AT;
      if (!r.ReadAt(at, count)) {
        Add(ProblemKind::kUnreadable, facts_.path[FID_HEADER], static_cast<int>(p),
            static_cast<int64_t>(at), "the story count cannot be read");
        result_->unreadable = true;
        return;
      }
      stories_[p] = LoadU16(count);
      if (stories_[p] > MAX_STORIES) {
        Add(ProblemKind::kStoryCount, facts_.path[FID_HEADER], static_cast<int>(p),
            static_cast<int64_t>(at),
            StrPrintf("pack %u: story count %u exceeds %u: the conversion refuses the database", p,
                      stories_[p], MAX_STORIES));
      }
    }
  }

  // The conversion empties every new data directory first; it refuses one
  // that is a data directory of the old database or the directory it runs
  // in, the old server directory.
  void RefuseOverlaps(const DbDescription& old_db) {
    const std::optional<FileIdentity> server =
        Host().Identify(old_db.server_dir.empty() ? "." : old_db.server_dir);
    for (const std::string& dir : req_.new_data_dirs) {
      std::optional<FileIdentity> id = Host().Identify(dir);
      if (!id) continue;
      for (const std::string& old_dir : old_db.data_dirs) {
        if (Host().Identify(old_dir) == id) {
          Add(ProblemKind::kRefused, dir, -1, -1,
              "is a data directory of the old database, which the conversion would empty");
        }
      }
      if (server == id) {
        Add(ProblemKind::kRefused, dir, -1, -1,
            "is the old server directory, which the conversion would empty");
      }
    }
  }

  void MapPacks() {
    const uint32_t q = result_->old_npacks, p = result_->new_npacks;
    result_->map = BuildPackMap(q, p, result_->ring.current);
    for (uint32_t old = 0; old < q; ++old) {
      const int to = result_->map.new_of_old[old];
      result_->packs.push_back({static_cast<int>(old), to, stories_[old]});
      if (to < 0) {
        result_->dropped.push_back(static_cast<int>(old));
        result_->dropped_stories += std::min<uint32_t>(stories_[old], MAX_STORIES);
      }
    }
    for (uint32_t q_new = 0; q_new < p; ++q_new)
      if (result_->map.old_of_new[q_new] < 0)
        result_->empty_new_packs.push_back(static_cast<int>(q_new));
    result_->new_header = NewGlobalHeader(result_->old_header, p);
  }

  DriveSpace& DriveEntry(char letter) {
    for (DriveSpace& d : result_->drives)
      if (d.letter == letter) return d;
    DriveSpace d;
    d.letter = letter;
    d.free_bytes = Host().DriveFreeBytes(DriveNumber(letter));
    result_->drives.push_back(d);
    return result_->drives.back();
  }

  // The estimate against the new data drives, measured after the
  // reservation files have taken their place in the new server directory.
  void EstimateSpace() {
    const uint32_t p = result_->new_npacks, q = result_->old_npacks;
    result_->estimate_rows = EstimateRows(p, q, result_->old_header);
    uint32_t total = 0;
    for (uint32_t row : result_->estimate_rows) total += row;
    result_->estimate = total;
    result_->required = total + SPACE_MARGIN_SECTORS;

    for (const std::string& dir : req_.new_data_dirs) DriveEntry(DriveOf(dir)).data_drive = true;
    const char srv = DriveOf(req_.new_server_dir);
    DriveSpace& server = DriveEntry(srv);
    for (const ReservationLayout& f : Reservations(p)) server.reserved_bytes += f.size + 1;
    for (DriveSpace& d : result_->drives) {
      d.available_bytes = d.free_bytes > d.reserved_bytes ? d.free_bytes - d.reserved_bytes : 0;
      d.sectors = SectorsOf(d.available_bytes);
      if (d.data_drive) result_->available += d.sectors;
    }
    if (server.free_bytes < server.reserved_bytes) {
      Add(ProblemKind::kSpace, req_.new_server_dir, -1, -1,
          StrPrintf(
              "drive %c: has %llu free bytes, the reservation files take %llu: the conversion "
              "stops with Insufficient Disk Space",
              srv, static_cast<unsigned long long>(server.free_bytes),
              static_cast<unsigned long long>(server.reserved_bytes)));
    }
    if (result_->available < result_->required) {
      Add(ProblemKind::kSpace, req_.new_data_dirs[0], -1, -1,
          StrPrintf("Insufficient Diskspace: required=%lu Kbytes, avail=%lu Kbytes",
                    static_cast<unsigned long>(result_->required / 2),
                    static_cast<unsigned long>(result_->available / 2)));
    }
  }

  // Each new file goes to the first new data directory whose drive has
  // more free bytes than the file's size; the drive then has its size + 1
  // bytes less.
  void Place(int file_id) {
    const std::string name = DbFileName(file_id);
    const uint64_t size = DataLength(file_id, result_->new_npacks, result_->new_header);
    Placement pl;
    pl.name = name;
    pl.size = size;
    for (const std::string& dir : req_.new_data_dirs) {
      DriveSpace& d = DriveEntry(DriveOf(dir));
      if (d.available_bytes > size) {
        pl.directory = dir;
        pl.drive = d.letter;
        pl.free_before = d.available_bytes;
        d.available_bytes -= size + 1;
        d.placed_bytes += size + 1;
        break;
      }
    }
    if (pl.directory.empty()) {
      Add(ProblemKind::kPlacement, name, -1, -1,
          StrPrintf("no new data directory's drive has more than %llu free bytes: the conversion "
                    "stops with Insufficient Diskspace",
                    static_cast<unsigned long long>(size)));
    }
    result_->placements.push_back(std::move(pl));
  }

  void PlaceFiles() {
    for (const ReservationLayout& f : Reservations(result_->new_npacks)) {
      Placement pl;
      pl.name = std::string(f.name);
      pl.size = f.size;
      pl.directory = req_.new_server_dir;
      pl.drive = DriveOf(req_.new_server_dir);
      pl.free_before = 0;
      result_->placements.push_back(std::move(pl));
    }
    // The order in which the conversion makes the files.
    Place(FID_GLOB0);
    Place(FID_GLOB1);
    for (const CountFile& f : COUNT_FILES) Place(f.file_id);
    Place(FID_CURPERM);
    Place(FID_PRFINFO);
    Place(FID_HEADER);
    for (int k = 0; k < NUM_PACK_FILES; ++k) Place(FID_NP0 + k);
    Place(FID_LINKHDR);
    for (const FileSetLayout& set : FILE_SETS)
      for (int k = 0; k < set.n; ++k) Place(set.first_id + k);
  }

  const PlanRequest& req_;
  PlanResult* result_;
  ProblemList list_;
  DbFacts facts_;
  std::vector<uint16_t> stories_;
};

}  // namespace

PlanResult PlanConversion(const PlanRequest& request) {
  PlanResult result;
  result.request = request;
  Planner(request, &result).Run();
  return result;
}

void CheckDirectoriesExist(PlanResult* result) {
  if (!result->planned) return;
  std::vector<std::string> seen;
  for (const Placement& p : result->placements) {
    if (p.directory.empty() || std::find(seen.begin(), seen.end(), p.directory) != seen.end())
      continue;
    seen.push_back(p.directory);
    if (Host().Exists(p.directory)) continue;
    const bool server = p.directory == result->request.new_server_dir;
    Problem problem;
    problem.kind = ProblemKind::kPlacement;
    problem.file = p.directory;
    problem.text =
        server ? "does not exist: the conversion stops with Cannot Create " + p.name
               : "does not exist: the conversion stops when it creates " + p.name + " there";
    result->problems.push_back(std::move(problem));
  }
}

int ExitStatus(const PlanResult& result) {
  if (result.usage || result.unreadable) return 2;
  return result.problems.empty() ? 0 : 1;
}

}  // namespace bv::inspect
