/*
 * Names the problem kinds and collects problems without letting one damaged file flood the report.
 * Add counts each problem in the total, under its file, and under its pair of file and kind, but
 * stores it only while that pair is within the limit. Finish then appends one summary entry for
 * each pair that went over and hands the list out, so it belongs after the last Add.
 */
#include "tools/inspect/problems.h"

#include <algorithm>

#include "procenv/fatal.h"

namespace bv::inspect {

std::string_view ProblemKindName(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::kMissingFile:
      return "missing-file";
    case ProblemKind::kDuplicateFile:
      return "duplicate-file";
    case ProblemKind::kUnreadable:
      return "unreadable";
    case ProblemKind::kWrongLength:
      return "wrong-length";
    case ProblemKind::kNoEndMarker:
      return "no-end-marker";
    case ProblemKind::kConfig:
      return "config";
    case ProblemKind::kNoConfig:
      return "no-config";
    case ProblemKind::kConfigMismatch:
      return "config-mismatch";
    case ProblemKind::kRingHead:
      return "ring-head";
    case ProblemKind::kDictionaryCorrupt:
      return "dictionary-corrupt";
    case ProblemKind::kDictionaryHeader:
      return "dictionary-header";
    case ProblemKind::kDictionaryCount:
      return "dictionary-count";
    case ProblemKind::kDictionaryLink:
      return "dictionary-link";
    case ProblemKind::kDictionaryText:
      return "dictionary-text";
    case ProblemKind::kStoryCount:
      return "story-count";
    case ProblemKind::kHeadlineReference:
      return "headline-reference";
    case ProblemKind::kLinkRecord:
      return "link-record";
    case ProblemKind::kLinkReference:
      return "link-reference";
    case ProblemKind::kReservation:
      return "reservation";
    case ProblemKind::kReserveLeft:
      return "reserve-left";
    case ProblemKind::kProcessRegistered:
      return "process-registered";
    case ProblemKind::kNotListed:
      return "not-listed";
  }
  // Reached only by a value that is no enumerator. The switch has no default, so compilers can
  // warn when a new kind lacks its name.
  return "unknown";
}

void ProblemList::Add(ProblemKind kind, std::string file, int pack, int record, int64_t offset,
                      std::string text) {
  ++total_;
  auto counted = std::find_if(by_file_.begin(), by_file_.end(),
                              [&file](const auto& f) { return f.first == file; });
  // New files go to the end, which keeps by_file() in the order of first problems.
  if (counted == by_file_.end()) {
    by_file_.emplace_back(file, 1);
  } else {
    ++counted->second;
  }
  // A new pair starts at 0. With a limit of 2, the third problem makes seen 3 and is counted but
  // not stored.
  size_t& seen = seen_[{file, kind}];
  ++seen;
  if (max_ != 0 && seen > max_) return;
  // file is moved from here, so the counting that uses it as a key must stay above.
  problems_.push_back({kind, std::move(file), pack, record, offset, std::move(text)});
}

// Summary entries follow the map's order, by file name and then kind, and are not counted in
// total(). With 5 seen and a limit of 2, the entry says 3 more.
std::vector<Problem> ProblemList::Finish() {
  for (const auto& [key, seen] : seen_) {
    if (max_ == 0 || seen <= max_) continue;
    problems_.push_back({ProblemKind::kNotListed, key.first, -1, -1, -1,
                         StrPrintf("%zu more %s problems not listed", seen - max_,
                                   std::string(ProblemKindName(key.second)).c_str())});
  }
  seen_.clear();
  return std::move(problems_);
}

Problem InterruptedCommit(const std::string& journal) {
  return {ProblemKind::kConfig,
          journal,
          -1,
          -1,
          -1,
          "a conversion in place was cut short during its commit; the next bvdbconf run in this "
          "directory finishes it (when config.np is the new record) or undoes it, before "
          "anything else"};
}

}  // namespace bv::inspect
