// The progress display of the long steps, on standard error when it is a
// terminal: one line redrawn in place (the item being worked on, bytes done
// of it and of the whole run, the rate and the time left), then a summary
// of a few lines at the end. Both programs use it; standard output never
// sees any of it.
//
// It shows nothing when standard error is not a terminal or BVDB_PROGRESS
// is 0. With TERM=dumb the line is not redrawn (such a terminal cannot be
// told to erase it) and only the summary appears; NO_COLOR leaves the
// summary without colour.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

class Platform;

class ProgressDisplay {
 public:
  // The display the platform's standard error asks for, or null when none
  // is to be shown.
  static std::unique_ptr<ProgressDisplay> ForStandardError(Platform& platform);

  // Draws on the standard error of platform, which must outlive it.
  ProgressDisplay(Platform& platform, int columns, bool live, bool color);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Bytes of the whole run (0: unknown, then no share or time left);
  // estimated: the figure is an estimate, and the line says so ("~").
  void SetTotal(uint64_t bytes, bool estimated = false);
  // The item now worked on (a file, or a step named by what it does) and
  // its size in bytes (0: no share of it is shown). Bytes of earlier items
  // count as done of the whole run.
  void StartItem(std::string label, uint64_t size);
  // The current item is done: all of its size counts as done.
  void FinishItem();
  // The current item has reached position bytes (never goes back).
  void Reached(uint64_t position);
  // n more bytes of the whole run are done (any thread); the line is
  // redrawn by the thread that calls Redraw or Reached.
  void Add(uint64_t n) { added_.fetch_add(n, std::memory_order_relaxed); }
  // Redraws the line if it is due.
  void Redraw();
  // Erases the line, so that a line of standard output lands on a clean
  // one (the line comes back at the next redraw).
  void Erase();
  // Ends the display: erases the line and writes the summary lines. ok
  // colours the last line as success, else as failure.
  void Finish(const std::vector<std::string>& lines, bool ok);

  // Whether the line is redrawn in place (and must be erased).
  bool live() const { return live_; }
  // The item started and not finished, empty when there is none.
  std::string OpenItem();
  // Bytes done so far of the whole run, and seconds since the display began.
  uint64_t Done();
  double Seconds() const;

  // The line for the state given (for the display and its tests).
  static std::string Line(const std::string& label, uint64_t item_done, uint64_t item_size,
                          uint64_t done, uint64_t total, double seconds, size_t columns,
                          bool estimated = false);

 private:
  uint64_t DoneLocked() const;
  void Draw(bool force);
  void Write(std::string_view text);

  Platform& platform_;
  const size_t columns_;
  const bool live_;
  const bool color_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::mutex mutex_;
  std::string label_;
  uint64_t item_size_ = 0;
  uint64_t item_done_ = 0;
  uint64_t finished_ = 0;  // bytes of the items finished
  uint64_t total_ = 0;
  bool estimated_ = false;
  std::atomic<uint64_t> added_{0};
  bool shown_ = false;
};

// Sizes and rates as people read them: "812 B", "3.4 MB", "1.25 GB".
std::string HumanBytes(uint64_t bytes);

// Standard output of the program, through platform; the progress display
// (if one is shown) is erased first.
void PrintOut(Platform& platform, ProgressDisplay* progress, std::string_view text);
void PrintOutF(Platform& platform, ProgressDisplay* progress, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace bv
