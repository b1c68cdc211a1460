// What the bulk steps read of the old database, in the order they read it:
// the plan a host reads ahead by (Platform::WillRead).
#pragma once

#include <vector>

#include "bv/run_state.h"
#include "procenv/platform/platform.h"

namespace bv {

// The ranges of the old files that the pack files, the link headers and
// the copied file sets read, in order, as those steps will read them for
// the run's pack maps. The headline records in use are among them once
// the old pack headers are loaded (before, their number is not known).
std::vector<ReadRange> BulkReadOrder(const RunState& run);

// Hands the host the bulk steps' read order for as long as it lives, and
// takes it back when the run reads no more of it or ends early.
class ReadingAhead {
 public:
  explicit ReadingAhead(const RunState& run) : platform_(run.platform) { Update(run); }
  ~ReadingAhead() { End(); }
  ReadingAhead(const ReadingAhead&) = delete;
  ReadingAhead& operator=(const ReadingAhead&) = delete;

  // The order again, with what the run knows now.
  void Update(const RunState& run) {
    platform_.WillRead(BulkReadOrder(run));
    handed_ = true;
  }
  void End() {
    if (handed_) platform_.WillRead({});
    handed_ = false;
  }

 private:
  Platform& platform_;
  bool handed_ = false;
};

}  // namespace bv
