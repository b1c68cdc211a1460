/*
 * Draws a one-line progress report on standard error, redrawn in place. StartItem, Reached and
 * FinishItem move byte counts from the open item into finished_, and Draw turns the counts into
 * text through Line. State changes happen under mutex_; Draw and DoneLocked expect the caller to
 * hold it already. Redraws are limited to about ten a second, except when an item starts or no
 * line is showing. PrintOut erases the line before writing to standard output.
 */
#include "procenv/progress.h"

#include <algorithm>
#include <cstdarg>

#include "procenv/fatal.h"
#include "procenv/platform/platform.h"

namespace bv {
namespace {

// Redraws per second at most: enough to look alive, too few to cost.
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);

// A line narrower than this is not worth drawing.
constexpr size_t MIN_COLUMNS = 20;

// Returns to the first column and clears the row; without a newline the cursor stays there for the
// next draw.
constexpr std::string_view CARRIAGE_RETURN_ERASE = "\r\x1b[K";
constexpr std::string_view GREEN = "\x1b[32m", RED = "\x1b[31m", PLAIN = "\x1b[0m";

// Rounds to the nearest second before choosing a form: 59.6 becomes "1:00", and 3725 becomes
// "1:02:05".
std::string Duration(double seconds) {
  const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
  if (s < 60) return StrPrintf("%llu s", static_cast<unsigned long long>(s));
  if (s < 3600)
    return StrPrintf("%llu:%02llu", static_cast<unsigned long long>(s / 60),
                     static_cast<unsigned long long>(s % 60));
  return StrPrintf("%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                   static_cast<unsigned long long>(s / 60 % 60),
                   static_cast<unsigned long long>(s % 60));
}

}  // namespace

// Units are powers of 1000, and decimals shrink as the value grows: 1234 gives "1.23 kB", 12345
// gives "12.3 kB". TB is the last unit, so larger values just get more digits.
std::string HumanBytes(uint64_t bytes) {
  static constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return StrPrintf("%llu B", static_cast<unsigned long long>(bytes));
  double v = static_cast<double>(bytes) / 1000;
  size_t u = 0;
  while (v >= 1000 && u + 1 < std::size(UNITS)) {
    v /= 1000;
    ++u;
  }
  return StrPrintf(v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, UNITS[u]);
}

// Null means no progress display, which PrintOut accepts. A dumb terminal still gets one, but it
// draws no live line and only writes the closing lines of Finish.
std::unique_ptr<ProgressDisplay> ProgressDisplay::ForStandardError(Platform& host) {
  if (host.GetEnv("BVDB_PROGRESS") == std::optional<std::string>("0")) return nullptr;
  const int columns = host.ErrorTerminalColumns();
  if (columns <= 0) return nullptr;
  const bool dumb = host.GetEnv("TERM") == std::optional<std::string>("dumb");
  // Any value of NO_COLOR but the empty one asks for no colour.
  const std::optional<std::string> no_color = host.GetEnv("NO_COLOR");
  const bool color = !dumb && !(no_color && !no_color->empty());
  return std::make_unique<ProgressDisplay>(host, columns, !dumb, color);
}

// live_ reads columns_, so the class must declare columns_ first: members are initialised in
// declaration order.
ProgressDisplay::ProgressDisplay(Platform& platform, int columns, bool live, bool color)
    : platform_(platform),
      columns_(static_cast<size_t>(std::max(columns, 1))),
      live_(live && columns_ >= MIN_COLUMNS),
      color_(color),
      start_(std::chrono::steady_clock::now()) {}

ProgressDisplay::~ProgressDisplay() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_) Write(CARRIAGE_RETURN_ERASE);
}

void ProgressDisplay::SetTotal(uint64_t bytes, bool estimated) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_ = bytes;
  estimated_ = estimated;
}

// An item still open here counts only as far as it got: 40 bytes reached of 100 add 40, while
// FinishItem would add all 100.
void ProgressDisplay::StartItem(std::string label, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ += item_done_;
  label_ = std::move(label);
  item_size_ = size;
  item_done_ = 0;
  Draw(true);
}

void ProgressDisplay::FinishItem() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ += std::max(item_done_, item_size_);
  // Cleared so that the next StartItem does not count this item again.
  item_done_ = item_size_ = 0;
  label_.clear();
}

std::string ProgressDisplay::OpenItem() {
  std::lock_guard<std::mutex> lock(mutex_);
  return label_;
}

void ProgressDisplay::Reached(uint64_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count does not move back, and it stops at the item's size when that is known (size 0 sets
  // no limit).
  item_done_ = std::max(item_done_, item_size_ > 0 ? std::min(position, item_size_) : position);
  Draw(false);
}

void ProgressDisplay::Redraw() {
  std::lock_guard<std::mutex> lock(mutex_);
  Draw(false);
}

void ProgressDisplay::Erase() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shown_) return;
  Write(CARRIAGE_RETURN_ERASE);
  shown_ = false;
}

void ProgressDisplay::Finish(const std::vector<std::string>& lines, bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = shown_ ? std::string(CARRIAGE_RETURN_ERASE) : std::string();
  shown_ = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    if (last && color_) {
      text.append(ok ? GREEN : RED).append(lines[i]).append(PLAIN);
    } else {
      text += lines[i];
    }
    text += '\n';
  }
  Write(text);
}

uint64_t ProgressDisplay::Done() {
  std::lock_guard<std::mutex> lock(mutex_);
  return DoneLocked();
}

// Called with mutex_ held. Draw needs this instead of Done(), which would lock the same std::mutex
// a second time.
uint64_t ProgressDisplay::DoneLocked() const {
  return finished_ + item_done_ + added_.load(std::memory_order_relaxed);
}

double ProgressDisplay::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string ProgressDisplay::Line(const std::string& label, uint64_t item_done, uint64_t item_size,
                                  uint64_t done, uint64_t total, double seconds, size_t columns,
                                  bool estimated) {
  std::string tail;
  if (item_size > 0)
    tail += StrPrintf(" %s of %s |", HumanBytes(item_done).c_str(), HumanBytes(item_size).c_str());
  if (total > 0) {
    // Keeps the percentage at 100 or below when the total was set too low; the rate below uses the
    // capped value too.
    done = std::min(done, total);
    tail += StrPrintf(" all %s of %s%s (%d%%)", HumanBytes(done).c_str(), estimated ? "~" : "",
                      HumanBytes(total).c_str(), static_cast<int>(done * 100 / total));
  } else {
    tail += StrPrintf(" all %s", HumanBytes(done).c_str());
  }
  // The rate and the time left once there is something to judge them by.
  if (seconds >= 0.5 && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    tail += StrPrintf(" | %s/s", HumanBytes(static_cast<uint64_t>(rate)).c_str());
    if (total > done) tail += " | " + Duration(static_cast<double>(total - done) / rate) + " left";
  }
  // The label gives way first, keeping its end (the file name).
  const size_t width = columns > 1 ? columns - 1 : 0;  // never the last column: no wrap
  std::string head = label + ":";
  if (head.size() + tail.size() > width) {
    // Three columns go to the dots: with width 79 and a 50-byte tail, room is 26, and 3 + 26 + 50
    // fills the 79. head is longer than room here, so substr stays in range.
    const size_t room = width > tail.size() + 3 ? width - tail.size() - 3 : 0;
    head = room > 0 ? "..." + head.substr(head.size() - room) : std::string();
  }
  std::string line = head + tail;
  if (line.size() > width) line.resize(width);
  return line;
}

void ProgressDisplay::Draw(bool force) {
  if (!live_) return;
  const auto now = std::chrono::steady_clock::now();
  // After Erase shown_ is false, so the next call draws at once instead of waiting out the
  // interval.
  if (!force && shown_ && now - last_draw_ < REDRAW_EVERY) return;
  last_draw_ = now;
  const std::string line =
      Line(label_, item_done_, item_size_, DoneLocked(), total_,
           std::chrono::duration<double>(now - start_).count(), columns_, estimated_);
  // Overwrites the old line, then clears what a longer one left behind.
  Write(std::string("\r") + line + "\x1b[K");
  shown_ = true;
}

void ProgressDisplay::Write(std::string_view text) { platform_.WriteErr(text); }

// A line of standard output on the terminal that shows progress must not
// land in the middle of the progress line.
void PrintOut(Platform& platform, ProgressDisplay* progress, std::string_view text) {
  if (progress) progress->Erase();
  platform.WriteOut(text);
}

void PrintOutF(Platform& platform, ProgressDisplay* progress, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = StrVPrintf(fmt, ap);
  va_end(ap);
  PrintOut(platform, progress, text);
}

}  // namespace bv
