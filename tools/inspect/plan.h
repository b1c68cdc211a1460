// `bvdb plan`: the dry run of a conversion. For a target pack count and new
// directories it tells, without writing anything, which old pack becomes
// which new pack, which packs are dropped with how many stories, how the
// space estimate compares with the free space of each new drive, and in
// which directory each new file would be created.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bv/db.h"
#include "tools/inspect/database.h"
#include "tools/inspect/layouts.h"
#include "tools/inspect/problems.h"

namespace bv::inspect {

struct PlanRequest {
  DbDescription old_db;
  int new_npacks = 0;
  std::vector<std::string> new_data_dirs;  // DOS prefixes ending in a backslash; [0] the primary
  std::string new_server_dir;              // DOS prefix ending in a backslash
};

// One old pack: the new pack it becomes (-1 when dropped) and its stories.
struct PackRow {
  int old_pack = 0;
  int new_pack = -1;
  uint32_t stories = 0;
};

// A drive of the new data directories (or of the new server directory).
struct DriveSpace {
  char letter = 0;
  bool data_drive = false;       // holds a new data directory, so it counts as available
  uint64_t free_bytes = 0;       // as the drive reports it now
  uint64_t reserved_bytes = 0;   // the reservation files made on it first
  uint64_t available_bytes = 0;  // free less reserved: what the placement starts from
  uint64_t sectors = 0;          // available, rounded up to sectors
  uint64_t placed_bytes = 0;     // new database files the plan puts on it
};

// One file of the new database (or reservation file), in the order the
// conversion makes them, and where it would go.
struct Placement {
  std::string name;
  uint64_t size = 0;      // the size it is made at; the file is one byte longer
  std::string directory;  // "" when no directory has room
  char drive = 0;
  uint64_t free_before = 0;  // the drive's free bytes as the placement sees them
};

struct PlanResult {
  PlanRequest request;
  uint32_t old_npacks = 0;
  uint32_t new_npacks = 0;
  RingHead ring;
  PackMap map;
  std::vector<PackRow> packs;        // by old pack
  std::vector<int> empty_new_packs;  // new packs that receive no old pack
  std::vector<int> dropped;          // old packs dropped
  uint64_t dropped_stories = 0;
  GlobalHeader old_header;  // glob(current mod 2).dic of the old database
  GlobalHeader new_header;
  std::array<uint32_t, NUM_ESTIMATE_ROWS> estimate_rows{};
  uint32_t estimate = 0;              // sectors
  uint32_t required = 0;              // estimate + margin
  uint64_t available = 0;             // sectors of the new data drives
  std::vector<DriveSpace> drives;     // data drives in directory order, then the server drive
  std::vector<Placement> placements;  // reservation files first
  bool planned = false;               // the old database could be read far enough to plan
  std::vector<Problem> problems;      // why the conversion would stop or be refused
  bool unreadable = false;            // the old database could not be read
  bool usage = false;                 // the request itself is not a valid one
};

PlanResult PlanConversion(const PlanRequest& request);

// The conversion makes no directory: adds a kPlacement problem for the new
// server directory and each new data directory that the plan puts a file
// in but that does not exist now. For a plan made of the host as it is.
void CheckDirectoriesExist(PlanResult* result);

// 0 when the conversion could run, 1 when it would stop, 2 for a request
// that is not valid or an old database that cannot be read.
int ExitStatus(const PlanResult& result);

}  // namespace bv::inspect
