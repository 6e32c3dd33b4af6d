// Traces kept on the controller until they are saved, against a real sshd and its stand-in
// controller: the real backend and cycle, with pauses that let the test act between iterations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "app/backend.h"
#include "app/cycle.h"
#include "fleet/targets.h"
#include "support/hook_sleeper.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::TestSshd;

constexpr const char* kAddr = "127.0.0.41";

class KeptTrace : public ::testing::Test {
 protected:
  KeptTrace() : cwd_("wlctrace-kept") {
    if (chdir(cwd_.path().c_str()) != 0) ADD_FAILURE() << "chdir " << cwd_.path();
    testing::writeFile(sshd_.dir() + "/numbered", "");
    testing::writeFile(kh_, testing::readFile(sshd_.knownHosts()));
  }
  ~KeptTrace() override { [[maybe_unused]] int rc = chdir("/"); }

  // `iterations` of the cycle for `macs` into t.txt; whether every trace was saved.
  bool run(int iterations, const std::vector<std::string>& macs = {"1c2f.a261.d2d6"}) {
    OperatorAnswers p{kAddr, testing::kUser, testing::kPassword, macs.front(), "t.txt", -15};
    ControllerBackend backend(testing::loop(), {kh_, {}}, out_);
    return runCycle(p, clientTraces("t.txt", kAddr, false, macs), backend, sleeper_, out_,
                    iterations);
  }
  std::string flash() const { return testing::capture("ls -A " + sshd_.flash()); }
  std::string commands() const { return sshd_.commands(); }

  TestSshd sshd_{kAddr};
  testing::ScratchDir cwd_;
  const std::string kh_ = cwd_.path() + "/known_hosts";
  testing::HookSleeper sleeper_;
  std::ostringstream out_;
};

constexpr const char* kTrace =
    "debug wireless mac 1c2f.a261.d2d6 to-file flash:/t.txt level debug "
    "monitor-time -15\n";

// Cut after a few bytes once: nothing deleted, and the next iteration saves it before its own
// trace command; both traces in order, nothing left on the flash.
TEST_F(KeptTrace, DisplayCutOnceIsSavedBeforeTheNextTraceCommand) {
  testing::writeFile(sshd_.dir() + "/queue.more", "partial-fail\n");
  EXPECT_TRUE(run(2)) << out_.str();
  EXPECT_EQ(commands(), std::string(kTrace) + "more flash:/t.txt\nmore flash:/t.txt\n" +
                            "delete flash:/t.txt\n" + kTrace +
                            "more flash:/t.txt\ndelete flash:/t.txt\n");
  EXPECT_EQ(testing::readFile("t.txt"), "trace 1 of t.txt\ntrace 2 of t.txt\n");
  EXPECT_EQ(flash(), "");
  EXPECT_NE(out_.str().find("Failed to download file:  Process exited with status 1\n"
                            "Failed to download trace file\n"
                            "Keeping trace file on WLC: download failed\n"
                            "Iteration 1 done."),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("Connected to WLC successfully\n"
                            "Downloading trace file kept from iteration 1 from WLC...\n"
                            "Trace file downloaded and appended successfully\n"
                            "Deleting trace file from WLC...\n"),
            std::string::npos)
      << out_.str();
}

// The local file cannot be written (a folder stands under its name): the trace stays, and is
// saved once the file can be written.
TEST_F(KeptTrace, LocalFailureThenAGoodLocalFile) {
  ASSERT_EQ(mkdir("t.txt", 0755), 0);
  sleeper_.between = [](int n) {
    if (n == 1) rmdir("t.txt");
  };
  EXPECT_TRUE(run(2)) << out_.str();
  EXPECT_NE(out_.str().find("Keeping trace file on WLC: local append failed\n"), std::string::npos)
      << out_.str();
  EXPECT_EQ(testing::readFile("t.txt"), "trace 1 of t.txt\ntrace 2 of t.txt\n");
  EXPECT_EQ(flash(), "");
}

// The second login fails (the host key is not in the list just then): the file phase is skipped,
// and the trace is saved in the next iteration.
TEST_F(KeptTrace, FailedSecondLoginKeepsTheTrace) {
  const std::string listed = testing::readFile(kh_);
  sleeper_.during_wait = [&](int n) {
    if (n == 1) testing::writeFile(kh_, "");
  };
  sleeper_.between = [&](int n) {
    if (n == 1) testing::writeFile(kh_, listed);
  };
  EXPECT_TRUE(run(2)) << out_.str();
  EXPECT_NE(out_.str().find("Failed to reconnect to WLC for file operations:  "), std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("Starting iteration 2\nConnected to WLC successfully\n"
                            "Downloading trace file kept from iteration 1 from WLC...\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(testing::readFile("t.txt"), "trace 1 of t.txt\ntrace 2 of t.txt\n");
  EXPECT_EQ(flash(), "");
}

// Three failed displays: the client is skipped meanwhile, then the trace is given up (deleted) and
// the client traced again. The run did not save everything.
TEST_F(KeptTrace, ThreeFailedDisplaysThenTheGiveUp) {
  testing::writeFile(sshd_.dir() + "/queue.more", "fail\nfail\nfail\n");
  EXPECT_FALSE(run(3)) << out_.str();
  EXPECT_EQ(commands(), std::string(kTrace) +
                            "more flash:/t.txt\nmore flash:/t.txt\nmore flash:/t.txt\n"
                            "delete flash:/t.txt\n" +
                            kTrace + "more flash:/t.txt\ndelete flash:/t.txt\n");
  EXPECT_NE(out_.str().find("Skipping the trace of 1c2f.a261.d2d6: the trace kept from iteration 1 "
                            "is still on WLC\nWaiting 30 seconds before retry...\n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("Giving up the trace flash:/t.txt kept from iteration 1\n"
                            "Deleting trace file from WLC...\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(testing::readFile("t.txt"), "trace 2 of t.txt\n");
  EXPECT_EQ(flash(), "");
}

// Several clients: one client's display is cut; the others' traces are saved and deleted, and the
// next iteration saves the kept one first, then traces all three again.
TEST_F(KeptTrace, SeveralClientsOneDownloadFailing) {
  testing::writeFile(sshd_.dir() + "/mode.more", "partial-fail-for t-112233445566.txt\n");
  sleeper_.between = [&](int n) {
    if (n == 1) unlink((sshd_.dir() + "/mode.more").c_str());
  };
  EXPECT_TRUE(run(2, {"aaaa.bbbb.cccc", "11:22:33:44:55:66", "0a0b0c0d0e0f"})) << out_.str();
  EXPECT_NE(
      out_.str().find("Keeping trace file flash:/t-112233445566.txt on WLC: download failed\n"),
      std::string::npos)
      << out_.str();
  const std::string cmds = commands();
  const size_t second = cmds.find(
      "more flash:/t-112233445566.txt\ndelete flash:/t-112233445566.txt"
      "\ndebug wireless mac aaaa.bbbb.cccc");
  EXPECT_NE(second, std::string::npos) << cmds;
  EXPECT_EQ(cmds.substr(0, second).find("delete flash:/t-112233445566.txt"), std::string::npos)
      << cmds;
  EXPECT_EQ(testing::readFile("t-aaaabbbbcccc.txt"),
            "trace 1 of t-aaaabbbbcccc.txt\ntrace 4 of t-aaaabbbbcccc.txt\n");
  EXPECT_EQ(testing::readFile("t-112233445566.txt"),
            "trace 2 of t-112233445566.txt\ntrace 5 of t-112233445566.txt\n");
  EXPECT_EQ(testing::readFile("t-0a0b0c0d0e0f.txt"),
            "trace 3 of t-0a0b0c0d0e0f.txt\ntrace 6 of t-0a0b0c0d0e0f.txt\n");
  EXPECT_EQ(flash(), "");
}

}  // namespace
}  // namespace wlctrace
