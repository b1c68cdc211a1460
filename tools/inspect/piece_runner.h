// The ordered parallel runner of `bvdb verify`: independent pieces of a
// verification run side by side on a few threads, each logging what it
// finds, and their findings are then taken in the order a verification of
// one piece after another would have made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/inspect/problems.h"
#include "tools/inspect/verify.h"

namespace bv::inspect {

// What one piece found, in the order found, with the counts of regions and
// bytes as they stood then.
struct Event {
  bool input = false;        // a problem of the old database, else a difference
  bool ends_family = false;  // the rest of the piece's family was given up
  Difference difference;
  Problem problem;
  uint64_t regions = 0, bytes = 0;
};
struct PieceLog {
  std::vector<Event> events;
  size_t differences = 0;
  uint64_t regions = 0, bytes = 0;
};

// Runs one piece into its log; true once the piece has found all the
// differences asked for, so that no later piece need run.
using PieceWorker = std::function<bool(size_t piece, PieceLog& log)>;

// Runs pieces 0 .. count - 1 on up to max_threads threads (the caller's
// among them), each thread through a worker of its own that make_worker
// makes. Returns their logs, by piece.
std::vector<PieceLog> RunPieces(size_t count, unsigned max_threads,
                                const std::function<PieceWorker()>& make_worker);

// Regions and bytes compared.
struct Compared {
  uint64_t regions = 0, bytes = 0;
};

// Takes the events of the logs in piece order, skipping the pieces of a
// family (families[piece]) after one of its events ended it; take returns
// true when nothing more is to be taken. Returns the counts of what was
// taken: up to the last event taken, or whole pieces.
Compared TakeInOrder(const std::vector<int>& families, const std::vector<PieceLog>& logs,
                     const std::function<bool(const Event&)>& take);

}  // namespace bv::inspect
