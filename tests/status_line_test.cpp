// The status line's texts, how it shares a stream with the program's lines, and how a peer's text
// is shown on it.
#include "app/status_line.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_board.h"
#include "app/visible_output.h"
#include "base/visible.h"

namespace wlctrace {
namespace {

TEST(StatusLine, Texts) {
  EXPECT_EQ(formatTimeLeft(0), "0:00");
  EXPECT_EQ(formatTimeLeft(59), "0:59");
  EXPECT_EQ(formatTimeLeft(61), "1:01");
  EXPECT_EQ(formatTimeLeft(3599), "59:59");
  EXPECT_EQ(formatTimeLeft(3600), "1:00:00");
  EXPECT_EQ(formatTimeLeft(90061), "25:01:01");
  EXPECT_EQ(formatReceived(0, 1.0), "Received 0 bytes (0.0 MB/s)");
  EXPECT_EQ(formatReceived(999, 1.0), "Received 999 bytes (0.0 MB/s)");
  EXPECT_EQ(formatReceived(1000, 1.0), "Received 1,000 bytes (0.0 MB/s)");
  EXPECT_EQ(formatReceived(123456789, 2.0), "Received 123,456,789 bytes (61.7 MB/s)");
  EXPECT_EQ(countdownForms(20, 5),
            (std::vector<std::string>{"Time left: 0:20 (monitor time 0:05 + 0:15)",
                                      "Time left: 0:20", "0:20"}));
  EXPECT_EQ(countdownForms(3, -12),
            (std::vector<std::string>{"Time left: 0:03", "Time left: 0:03", "0:03"}));
  EXPECT_EQ(receivedForms(12345678, 1.0),
            (std::vector<std::string>{"Received 12,345,678 bytes (12.3 MB/s)",
                                      "Received 12,345,678 bytes", "12.3 MB"}));
}

// A run of several controllers in one line: the nearest wait, how many cycles do what, the bytes.
TEST(StatusLine, SummaryOfSeveralCycles) {
  std::deque<CycleState> cycles(6);
  const int64_t now = steadyNowMs();
  cycles[0].set(CycleState::kWaiting, 42);
  cycles[1].set(CycleState::kWaiting, 90);
  cycles[2].set(CycleState::kDownloading);
  cycles[2].received(12345678);
  cycles[3].set(CycleState::kRetrying, 30);
  cycles[4].set(CycleState::kPausing, 10);
  cycles[5].set(CycleState::kBusy);
  EXPECT_EQ(summaryForms(cycles, now),
            (std::vector<std::string>{
                "Next trace ends in 0:42 | 2 waiting, 1 downloading, 1 retrying, 1 between "
                "iterations | received 12,345,678 bytes",
                "0:42 | 2 waiting, 1 downloading, 1 retrying | 12.3 MB", "0:42 W2 D1 R1 P1"}));
  // Nothing waiting, nothing received: those parts are left out.
  cycles[0].set(CycleState::kDone);
  cycles[1].set(CycleState::kDone);
  cycles[2].set(CycleState::kBusy);
  EXPECT_EQ(summaryForms(cycles, now),
            (std::vector<std::string>{"1 retrying, 1 between iterations", "1 retrying", "R1 P1"}));
}

// The first form that fits in the window's width less one column (which would make the terminal
// wrap), else nothing; a width that reads as 0 is unknown: the full text.
TEST(StatusLine, ShowsTheFirstFormThatFits) {
  const struct {
    int width;
    std::vector<std::string> forms;
    std::string shown;
  } cases[] = {
      {0, countdownForms(20, 5), "Time left: 0:20 (monitor time 0:05 + 0:15)"},
      {43, countdownForms(20, 5), "Time left: 0:20 (monitor time 0:05 + 0:15)"},
      {42, countdownForms(20, 5), "Time left: 0:20"},
      {16, countdownForms(20, 5), "Time left: 0:20"},
      {12, countdownForms(20, 5), "0:20"},
      {5, countdownForms(20, 5), "0:20"},
      {4, countdownForms(20, 5), ""},
      {80, receivedForms(12345678, 1.0), "Received 12,345,678 bytes (12.3 MB/s)"},
      {30, receivedForms(12345678, 1.0), "Received 12,345,678 bytes"},
      {12, receivedForms(12345678, 1.0), "12.3 MB"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    StatusLine status(out, true, [&] { return c.width; });
    status.show(c.forms, true);
    EXPECT_EQ(out.str(), c.shown.empty() ? "" : "\r" + c.shown) << "width " << c.width;
  }
}

TEST(StatusLine, EveryOtherWriteErasesItFirst) {
  std::ostringstream out;
  {
    StatusLine status(out, true, [] { return 80; });
    out << "line 1\n";
    status.show({"Time left: 0:10"}, true);
    status.show({"left"}, true);  // shorter: blanks cover the rest of the old text
    out << "line 2\n";
    status.show({"Time left: 0:01"}, true);
  }  // the last status goes with the StatusLine
  EXPECT_EQ(out.str(),
            "line 1\n"
            "\rTime left: 0:10"
            "\rleft           \rleft"
            "\r    \rline 2\n"
            "\rTime left: 0:01"
            "\r               \r");
  out << "after\n";  // the stream has its own buffer back
  EXPECT_EQ(out.str().substr(out.str().size() - 6), "after\n");
}

TEST(StatusLine, DisabledWritesNothing) {
  std::ostringstream out;
  StatusLine status(out, false);
  out << "line 1\n";
  status.show({"Time left: 0:10"}, true);
  status.clear();
  out << "line 2\n";
  EXPECT_EQ(out.str(), "line 1\nline 2\n");
}

// What a controller or a list sends, as the console shows it.
TEST(Visible, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, a tab\tand a line\n", "plain text, a tab\tand a line\n"},
      {"CR LF ends a line\r\nso does LF\n", "CR LF ends a line\r\nso does LF\n"},
      {"a bare\rCR", "a bare\\rCR"},
      {"ends in CR\r", "ends in CR\\r"},
      {"\r\r\n", "\\r\r\n"},
      {std::string("NUL\0 BEL\a DEL\x7f", 14), "NUL\\x00 BEL\\x07 DEL\\x7f"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"C1 \xc2\x9b"
       "2J, NEL \xc2\x85",
       "C1 \\u009b2J, NEL \\u0085"},
      {"gnp\xe2\x80\xae.exe \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\xaa",
       "gnp\\u202e.exe \\u2066x\\u2069 \\u202a"},
      {"bad \xff, cut \xe2\x80, \xed\xa0\x80", "bad \\xff, cut \\xe2\\x80, \\xed\\xa0\\x80"},
      {"caf\xc3\xa9 \xe2\x80\x8f \xf0\x9f\x93\xa1 C:\\traces\\x.txt",
       "caf\xc3\xa9 \xe2\x80\x8f \xf0\x9f\x93\xa1 C:\\traces\\x.txt"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(visible(bytes), shown) << bytes;
}

// Above the status line: the program's lines are made visible, the status line's own CR is not.
TEST(Visible, OutputAboveTheStatusLine) {
  std::ostringstream out;
  {
    StatusLine status(out, true, [] { return 80; });
    const VisibleOutput shown(out);
    status.show({"Time left: 0:10"}, true);
    out << "Delete output: " << std::string("a\rb\x1b[2J\0c\r\n", 11) << '\n';
    out.put('\x1b') << std::flush;
  }
  EXPECT_EQ(out.str(),
            "\rTime left: 0:10\r               \r"
            "Delete output: a\\rb\\x1b[2J\\x00c\r\n\n\\x1b");
  out << "after\r";  // the stream has its own buffer back
  EXPECT_EQ(out.str().substr(out.str().size() - 6), "after\r");
}

}  // namespace
}  // namespace wlctrace
