// `bvdb verify`: given the old and the new database after a conversion,
// confirms byte for byte that every surviving pack's data sits in its new
// place with its story references renumbered, that packs that start empty
// are empty, and that every file has its exact size and end marker.
//
// It reads the files and works out what each region must hold from the old
// database alone (the pack map from the old ring head, the new dictionary
// header from the old one and the new pack count); it calls nothing of the
// conversion. Large regions are compared a chunk at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/count_file.h"
#include "format/curperm.h"
#include "format/file_table.h"
#include "format/gdict_layout.h"
#include "format/link_area.h"
#include "format/pack_header.h"
#include "format/pack_slot.h"
#include "format/space_estimate.h"
#include "tools/inspect/database.h"
#include "tools/inspect/pack_map.h"
#include "tools/inspect/problems.h"

namespace bv::inspect {

// One place where the new database is not what the conversion must make.
struct Difference {
  std::string file;     // DOS path of the new file (its name when it is missing)
  int64_t offset = -1;  // in the new file; -1 for the file as a whole
  std::string what;     // what lies there and where it comes from
  std::string expected;
  std::string found;
};

struct VerifyOptions {
  // Verification stops after this many differences (0: never).
  size_t max_differences = 20;
  // The display the verification shows its progress on; none shows nothing.
  ProgressDisplay* progress = nullptr;
};

struct VerifyResult {
  DbDescription old_db;
  DbDescription new_db;
  uint32_t old_npacks = 0;
  uint32_t new_npacks = 0;
  // Where the old pack count comes from: "given", "config.np", or, when the
  // old server directory's config.np gives another count than the old
  // files (after a conversion in place it is the new record), "the lengths
  // of its files"; old_config_npacks is then what that record gives.
  std::string old_npacks_source;
  uint32_t old_config_npacks = 0;
  RingHead old_ring;
  PackMap map;
  GlobalHeader old_header;              // glob(current mod 2).dic of the old database
  GlobalHeader new_header;              // what the new dictionary files must carry
  std::vector<Difference> differences;  // the first ones, in the order found
  bool stopped = false;                 // at max_differences
  uint64_t regions = 0;                 // regions compared
  uint64_t bytes = 0;                   // bytes of the new database compared
  std::vector<Problem> input_problems;  // why the old database cannot be the source
  bool unreadable = false;              // the input cannot be verified
  // The journal of a conversion in place that a cut left beside either
  // config.np, once for each directory, as bvdb check tells it: it judges
  // nothing of the conversion.
  std::vector<Problem> interrupted_commits;
};

VerifyResult VerifyConversion(Platform& platform, const DbDescription& old_db,
                              const DbDescription& new_db, const VerifyOptions& options = {});

// 0 when the new database is exactly what the conversion must make of the
// old one, 1 when it differs, 2 when the input cannot be read or verified.
int ExitStatus(const VerifyResult& result);

}  // namespace bv::inspect
