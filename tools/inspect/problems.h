// What the inspection tools report: one problem of a database, or of a
// conversion it would undergo, with the place it was found.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::inspect {

enum class ProblemKind {
  kMissingFile,        // in none of the data directories
  kDuplicateFile,      // in a second data directory
  kUnreadable,         // cannot be opened or read, or the pack count is unknown
  kWrongLength,        // length not that of the pack count and dictionary header
  kNoEndMarker,        // a new file without 0x04 after its data
  kConfig,             // config.np unreadable, of the wrong version or pack count
  kNoConfig,           // a new database without config.np: an unfinished conversion
  kConfigMismatch,     // config.np gives another pack count than the files' lengths
  kRingHead,           // current or oldest pack id outside the ring
  kDictionaryCorrupt,  // gstatus 1: written halfway
  kDictionaryHeader,   // counts in use, sections or roots beyond the capacities
  kDictionaryCount,    // a count that is not the number of pack bits set
  kDictionaryLink,     // a search-tree link outside the table
  kDictionaryText,     // a gword text outside its section
  kStoryCount,         // more than 8,192 stories in a pack
  kHeadlineReference,  // a headline's reference into a pack that does not exist
  kLinkRecord,         // a link record with more than 10 references in use
  kLinkReference,      // a link record's reference into a pack that does not exist
  kReservation,        // a reservation file of a new server directory missing or wrong
  kReserveLeft,        // dummy.db still there: a conversion that did not finish
  kProcessRegistered,  // a process registered in the server's process table
  kNotListed,          // more problems of one kind in one file than are listed
};
// A short name for each kind ("missing-file", "wrong-length", ...).
std::string_view ProblemKindName(ProblemKind kind);

// One problem: where it is (file, pack, record, offset; -1 when it does not
// apply) and what it is.
struct Problem {
  ProblemKind kind = ProblemKind::kUnreadable;
  std::string file;  // DOS path, or the bare name of a file that is nowhere
  int pack = -1;
  int record = -1;
  int64_t offset = -1;
  std::string text;
};

// A journal of a conversion in place left beside a config.np, as every tool
// tells it: the commit was cut short, and the next bvdbconf run there
// settles it before anything else.
Problem InterruptedCommit(const std::string& journal);

// The problems found so far: every one counted, the first max_per_kind of
// each kind in each file listed (all when it is 0).
class ProblemList {
 public:
  explicit ProblemList(size_t max_per_kind) : max_(max_per_kind) {}

  void Add(ProblemKind kind, std::string file, int pack, int record, int64_t offset,
           std::string text);
  // The problems listed, followed by one kNotListed line for each file and
  // kind with more problems than were listed.
  std::vector<Problem> Finish();
  // Problems added so far, listed or not.
  uint64_t total() const { return total_; }
  // Problems added so far, listed or not, by file, in the order each file
  // first had one.
  const std::vector<std::pair<std::string, uint64_t>>& by_file() const { return by_file_; }

 private:
  size_t max_;
  std::map<std::pair<std::string, ProblemKind>, size_t> seen_;
  std::vector<Problem> problems_;
  std::vector<std::pair<std::string, uint64_t>> by_file_;
  uint64_t total_ = 0;
};

}  // namespace bv::inspect
