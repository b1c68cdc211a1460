/*
 * Gathers the facts about one database once, then runs a fixed series of checks over them, each
 * adding what it finds to one problem list. CheckDatabase is the entry: it hands a Checker the
 * result to fill, and Run fills it. The pack count must be settled before the checks that go by
 * pack, because they compute lengths, offsets and ranges from npacks_. A failed read is both
 * listed as a problem and kept as a flag, from which ExitStatus makes its answer.
 */
#include "tools/inspect/check.h"

#include <algorithm>

#include "config/config_record.h"
#include "config/db_files.h"
#include "format/link_area.h"
#include "format/pack_slot.h"
#include "procenv/fatal.h"
#include "procenv/progress.h"
#include "procenv/registration.h"
#include "tools/inspect/checker.h"
#include "tools/inspect/old_database.h"

namespace bv::inspect {

// CheckStoryCounts must come before ShowTotal and CheckHeadlines: it sizes story_count_ to the
// pack count, and both index it by pack. The order also decides the order in which problems are
// listed.
void Checker::Run() {
  facts_ = GatherFacts(platform_, db_);
  result_->kind = facts_.kind;
  result_->kind_by_lengths = facts_.kind_by_lengths;
  result_->npacks = facts_.npacks;
  result_->npacks_source = facts_.npacks_source;
  for (int id = 0; id < NUM_DB_FILES; ++id) result_->files_found += facts_.loc.Found(id);

  // A record that is not this database's comes first, alone: the files
  // are checked by their own pack count, and the record and the server
  // directory it lies in are not this database's to check.
  if (facts_.config_mismatch) ReportForeignConfig();
  CheckJournal();
  CheckLocations();
  if (!facts_.config_mismatch) CheckConfig();
  // Without a pack count no expected length or table offset can be computed. The checks made
  // before this point and the process table do not need one, so they run in either case.
  if (facts_.npacks == 0) {
    Add(ProblemKind::kUnreadable, facts_.config.path, -1, -1, -1,
        "the pack count is unknown: neither config.np nor the length of header.np gives it; "
        "nothing else can be checked");
    result_->unreadable = true;
  } else {
    npacks_ = facts_.npacks;
    CheckRingHead();
    CheckLengths();
    for (int g = 0; g < 2; ++g) CheckDictionary(FID_GLOB0 + g);
    CheckStoryCounts();
    ShowTotal();
    CheckHeadlines();
    CheckLinkRecords();
    if (facts_.kind == DbKind::kNew && !facts_.config_mismatch) CheckServerFiles();
  }
  CheckProcessTable();
  // The total also covers problems the list leaves out: 30 of one kind with max_per_kind 4 give a
  // total of 30 but five lines, the last of which tells of the other 26.
  result_->total_problems = list_.total();
  result_->problems_by_file = list_.by_file();
  result_->problems = list_.Finish();
}

// Progress grows by the size asked for even when the read fails, so the display keeps in step with
// the amount of work planned.
bool Checker::Read(Reader& r, uint64_t off, std::span<uint8_t> out) {
  const bool ok = r.ReadAt(off, out);
  if (ProgressDisplay* progress = options_.progress) {
    progress->Add(out.size());
    progress->Redraw();
  }
  return ok;
}

void Checker::Showing(const std::string& label) const {
  if (ProgressDisplay* progress = options_.progress) progress->StartItem(label, 0);
}

// Once the story counts are known, so is what is left to read: the
// headlines in use and the link areas.
void Checker::ShowTotal() {
  ProgressDisplay* progress = options_.progress;
  if (!progress) return;
  // Counts are capped as in CheckHeadlines, so a damaged count of 9000 adds 8192 headlines to the
  // work and no more.
  uint64_t left = 0;
  for (uint32_t p = 0; p < npacks_; ++p)
    left += uint64_t(std::min<uint32_t>(story_count_[p], MAX_STORIES)) * Headline::kSize;
  if (LengthOf(FID_LINKHDR) >= 0) left += uint64_t(npacks_) * LINK_BITMAPS_AT;
  // What earlier checks have read, such as the dictionary tables, is part of the total, or the
  // display would start this part too far along.
  progress->SetTotal(progress->Done() + left);
}

// The flag makes the exit status 2, which the listed problem alone would not. Callers give up the
// table or pack in hand afterwards.
void Checker::Unreadable(int id, int pack, int record, uint64_t offset, const char* what) {
  Add(ProblemKind::kUnreadable, FileLabel(id), pack, record, static_cast<int64_t>(offset),
      StrPrintf("cannot read %s", what));
  result_->unreadable = true;
}

// Each entry of dirs is an index into data_dirs, and the first one counts as the file's place.
// With {0, 2} the copy in directory 2 is the duplicate, and the text names directory 0.
void Checker::CheckLocations() {
  for (int id = 0; id < NUM_DB_FILES; ++id) {
    const std::vector<int>& dirs = facts_.loc.dirs[static_cast<size_t>(id)];
    if (dirs.empty()) {
      Add(ProblemKind::kMissingFile, DbFileName(id), -1, -1, -1,
          StrPrintf("missing: in none of the %zu data directories", db_.data_dirs.size()));
      continue;
    }
    // A negative length marks a file that cannot be used. Later checks skip such a file silently,
    // so it has to be reported here.
    if (LengthOf(id) < 0) {
      const std::string& refusal = facts_.refusal[static_cast<size_t>(id)];
      Add(ProblemKind::kUnreadable, PathOf(id), -1, -1, -1,
          "cannot be opened for reading" + (refusal.empty() ? "" : ": " + refusal));
      result_->unreadable = true;
    }
    for (size_t k = 1; k < dirs.size(); ++k) {
      Add(ProblemKind::kDuplicateFile, db_.data_dirs[static_cast<size_t>(dirs[k])] + DbFileName(id),
          -1, -1, -1,
          "duplicate: the file is also in " + db_.data_dirs[static_cast<size_t>(dirs[0])]);
    }
  }
}

// A conversion in place cut short during its commit left its journal
// beside the record: the next run settles it before it reads the record.
void Checker::CheckJournal() {
  if (facts_.config.journal.empty()) return;
  const Problem p = InterruptedCommit(facts_.config.journal);
  Add(p.kind, p.file, p.pack, p.record, p.offset, p.text);
}

// A missing or too short record ends the check. Otherwise version, pack count and length are
// judged separately, and one record can give several problems.
void Checker::CheckConfig() {
  const ConfigFacts& c = facts_.config;
  if (!c.present) {
    if (facts_.kind == DbKind::kNew) {
      Add(ProblemKind::kNoConfig, c.path, -1, -1, -1,
          "missing: a conversion writes config.np last, so this one did not finish");
    } else {
      Add(ProblemKind::kConfig, c.path, -1, -1, -1,
          "missing: the database has no configuration record");
    }
    return;
  }
  if (!c.readable) {
    Add(ProblemKind::kConfig, c.path, -1, -1, 0,
        StrPrintf("holds %lld bytes; the record has 3", static_cast<long long>(c.length)));
    return;
  }
  if (c.config.version != DbConfig::kVersion) {
    Add(ProblemKind::kConfig, c.path, -1, -1, 0,
        StrPrintf("version %u, not %u", c.config.version, DbConfig::kVersion));
  }
  // The range is tested first, so a count outside it is not reported a second time for differing
  // from the named one. A db_.npacks of 0 leaves nothing to compare with.
  if (!PackCountInRange(c.config.npacks)) {
    Add(ProblemKind::kConfig, c.path, -1, -1, 1,
        StrPrintf("pack count %u outside %d..%d", c.config.npacks, MIN_NPACKS, MAX_NPACKS));
  } else if (db_.npacks > 0 && c.config.npacks != db_.npacks) {
    Add(ProblemKind::kConfig, c.path, -1, -1, 1,
        StrPrintf("pack count %u, but the database was named with %d packs", c.config.npacks,
                  db_.npacks));
  }
  // Extra bytes are accepted in an old record but not in a new one: {7, 8, 0, 0} is readable, yet
  // one byte too long.
  if (facts_.kind == DbKind::kNew && c.length != static_cast<int64_t>(DbConfig::kSize)) {
    Add(ProblemKind::kConfig, c.path, -1, -1, -1,
        StrPrintf("length %lld, a new config.np has exactly 3 bytes",
                  static_cast<long long>(c.length)));
  }
}

// config.np gives another pack count than the files: which record, which
// directories, both counts, and the likely cause.
void Checker::ReportForeignConfig() {
  const ConfigFacts& c = facts_.config;
  // The directory names end in their separator, as joining them directly to a file name requires;
  // it is cut off for the message.
  std::string dirs;
  for (const std::string& d : db_.data_dirs)
    dirs += (dirs.empty() ? "" : ", ") + d.substr(0, d.size() - 1);
  std::string cause;
  if (db_.server_dir.empty() && db_.from_settings) {
    cause =
        "likely a conversion in place with NPDIR not yet changed: the current directory "
        "holds the new record while NPDIR still names the old data directory";
  } else if (db_.server_dir.empty()) {
    cause =
        "likely the record of the current directory, not of this database: --server-dir "
        "names the database's server directory";
  } else {
    cause = "the record is not this database's";
  }
  Add(ProblemKind::kConfigMismatch, c.path, -1, -1, -1,
      StrPrintf("pack count %u, but the files in %s have %u packs (by their lengths); %s; "
                "checked as a database of %u packs",
                c.config.npacks, dirs.c_str(), facts_.files_npacks, cause.c_str(),
                facts_.files_npacks));
}

void Checker::CheckProcessTable() {
  int status = 0;
  std::unique_ptr<SharedSegment> table = platform_.OpenSegment(options_.pid_table_segment, &status);
  if (!table) return;  // no server component has made the table
  std::span<uint8_t> bytes = table->bytes();
  const std::string& name = options_.pid_table_segment;
  // A short table is reported, but the slots that fit are still read: 10 bytes give kinds 1 and 2.
  if (bytes.size() < 4 * size_t(NUM_PROC_KINDS)) {
    Add(ProblemKind::kProcessRegistered, name, -1, -1, -1,
        StrPrintf("the process table holds %zu bytes, fewer than its %d slots", bytes.size(),
                  int{NUM_PROC_KINDS}));
  }
  for (int kind = 1; kind <= NUM_PROC_KINDS && 4 * size_t(kind) <= bytes.size(); ++kind) {
    // Kinds count from 1 and slots from 0, so kind 3 lies at byte 8. A slot of 0 is free.
    const uint32_t pid = LoadU32(bytes, 4 * size_t(kind - 1));
    if (pid == 0) continue;
    Add(ProblemKind::kProcessRegistered, name, -1, kind, 4 * (kind - 1),
        StrPrintf("process %u is registered as kind %d: a server process may still be running", pid,
                  kind));
  }
}

CheckResult CheckDatabase(Platform& platform, const DbDescription& db,
                          const CheckOptions& options) {
  CheckResult result;
  result.db = db;
  Checker(platform, db, options, &result).Run();
  return result;
}

int ExitStatus(const CheckResult& result) {
  // Unreadable input outranks problems, since the list may then be incomplete.
  if (result.unreadable) return 2;
  return result.total_problems > 0 ? 1 : 0;
}

}  // namespace bv::inspect
