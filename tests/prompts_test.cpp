// The six prompts: trimming, the monitor-time scan, the password read under a real terminal, and
// answers piped in.
#include "app/prompts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/pty.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::PtyProcess;

// An InputReader over a pipe that holds `input` and then ends.
class PipedInput {
 public:
  explicit PipedInput(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    writer_ = std::thread([fd = fds[1], input] {
      [[maybe_unused]] auto n = write(fd, input.data(), input.size());
      close(fd);
    });
    fd_ = fds[0];
    reader_.emplace(fd_);
  }
  ~PipedInput() {
    writer_.join();
    close(fd_);
  }
  InputReader& reader() { return *reader_; }

 private:
  int fd_ = -1;
  std::thread writer_;
  std::optional<InputReader> reader_;
};

TEST(Trim, WhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  10.0.0.5\t", "10.0.0.5"},
      {"a b\r\n", "a b"},
      {"\v\f x \xc2\xa0", "x"},                  // NO-BREAK SPACE
      {"\xe3\x80\x80wide\xe2\x80\x83", "wide"},  // IDEOGRAPHIC SPACE, EM SPACE
      {"\xe2\x80\xa8line\xc2\x85", "line"},      // LINE SEPARATOR, NEXT LINE
      {"caf\xc3\xa9", "caf\xc3\xa9"},            // é is no space
      {"\xe2\x80\x8b"
       "zw",
       "\xe2\x80\x8bzw"},  // ZERO WIDTH SPACE is not White_Space
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}

TEST(MonitorTimeScan, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"30\n", 30},
      {"   30\n", 30},
      {"\t+30\n", 30},
      {"-30\n", -30},
      {"30s\n", 30},
      {"3 0\n", 3},
      {"0x1E\n", 0},
      {"1_000\n", 1},
      {"abc\n", std::nullopt},
      {"99999999999999999999\n", std::nullopt},
      {"9223372036854775807\n", kMax},
      {"9223372036854775808\n", std::nullopt},
      {"-9223372036854775808\n", kMin},
      {"-9223372036854775809\n", std::nullopt},
      {"\n30\n", std::nullopt},  // Enter alone: no reading into the next line
      {" \r\n30\n", std::nullopt},
      {"+\n", std::nullopt},
      {"\xc2\xa0"
       "42\n",
       42},
      {"", std::nullopt},
      {"17", 17},                    // the end of input after a digit ends the number
      {"\xd9\xa3\n", std::nullopt},  // ARABIC-INDIC DIGIT THREE is no digit here
  };
  for (const auto& [in, want] : cases) {
    PipedInput input(in);
    EXPECT_EQ(scanMonitorTime(input.reader()), want) << in;
  }
}

TEST(MonitorTimeScan, LeavesTheRestOfTheLineUnread) {
  PipedInput input("12abc\nnext\n");
  EXPECT_EQ(scanMonitorTime(input.reader()), 12);
  EXPECT_EQ(input.reader().readLine(), "abc\n");
}

std::string probeWithStdin(const std::string& input) {
  const std::string file = "/tmp/wlctrace-probe-input-" + std::to_string(getpid());
  testing::writeFile(file, input);
  std::string out = testing::capture(std::string(PROMPT_PROBE) + " < " + file);
  unlink(file.c_str());
  return out.substr(out.find("\n[") + 1);
}

TEST(PromptsPiped, AnswersComeFromConsecutiveLinesAndThePasswordIsEmpty) {
  EXPECT_EQ(probeWithStdin(" host \nuser\naaaa.bbbb.cccc\n f.txt\n 45 rest\n"),
            "[host=host][user=user][password=][mac=aaaa.bbbb.cccc][file=f.txt][monitor=45]\n");
}

TEST(PromptsPiped, LongLinesAreReadWhole) {
  const std::string host(10000, 'h');
  EXPECT_EQ(probeWithStdin(host + "\nu\nm\nf\n7\n"),
            "[host=" + host + "][user=u][password=][mac=m][file=f][monitor=7]\n");
}

TEST(PromptsPiped, EndOfInputGivesWhatCameBefore) {
  EXPECT_EQ(probeWithStdin("only"), "[host=only][user=][password=][mac=][file=][monitor=0]\n");
}

// Several controllers and clients in one answer each; a client that is not a MAC among several is
// asked for again, with why.
TEST(PromptsPiped, SeveralControllersAndClients) {
  PipedInput in(
      "10.0.0.5, WLC1 ,wlc1\nadmin\naaaa.bbbb.cccc, 11-22-33-44-55\n"
      "aaaa.bbbb.cccc, 11-22-33-44-55-66,AAAABBBBCCCC\nt.txt\n5\n");
  std::ostringstream out;
  auto answers = runPrompts(in.reader(), out, [] { return std::string("pw"); });
  ASSERT_TRUE(answers.ok());
  EXPECT_EQ(answers.value().controllers, (std::vector<std::string>{"10.0.0.5", "WLC1"}));
  EXPECT_EQ(answers.value().clients,
            (std::vector<std::string>{"aaaa.bbbb.cccc", "11-22-33-44-55-66"}));
  EXPECT_NE(out.str().find("Enter MAC address (format xxxx.xxxx.xxxx): \"11-22-33-44-55\" is not a "
                           "MAC address: with several clients, each needs 12 hex digits (separated "
                           "by ':', '-' or '.' or not at all)\n"
                           "Enter MAC address (format xxxx.xxxx.xxxx): Enter file name"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(answers.value().filename, "t.txt");
  EXPECT_EQ(answers.value().monitorTime, 5);
}

// Answers given beforehand skip their prompts; the rest are asked in order. A run meant to be
// unattended fails where input ends before an answer, and never asks for a password it cannot read.
TEST(PromptsPreset, GivenAnswersAreNotAsked) {
  PresetAnswers preset;
  preset.wlcHost = "10.0.0.5";
  preset.password = "pw";
  preset.filename = "t.txt";
  PipedInput in(" admin \naaaa.bbbb.cccc\n 45\n");
  std::ostringstream out;
  auto a = runPrompts(
      in.reader(), out, [] { return std::string("typed"); }, preset);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(out.str(),
            "Enter username: Enter MAC address (format xxxx.xxxx.xxxx): Enter monitor time "
            "interval in seconds: ");
  const OperatorAnswers& v = a.value();
  EXPECT_EQ(std::tie(v.wlcHost, v.user, v.password, v.mac, v.filename),
            std::make_tuple("10.0.0.5", "admin", "pw", "aaaa.bbbb.cccc", "t.txt"));
  EXPECT_EQ(v.monitorTime, 45);
  EXPECT_TRUE(v.passwordGiven);

  PresetAnswers by_key;
  by_key.passwordWanted = false;
  by_key.failWhenMissing = true;
  PipedInput two("h\nu\n");
  std::ostringstream shown;
  auto b = runPrompts(
      two.reader(), shown, [] { return std::string("typed"); }, by_key);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, "standard input ended before the MAC address was given: give --mac");
  EXPECT_EQ(shown.str(), "Enter WLC IP or hostname: Enter username: ");
}

// ---- under a terminal ---------------------------------------------------------------------------

class Terminal : public ::testing::Test {
 protected:
  PtyProcess probe_{{PROMPT_PROBE}};
  // Types `keys` once `prompt` is on the screen.
  void answer(const std::string& prompt, const std::string& keys) {
    ASSERT_TRUE(probe_.waitFor(prompt)) << probe_.transcript();
    if (prompt.ends_with("password: ")) {
      ASSERT_TRUE(probe_.waitEchoOff());
    }
    probe_.type(keys);
  }
  std::string result() {
    EXPECT_TRUE(probe_.waitFor("][monitor=")) << probe_.transcript();
    EXPECT_TRUE(probe_.waitFor("]\r\n")) << probe_.transcript();
    const std::string& t = probe_.transcript();
    return t.substr(t.rfind("[host="));
  }
};

TEST_F(Terminal, WholeDialogueAsTyped) {
  answer("Enter WLC IP or hostname: ", "  10.0.0.5\t\r");
  answer("Enter username: ", "ad min \r");
  answer("Enter password: ",
         " pa\x7fX\x08Ys\x08\x08\x08\x08\x08 s\ne \x7f"
         "cret  \r");
  answer("Enter MAC address (format xxxx.xxxx.xxxx): ", "1c2f:a261\r");
  answer("Enter file name to save trace (e.g. 1c2f.a261.d2d6-test.txt): ", "t.txt\r");
  answer("Enter monitor time interval in seconds: ", "  -30s\r");
  EXPECT_EQ(result(),
            "[host=10.0.0.5][user=ad min][password=secret][mac=1c2f:a261][file=t.txt]"
            "[monitor=-30]\r\n");
  const std::string& t = probe_.transcript();
  // Nothing of the password shows; the program's own line end moves to the next line.
  EXPECT_NE(t.find("Enter password: \r\nEnter MAC address"), std::string::npos) << t;
  EXPECT_NE(t.find("Enter WLC IP or hostname:   10.0.0.5\t\r\n"), std::string::npos) << t;
  EXPECT_TRUE(probe_.terminalMode().c_lflag & ECHO);
}

TEST_F(Terminal, BackspaceRemovesAWholeCharacter) {
  answer("Enter WLC IP or hostname: ", "h\r");
  answer("Enter username: ", "u\r");
  answer("Enter password: ", "p\xc3\xa9\xe2\x82\xac\x7f\x7f\xc3\xb6\r");  // pé€ ⌫⌫ ö
  answer("Enter MAC address (format xxxx.xxxx.xxxx): ", "m\r");
  answer("Enter file name to save trace (e.g. 1c2f.a261.d2d6-test.txt): ", "f\r");
  answer("Enter monitor time interval in seconds: ", "1\r");
  EXPECT_EQ(result(), "[host=h][user=u][password=p\\xc3\\xb6][mac=m][file=f][monitor=1]\r\n");
}

TEST_F(Terminal, EnterAloneGivesEmptyValuesAndZeroAtOnce) {
  for (const char* prompt : {"hostname: ", "username: ", "password: ", "xxxx.xxxx.xxxx): ",
                             "test.txt): ", "in seconds: "}) {
    answer(prompt, "\r");
  }
  // The probe ends without more input: the monitor-time scan did not wait for another line.
  EXPECT_EQ(result(), "[host=][user=][password=][mac=][file=][monitor=0]\r\n");
}

TEST_F(Terminal, EndOfInputEndsThatAnswerOnly) {
  answer("Enter WLC IP or hostname: ", "h\r");
  answer("Enter username: ", "\x04");  // Ctrl+D alone: an empty user
  answer("Enter password: ", "p\r");
  answer("Enter MAC address (format xxxx.xxxx.xxxx): ", "ab\x04\x04");  // text, then the end
  answer("Enter file name to save trace (e.g. 1c2f.a261.d2d6-test.txt): ", "f\r");
  answer("Enter monitor time interval in seconds: ", "\x04");
  EXPECT_EQ(result(), "[host=h][user=][password=p][mac=ab][file=f][monitor=0]\r\n");
}

// Six answers pasted at once at the first prompt, each ended by Enter: the terminal's line mode
// turns every Enter into a line feed before the password read begins. One answer a prompt still.
TEST_F(Terminal, AnswersTypedAheadEachReachTheirPrompt) {
  answer("Enter WLC IP or hostname: ", "wlc\rad\rsecret\raa:bb\rt.txt\r15\r");
  EXPECT_EQ(result(),
            "[host=wlc][user=ad][password=secret][mac=aa:bb][file=t.txt][monitor=15]\r\n");
  EXPECT_TRUE(probe_.terminalMode().c_lflag & ECHO);
}

// The password and the answers after it pasted at once at the password prompt: line mode is off
// then, so their Enters arrive as carriage returns. One answer a prompt still.
TEST_F(Terminal, AnswersTypedDuringThePasswordReadReachTheirPrompts) {
  answer("Enter WLC IP or hostname: ", "wlc\r");
  answer("Enter username: ", "ad\r");
  answer("Enter password: ", "secret\raa:bb\rt.txt\r15\r");
  EXPECT_EQ(result(),
            "[host=wlc][user=ad][password=secret][mac=aa:bb][file=t.txt][monitor=15]\r\n");
}

// The monitor time as typed at the terminal.
TEST(TerminalMonitorTime, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"30", "30"},   {"   30", "30"}, {"+30", "30"},
      {"-30", "-30"}, {"30s", "30"},   {"3 0", "3"},
      {"0x1E", "0"},  {"abc", "0"},    {"99999999999999999999", "0"},
      {"", "0"},
  };
  for (const auto& [typed, value] : cases) {
    PtyProcess probe({PROMPT_PROBE});
    const std::pair<const char*, const char*> answers[] = {{"hostname: ", "h\r"},
                                                           {"username: ", "u\r"},
                                                           {"password: ", "p\r"},
                                                           {"xxxx.xxxx.xxxx): ", "m\r"},
                                                           {"test.txt): ", "f\r"}};
    for (const auto& [prompt, keys] : answers) {
      ASSERT_TRUE(probe.waitFor(prompt));
      if (std::string(prompt) == "password: ") {
        ASSERT_TRUE(probe.waitEchoOff());
      }
      probe.type(keys);
    }
    ASSERT_TRUE(probe.waitFor("in seconds: "));
    probe.type(std::string(typed) + "\r");
    ASSERT_TRUE(probe.waitFor("][monitor=")) << typed;
    ASSERT_TRUE(
        probe.waitFor("]\r\n", std::chrono::seconds(10), probe.transcript().find("][monitor=")));
    const std::string& t = probe.transcript();
    const size_t at = t.find("][monitor=") + 10;
    EXPECT_EQ(t.substr(at, t.find(']', at) - at), value) << "typed: " << typed;
  }
}

TEST_F(Terminal, InterruptDuringPasswordRestoresEcho) {
  answer("Enter WLC IP or hostname: ", "h\r");
  answer("Enter username: ", "u\r");
  ASSERT_TRUE(probe_.waitFor("Enter password: "));
  ASSERT_TRUE(probe_.waitEchoOff());
  probe_.type("sec\x03");
  const int status = probe_.waitExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(probe_.terminalMode().c_lflag & ECHO);
  EXPECT_TRUE(probe_.terminalMode().c_lflag & ICANON);
}

// Ctrl+Z at the password prompt, then fg, as under a job-control shell: while the program is
// stopped the shell has the terminal as it was; continued in the foreground (the shell having set
// echo and line mode on meanwhile), the program takes them off again, so the rest of the password
// stays hidden and Enter ends it.
TEST(TerminalJob, StoppedAndContinuedDuringThePasswordKeepsItHidden) {
  PtyProcess probe({PROMPT_PROBE}, testing::PtyOptions{.cwd = "", .as_job = true});
  const termios before = probe.terminalMode();
  for (const auto& [prompt, keys] :
       {std::pair<std::string, std::string>{"hostname: ", "h\r"}, {"username: ", "u\r"}}) {
    ASSERT_TRUE(probe.waitFor(prompt)) << probe.transcript();
    probe.type(keys);
  }
  ASSERT_TRUE(probe.waitFor("Enter password: ")) << probe.transcript();
  ASSERT_TRUE(probe.waitEchoOff());
  probe.type("ab");
  // Ctrl+Z flushes what the terminal still holds: it comes once the program has read "ab".
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  probe.type("\x1a");
  ASSERT_TRUE(probe.waitStopped()) << probe.transcript();
  EXPECT_EQ(probe.terminalMode().c_lflag & (ECHO | ICANON), before.c_lflag & (ECHO | ICANON));

  termios shell = probe.terminalMode();  // what the shell sets before it gives the terminal out
  shell.c_lflag |= ECHO | ICANON;
  probe.setTerminalMode(shell);
  probe.signal(SIGCONT);
  EXPECT_TRUE(probe.waitEchoOff(std::chrono::seconds(1)));
  EXPECT_FALSE(probe.terminalMode().c_lflag & ICANON);
  const size_t typed_at = probe.transcript().size();
  probe.type("SECRETXY\r");
  for (const auto& [prompt, keys] :
       {std::pair<std::string, std::string>{"xxxx.xxxx.xxxx): ", "m\r"},
        {"test.txt): ", "t\r"},
        {"in seconds: ", "5\r"}}) {
    ASSERT_TRUE(probe.waitFor(prompt)) << probe.transcript();
    probe.type(keys);
  }
  ASSERT_TRUE(probe.waitFor("][monitor=5]")) << probe.transcript();
  EXPECT_NE(probe.transcript().find("[password=abSECRETXY]"), std::string::npos)
      << probe.transcript();
  const std::string screen = probe.transcript().substr(typed_at);
  EXPECT_EQ(screen.substr(0, screen.find("[host=")).find("SECRETXY"), std::string::npos)
      << "the rest of the password was shown: " << screen;
}

}  // namespace
}  // namespace wlctrace
