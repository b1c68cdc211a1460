/*
 * Builds the text reports of the check, the plan and the verification, each as one string that the
 * caller gets back; nothing is printed here. ProblemLine and DifferenceLine end their text with a
 * line feed, so the reports simply append them one after another. Entries keep the order of the
 * result's own lists, except that removed files are grouped by directory. Counts pass through
 * shared helpers that choose between singular and plural.
 */
#include "tools/inspect/render.h"

#include <algorithm>

#include "procenv/fatal.h"

namespace bv::inspect {
namespace {

// Only 1 takes the singular, so none reads "0 packs". The cast makes the argument match %llu on
// platforms where uint64_t is another type.
std::string Plural(uint64_t n, const char* one, const char* many) {
  return StrPrintf("%llu %s", static_cast<unsigned long long>(n), n == 1 ? one : many);
}

// Only the first number goes without a leading space: 1, 4 and 7 give "1 4 7", and an empty list
// gives an empty string.
std::string PackList(const std::vector<int>& packs) {
  std::string out;
  for (size_t i = 0; i < packs.size(); ++i) out += StrPrintf(i == 0 ? "%d" : " %d", packs[i]);
  return out;
}

std::string DatabaseName(DbKind kind, uint32_t npacks) {
  return StrPrintf("%s %s database of %u packs", kind == DbKind::kOld ? "an" : "a",
                   std::string(KindName(kind)).c_str(), npacks);
}

}  // namespace

// A negative pack, record or offset is left out, while 0 is a real place and is shown. File F with
// pack 2, record -1 and offset 4096 gives "F: pack 2, offset 4096: text".
std::string ProblemLine(const Problem& p) {
  std::string place;
  auto add = [&place](const std::string& part) { place += (place.empty() ? "" : ", ") + part; };
  if (p.pack >= 0) add(StrPrintf("pack %d", p.pack));
  if (p.record >= 0) add(StrPrintf("record %d", p.record));
  if (p.offset >= 0) add(StrPrintf("offset %lld", static_cast<long long>(p.offset)));
  std::string line;
  if (!p.file.empty()) line += p.file + ": ";
  if (!place.empty()) line += place + ": ";
  return line + p.text + "\n";
}

std::string DifferenceLine(const Difference& d) {
  std::string line = d.file + ":";
  if (d.offset >= 0) line += StrPrintf(" offset %lld:", static_cast<long long>(d.offset));
  return line + " " + d.what + ": expected " + d.expected + ", found " + d.found + "\n";
}

std::string RenderCheckText(const CheckResult& r) {
  std::string out;
  for (const Problem& p : r.problems) out += ProblemLine(p);
  std::string summary = "check: ";
  // The figure is total_problems and not the number of lines above, which is smaller when the list
  // was capped.
  summary +=
      r.total_problems == 0 ? "no problems" : Plural(r.total_problems, "problem", "problems");
  // A pack count of 0 stands for unknown, and the kind of database is then not named either.
  if (r.npacks > 0) {
    summary += " in " + DatabaseName(r.kind, r.npacks);
  } else {
    summary += "; the pack count is unknown";
  }
  summary += StrPrintf(" (%d of %d files found)", r.files_found, NUM_DB_FILES);
  if (r.unreadable) summary += "; some of it could not be read";
  // Checked as the other kind than its lengths say: the problems are likely
  // those of the kind, not of the database.
  if (r.total_problems > 0 && r.kind_by_lengths != DbKind::kAuto && r.kind_by_lengths != r.kind) {
    summary += StrPrintf("; its files have the lengths of %s database's: check it with --%s",
                         r.kind_by_lengths == DbKind::kNew ? "a new" : "an old",
                         std::string(KindName(r.kind_by_lengths)).c_str());
  }
  return out + summary + "\n";
}

// Reads args[0] to args[2] without looking at the size, so the report must carry all three
// arguments even when the run stopped early.
std::string RenderPlanText(const PlanReport& r) {
  std::string out = "plan: bvdbconf " + r.args[0] + " " + r.args[1] + " " + r.args[2] + "\n";
  auto count = [](const std::optional<int>& n) { return n ? StrPrintf("%d", *n) : "unknown"; };
  out += "old packs: " + count(r.old_npacks) + ", new packs: " + count(r.new_npacks) + "\n";
  // Without pack maps the whole section is left out, including the lines on dropped and empty
  // packs, so that "none" is told only when it is known.
  if (!r.packs.empty()) {
    out += "packs (old -> new):\n";
    for (const PlanReport::PackRow& row : r.packs) {
      // The column is seven wide to fit "dropped", which keeps the story counts aligned with those
      // of numbered packs.
      const std::string to = row.new_pack < 0 ? "dropped" : StrPrintf("%d", row.new_pack);
      const std::string stories =
          row.stories ? Plural(*row.stories, "story", "stories") : "stories unknown";
      out += StrPrintf("  %3d -> %-7s  %s\n", row.old_pack, to.c_str(), stories.c_str());
    }
    std::vector<int> dropped;
    uint64_t dropped_stories = 0;
    for (const PlanReport::PackRow& row : r.packs) {
      if (row.new_pack >= 0) continue;
      dropped.push_back(row.old_pack);
      // A pack whose stories are unknown adds nothing, so the sum is then a lower bound: 10,
      // unknown and 5 give 15.
      dropped_stories += row.stories.value_or(0);
    }
    out += dropped.empty() ? "dropped: none\n"
                           : StrPrintf("dropped: %s (%s), %s\n",
                                       Plural(dropped.size(), "pack", "packs").c_str(),
                                       PackList(dropped).c_str(),
                                       Plural(dropped_stories, "story", "stories").c_str());
    out += r.empty_new_packs.empty()
               ? "new packs that start empty: none\n"
               : "new packs that start empty: " + PackList(r.empty_new_packs) + "\n";
  }
  out += "files removed:";
  if (r.removed.empty()) out += " none";
  out += "\n";
  // Directories are listed in the order they first appear, then the removals are gone through once
  // for each. Removals in A, B, A thus give one heading A with two files, then B, and the files
  // under a heading keep the order of their removal.
  std::vector<std::string> dirs;
  for (const PlanReport::Removed& f : r.removed)
    if (std::find(dirs.begin(), dirs.end(), f.dir) == dirs.end()) dirs.push_back(f.dir);
  for (const std::string& dir : dirs) {
    out += "  " + dir + "\n";
    for (const PlanReport::Removed& f : r.removed) {
      if (f.dir != dir) continue;
      out += StrPrintf("    %s  %s%s\n", f.name.c_str(), Plural(f.size, "byte", "bytes").c_str(),
                       f.replaced ? " (replaced by a new file)" : "");
    }
  }
  out += "files created:";
  if (r.created.empty()) out += " none";
  out += "\n";
  for (const PlanReport::Created& f : r.created) {
    out += StrPrintf("  %s%s  %s%s\n", f.dir.c_str(), f.name.c_str(),
                     Plural(f.length, "byte", "bytes").c_str(), f.kept ? "" : " (removed again)");
  }
  out += "free space:\n";
  for (const PlanReport::Drive& d : r.drives) {
    out += StrPrintf("  %c: %llu bytes before, %llu after\n", d.letter,
                     static_cast<unsigned long long>(d.before),
                     static_cast<unsigned long long>(d.after));
  }
  if (r.server_start) {
    for (const std::string& line : ServerStartLines(*r.server_start)) out += line + "\n";
  }
  for (const PlanReport::Warning& w : r.warnings) out += "warning: " + w.text + "\n";
  // The lines exactly as bvdbconf prints them; a last line left open is
  // closed here so that the status stands on a line of its own.
  if (!r.cause.empty()) out += "cause: " + r.cause + "\n";
  out += "bvdbconf would print:\n" + r.output;
  if (!r.output.empty() && r.output.back() != '\n') out += "\n";
  out += StrPrintf("bvdbconf would end with status %d\n", r.status);
  return out;
}

std::string RenderVerifyText(const VerifyResult& r) {
  std::string out;
  // A nonzero old_config_npacks makes the report explain first why the count in config.np was not
  // the one used.
  if (r.old_config_npacks != 0) {
    std::string dirs;
    // Cuts the last character of each directory, so every entry is expected to end in its
    // separator.
    for (const std::string& d : r.old_db.data_dirs)
      dirs += (dirs.empty() ? "" : ", ") + d.substr(0, d.size() - 1);
    out += StrPrintf(
        "verify: %sconfig.np gives %u packs, but the old files in %s have %u by their lengths "
        "(the record of a conversion in place): the old database is taken as one of %u packs\n",
        r.old_db.server_dir.c_str(), r.old_config_npacks, dirs.c_str(), r.old_npacks, r.old_npacks);
  }
  for (const Problem& p : r.interrupted_commits) out += ProblemLine(p);
  for (const Problem& p : r.input_problems) out += ProblemLine(p);
  for (const Difference& d : r.differences) out += DifferenceLine(d);
  // This has to be tested before the empty list of differences: a run that verified nothing may
  // have none, and would otherwise be told as an exact conversion.
  if (r.unreadable) {
    out += "verify: the old database cannot be the source of a conversion; nothing verified\n";
  } else if (r.differences.empty()) {
    out += StrPrintf(
        "verify: the new database of %u packs is exactly the conversion of the old one of %u packs "
        "(%llu regions, %llu bytes compared)\n",
        r.new_npacks, r.old_npacks, static_cast<unsigned long long>(r.regions),
        static_cast<unsigned long long>(r.bytes));
  } else {
    // When the comparison stopped early, the number covers only the differences found until then.
    out += "verify: " + Plural(r.differences.size(), "difference", "differences") +
           (r.stopped ? " (stopped at the first ones)" : "") + "\n";
  }
  return out;
}

}  // namespace bv::inspect
