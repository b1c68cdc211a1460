// The reports as JSON: one object per run, with the exit status, the
// database and every problem or difference as an object of its fields.
#include <nlohmann/json.hpp>

#include "tools/inspect/render.h"

namespace bv::inspect {
namespace {

using nlohmann::json;

// Offsets, packs and records that do not apply are null.
json OrNull(int64_t value) { return value < 0 ? json(nullptr) : json(value); }

// A text that was not used (no server directory named: the current one) is null.
json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }
// A count that is not known is null.
json CountOrNull(uint32_t n) { return n == 0 ? json(nullptr) : json(n); }

// A braced list whose elements are all pairs starting with a string becomes a JSON object, here
// and in the other builders. An element of another shape would turn the whole into an array.
json DatabaseJson(const DbDescription& db) {
  return {{"data_dirs", db.data_dirs}, {"server_dir", TextOrNull(db.server_dir)}};
}

// The -1 of a pack, record or offset that does not apply becomes null, so a script can tell it
// from pack 0 or offset 0.
json ProblemJson(const Problem& p) {
  return {{"kind", std::string(ProblemKindName(p.kind))},
          {"file", p.file},
          {"pack", OrNull(p.pack)},
          {"record", OrNull(p.record)},
          {"offset", OrNull(p.offset)},
          {"text", p.text}};
}

json ProblemsJson(const std::vector<Problem>& problems) {
  // Started as an array on purpose: a default json is null, and an empty list would then be
  // written as null instead of [].
  json out = json::array();
  for (const Problem& p : problems) out.push_back(ProblemJson(p));
  return out;
}

// Old pack by new pack, null for a new pack that starts empty.
json PackMapJson(const std::vector<int>& old_of_new) {
  // The position in the array is the new pack and the value the old one: 3, -1, 5 becomes [3,
  // null, 5], where new pack 1 starts empty.
  json out = json::array();
  for (int p : old_of_new) out.push_back(OrNull(p));
  return out;
}

// Indents by two spaces. dump throws on a string that is not valid UTF-8, so a text of raw bytes
// has to be converted before it gets into the object.
std::string Dump(const json& j) { return j.dump(2) + "\n"; }

}  // namespace

std::string RenderCheckJson(const CheckResult& r) {
  // total_problems can be larger than the problems array, which holds only those listed.
  // kind_by_lengths is null when the lengths did not settle on a kind.
  json j = {{"command", "check"},
            {"status", ExitStatus(r)},
            {"database", DatabaseJson(r.db)},
            {"kind", std::string(KindName(r.kind))},
            {"kind_by_lengths", r.kind_by_lengths == DbKind::kAuto
                                    ? json(nullptr)
                                    : json(std::string(KindName(r.kind_by_lengths)))},
            {"npacks", CountOrNull(r.npacks)},
            {"npacks_source", TextOrNull(r.npacks_source)},
            {"files_found", r.files_found},
            {"total_problems", r.total_problems},
            {"unreadable", r.unreadable},
            {"problems", ProblemsJson(r.problems)}};
  return Dump(j);
}

// Every text of the plan is bytes (paths, names, bvdbconf's lines), each
// byte carried as the character of the same code point.
std::string RenderPlanJson(const PlanReport& r) {
  // The byte 0xE4 becomes U+00E4, written as the two bytes C3 A4 in UTF-8. A reader gets the
  // original bytes back by taking each character's code point as one byte.
  auto text = [](const std::string& bytes) { return BytesAsCodePoints(bytes); };
  auto count = [](const std::optional<int>& n) { return n ? json(*n) : json(nullptr); };
  json args = json::array();
  for (const std::string& a : r.args) args.push_back(text(a));
  json packs = json::array();
  // Null stands for a dropped pack in new_pack and for an unknown count in stories, while a pack
  // known to be empty has 0.
  for (const PlanReport::PackRow& row : r.packs) {
    packs.push_back({{"old_pack", row.old_pack},
                     {"new_pack", row.new_pack < 0 ? json(nullptr) : json(row.new_pack)},
                     {"stories", row.stories ? json(*row.stories) : json(nullptr)}});
  }
  json removed = json::array();
  for (const PlanReport::Removed& f : r.removed) {
    removed.push_back(
        {{"dir", text(f.dir)}, {"name", text(f.name)}, {"size", f.size}, {"replaced", f.replaced}});
  }
  json created = json::array();
  for (const PlanReport::Created& f : r.created) {
    created.push_back(
        {{"dir", text(f.dir)}, {"name", text(f.name)}, {"length", f.length}, {"kept", f.kept}});
  }
  json drives = json::array();
  for (const PlanReport::Drive& d : r.drives) {
    // The letter is made into a string of one character, because a plain char would be written as
    // a number.
    drives.push_back({{"drive", std::string(1, d.letter)},
                      {"free_before", d.before},
                      {"free_after", d.after},
                      {"free_estimate_error", d.estimate_error}});
  }
  json warnings = json::array();
  for (const PlanReport::Warning& w : r.warnings)
    warnings.push_back({{"kind", w.kind}, {"text", text(w.text)}});
  // Stays null when the report has no server start, so the key is present in every plan.
  json server_start = nullptr;
  if (r.server_start) {
    const ServerStart& s = *r.server_start;
    // A source that is neither of the two leaves a null pointer, which is tested again below
    // before it becomes JSON, since a string cannot be made from it.
    const char* source = s.source == ServerStart::Source::kSettings      ? "settings"
                         : s.source == ServerStart::Source::kEnvironment ? "environment"
                                                                         : nullptr;
    json steps = json::array();
    // The steps are text that can contain paths, so they go through the same byte conversion as
    // the other texts.
    for (const std::string& step : ServerStartSteps(s)) steps.push_back(text(step));
    server_start = {
        {"server_dir", text(s.server_dir)},
        {"in_place", s.in_place},
        {"settings_file", s.settings_file.empty() ? json(nullptr) : json(text(s.settings_file))},
        {"npdir_source", source ? json(source) : json(nullptr)},
        {"npdir_from",
         s.source == ServerStart::Source::kNone ? json(nullptr) : json(text(s.npdir_now))},
        {"npdir_to", text(s.npdir_new)},
        {"npdir_ready", s.npdir_ready},
        {"steps", steps}};
  }
  // status is the plan's own exit status, 0 or 1, while bvdbconf_status is the one predicted for
  // bvdbconf, 0 or 255. Whether the cause is null depends on that predicted status and not on the
  // text being empty: a run that ends with 255 always gets a string.
  json j = {{"command", "plan"},
            {"status", ExitStatus(r)},
            {"arguments", args},
            {"old_npacks", count(r.old_npacks)},
            {"new_npacks", count(r.new_npacks)},
            {"packs", packs},
            {"empty_new_packs", r.empty_new_packs},
            {"removed", removed},
            {"created", created},
            {"drives", drives},
            {"warnings", warnings},
            {"server_start", server_start},
            {"exact", r.exact},
            {"bvdbconf_cause", r.status == 0 ? json(nullptr) : json(text(r.cause))},
            {"bvdbconf_output", text(r.output)},
            {"bvdbconf_status", r.status}};
  return Dump(j);
}

// The offset is null for a difference that has no place in the file, such as one told with offset
// -1. The other fields are passed on as they are.
std::string RenderVerifyJson(const VerifyResult& r) {
  json differences = json::array();
  for (const Difference& d : r.differences) {
    differences.push_back({{"file", d.file},
                           {"offset", OrNull(d.offset)},
                           {"what", d.what},
                           {"expected", d.expected},
                           {"found", d.found}});
  }
  // Pack counts of 0 become null, old_config_npacks among them. When stopped is true, differences
  // holds only those found before the comparison ended. Input problems and interrupted commits
  // keep arrays of their own, so a script need not sort them by kind.
  json j = {{"command", "verify"},
            {"status", ExitStatus(r)},
            {"old_database", DatabaseJson(r.old_db)},
            {"new_database", DatabaseJson(r.new_db)},
            {"old_npacks", CountOrNull(r.old_npacks)},
            {"old_npacks_source", TextOrNull(r.old_npacks_source)},
            {"old_config_npacks", CountOrNull(r.old_config_npacks)},
            {"new_npacks", CountOrNull(r.new_npacks)},
            {"pack_map", PackMapJson(r.map.old_of_new)},
            {"regions", r.regions},
            {"bytes", r.bytes},
            {"stopped", r.stopped},
            {"input_problems", ProblemsJson(r.input_problems)},
            {"interrupted_commits", ProblemsJson(r.interrupted_commits)},
            {"differences", differences}};
  return Dump(j);
}

}  // namespace bv::inspect
