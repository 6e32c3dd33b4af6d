// The documents' recipes run as written against the stand-in controller: the README's quick start
// and the operations guide's fleet recipe, on a pseudo-terminal where the test answers their
// questions. The steps marked "# needs root" or "# needs systemd" change the machine and are left
// out; the addresses, the user, the monitor time and the system's folders are the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/pty.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::PtyProcess;
using testing::TestSshd;

constexpr const char* kFirst = "127.0.0.72";   // stands for 10.0.0.5
constexpr const char* kSecond = "127.0.0.73";  // stands for 10.0.0.6

// The fenced block after "<!-- recipe: NAME -->" in `doc`, its continued lines joined, without the
// steps that need root or systemd.
std::string recipe(const std::string& doc, const std::string& name) {
  // Without the marker the result is an empty script, which bash would run with status 0. Both
  // tests therefore first assert that a known command is in the script.
  const size_t mark = doc.find("<!-- recipe: " + name + " -->");
  if (mark == std::string::npos) return {};
  const size_t open = doc.find("```sh\n", mark);
  const size_t close = doc.find("\n```", open);
  // The 6 is the length of the opening fence with its newline. The newline before the closing
  // fence is left out too, and getline still returns the last line.
  std::istringstream block(doc.substr(open + 6, close - open - 6));
  std::string script, step;
  for (std::string line; std::getline(block, line);) {
    // A continued line loses its backslash and the next one is appended to it, so a command over
    // three lines is a single step here. A marker at the end of its last line then drops the whole
    // command, and replaced() finds an option and its value on one line.
    step += line;
    if (!step.empty() && step.back() == '\\') {
      step.pop_back();
      continue;
    }
    if (step.find("# needs root") == std::string::npos &&
        step.find("# needs systemd") == std::string::npos) {
      script += step + "\n";
    }
    step.clear();
  }
  return script;
}

// The pairs apply in order, each to the result of the one before. The search resumes after the
// inserted text because `to` may contain `from`: "/etc/wlctrace" becomes dir() + "/etc/wlctrace",
// which would otherwise match again without end. `from` must not be empty, or the loop never
// finishes.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& by) {
  for (const auto& [from, to] : by) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

class Recipes : public ::testing::Test {
 protected:
  Recipes() {
    // `wlctrace` is the program just built, its default list the test's.
    testing::run("mkdir -p " + dir() + "/bin " + dir() + "/home");
    // The wrapper puts its --known-hosts before the recipe's own arguments. It has to remain a
    // default that a recipe can override, as the fleet test expects the question to name a
    // different list.
    testing::writeFile(dir() + "/bin/wlctrace", "#!/bin/sh\nexec " + std::string(WLCTRACE_BINARY) +
                                                    " --known-hosts " + dir() +
                                                    "/home/known_hosts \"$@\"\n");
    testing::run("chmod 755 " + dir() + "/bin/wlctrace");
  }
  const std::string& dir() const { return scratch_.path(); }

  // Runs `script` with bash -e on a terminal in `cwd`; answers each of `questions` (what appears,
  // what is typed) in turn. The exit status, or -1.
  int run(const std::string& script, const std::string& cwd,
          const std::vector<std::pair<std::string, std::string>>& questions) {
    testing::writeFile(dir() + "/script.sh", script);
    // The scratch bin folder comes first in PATH, so a plain `wlctrace` in a recipe finds the
    // wrapper, and HOME keeps what a recipe writes under ~ inside the scratch folder.
    program_ = std::make_unique<PtyProcess>(
        std::vector<std::string>{"env", "PATH=" + dir() + "/bin:/usr/bin:/bin",
                                 "HOME=" + dir() + "/home", "bash", "-e", dir() + "/script.sh"},
        cwd);
    size_t from = 0;
    for (const auto& [question, answer] : questions) {
      // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
      EXPECT_TRUE(program_->waitFor(question, std::chrono::seconds(30), from))
          << question << "\n"
          << program_->transcript();
      // The next search starts behind this question, so text already answered cannot match again:
      // "? [y/N] " found at offset 100 is 8 characters long, and the search goes on from 108.
      from = program_->transcript().find(question, from) + question.size();
      // Matches both "Enter password: " and "Password: ". A password typed before echo is off
      // would be echoed into the transcript.
      if (question.find("assword") != std::string::npos) program_->waitEchoOff();
      program_->type(answer + "\r");
    }
    const int status = program_->waitExit(std::chrono::seconds(120));
    // A script ended by a signal gives -1, so it cannot pass for a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Valid only after run(), which creates program_; a second run() replaces it and its transcript.
  std::string transcript() const { return program_->transcript(); }

  testing::ScratchDir scratch_{"wlctrace-recipes"};
  // Declared after scratch_, so it is destroyed before the folder that its process works in.
  std::unique_ptr<PtyProcess> program_;
};

TEST_F(Recipes, TheReadmesQuickStart) {
  TestSshd sshd(kFirst);
  // The program waits for the monitor time plus 15 seconds, so -15 makes the wait zero, where 300
  // would take 315 seconds and outlast the 120 that run() allows. One iteration lets the command
  // end by itself.
  const std::string script =
      replaced(recipe(testing::readFile(WLCTRACE_SOURCE_DIR "/README.md"), "quick-start"),
               {{"10.0.0.5", kFirst},
                {"--user admin", std::string("--user ") + testing::kUser},
                {"--monitor-time 300", "--monitor-time -15"},
                {"--iterations 12", "--iterations 1"}});
  ASSERT_NE(script.find("wlctrace --add-host-key"), std::string::npos) << script;
  const std::string cwd = dir() + "/home";
  // The order is that of the recipe's steps: the host key question, the prompts of an interactive
  // run, then a password asked for separately. A new prompt in the program or a step moved in the
  // README has to be followed here.
  const int status = run(script, cwd,
                         {{"? [y/N] ", "y"},
                          {"Enter WLC IP or hostname: ", kFirst},
                          {"Enter username: ", testing::kUser},
                          {"Enter password: ", testing::kPassword},
                          {"(format xxxx.xxxx.xxxx): ", "1c2f.a261.d2d6"},
                          {"(e.g. 1c2f.a261.d2d6-test.txt): ", "first.txt"},
                          {"seconds: ", "-15"},
                          {"Password: ", testing::kPassword}});
  EXPECT_EQ(status, 0) << transcript();
  EXPECT_EQ(testing::readFile(cwd + "/first.txt"), "trace of first.txt\n");
  EXPECT_EQ(testing::readFile(cwd + "/trace.txt"), "trace of trace.txt\n");
  // Empty output means that both traces were deleted from the controller once they had been saved.
  EXPECT_EQ(testing::capture("ls -A " + sshd.flash()), "");
  EXPECT_EQ(testing::capture("stat -c %a " + cwd + "/.wlc-password"), "600\n");
}

TEST_F(Recipes, TheOperationsGuidesFleet) {
  TestSshd first(kFirst), second(kSecond);
  // The examples as installed, the campus's addresses the test's.
  testing::run("mkdir -p " + dir() + "/examples " + dir() + "/etc/wlctrace");
  testing::writeFile(dir() + "/examples/targets.example",
                     replaced(testing::readFile(WLCTRACE_SOURCE_DIR "/packaging/targets.example"),
                              {{"10.0.0.5", kFirst}, {"10.0.0.6", kSecond}}));
  // Every system path is moved under the scratch folder. Only etc/wlctrace was made above;
  // var/lib/wlctrace has to come from running the recipe.
  const std::string script =
      replaced(recipe(testing::readFile(WLCTRACE_SOURCE_DIR "/docs/operations.md"), "fleet"),
               {{"/usr/local/share/doc/wlctrace/examples", dir() + "/examples"},
                {"/etc/wlctrace", dir() + "/etc/wlctrace"},
                {"/var/lib/wlctrace", dir() + "/var/lib/wlctrace"},
                {"WLC_USER=admin", std::string("WLC_USER=") + testing::kUser},
                {"--user admin", std::string("--user ") + testing::kUser},
                {"--monitor-time 300", "--monitor-time -15"}});
  ASSERT_NE(script.find("--add-host-key --targets"), std::string::npos) << script;
  const int status =
      run(script, dir(),
          {{"Add 4 keys for 2 controllers to " + dir() + "/etc/wlctrace/known_hosts", "y"},
           {"Password: ", testing::kPassword}});
  EXPECT_EQ(status, 0) << transcript();
  const std::string keys = testing::readFile(dir() + "/etc/wlctrace/campus.keys");
  EXPECT_NE(keys.find(std::string(kFirst) + " " + first.publicKey("ed25519")), std::string::npos);
  EXPECT_NE(keys.find(std::string(kSecond) + " " + second.publicKey("ecdsa")), std::string::npos);
  const std::string folder = dir() + "/var/lib/wlctrace/campus/";
  for (const auto& [controller, mac] : std::vector<std::pair<std::string, std::string>>{
           {kFirst, "aabbccddeeff"}, {kFirst, "112233445566"}, {kSecond, "001122334455"}}) {
    EXPECT_EQ(testing::readFile(folder + "trace-" + controller + "-" + mac + ".log"),
              "trace of trace-" + mac + ".log\n")
        << controller << " " << mac;
  }
  // Given two folders, ls prints a heading for each even when they are empty, so the test counts
  // lines with "log" instead of expecting no output.
  EXPECT_EQ(testing::capture("ls -A " + first.flash() + " " + second.flash() + " | grep -c log"),
            "0\n");
}

}  // namespace
}  // namespace wlctrace
