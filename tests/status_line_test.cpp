// The status line's texts, and how it shares a stream with the program's lines.
#include "app/status_line.h"

#include <gtest/gtest.h>

#include <sstream>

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
}

TEST(StatusLine, EveryOtherWriteErasesItFirst) {
  std::ostringstream out;
  {
    StatusLine status(out, true);
    out << "line 1\n";
    status.show("Time left: 0:10", true);
    status.show("left", true);  // shorter: blanks cover the rest of the old text
    out << "line 2\n";
    status.show("Time left: 0:01", true);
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
  status.show("Time left: 0:10", true);
  status.clear();
  out << "line 2\n";
  EXPECT_EQ(out.str(), "line 1\nline 2\n");
}

}  // namespace
}  // namespace wlctrace
