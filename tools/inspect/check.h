// `bvdb check`: reads a database and reports every problem it finds in it,
// not only the first: files missing or present twice, lengths that do not
// match the pack count and the dictionary header, missing end markers, a
// corrupt or half-written dictionary, a ring head out of range, story counts
// above 8,192, references into packs that do not exist, link records with
// too many references, a new database without its config.np, server
// processes still registered. It writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "procenv/db_layer.h"
#include "tools/inspect/database.h"
#include "tools/inspect/problems.h"

namespace bv::inspect {

struct CheckOptions {
  // The server's process table.
  std::string pid_table_segment = std::string(PID_TABLE_SEGMENT);
  // Problems listed per file and kind before the rest are only counted
  // (0: all of them).
  size_t max_per_kind = 20;
  // The display the check shows its progress on; none shows nothing.
  ProgressDisplay* progress = nullptr;
};

struct CheckResult {
  DbDescription db;
  DbKind kind = DbKind::kOld;              // as checked
  DbKind kind_by_lengths = DbKind::kAuto;  // as the lengths say; kAuto: not known
  uint32_t npacks = 0;                     // 0 when unknown
  std::string npacks_source;
  int files_found = 0;            // of the 29
  std::vector<Problem> problems;  // in the order found
  uint64_t total_problems = 0;    // listed and not listed (kNotListed lines not counted)
  // Every problem counted, listed or not, by file in the order found.
  std::vector<std::pair<std::string, uint64_t>> problems_by_file;
  bool unreadable = false;  // some input could not be read at all
};

CheckResult CheckDatabase(Platform& platform, const DbDescription& db,
                          const CheckOptions& options = {});

// 0 when nothing was found, 1 for problems, 2 when input could not be read.
int ExitStatus(const CheckResult& result);

}  // namespace bv::inspect
