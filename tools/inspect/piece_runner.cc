/*
 * Threads draw piece numbers from a shared counter and write only to the log of the piece drawn,
 * so the logs need no lock. TakeInOrder then walks the finished logs on one thread, which gives
 * piece order however the threads were scheduled.
 */
#include "tools/inspect/piece_runner.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace bv::inspect {

std::vector<PieceLog> RunPieces(size_t count, unsigned max_threads,
                                const std::function<PieceWorker()>& make_worker) {
  std::vector<PieceLog> logs(count);
  std::atomic<size_t> next{0};
  // The first piece that found all the differences asked for: those after
  // it need not run.
  std::atomic<size_t> first_full{count};
  auto work = [&]() {
    const PieceWorker run = make_worker();
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      // Only later pieces are skipped, leaving their logs empty; an earlier one still runs, since
      // its findings come first.
      if (i > first_full.load()) continue;
      if (run(i, logs[i])) {
        size_t seen = first_full.load();
        // Lowers first_full to i and never raises it: a failed exchange reloads seen, and the loop
        // ends once seen is at or below i.
        while (i < seen && !first_full.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, max_threads);
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return logs;
}

Compared TakeInOrder(const std::vector<int>& families, const std::vector<PieceLog>& logs,
                     const std::function<bool(const Event&)>& take) {
  Compared counted;
  if (families.empty()) return counted;
  // Indexed by family number, so numbers must not be negative.
  std::vector<bool> ended(
      static_cast<size_t>(*std::max_element(families.begin(), families.end())) + 1, false);
  for (size_t i = 0; i < logs.size(); ++i) {
    const size_t family = static_cast<size_t>(families[i]);
    if (ended[family]) continue;
    for (const Event& e : logs[i].events) {
      if (take(e)) {
        counted.regions += e.regions;
        counted.bytes += e.bytes;
        return counted;
      }
      if (e.ends_family) ended[family] = true;
    }
    counted.regions += logs[i].regions;
    counted.bytes += logs[i].bytes;
  }
  return counted;
}

}  // namespace bv::inspect
