#include "tools/inspect/render.h"

#include "bv/fatal.h"

namespace bv::inspect {
namespace {

std::string Plural(uint64_t n, const char* one, const char* many) {
  return StrPrintf("%llu %s", static_cast<unsigned long long>(n), n == 1 ? one : many);
}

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
  summary +=
      r.total_problems == 0 ? "no problems" : Plural(r.total_problems, "problem", "problems");
  if (r.npacks > 0) {
    summary += " in " + DatabaseName(r.kind, r.npacks);
  } else {
    summary += "; the pack count is unknown";
  }
  summary += StrPrintf(" (%d of %d files found)", r.files_found, NUM_DB_FILES);
  if (r.unreadable) summary += "; some of it could not be read";
  return out + summary + "\n";
}

std::string RenderPlanText(const PlanResult& r) {
  std::string out;
  if (r.planned) {
    const PackMap& m = r.map;
    out += StrPrintf(
        "plan: %u old packs (current %u, oldest %u) to %u new packs; new current pack %u\n",
        r.old_npacks, r.ring.current, r.ring.oldest, r.new_npacks, m.new_current);
    out += "pack map:\n  old pack  new pack  stories\n";
    for (const PackRow& row : r.packs) {
      const std::string to = row.new_pack < 0 ? "dropped" : StrPrintf("%d", row.new_pack);
      std::string note;
      if (static_cast<uint32_t>(row.old_pack) == r.ring.current) note += "  current";
      if (static_cast<uint32_t>(row.old_pack) == r.ring.oldest) note += "  oldest";
      out += StrPrintf("  %8d  %8s  %7u%s\n", row.old_pack, to.c_str(), row.stories, note.c_str());
    }
    out += r.dropped.empty() ? "dropped: none\n"
                             : StrPrintf("dropped: %s (%s), %s\n",
                                         Plural(r.dropped.size(), "pack", "packs").c_str(),
                                         PackList(r.dropped).c_str(),
                                         Plural(r.dropped_stories, "story", "stories").c_str());
    out += r.empty_new_packs.empty()
               ? "new packs that start empty: none\n"
               : "new packs that start empty: " + PackList(r.empty_new_packs) + "\n";

    out += "space estimate (sectors of 512 bytes):\n";
    for (int i = 0; i < NUM_ESTIMATE_ROWS; ++i) {
      out += StrPrintf("  %10u  %s\n", r.estimate_rows[static_cast<size_t>(i)],
                       std::string(EstimateRowName(i)).c_str());
    }
    out += StrPrintf("  %10u  estimate\n  %10u  margin\n  %10u  required (%u KB)\n", r.estimate,
                     SPACE_MARGIN_SECTORS, r.required, r.required / 2);
    out += "drives:\n";
    for (const DriveSpace& d : r.drives) {
      out += StrPrintf("  %c: %llu bytes free, %llu reserved, %llu sectors available", d.letter,
                       static_cast<unsigned long long>(d.free_bytes),
                       static_cast<unsigned long long>(d.reserved_bytes),
                       static_cast<unsigned long long>(d.sectors));
      out += d.data_drive ? StrPrintf(", %llu bytes of new files placed\n",
                                      static_cast<unsigned long long>(d.placed_bytes))
                          : std::string(" (server directory only, not counted)\n");
    }
    out += StrPrintf("  available %llu sectors (%llu KB): %s\n",
                     static_cast<unsigned long long>(r.available),
                     static_cast<unsigned long long>(r.available / 2),
                     r.available >= r.required ? "enough" : "not enough");
    out += "placement (file, length with its end marker):\n";
    for (const Placement& p : r.placements) {
      if (p.directory.empty()) {
        out += StrPrintf("  %s  %llu  no directory has room\n", p.name.c_str(),
                         static_cast<unsigned long long>(p.size + 1));
      } else {
        out += StrPrintf("  %s%s  %llu\n", p.directory.c_str(), p.name.c_str(),
                         static_cast<unsigned long long>(p.size + 1));
      }
    }
  }
  for (const Problem& p : r.problems) out += ProblemLine(p);
  if (ExitStatus(r) == 0) {
    out += "plan: the conversion can run\n";
  } else if (r.usage) {
    out += "plan: " + Plural(r.problems.size(), "problem", "problems") + " with the request\n";
  } else if (r.unreadable) {
    out += "plan: the old database cannot be read far enough to plan (" +
           Plural(r.problems.size(), "problem", "problems") + ")\n";
  } else {
    out += "plan: " + Plural(r.problems.size(), "problem", "problems") +
           ": the conversion would stop or be refused\n";
  }
  return out;
}

std::string RenderVerifyText(const VerifyResult& r) {
  std::string out;
  for (const Problem& p : r.input_problems) out += ProblemLine(p);
  for (const Difference& d : r.differences) out += DifferenceLine(d);
  if (r.unreadable) {
    out += "verify: the old database cannot be the source of a conversion; nothing verified\n";
  } else if (r.differences.empty()) {
    out += StrPrintf(
        "verify: the new database of %u packs is exactly the conversion of the old one of %u packs "
        "(%llu regions, %llu bytes compared)\n",
        r.new_npacks, r.old_npacks, static_cast<unsigned long long>(r.regions),
        static_cast<unsigned long long>(r.bytes));
  } else {
    out += "verify: " + Plural(r.differences.size(), "difference", "differences") +
           (r.stopped ? " (stopped at the first ones)" : "") + "\n";
  }
  return out;
}

}  // namespace bv::inspect
