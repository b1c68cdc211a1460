// `bvdb plan`: the dry run of a conversion. bvdbconf's own steps run, after
// registration, on a platform that reads the old database for real and
// writes nothing (procenv/platform/overlay_platform.h); what they would remove,
// create and print is then told, with the pack map, the free space of each
// drive before and after, and the warnings an administrator must see.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/server_start.h"

namespace bv::inspect {

struct PlanReport {
  std::vector<std::string> args;  // bvdbconf's three arguments
  std::string output;             // its standard output, byte for byte
  int status = 0;                 // the status it would end with (0 or 255)
  bool exact = true;              // false when the run read back bytes the overlay did not keep
  // What made it stop, where, and what to do, as bvdbconf tells a
  // terminal; empty when it would succeed.
  std::string cause;

  // Known once the run got that far (the old record read, the pack count
  // accepted, the pack maps built).
  std::optional<int> old_npacks;
  std::optional<int> new_npacks;
  struct PackRow {
    int old_pack = 0;
    int new_pack = -1;  // -1: dropped
    std::optional<uint32_t> stories;
  };
  std::vector<PackRow> packs;  // by old pack; empty when the maps were not built
  std::vector<int> empty_new_packs;

  struct Removed {
    std::string dir;  // DOS prefix
    std::string name;
    int64_t size = 0;
    bool replaced = false;  // emptied by a new file of the same name
  };
  std::vector<Removed> removed;  // in the order the run removed them

  struct Created {
    std::string dir;
    std::string name;
    uint64_t length = 0;
    bool kept = true;  // false: removed again before the end
  };
  std::vector<Created> created;  // in the order the run made them

  struct Drive {
    char letter = 0;
    uint64_t before = 0;  // free bytes now
    uint64_t after = 0;   // free bytes once the run has ended
    // How far the drive's free figure may be off (a filesystem that
    // estimates it); 0 where it is exact.
    uint64_t estimate_error = 0;
  };
  std::vector<Drive> drives;

  struct Warning {
    // "current-directory", "foreign-files", "stories-dropped", "link-replaced",
    // "other-names-replaced", "special-file-replaced", "old-database-problems",
    // "server-running", "interrupted-commit", "inexact", "free-space-estimate"
    std::string kind;
    std::string text;
  };
  std::vector<Warning> warnings;

  // What must change before the server is started on the new database;
  // none when the conversion would stop.
  std::optional<ServerStart> server_start;
};

// The dry run stopped because the host refused this process memory or a
// thread: a limit of the plan's own, which tells nothing of what bvdbconf,
// another process, would meet. what() is the cause, for "bvdb plan: ".
struct PlanRanShort : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs bvdbconf's steps for its three arguments, exactly as given, on the
// current platform seen through an overlay, and reports. The current
// directory is the old server directory, as for bvdbconf. Nothing on the
// host changes. The report is read from what the run returned. Throws
// PlanRanShort when the run stopped for want of the plan's own memory.
PlanReport PlanConversion(Platform& host, const std::string& new_server_dir,
                          const std::string& new_data_dir, const std::string& new_npacks);

// 0 when bvdbconf would succeed, 1 when it would stop.
int ExitStatus(const PlanReport& report);

// bvdbconf's output as a JSON string value would carry it: each byte as the
// character of the same code point, in UTF-8.
std::string BytesAsCodePoints(const std::string& bytes);

}  // namespace bv::inspect
