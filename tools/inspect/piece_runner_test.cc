/*
 * Checks the two halves of the runner apart: TakeInOrder on logs built by hand, without threads,
 * and RunPieces with workers that count their calls. Made-up events and logs have ten bytes for
 * each region, so one expected region count checks both totals.
 */
#include "tools/inspect/piece_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace bv::inspect {
namespace {

// An event of a piece: a difference named by its text, or (ends) a problem
// of the old database that gives up the rest of the piece's family.
Event Found(const std::string& what, uint64_t regions, bool ends = false) {
  Event e;
  e.input = ends;
  e.ends_family = ends;
  e.difference.what = what;
  e.problem.text = what;
  e.regions = regions;
  e.bytes = 10 * regions;
  return e;
}

PieceLog Log(std::vector<Event> events, uint64_t regions) {
  PieceLog log;
  log.events = std::move(events);
  log.regions = regions;
  log.bytes = 10 * regions;
  return log;
}

TEST(PieceRunnerTest, FindingsAreTakenInPieceOrder) {
  struct Case {
    const char* label;
    std::vector<int> families;
    std::vector<PieceLog> logs;
    size_t stop_after;  // events taken before take says it has enough; 0 never
    std::string taken;
    uint64_t regions;
  };
  // In the family row, a's piece counts whole (1); x ends family 0, yet y in the same log is still
  // taken and that piece counts whole (2); z's piece is skipped with its 4 regions; b's adds 8,
  // which makes 11.
  const std::vector<Case> cases = {
      {"nothing found", {0, 0, 1}, {Log({}, 1), Log({}, 2), Log({}, 3)}, 0, "", 6},
      {"all, in order",
       {0, 1, 1},
       {Log({Found("a", 0)}, 1), Log({Found("b", 1), Found("c", 2)}, 3), Log({Found("d", 0)}, 1)},
       0,
       "abcd",
       5},
      {"a problem gives up the rest of its family, not the next family",
       {0, 0, 0, 1},
       {Log({Found("a", 0)}, 1), Log({Found("x", 1, true), Found("y", 1)}, 2),
        Log({Found("z", 0)}, 4), Log({Found("b", 0)}, 8)},
       0,
       "axyb",
       11},
      {"enough found: the counts stand as they stood at the last event taken",
       {0, 0, 0},
       {Log({Found("a", 0)}, 1), Log({Found("b", 2), Found("c", 3)}, 4), Log({Found("d", 0)}, 8)},
       2,
       "ab",
       3},
  };
  for (const Case& c : cases) {
    std::string taken;
    const Compared compared = TakeInOrder(c.families, c.logs, [&](const Event& e) {
      taken += e.difference.what;
      // Texts are one letter long, so the length of taken is the number of events. In the last row
      // b stops it: 1 region of the whole first piece and 2 as b was found make 3.
      return c.stop_after != 0 && taken.size() == c.stop_after;
    });
    EXPECT_EQ(taken, c.taken) << c.label;
    EXPECT_EQ(compared.regions, c.regions) << c.label;
    EXPECT_EQ(compared.bytes, 10 * c.regions) << c.label;
  }
}

TEST(PieceRunnerTest, EveryPieceRunsOnceIntoItsOwnLog) {
  constexpr size_t PIECES = 200;
  // Atomic, as workers on several threads count here; a piece run twice would show as 2.
  std::vector<std::atomic<int>> runs(PIECES);
  std::atomic<int> workers{0};
  const std::vector<PieceLog> logs = RunPieces(PIECES, 4, [&]() -> PieceWorker {
    ++workers;
    return [&](size_t piece, PieceLog& log) {
      ++runs[piece];
      log.regions = piece;
      // Never full, so no piece may be skipped.
      return false;
    };
  });
  ASSERT_EQ(logs.size(), PIECES);
  for (size_t i = 0; i < PIECES; ++i) {
    EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(logs[i].regions, i) << i;
  }
  // The thread count follows the machine, so only its bounds can be checked.
  EXPECT_GE(workers.load(), 1);
  EXPECT_LE(workers.load(), 4);
}

TEST(PieceRunnerTest, PiecesAfterOneThatFoundEnoughAreNotBegun) {
  // One thread: no piece after it has begun when it finds enough.
  constexpr size_t PIECES = 20, FULL = 3;
  // Plain ints will do: with max_threads 1 the calling thread runs every piece.
  std::vector<int> runs(PIECES, 0);
  RunPieces(PIECES, 1, [&]() -> PieceWorker {
    return [&](size_t piece, PieceLog&) {
      ++runs[piece];
      return piece == FULL;
    };
  });
  // Pieces 0 to 3 run, the full one included; 4 to 19 do not.
  for (size_t i = 0; i < PIECES; ++i) EXPECT_EQ(runs[i], i <= FULL ? 1 : 0) << i;
}

}  // namespace
}  // namespace bv::inspect
