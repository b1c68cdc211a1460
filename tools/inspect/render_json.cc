// The reports as JSON: one object per run, with the exit status, the
// database and every problem or difference as an object of its fields.
#include <nlohmann/json.hpp>

#include "tools/inspect/render.h"

namespace bv::inspect {
namespace {

using nlohmann::json;

// Offsets, packs and records that do not apply are null.
json OrNull(int64_t value) { return value < 0 ? json(nullptr) : json(value); }

json DatabaseJson(const DbDescription& db) {
  return {{"data_dirs", db.data_dirs}, {"server_dir", db.server_dir}};
}

json ProblemJson(const Problem& p) {
  return {{"kind", std::string(ProblemKindName(p.kind))},
          {"file", p.file},
          {"pack", OrNull(p.pack)},
          {"record", OrNull(p.record)},
          {"offset", OrNull(p.offset)},
          {"text", p.text}};
}

json ProblemsJson(const std::vector<Problem>& problems) {
  json out = json::array();
  for (const Problem& p : problems) out.push_back(ProblemJson(p));
  return out;
}

// Old pack by new pack, null for a new pack that starts empty.
json PackMapJson(const std::vector<int>& old_of_new) {
  json out = json::array();
  for (int p : old_of_new) out.push_back(OrNull(p));
  return out;
}

std::string Dump(const json& j) { return j.dump(2) + "\n"; }

}  // namespace

std::string RenderCheckJson(const CheckResult& r) {
  json j = {{"command", "check"},
            {"status", ExitStatus(r)},
            {"database", DatabaseJson(r.db)},
            {"kind", std::string(KindName(r.kind))},
            {"npacks", r.npacks == 0 ? json(nullptr) : json(r.npacks)},
            {"npacks_source", r.npacks_source},
            {"files_found", r.files_found},
            {"total_problems", r.total_problems},
            {"unreadable", r.unreadable},
            {"problems", ProblemsJson(r.problems)}};
  return Dump(j);
}

std::string RenderPlanJson(const PlanResult& r) {
  json j = {{"command", "plan"},
            {"status", ExitStatus(r)},
            {"old_database", DatabaseJson(r.request.old_db)},
            {"new_data_dirs", r.request.new_data_dirs},
            {"new_server_dir", r.request.new_server_dir},
            {"problems", ProblemsJson(r.problems)}};
  if (r.planned) {
    json packs = json::array();
    for (const PackRow& row : r.packs) {
      packs.push_back({{"old_pack", row.old_pack},
                       {"new_pack", row.new_pack < 0 ? json(nullptr) : json(row.new_pack)},
                       {"stories", row.stories}});
    }
    json drives = json::array();
    for (const DriveSpace& d : r.drives) {
      drives.push_back({{"drive", std::string(1, d.letter)},
                        {"data_drive", d.data_drive},
                        {"free_bytes", d.free_bytes},
                        {"reserved_bytes", d.reserved_bytes},
                        {"available_sectors", d.sectors},
                        {"placed_bytes", d.placed_bytes}});
    }
    json placements = json::array();
    for (const Placement& p : r.placements) {
      placements.push_back(
          {{"file", p.name},
           {"size", p.size},
           {"length", p.size + 1},
           {"directory", p.directory.empty() ? json(nullptr) : json(p.directory)}});
    }
    j["old_npacks"] = r.old_npacks;
    j["new_npacks"] = r.new_npacks;
    j["old_current"] = r.ring.current;
    j["old_oldest"] = r.ring.oldest;
    j["new_current"] = r.map.new_current;
    j["packs"] = packs;
    j["dropped"] = r.dropped;
    j["dropped_stories"] = r.dropped_stories;
    j["empty_new_packs"] = r.empty_new_packs;
    j["estimate_rows"] = r.estimate_rows;
    j["estimate_sectors"] = r.estimate;
    j["required_sectors"] = r.required;
    j["available_sectors"] = r.available;
    j["drives"] = drives;
    j["placements"] = placements;
  }
  return Dump(j);
}

std::string RenderVerifyJson(const VerifyResult& r) {
  json differences = json::array();
  for (const Difference& d : r.differences) {
    differences.push_back({{"file", d.file},
                           {"offset", OrNull(d.offset)},
                           {"what", d.what},
                           {"expected", d.expected},
                           {"found", d.found}});
  }
  json j = {{"command", "verify"},
            {"status", ExitStatus(r)},
            {"old_database", DatabaseJson(r.old_db)},
            {"new_database", DatabaseJson(r.new_db)},
            {"old_npacks", r.old_npacks},
            {"new_npacks", r.new_npacks},
            {"pack_map", PackMapJson(r.map.old_of_new)},
            {"regions", r.regions},
            {"bytes", r.bytes},
            {"stopped", r.stopped},
            {"input_problems", ProblemsJson(r.input_problems)},
            {"differences", differences}};
  return Dump(j);
}

}  // namespace bv::inspect
