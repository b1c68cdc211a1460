/*
 * Checks the progress display through the exact bytes it writes to a fake standard error.
 * TerminalHost supplies the terminal width and the environment and collects the output, so the
 * tests of a whole display compare text and escape sequences without a real terminal. The byte
 * counts are read back through Done, while the layout of a line and the size format are tested as
 * plain functions, with the elapsed seconds passed in so that no clock affects the result.
 */
#include "procenv/progress.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "procenv/platform/platform.h"
#include "procenv/platform/posix_platform.h"

namespace bv {
namespace {

// A standard error that is (or is not) a terminal of some width, and an
// environment of a few variables; what is written to it is kept.
class TerminalHost final : public PlatformWrapper {
 public:
  TerminalHost(int columns, std::map<std::string, std::string> env)
      : PlatformWrapper(nullptr), columns_(columns), env_(std::move(env)) {
    // The base is constructed before host_ exists, so it starts with a null target and gets the
    // real one here, once the members are built.
    set_target(host_.get());
  }
  // Answers from the map alone, so the environment of the machine running the tests cannot change
  // a result. A variable set to an empty value is still returned, distinct from an absent one.
  std::optional<std::string> GetEnv(std::string_view name) override {
    auto it = env_.find(std::string(name));
    if (it == env_.end()) return std::nullopt;
    return it->second;
  }
  int ErrorTerminalColumns() override { return columns_; }
  // Appends and never interprets the text, so a line that was later erased stays in err_ and can
  // be checked.
  void WriteErr(std::string_view text) override { err_ += text; }
  const std::string& err() const { return err_; }

 private:
  int columns_;
  std::map<std::string, std::string> env_;
  std::string err_;
  std::unique_ptr<Platform> host_ = MakeHostPlatform();
};

// When shown is false the test stops at the missing display, and live and color are not looked at.
// The two vary independently: a narrow terminal loses the line but keeps the colour, NO_COLOR the
// reverse.
struct DisplayCase {
  const char* label;
  int columns;
  std::map<std::string, std::string> env;
  bool shown;  // a display at all
  bool live;   // the line drawn and redrawn
  bool color;  // the last summary line coloured
};

TEST(ProgressDisplayTest, FollowsTheTerminalAndTheEnvironment) {
  const DisplayCase cases[] = {
      {"terminal", 80, {{"TERM", "xterm"}}, true, true, true},
      {"no TERM at all", 80, {}, true, true, true},
      {"not a terminal", 0, {{"TERM", "xterm"}}, false, false, false},
      {"BVDB_PROGRESS=0", 80, {{"BVDB_PROGRESS", "0"}}, false, false, false},
      {"BVDB_PROGRESS=1", 80, {{"BVDB_PROGRESS", "1"}}, true, true, true},
      {"NO_COLOR=1", 80, {{"NO_COLOR", "1"}}, true, true, false},
      {"NO_COLOR empty", 80, {{"NO_COLOR", ""}}, true, true, true},
      {"TERM=dumb", 80, {{"TERM", "dumb"}}, true, false, false},
      {"too narrow to draw", 10, {}, true, false, true},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.label);
    TerminalHost host(c.columns, c.env);
    std::unique_ptr<ProgressDisplay> display = ProgressDisplay::ForStandardError(host);
    ASSERT_EQ(display != nullptr, c.shown);
    if (!display) continue;
    display->SetTotal(1000);
    display->StartItem("writing D:\\NEWDB\\np0", 1000);
    display->Reached(500);
    display->Finish({"first", "last"}, true);
    const std::string& err = host.err();
    // The summary holds neither the label nor a carriage return, so finding either one proves that
    // the line was drawn.
    EXPECT_EQ(err.find("writing D:\\NEWDB\\np0:") != std::string::npos, c.live) << err;
    EXPECT_EQ(err.find('\r') != std::string::npos, c.live) << err;
    const std::string summary = c.color ? "first\n\x1b[32mlast\x1b[0m\n" : "first\nlast\n";
    EXPECT_TRUE(err.ends_with(summary)) << err;
    // With neither a line nor colour, nothing but the plain summary may be written; TERM=dumb is
    // the case that gets here.
    if (!c.live && !c.color) {
      EXPECT_EQ(err, summary);
    }
  }
}

// Compares the whole output, so a missing, extra or reordered write fails. Each StartItem must
// draw at once, and a false ok gives red (31) where success gives green (32).
TEST(ProgressDisplayTest, RedrawsOneLineAndErasesItForOutput) {
  TerminalHost host(60, {});
  ProgressDisplay display(host, 60, true, true);
  display.StartItem("writing a", 100);
  display.Erase();
  display.Erase();  // nothing shown: nothing to erase
  display.StartItem("writing b", 100);
  display.Finish({"done"}, false);
  EXPECT_EQ(host.err(),
            "\rwriting a: 0 B of 100 B | all 0 B\x1b[K"
            "\r\x1b[K"
            "\rwriting b: 0 B of 100 B | all 0 B\x1b[K"
            "\r\x1b[K\x1b[31mdone\x1b[0m\n");
}

TEST(ProgressDisplayTest, CountsItemsAndBytesAddedFromElsewhere) {
  TerminalHost host(80, {});
  ProgressDisplay display(host, 80, true, false);
  display.StartItem("a", 100);
  display.Reached(60);
  display.Reached(40);  // never goes back
  EXPECT_EQ(display.Done(), 60u);
  display.FinishItem();  // the whole item counts
  EXPECT_EQ(display.Done(), 100u);
  EXPECT_EQ(display.OpenItem(), "");
  display.StartItem("b", 0);
  display.Add(25);
  display.Reached(10);
  // 100 from the finished item, 25 added and 10 reached in the open one. The open item has size 0,
  // which must not hold its position at 0.
  EXPECT_EQ(display.Done(), 135u);
  EXPECT_EQ(display.OpenItem(), "b");
}

struct LineCase {
  const char* label;
  uint64_t item_done, item_size, done, total;
  double seconds;
  size_t columns;
  const char* line;
  bool estimated = false;
};

// Shares are cut, not rounded: 986 of 988 MB is 99.8% and shows 99%. In the long wait, 999,999,000
// bytes remain at 1000 B/s, which is 999,999 s or 277:46:39. Done beyond the total is shown as the
// total. The two shortened lines come to 29 and 79 characters for 30 and 80 columns.
TEST(ProgressDisplayTest, LineForEachState) {
  const LineCase cases[] = {
      {"writing np0", 0, 0, 0, 0, 0.0, 80, "writing np0: all 0 B"},
      {"writing np0", 500, 1000, 500, 4000, 0.1, 80,
       "writing np0: 500 B of 1.00 kB | all 500 B of 4.00 kB (12%)"},
      {"writing np0", 2'000'000, 4'000'000, 2'000'000, 8'000'000, 2.0, 100,
       "writing np0: 2.00 MB of 4.00 MB | all 2.00 MB of 8.00 MB (25%) | 1.00 MB/s | 6 s left"},
      {"checking", 0, 0, 150'000'000, 0, 1.0, 80, "checking: all 150 MB | 150 MB/s"},
      {"x", 0, 0, 1'000'000, 1'000'000, 1.0, 80, "x: all 1.00 MB of 1.00 MB (100%) | 1.00 MB/s"},
      {"x", 0, 0, 1000, 1'000'000'000, 1.0, 80,
       "x: all 1.00 kB of 1.00 GB (0%) | 1.00 kB/s | 277:46:39 left"},
      {"done past the total", 0, 0, 9000, 1000, 0.0, 80,
       "done past the total: all 1.00 kB of 1.00 kB (100%)"},
      // Too wide: the label keeps its end, the line stays off the last column.
      {"writing D:\\A\\VERY\\LONG\\DIRECTORY\\NAME\\np0", 0, 0, 0, 0, 0.0, 30,
       "...IRECTORY\\NAME\\np0: all 0 B"},
      {"writing np0", 2'000'000, 4'000'000, 2'000'000, 8'000'000, 2.0, 80,
       "...p0: 2.00 MB of 4.00 MB | all 2.00 MB of 8.00 MB (25%) | 1.00 MB/s | 6 s left"},
      // A total that is an estimate says so.
      {"writing np0", 0, 0, 986'000'000, 988'000'000, 0.0, 80,
       "writing np0: all 986 MB of ~988 MB (99%)", true},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(ProgressDisplay::Line(c.label, c.item_done, c.item_size, c.done, c.total, c.seconds,
                                    c.columns, c.estimated),
              c.line)
        << c.label << " in " << c.columns << " columns";
  }
}

// Units step by 1000 with three significant digits, so 12,345 becomes 12.3 kB. 999,499 is just
// below the point where rounding would give 1000 kB, and values past the last unit keep growing in
// TB.
TEST(ProgressDisplayTest, HumanBytes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.00 kB"},
      {12'345, "12.3 kB"},
      {999'499, "999 kB"},
      {3'400'000, "3.40 MB"},
      {1'250'000'000, "1.25 GB"},
      {5'000'000'000'000'000, "5000 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(HumanBytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace bv
